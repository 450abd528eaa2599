// The model-folder check, on sparse files of the expected sizes, and the Smart Search database
// location with its SipHash-1-3 folder name.

#include "quillo/assets/model_assets.hpp"
#include "../embeddings/index_location.hpp"
#include "quillo/hash/siphash.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quillo {
namespace {
namespace fs = std::filesystem;

TEST(SipHash13, MatchesReference) {
  // Values from an independent implementation of SipHash-1-3 with both keys zero.
  EXPECT_EQ(hash::siphash13(0, 0, ""), 0xd1fba762150c532cULL);
  // The byte 0xff is negative where char is signed, so this value also catches a hash that
  // sign-extends its input bytes.
  EXPECT_EQ(hash::siphash13(0, 0, "\xff"), 0x30406ea523c53defULL);
  // Eight bytes fill one 64-bit word exactly, which leaves no tail bytes to share the final word
  // with the length.
  EXPECT_EQ(hash::siphash13(0, 0, "abcdefgh"), 0x3f7b849c0b8e35eaULL);
  EXPECT_EQ(hash::siphash13(0, 0, "/Users/me/Notes\xff"), 0x36e2ebdf56952d0cULL);
}

using test_support::TempDir;

TEST(IndexLocation, UnderTheCacheFolder) {
  // The home is set up before the path is asked for, because the expected location lies under its
  // cache folder.
  test_support::TestHome home;
  EXPECT_EQ(embeddings::vault_folder_name("/tmp/vault"), "6b2f6f6cf9d60d77");
  EXPECT_EQ(embeddings::embedding_index_db_path("/tmp/vault").value(),
            home.cache() / "quillo/image-embeddings/6b2f6f6cf9d60d77/embeddings-pplx-embed-v2-context-0.6b.sqlite3");
}

// Makes a file of the given size without writing data: ftruncate extends it with a hole that reads
// as zeros, so even the weights take next to no disk space. A failed ASSERT marks the test as
// failed but returns from this helper only, and the caller goes on.
void sized(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
}

// Flattens a state into one line, so that a single comparison covers the kind of state, the names
// and their order. The word "partial:" is written even when no partials are listed.
std::string describe(const assets::ModelAssetsState& s) {
  if (auto* m = std::get_if<assets::Missing>(&s)) {
    std::string out = "missing:";
    for (auto& n : m->names) out += " " + n;
    out += " partial:";
    for (auto& n : m->partials) out += " " + n;
    return out;
  }
  if (auto* d = std::get_if<assets::Damaged>(&s)) return "damaged: " + d->name + " " + d->message;
  // A state that matches none of the types tested here reads as "verified", so a new alternative
  // needs a branch of its own.
  return std::holds_alternative<assets::Present>(s) ? "present" : "verified";
}

// Call this after the model files are in place, since it records their current modification times;
// touching a file afterwards makes its entry stale. Sizes and hashes are copied from kModelFiles
// rather than measured. The sparse files hold only zeros, so a "verified" result rests on the
// recorded values and not on hashing the contents. The text in extra must begin with a comma, as
// it is appended both to the file entries and to the top-level object.
void write_manifest(const fs::path& dir, const std::string& revision, bool numeric_mtime = false,
                    const std::string& extra = "") {
  std::string files;
  for (const auto& f : assets::kModelFiles) {
    struct stat st {};
    ::stat((dir / f.name).c_str(), &st);
    std::string mt = *assets::mtime_ns(st);
    if (!files.empty()) files += ",";
    files += "\"" + std::string(f.name) + "\":{\"size\":" + std::to_string(f.size) + ",\"sha256\":\"" + f.sha256 +
             "\",\"mtime_ns\":" + (numeric_mtime ? mt : "\"" + mt + "\"") + extra + "}";
  }
  test_support::write_file(dir / "manifest.json",
                                     "{\"revision\":\"" + revision + "\",\"files\":{" + files + "}" + extra + "}");
}

TEST(ModelAssets, Layouts) {
  const std::string all = " config.json tokenizer.json tokenizer_config.json processor_config.json "
                          "contextual_head.safetensors model-00001-of-00001.safetensors";
  // Only the first letter from a to f is raised, by the ASCII distance of 32 ('a' 97 becomes 'A'
  // 65). The revision needs at least one such letter, or the case below would compare equal
  // strings.
  std::string upper = assets::kModelRevision;
  for (char& c : upper)
    if (c >= 'a' && c <= 'f') {
      c = char(c - 32);
      break;
    }
  // Every file but the weights, of which a partial download of `bytes` is left.
  auto weights_partial = [](uint64_t bytes) {
    // The size is captured by value because the returned lambda outlives this call.
    return [bytes](const fs::path& d) {
      for (auto& f : assets::kModelFiles)
        if (std::string(f.name) != "model-00001-of-00001.safetensors") sized(d / f.name, f.size);
      sized(d / "model-00001-of-00001.safetensors.partial", bytes);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string expect;
  } cases[] = {
      {"empty folder", [](const fs::path&) {}, "missing:" + all + " partial:"},
      {"one missing with a partial", weights_partial(10),
       "missing: model-00001-of-00001.safetensors partial: model-00001-of-00001.safetensors"},
      {"one missing with an empty partial", weights_partial(0), "missing: model-00001-of-00001.safetensors partial:"},
      {"two of the wrong size",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         // This file is spoiled first, yet config.json is the one expected: the report names a
         // single file, and it follows the order of the list above, not the order of the changes.
         sized(d / "tokenizer_config.json", 5);
         sized(d / "config.json", 7);
       },
       "damaged: config.json It is 7 bytes but should be 2657 bytes."},
      {"missing beats damaged",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         sized(d / "config.json", 7);
         fs::remove(d / "tokenizer.json");
       },
       "missing: tokenizer.json partial:"},
      {"no manifest", [](const fs::path& d) { for (auto& f : assets::kModelFiles) sized(d / f.name, f.size); },
       "present"},
      {"matching manifest",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, assets::kModelRevision);
       },
       "verified"},
      {"extra keys are ignored",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, assets::kModelRevision, false, ",\"note\":1");
       },
       "verified"},
      {"a key given twice in an entry",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         // The repeated key adds a hash that cannot match, so the manifest must not verify, while
         // the right sizes still count as present.
         write_manifest(d, assets::kModelRevision, false, ",\"sha256\":\"x\"");
       },
       "present"},
      {"a file named twice keeps the later entry",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, assets::kModelRevision);
         std::string text;
         // One getline reads the whole manifest, since write_manifest puts no newline in it. The 9
         // added below is the length of "files":{ and puts the new entry just inside the brace,
         // ahead of the others.
         std::getline(std::ifstream(d / "manifest.json"), text);
         // An earlier, wrong entry for config.json is overridden by the right one after it.
         text.insert(text.find("\"files\":{") + 9, "\"config.json\":{\"size\":1,\"sha256\":\"0\",\"mtime_ns\":\"0\"},");
         test_support::write_file(d / "manifest.json", text);
       },
       "verified"},
      {"a manifest that is no JSON",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         // An unreadable manifest costs only the verification; the model still counts as
         // installed.
         test_support::write_file(d / "manifest.json", "{");
       },
       "present"},
      {"revision in another case",
       [upper](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, upper);
       },
       "present"},
      {"numeric mtime_ns",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, assets::kModelRevision, true);
       },
       "present"},
      {"touched after the manifest",
       [](const fs::path& d) {
         for (auto& f : assets::kModelFiles) sized(d / f.name, f.size);
         write_manifest(d, assets::kModelRevision);
         // The second element is the modification time, here one second after the epoch, which
         // differs from the recorded one. The size stays right, so the file is not reported as
         // damaged.
         struct timespec ts[2] = {{1, 0}, {1, 0}};
         ::utimensat(AT_FDCWD, (d / "config.json").c_str(), ts, 0);
       },
       "present"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case keeps files and manifests from leaking into the next.
    TempDir t;
    c.setup(t.path());
    auto state = assets::inspect(t.path());
    EXPECT_EQ(describe(state), c.expect) << c.what;
    // Being installed does not require a valid manifest: "present" is enough, while missing or
    // damaged files rule it out.
    EXPECT_EQ(assets::is_installed(state), c.expect == "present" || c.expect == "verified") << c.what;
  }
}

TEST(ModelAssets, FolderUnderTheConfigurationFolder) {
  test_support::TestHome home;
  EXPECT_EQ(assets::app_model_dir("quillo"),
            home.config() / "quillo/models/pplx-embed-v2-context-0.6b" / assets::kModelRevision);
}

}  // namespace
}  // namespace quillo
