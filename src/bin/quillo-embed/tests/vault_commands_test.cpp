// index, search and export-query-model as a user runs them: the real program in a short
// temporary app folder, against the fake helper, a scripted helper on the real socket, or the
// tiny random model loaded by a helper that the command starts itself.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "helper_fixture.hpp"
#include "installed_model.hpp"
#include "quillo/assets/model_assets.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "../../../embeddings/index_location.hpp"
#include "quillo/pplx/query_export.hpp"
#include "quillo/pplx/safetensors.hpp"
#include "scripted_helper.hpp"

namespace quillo::embed_test {
namespace {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

const std::string kOff = "Smart Search is off. Turn it on in Quillo's settings (cmd-,).";

// PNG bytes of a w x h RGB gradient, with stored (uncompressed) deflate blocks.
std::string png(uint32_t w, uint32_t h) {
  auto crc = [](const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return c ^ 0xFFFFFFFFu;
  };
  auto be = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be(uint32_t(data.size())) + type + data + be(crc(type + data));
  };
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    for (uint32_t x = 0; x < w; ++x) raw += {char(x * 4), char(y * 4), char((x + y) * 2)};
  }
  std::string z = "\x78\x01";
  for (size_t at = 0; at < raw.size(); at += 65535) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    z += char(at + n == raw.size() ? 1 : 0);
    z += {char(n & 0xFF), char(n >> 8), char(~n & 0xFF), char((~n >> 8) & 0xFF)};
    z += raw.substr(at, n);
  }
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be((b << 16) | a);
  std::string ihdr = be(w) + be(h) + std::string{8, 2, 0, 0, 0};
  return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

// A vault and an app folder whose settings point at it; the helper's socket is the default one.
struct VaultHome {
  Helper helper;  // its home is the app folder; started only by the tests that want the fake
  fs::path vault;

