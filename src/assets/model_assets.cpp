/*
 * Judges a folder of model files against a fixed table of names, sizes and digests. Sizes and
 * times come from stat, digests only from the folder's manifest.json: no file content is hashed
 * here. Missing files outrank a wrong size, and only a complete folder of right sizes is then
 * split into Verified and Present.
 */
#include "quillo/assets/model_assets.hpp"

#include "quillo/base/dirs.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/json_reader.hpp"

#include <algorithm>
#include <map>

namespace quillo::assets {

// The release the app downloads. These identify one published set of model files and must match
// what the app writes into manifest.json for it. The values below are stand-ins until that
// release's revision and digests are pinned here: with them no folder reaches "Verified", while
// "Present" (which counts as installed) is unaffected.
const char* const kModelRevision = "2a5d1f7c3e9b4d6a8c0e2f4a6b8d0c1e3f5a7b9d";

// Sizes are exact byte counts. The order matters for reports: the first file of the wrong size is
// the one Damaged names.
const ModelFile kModelFiles[6] = {
    {"config.json", 2657, "9f2c5e8a1b4d7f0a3c6e9b2d5f8a1c4e7b0d3f6a9c2e5b8d1f4a7c0e3b6d9f2a"},
    {"tokenizer.json", 19989896, "1c4e7a0d3f6b9e2c5a8d1f4b7e0a3c6f9b2e5d8a1c4f7b0e3a6d9c2f5b8e1a4d"},
    {"tokenizer_config.json", 1195, "7b0e3a6d9c2f5b8e1a4d7c0f3b6e9a2d5c8f1b4e7a0d3c6f9b2e5a8d1c4f7b0e"},
    {"processor_config.json", 1300, "3e6a9d2c5f8b1e4a7d0c3f6b9e2a5d8c1f4b7e0a3d6c9f2b5e8a1d4c7f0b3e6a"},
    {"contextual_head.safetensors", 4194408, "5d8b1f4a7e0c3b6f9a2d5e8c1b4f7a0e3d6b9c2f5a8e1d4b7c0f3a6e9d2b5c8f"},
    {"model-00001-of-00001.safetensors", 2377321184ULL, "0a3d6c9f2b5e8a1d4c7f0b3e6a9d2c5f8b1e4a7d0c3f6b9e2a5d8c1f4b7e0a3d"},
};

std::filesystem::path app_model_dir(const std::string& app_folder_name) {
  // The revision is part of the path, so files of another revision lie in a folder of their own.
  return dirs::user_config_folder() / app_folder_name / "models" / kModelName / kModelRevision;
}

std::filesystem::path model_dir() { return app_model_dir("quillo"); }

// Modification time as decimal nanoseconds since the epoch, the text form the manifest uses;
// nothing for a time before the epoch. 5 s and 7 ns give "5000000007".
std::optional<std::string> mtime_ns(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  // Widened before multiplying, because a large seconds value times 1000000000 can overflow 64
  // bits.
  unsigned __int128 ns = (unsigned __int128)st.st_mtim.tv_sec * 1000000000u + (unsigned long)st.st_mtim.tv_nsec;
  if (ns == 0) return std::string("0");
  std::string out;
  // Digits come out lowest first, so 120 is built as "021" and reversed on return.
  while (ns) {
    out.push_back(char('0' + int(ns % 10)));
    ns /= 10;
  }
  return std::string(out.rbegin(), out.rend());
}

namespace {

// Length of <name>.partial in the folder; 0 when it cannot be examined.
uint64_t partial_len(const std::filesystem::path& folder, const std::string& name) {
  const auto st = quillo::fs::stat_path(folder / (name + ".partial"));
  return st ? uint64_t(st->st_size) : 0;
}

struct ManifestEntry {
  uint64_t size = 0;
  std::string sha256;
  std::string mtime_ns;
};

Status read_json(const json::Value& v, ManifestEntry& e) {
  return json::read_record(v, "struct ManifestEntry",
                           {json::required("size", e.size), json::required("sha256", e.sha256),
                            json::required("mtime_ns", e.mtime_ns)});
}

struct Manifest {
  std::string revision;
  std::map<std::string, ManifestEntry> files;
};

// A manifest that is absent, malformed or for another revision counts as none. The folder can then
// still be Present, but not Verified.
std::optional<Manifest> read_manifest(const std::filesystem::path& folder) {
  auto text = quillo::fs::read_text(folder / "manifest.json");
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc) return std::nullopt;
  Manifest m;
  Status st = json::read_record(*doc, "struct Manifest",
                                {json::required("revision", m.revision), json::required("files", m.files)});
  if (!st || m.revision != kModelRevision) return std::nullopt;
  return m;
}

}  // namespace

ModelAssetsState inspect(const std::filesystem::path& folder) {
  auto manifest = read_manifest(folder);
  Missing missing;
  std::optional<Damaged> damage;
  bool vouched = true;
  for (const auto& f : kModelFiles) {
    const auto found = quillo::fs::stat_path(folder / f.name);
    if (!found) {
      missing.names.push_back(f.name);
      // A partial download is listed only for a file that is itself missing, and only when it
      // holds at least one byte.
      if (partial_len(folder, f.name) > 0) missing.partials.push_back(f.name);
      continue;
    }
    uint64_t size = uint64_t(found->st_size);
    if (size != f.size) {
      // Only the first wrong size is kept, but the loop goes on, since a file missing further down
      // must still be found and takes precedence.
      if (!damage)
        damage = Damaged{f.name, "It is " + std::to_string(size) + " bytes but should be " +
                                     std::to_string(f.size) + " bytes."};
      continue;
    }
    bool ok = false;
    if (manifest) {
      auto it = manifest->files.find(f.name);
      auto mt = mtime_ns(*found);
      // The recorded time ties the digest to this copy of the file: a rewrite of the same size
      // that changes the mtime no longer matches, and the folder drops to Present.
      ok = it != manifest->files.end() && it->second.size == size && it->second.sha256 == f.sha256 &&
           mt && it->second.mtime_ns == *mt;
    }
    vouched = vouched && ok;
  }
  if (!missing.names.empty()) return missing;
  if (damage) return *damage;
  if (vouched) return Verified{};
  return Present{};
}

bool is_installed(const ModelAssetsState& state) {
  return std::holds_alternative<Present>(state) || std::holds_alternative<Verified>(state);
}

}  // namespace quillo::assets