  VaultHome() {
    vault = home().dir() / "v";
    fs::create_directories(vault);
    helper.socket = home().app() / "embed.sock";
    helper.model = model();
    smart_search(true);
  }
  // A helper that a command started outlives the command; stop it before the folder goes.
  bool started_by_command = false;
  ~VaultHome() {
    if (started_by_command) run({"shutdown"});
  }
  const TempHome& home() const { return helper.home; }
  fs::path model() const { return home().app() / "models" / assets::kModelName / assets::kModelRevision; }
  void smart_search(bool on) const {
    home().write_config(ojson{{"smart_search_enabled", on}, {"vault_path", vault.string()}}.dump());
  }
  void file(const std::string& rel, const std::string& bytes) const { test_support::write_file(vault / rel, bytes); }
  test_support::ProgramExit run(const std::vector<std::string>& args) const { return embed_test::run(home(), args); }
  std::string db() const {
    return (home().cache() / "quillo" / "image-embeddings" / embeddings::vault_folder_name(vault) /
            embeddings::kIndexDbFileName)
        .string();
  }
  void install(bool tiny_weights) const {
    auto st = serve::testing::install_model(model(), tiny_weights);
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  void start_fake() {
    install(false);
    helper.start(fake_program());
  }
  void two_notes(const std::string& image_bytes) const {
    file("Alpha.md", "# Alpha\n\nApples and pears.\n\n![[pic.png]]\n");
    file("Beta.md", "Boats on the river.\n");
    file("pic.png", image_bytes);
  }
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string counts(int notes, int chunks, int images, int chunks_failed, int images_failed) {
  return "notes indexed:  " + std::to_string(notes) + "\nnote chunks:    " + std::to_string(chunks) +
         "\nimages:         " + std::to_string(images) + "\nchunks failed:  " + std::to_string(chunks_failed) +
         "\nimages failed:  " + std::to_string(images_failed) + "\n";
}

// The start lines, then only progress lines of the given total; returns the lines after the last
// progress line.
std::vector<std::string> check_index_err(const VaultHome& h, const std::string& err, int notes,
                                         const std::string& total) {
  auto l = lines(err);
  EXPECT_GE(l.size(), 3u) << err;
  if (l.size() < 3) return {};
  EXPECT_EQ(l[0], "quillo-embed: indexing " + h.vault.string() + " (" + std::to_string(notes) + " notes)");
  EXPECT_EQ(l[1], "quillo-embed: index at " + h.db());
  const std::regex progress("quillo-embed: [0-9]+/" + total + "( \xE2\x80\x94 .+)?");
  size_t i = 2;
  while (i < l.size() && std::regex_match(l[i], progress)) ++i;
  EXPECT_GT(i, 2u) << err;
  EXPECT_EQ(l[i - 1], "quillo-embed: " + total + "/" + total) << err;
  return {l.begin() + std::ptrdiff_t(i), l.end()};
}

TEST(IndexCommand, AgainstTheFakeHelper) {
  struct Case {
    const char* name;
    std::function<void(VaultHome&)> setup;
    int status;
    std::string out;
    int notes;
    std::string total;
    std::vector<std::string> tail;  // standard error after the progress lines
  } cases[] = {
      {"clean",
       [](VaultHome& h) { h.two_notes("pixels"); },
       0, counts(2, 2, 1, 0, 0), 2, "3", {}},
      {"a failed image and a skipped one",
       [](VaultHome& h) {
         h.file("Alpha.md", "# Alpha\n\nApples.\n\n![[bad.png]] ![[anim.gif]]\n");
         h.file("bad.png", "not an image at all");
         h.file("anim.gif", "GIF89a");
       },
       1,
       counts(1, 1, 0, 0, 1) + "Skipped unsupported images: 1 GIF.\nissue: {vault}/bad.png \xE2\x80\x94 Embedding "
                                "{vault}/bad.png failed: unsupported image format.\n",
       1, "2", {"quillo-embed: 1 item(s) could not be embedded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VaultHome h;
    h.start_fake();
    c.setup(h);
    auto o = h.run({"index"});
    EXPECT_EQ(o.status, c.status) << o.err;
    std::string out = c.out;
    for (size_t at; (at = out.find("{vault}")) != std::string::npos;) out.replace(at, 7, h.vault.string());
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(check_index_err(h, o.err, c.notes, c.total), c.tail);
    // A second pass reuses every stored vector and ends the same way.
    auto again = h.run({"index", "--vault", h.vault.string()});
    EXPECT_EQ(again.status, c.status) << again.err;
    EXPECT_EQ(again.out, out);
  }
}

// A damaged index is set aside and rebuilt, which the program says on standard error in one line,
// as it always did.
TEST(IndexCommand, ADamagedIndexIsSetAsideWithALine) {
  VaultHome h;
  h.start_fake();
  h.two_notes("pixels");
  fs::create_directories(fs::path(h.db()).parent_path());
  test_support::write_file(h.db(), std::string(8192, 'x'));
  auto o = h.run({"index"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, counts(2, 2, 1, 0, 0));
  auto l = lines(o.err);
  ASSERT_GE(l.size(), 2u) << o.err;
  const std::string said = l[1];
  EXPECT_EQ(said.rfind("Quarantined damaged Smart Search index " + h.db() + " to " + h.db() + ".corrupt-", 0), 0u)
      << o.err;
  EXPECT_TRUE(said.ends_with("); rebuilding it.")) << o.err;
  l.erase(l.begin() + 1);
  std::string rest;
  for (const auto& line : l) rest += line + "\n";
  EXPECT_EQ(check_index_err(h, rest, 2, "3"), std::vector<std::string>());
}

// A corrupt settings file is set aside, which the program says on standard error in one line, as
// it always did; Smart Search is then off.
TEST(IndexCommand, ACorruptSettingsFileIsSetAsideWithALine) {
  VaultHome h;
  h.home().write_config("{\"smart_search_enabled\": tru");
  auto o = h.run({"index", "--vault", h.vault.string()});
  EXPECT_EQ(o.status, 1);
  const std::string file = h.home().config_file().string();
  const auto l = lines(o.err);
  EXPECT_EQ(std::count_if(l.begin(), l.end(),
                          [&](const std::string& line) {
                            return line.starts_with("Quarantined corrupt config file " + file + " to " + file +
                                                    ".corrupt-") &&
                                   line.ends_with("; continuing with default settings.");
                          }),
            1)
      << o.err;
  EXPECT_EQ(l.back(), "quillo-embed: " + kOff) << o.err;
}

TEST(IndexCommand, EndsWithTheReasonWhenEmbeddingIsUnavailable) {
  // Smart Search off: the index does not open.
  {
    VaultHome h;
    h.two_notes("pixels");
    h.smart_search(false);
    auto o = h.run({"index"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "quillo-embed: indexing " + h.vault.string() + " (2 notes)\nquillo-embed: " + kOff + "\n");
  }
  // No model files: the pass ends at once, the summary is printed, then the reason.
  {
    VaultHome h;
    h.two_notes("pixels");
    auto o = h.run({"index"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, counts(0, 0, 0, 0, 0));
    auto l = lines(o.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(),
              "quillo-embed: The offline embedding model is not ready. Set it up in Quillo's settings (cmd-,).");
  }
}

// A helper on the real socket that answers as the test scripts it.
struct Scripted {
  std::atomic<int> queries{0};
  std::atomic<int> documents{0};  // texts embedded for the index
  std::atomic<int> images{0};
  const std::function<void()> on_image;  // set before the helper's thread starts, which reads it
  // Runs before every answer (set the same way); an error text it returns is the answer.
  const std::function<std::optional<std::string>(const std::string& method)> refuse;
  embed_ipc::testing::ScriptedHelper helper;

  static std::string status() {
    return "{\"state\":\"ready\",\"model\":\"pplx-embed-v2-context-0.6b\",\"dimensions\":1024,\"device\":\"cpu\","
           "\"dtype\":\"f32\",\"pid\":4242,\"protocol_version\":2,\"queued_query_jobs\":0,\"queued_index_jobs\":0,"
           "\"uptime_secs\":1,\"idle_secs\":1}";
  }
  static std::string vector(float x, float y) {
    std::vector<float> v(1024, 0.0f);
    v[0] = x;
    v[1] = y;
    return "\"" + embed_ipc::encode_vector(v) + "\"";
  }
  // Queries point at (0.8, 0.6); a text about apples at (1, 0), any other at (0, 1); every image
  // at (0.6, 0.8).
  std::string reply(const std::string& method, const json::Value& params) {
    if (refuse)
      if (auto error = refuse(method)) return "{\"id\":1,\"error\":" + ojson(*error).dump() + "}\n";
    std::string result;
    if (method == "status") {
      result = status();
    } else if (method == "embed_texts") {
      embed_ipc::EmbedTextsParams p;
      EXPECT_TRUE(embed_ipc::read_json(params, p).ok());
      if (p.instruction == embed_ipc::Instruction::Query) ++queries;
      else documents += int(p.texts.size());
      result = "{\"vectors\":[";
      for (size_t i = 0; i < p.texts.size(); ++i) {
        if (i) result += ",";
        result += p.instruction == embed_ipc::Instruction::Query ? vector(0.8f, 0.6f)
                  : p.texts[i].find("Apples") != std::string::npos ? vector(1, 0)
                                                                     : vector(0, 1);
      }
      result += "]}";
    } else if (method == "embed_images") {
      ++images;
      if (on_image) on_image();
      result = "{\"vectors\":[" + vector(0.6f, 0.8f) + "],\"errors\":[null]}";
    } else {
      result = "{}";
    }
    return "{\"id\":1,\"result\":" + result + "}\n";
  }

  explicit Scripted(const VaultHome& h, std::function<void()> on_image_call = {},
                    std::function<std::optional<std::string>(const std::string&)> refuse_call = {})
      : on_image(std::move(on_image_call)),
        refuse(std::move(refuse_call)),
        helper(h.helper.socket, [this](const std::string& m, const json::Value& p) { return reply(m, p); }) {}
};

TEST(IndexCommand, SwitchTurnedOffMidRunEndsTheCommand) {
  VaultHome h;
  h.install(false);
  h.two_notes("pixels");
  // The switch goes off while the helper embeds the image, before any note chunk.
  Scripted s(h, [&] { h.smart_search(false); });
  auto o = h.run({"index"});
  s.helper.stop();
  EXPECT_EQ(o.status, 1);
  // The image's vector arrived after the switch went off, so it was not kept either.
  EXPECT_EQ(o.out, counts(0, 0, 0, 0, 0)) << o.err;
  auto l = lines(o.err);
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "quillo-embed: 1/3");
  EXPECT_EQ(l.back(), "quillo-embed: " + kOff);
}

// The switch goes off while a helper call is under way, and the call fails as it then does (the
// client refuses, or one that found Smart Search off stopped the helper), or the last call is
// answered but its rows are no longer kept: the run ends with the switch's sentence, never with
// the call's items as failed or pending, nor as a success.
TEST(IndexCommand, SwitchTurnedOffDuringAFailingHelperCallEndsWithItsSentence) {
  struct Case {
    const char* name;
    bool image;           // the vault has an image, embedded before the chunks
    const char* refused;  // the call that the switch goes off in
    bool answered;        // the call is answered all the same
  };
  for (const Case& c : {Case{"chunk batch", false, "embed_texts", false}, Case{"image", true, "embed_images", false},
                        Case{"readiness", false, "status", false}, Case{"last batch", false, "embed_texts", true}}) {
    SCOPED_TRACE(c.name);
    VaultHome h;
    h.install(false);
    if (c.image) h.two_notes("pixels");
    else {
      h.file("Alpha.md", "# Alpha\n\nApples and pears.\n");
      h.file("Beta.md", "Boats on the river.\n");
    }
    Scripted s(h, {}, [&](const std::string& method) -> std::optional<std::string> {
      if (method != c.refused) return std::nullopt;
      h.smart_search(false);
      if (c.answered) return std::nullopt;
      return "The embedding helper stopped before answering.";
    });
    auto o = h.run({"index"});
    s.helper.stop();
    EXPECT_EQ(o.status, 1);
    auto l = lines(o.err);
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "quillo-embed: " + kOff) << o.err;
    EXPECT_EQ(o.out.find("issue:"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("chunks failed:  0\nimages failed:  0\n"), std::string::npos) << o.out;
  }
}

TEST(IndexCommand, TwoRunsOnOneVaultTakeTurns) {
  VaultHome h;
  h.install(false);
  h.two_notes("pixels");
  const std::string waiting = "quillo-embed: waiting for the other index run of this vault to finish\n";
  // The first run holds its image until the second one has said that it waits (at most 30 s).
  embed_ipc::testing::Shared<fs::path> second_err;
  Scripted s(h, [&] {
    for (int i = 0; i < 300; ++i) {
      const fs::path err = second_err.get();
      std::ifstream in(err);
      std::stringstream text;
      text << in.rdbuf();
      if (!err.empty() && text.str().find(waiting) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Started first = start(h.home(), {"index"});
  // The second run starts once the first one holds the index.
  for (int i = 0; i < 300 && first.err().find("quillo-embed: index at ") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Started second = start(h.home(), {"index"});
  second_err.set(second.err_file);
  const int first_status = first.wait(120);
  const int second_status = second.wait(120);
  s.helper.stop();
  EXPECT_EQ(first_status, 0) << first.err();
  EXPECT_EQ(second_status, 0) << second.err();
  for (const Started* run : {&first, &second}) {
    EXPECT_NE(run->err().find(counts(2, 2, 1, 0, 0)), std::string::npos) << run->err();
    EXPECT_EQ(run->err().find("locked"), std::string::npos) << run->err();
  }
  // Said once, between the run's first line and the index's path.
  EXPECT_EQ(first.err().find(waiting), std::string::npos) << first.err();
  const std::string err = second.err();
  const size_t said = err.find(waiting);
  EXPECT_NE(said, std::string::npos) << err;
  EXPECT_EQ(err.find(waiting, said + 1), std::string::npos) << err;
  EXPECT_EQ(err.rfind("quillo-embed: indexing " + h.vault.string() + " (2 notes)\n" + waiting + "quillo-embed: index at ", 0),
            0u)
      << err;
  // Whichever ran second found every vector stored.
  EXPECT_EQ(s.documents.load(), 2);
  EXPECT_EQ(s.images.load(), 1);
}

TEST(SearchCommand, RowsAndTimedRunsWithFreshQueryVectors) {
  VaultHome h;
  h.install(false);
  h.two_notes("pixels");
  Scripted s(h);
  ASSERT_EQ(h.run({"index"}).status, 0);
  ASSERT_EQ(s.queries, 0);

  auto o = h.run({"search", "--query", "fruit", "--repeat", "3"});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string v = h.vault.string();
  auto l = lines(o.out);
  ASSERT_EQ(l.size(), 6u) << o.out;
  EXPECT_EQ(l[0], "notes:");
  EXPECT_EQ(l[1], "  0.8000  " + v + "/Alpha.md:1  Alpha");
  EXPECT_EQ(l[2], "  0.6000  " + v + "/Beta.md:1  -");
  EXPECT_EQ(l[3], "images:");
  EXPECT_EQ(l[4], "  0.9600  " + v + "/pic.png  \xE2\x86\x90 " + v + "/Alpha.md (+0)");
  EXPECT_TRUE(std::regex_match(
      l[5], std::regex("search p50 [0-9]+\\.[0-9] ms / p95 [0-9]+\\.[0-9] ms over 3 run\\(s\\) \\(query embedding \\+ scan\\)")))
      << l[5];
  EXPECT_TRUE(std::regex_match(o.err, std::regex("quillo-embed: first search [0-9]+\\.[0-9] ms\n"))) << o.err;
  // The first search and each of the three timed runs embedded the query.
  EXPECT_EQ(s.queries, 4);

  auto one = h.run({"search", "--vault", v, "--query", "fruit", "--limit", "+1"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(lines(one.out).size(), 5u) << one.out;
}

TEST(SearchCommand, Refusals) {
  VaultHome h;
  const std::string v = h.vault.string();
  auto none = h.run({"search", "--query", "x"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "quillo-embed: no Smart Search index for " + v +
                          " \xE2\x80\x94 build one with `quillo-embed index --vault " + v + "`\n");
  auto file = h.run({"search", "--vault", (h.home().app() / "config.json").string(), "--query", "x"});
  EXPECT_EQ(file.err, "quillo-embed: vault " + (h.home().app() / "config.json").string() + " is not a folder\n");
}

TEST(IndexCommand, TinyRealModelEndToEnd) {
  VaultHome h;
  h.started_by_command = true;
  h.install(true);
  h.two_notes(png(48, 40));
  auto o = h.run({"index"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, counts(2, 2, 1, 0, 0));
  EXPECT_EQ(check_index_err(h, o.err, 2, "3"), std::vector<std::string>{});

  auto s = h.run({"search", "--query", "apples", "--repeat", "2"});
  EXPECT_EQ(s.status, 0) << s.err;
  auto l = lines(s.out);
  ASSERT_EQ(l.size(), 6u) << s.out;
  const std::regex note_row("  -?[0-9]\\.[0-9]{4}  " + h.vault.string() + "/(Alpha\\.md:1  Alpha|Beta\\.md:1  -)");
  EXPECT_TRUE(std::regex_match(l[1], note_row)) << l[1];
  EXPECT_TRUE(std::regex_match(l[2], note_row)) << l[2];
  EXPECT_NE(l[1], l[2]);
  EXPECT_NE(l[4].find("/pic.png  \xE2\x86\x90 " + h.vault.string() + "/Alpha.md (+0)"), std::string::npos) << l[4];
}

TEST(ExportQueryModelCommand, TinyModel) {
  VaultHome h;
  h.install(true);
  const fs::path out = h.home().dir() / "q";
  auto o = h.run({"export-query-model", "--out", out.string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");

  // The summary agrees with the file written.
  auto file = safetensors::MappedFile::open((out / pplx::kQueryModelFile).string());
  ASSERT_TRUE(file.ok()) << file.error().to_string();
  uint64_t int8 = 0, f16 = 0, f32 = 0;
  for (const auto& t : file->header().tensors) {
    if (t.dtype == safetensors::Dtype::I8) ++int8;
    else if (t.dtype == safetensors::Dtype::F16) ++f16;
    else if (t.dtype == safetensors::Dtype::F32) ++f32;
  }
  ASSERT_GT(int8, 0u);
  EXPECT_EQ(file->header().metadata.at("source_revision"), assets::kModelRevision);
  EXPECT_EQ(o.out, "wrote " + out.string() + ": " + std::to_string(fs::file_size(out / pplx::kQueryModelFile)) +
                       " bytes of weights, " + std::to_string(int8) + " int8 matrices with row scales, " +
                       std::to_string(f16) + " f16 tensors, " + std::to_string(f32 - int8) + " f32 tensor\n");
  EXPECT_TRUE(fs::exists(out / "config.json"));
  EXPECT_TRUE(fs::exists(out / "tokenizer.json"));

  // Without the model, the export's own error ends the command.
  fs::remove_all(h.model());
  auto missing = h.run({"export-query-model", "--out", (h.home().dir() / "q2").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err.rfind("quillo-embed: ", 0), 0u);
  EXPECT_FALSE(fs::exists(h.home().dir() / "q2" / pplx::kQueryModelFile));
}

}  // namespace
}  // namespace quillo::embed_test
