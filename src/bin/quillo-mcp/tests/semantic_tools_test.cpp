// search_notes_semantic, search_images and vault_info's Smart Search counts through a real
// quillo-mcp process, against an index database written by the index's own writer operations
// and a stand-in helper on the app's socket.

#include "vault_tools.hpp"

#include "scripted_helper.hpp"

#include <quillo/assets/model_assets.hpp>
#include <quillo/embed_ipc/embed_ipc.hpp>
#include "../../../embeddings/index_db.hpp"
#include "../../../embeddings/index_location.hpp"

#include <gmock/gmock.h>

#include <fcntl.h>

#include <cmath>
#include <mutex>

namespace quillo::mcp::testing {
namespace {

namespace fs = std::filesystem;
using namespace quillo::embeddings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kOff = "Smart Search is off. Turn it on in Quillo's settings (cmd-,).";

// A unit vector whose dot product with (1, 0, 0, ...) is exactly `score`.
std::vector<float> scoring(float score) {
  // The rest of the length goes into the second component, so 0.5 gives (0.5, 0.866, 0, ...). The
  // score must lie between -1 and 1, or the square root below has no real result.
  std::vector<float> v(kDimensions, 0.0f);
  v[0] = score;
  v[1] = float(std::sqrt(1.0 - double(score) * double(score)));
  return v;
}

// A test normally fills the index through `writer()`, starts the helper if a query needs
// embedding, then starts the server and calls tools. Both processes find the same files because
// the settings and cache folders point into one temporary home.
class SemanticTools : public VaultTools {
 protected:
  void SetUp() override {
    // The writer operations of this process read the same settings as the server.
    env.emplace();
    env->set("XDG_CONFIG_HOME", home.config().string());
    env->set("XDG_CACHE_HOME", home.cache().string());
    // Smart Search is on and the model present by default, so a test about a missing piece takes
    // away just that piece.
    set_switch(true);
    install_model();
  }
  // The helper's callback uses `m` and `methods`, which are declared after it and would be
  // destroyed before it. Resetting the helper here ends it while both still exist.
  void TearDown() override {
    VaultTools::TearDown();
    helper.reset();
    env.reset();
  }
  // Rewrites the whole settings file, so `mcp_enabled` has to be repeated each time. It may be
  // called while the server runs.
  void set_switch(bool on) {
    home.write_config(std::string("{\"mcp_enabled\": true, \"smart_search_enabled\": ") + (on ? "true" : "false") +
                    "}");
  }
  fs::path model_dir() const {
    return home.app_folder() / "models" / assets::kModelName / assets::kModelRevision;
  }
  // Every model file at its size, as sparse files.
  void install_model() {
    fs::create_directories(model_dir());
    for (const auto& f : assets::kModelFiles) {
      // Opened without truncation, so a second call restores a deleted file and leaves the others
      // at their size. The assertions return from this function only, not from the test that
      // called it.
      int fd = ::open((model_dir() / f.name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t(f.size)), 0);
      ::close(fd);
    }
  }
  fs::path db_path() const {
    return home.cache() / "quillo" / "image-embeddings" / vault_folder_name(vault()) / kIndexDbFileName;
  }
  // Opening creates the index when there is none, which is why tests can write to it at once. The
  // check is an EXPECT because ASSERT cannot be used in a function that returns a value.
  Connection writer() {
    auto db = open_connection(db_path());
    EXPECT_TRUE(db.ok());
    return std::move(db).value();
  }
  std::string abs(const std::string& rel) const { return (vault() / rel).string(); }
  void add_chunk(Connection& db, const std::string& note, uint64_t index, float score,
                 std::optional<std::string> heading = std::nullopt) {
    CachedNoteChunkEmbedding c;
    c.note_path = abs(note);
    c.chunk_index = index;
    c.chunk_count = index + 1;
    c.heading = std::move(heading);
    c.line_start = 3 + index;
    c.line_end = 7 + index;
    c.preview = "about " + note;
    c.content_hash = std::string(64, 'a');
    c.vector = make_vector(scoring(score));
    ASSERT_TRUE(upsert_note_chunk_embedding(db, c).ok());
  }
  void add_image(Connection& db, const std::string& image, std::vector<std::string> notes, float score) {
    ImageMap images;
    EmbeddingStatusState status;
    CachedImageEmbedding i;
    // An absolute path is kept as given, so a test can place an image outside the vault. The empty
    // check comes first because it guards the look at the first character.
    i.image_path = image.empty() || image[0] == '/' ? image : abs(image);
    i.mime_type = "image/png";
    i.size_bytes = 10;
    i.content_hash = std::string(64, 'b');
    for (auto& n : notes) i.note_paths.push_back(abs(n));
    i.vector = make_vector(scoring(score));
    store_embedding_result(db, images, std::move(i), status);
    // The outcome is read from the map, which starts empty for each call: one entry means the
    // image was stored.
    ASSERT_EQ(images.size(), 1u);
  }
  // A stand-in helper on the app's socket: ready, answering every query with (1, 0, 0, ...).
  void start_helper(std::optional<std::string> embed_error = std::nullopt) {
    helper = std::make_unique<embed_ipc::testing::ScriptedHelper>(
        home.app_folder() / "embed.sock", [this, embed_error](const std::string& method, const ::quillo::json::Value&) {
          // The helper may answer while the test thread reads the list, so both sides take the
          // same lock.
          std::lock_guard l(m);
          methods.push_back(method);
          nlohmann::ordered_json reply = {{"id", 1}};
          if (method == "status") {
            reply["result"] = embed_ipc::testing::ready_status("f16").to_json();
          } else if (embed_error) {
            reply["error"] = *embed_error;
          } else {
            // The dot product of this vector with `scoring(s)` is s, so the score a test stores is
            // the score a search returns, whatever the query text says.
            std::vector<float> q(kDimensions, 0.0f);
            q[0] = 1.0f;
            reply["result"] = {{"vectors", {embed_ipc::encode_vector(q)}}};
          }
          return reply.dump() + "\n";
        });
  }
  // Counts only embedding requests. Status requests are recorded as well, but they say nothing
  // about whether a query was embedded or came from the cache.
  int embed_requests() {
    std::lock_guard l(m);
    return int(std::count(methods.begin(), methods.end(), "embed_texts"));
  }
  std::string raw_text(const Json& result) { return result["content"][0]["text"]; }

  std::unique_ptr<embed_ipc::testing::ScriptedHelper> helper;
  std::optional<test_support::ScopedEnv> env;
  std::mutex m;
  std::vector<std::string> methods;
};

TEST_F(SemanticTools, AVaultNeverIndexedHasNoIndexEvenWithSmartSearchOff) {
  // With the switch off and no index, the missing index must be the reason given, so it has to be
  // looked for before the switch.
  set_switch(false);
  start();
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})),
            "No Smart Search index for this vault yet \u2014 open the vault in Quillo to build it.");
  EXPECT_EQ(error_text(call("search_images", {{"query", "x"}})),
            "No image index for this vault yet \u2014 open the vault in Quillo to build it.");
  // For `vault_info` a missing index is a normal answer with zero counts, not an error.
  auto info = body(call("vault_info", Json::object()));
  EXPECT_EQ(info["smart_search_index_exists"], false);
  EXPECT_EQ(info["smart_search_model_installed"], true);
  EXPECT_EQ(info["indexed_note_chunk_count"], 0);
}

TEST_F(SemanticTools, AnIncompleteDatabaseIsReportedByEveryReader) {
  {
    // The inner scope closes the connection before the server starts. Removing one table leaves a
    // database that exists but cannot serve any of the three tools.
    auto db = writer();
    ASSERT_TRUE(db.exec("DROP TABLE image_note_refs").ok());
  }
  start();
  const std::string incomplete = "The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.";
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})), incomplete);
  EXPECT_EQ(error_text(call("search_images", {{"query", "x"}})), incomplete);
  EXPECT_EQ(error_text(call("vault_info", Json::object())), incomplete);
}

TEST_F(SemanticTools, ImagesWithoutChunks) {
  {
    auto db = writer();
    add_image(db, "images/cat.png", {}, 0.5f);
  }
  start_helper();
  start();
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "cat"}})),
            "No notes are indexed yet. Index content in Quillo settings.");
  // Compared as raw text to fix the indentation and key order. An image shown in no note still has
  // both note keys, as an empty string and an empty list.
  auto r = call("search_images", {{"query", "cat"}});
  EXPECT_EQ(raw_text(r),
            "{\n  \"images\": [\n    {\n      \"image_path\": \"images/cat.png\",\n      \"note_path\": \"\",\n"
            "      \"note_paths\": [],\n      \"score\": 0.5\n    }\n  ]\n}");
}

TEST_F(SemanticTools, NotesWithoutImages) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.5f);
  }
  start();
  EXPECT_EQ(error_text(call("search_images", {{"query", "cat"}})),
            "The image index is empty. Index content in Quillo settings.");
}

TEST_F(SemanticTools, UnavailableEmbeddingComesBackAsTheReason) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.5f);
    add_image(db, "i.png", {"a.md"}, 0.5f);
  }
  // The index is filled, so the calls get past the index checks and reach the question of whether
  // a query can be embedded.
  set_switch(false);
  start();
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})), kOff);
  EXPECT_EQ(error_text(call("search_images", {{"query", "x"}})), kOff);
  // The server is not restarted. The changed answer shows that it looks at the settings and the
  // model files again for each call.
  set_switch(true);
  // One missing file is enough for the model to count as not ready.
  fs::remove(model_dir() / assets::kModelFiles[0].name);
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})),
            "The offline embedding model is not ready. Set it up in Quillo's settings (cmd-,).");
  install_model();
  auto info = body(call("vault_info", Json::object()));
  EXPECT_EQ(info["smart_search_index_exists"], true);
  EXPECT_EQ(info["indexed_note_count"], 1);
  EXPECT_EQ(info["indexed_note_chunk_count"], 1);
  EXPECT_EQ(info["indexed_image_count"], 1);
}

TEST_F(SemanticTools, AMissingHelperProgramIsTheReason) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.5f);
  }
  // The same server run from a folder without quillo-embed beside it.
  fs::path alone = home.dir() / "alone";
  fs::create_directories(alone);
  fs::copy_file(QUILLO_PROGRAM, alone / "quillo-mcp");
  fs::permissions(alone / "quillo-mcp", fs::perms::owner_all);
  // Started by hand instead of through `start()`, because the program path differs; the handshake
  // must then be done here too. No helper listens on the socket, so the server has to look for the
  // program itself.
  server = std::make_unique<McpProcess>(home, std::vector<std::string>{"--vault", vault().string()},
                                        alone / "quillo-mcp");
  server->handshake();
  EXPECT_THAT(error_text(call("search_notes_semantic", {{"query", "x"}})),
              ::testing::StartsWith("quillo-embed is not built. Quillo looks for it next to its own executable"));
}

TEST_F(SemanticTools, AHelperErrorIsTheSearchsText) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.5f);
  }
  // The scripted helper still reports ready, so the failure comes from the embedding request, and
  // its text must reach the caller unchanged.
  start_helper("Embedding 1 texts failed: out of memory.");
  start();
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})), "Embedding 1 texts failed: out of memory.");
}

TEST_F(SemanticTools, NotesComeBackBestFirstWithTheirBestChunk) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.25f, "Intro");
    add_chunk(db, "a.md", 1, 0.5f);
    add_chunk(db, "Folder/b.md", 0, 0.1f, "Plans");
    // The scores run from 0 to about 0.11. Only n11 lies above the 0.1 of `Folder/b.md`, so with a
    // limit of 3 the order is a.md, n11, b.md. n10 lands just below, as 0.01f * 10 rounds to a
    // float slightly under 0.1f.
    for (int i = 0; i < 12; ++i) add_chunk(db, "many/n" + std::to_string(i) + ".md", 0, 0.01f * float(i));
  }
  start_helper();
  start();
  auto r = call("search_notes_semantic", {{"query", "Weekly Plans"}, {"limit", 3}});
  // The stored score is a float. Widened to double, 0.1f prints with these digits, which comparing
  // parsed numbers would not show as clearly.
  EXPECT_THAT(raw_text(r), HasSubstr("\"score\": 0.10000000149011612"));
  Json notes = body(r)["notes"];
  ASSERT_EQ(notes.size(), 3u);
  // A note appears once although a.md has two chunks. The better one, chunk 1 at 0.5, supplies all
  // the fields, so the heading "Intro" of chunk 0 must not show up.
  EXPECT_EQ(keys(notes[0]), (std::vector<std::string>{"path", "heading", "line_start", "line_end", "preview", "score"}));
  EXPECT_EQ(notes[0]["path"], "a.md");
  EXPECT_EQ(notes[0]["heading"], nullptr);  // chunk 1, which has no heading
  EXPECT_EQ(notes[0]["line_start"], 4);
  EXPECT_EQ(notes[0]["line_end"], 8);
  EXPECT_EQ(notes[0]["preview"], "about a.md");
  EXPECT_EQ(notes[0]["score"], 0.5);
  EXPECT_EQ(notes[1]["path"], "many/n11.md");
  EXPECT_EQ(notes[2]["path"], "Folder/b.md");
  EXPECT_EQ(notes[2]["heading"], "Plans");
  EXPECT_EQ(embed_requests(), 1);

  // The default limit, and the same query again from the index's query cache.
  EXPECT_EQ(body(call("search_notes_semantic", {{"query", "  weekly plans "}}))["notes"].size(), 10u);
  // The count is unchanged although the query differed in case and outer spaces, so the cache
  // treats both spellings as one. There are 14 indexed notes, which makes the 10 results the work
  // of the default limit.
  EXPECT_EQ(embed_requests(), 1);
  // Nothing asked for: no helper contact at all.
  EXPECT_EQ(body(call("search_notes_semantic", {{"query", "new"}, {"limit", 0}}))["notes"], Json::array());
  EXPECT_EQ(body(call("search_notes_semantic", {{"query", "   "}}))["notes"], Json::array());
  // A limit of 0 and a blank query both give an empty list, not an error, and neither may cost an
  // embedding request.
  EXPECT_EQ(embed_requests(), 1);
}

TEST_F(SemanticTools, ImagesComeBackWithEveryNoteThatShowsThem) {
  {
    auto db = writer();
    add_chunk(db, "a.md", 0, 0.5f);
    // The notes are given as b, a on purpose. They come back sorted, and `note_path` is the first
    // of the sorted list.
    add_image(db, "images/x.png", {"b.md", "a.md"}, 0.5f);
    add_image(db, "images/y.png", {}, 0.5f);
    add_image(db, "/elsewhere/z.png", {"a.md"}, 0.9f);
  }
  start_helper();
  start();
  // No limit is sent, so all three images return. The 0.9 image leads, and the two at 0.5 depend
  // on the rule for equal scores.
  Json images = body(call("search_images", {{"query", "a chart"}}))["images"];
  ASSERT_EQ(images.size(), 3u);
  EXPECT_EQ(keys(images[0]), (std::vector<std::string>{"image_path", "note_path", "note_paths", "score"}));
  EXPECT_EQ(images[0]["image_path"], "/elsewhere/z.png");  // outside the vault: passed on unchanged
  EXPECT_EQ(images[1]["image_path"], "images/y.png");      // unreferenced first among equals
  EXPECT_EQ(images[2]["image_path"], "images/x.png");
  EXPECT_EQ(images[2]["note_path"], "a.md");
  EXPECT_EQ(images[2]["note_paths"], Json::array({"a.md", "b.md"}));
  EXPECT_EQ(body(call("search_images", {{"query", "a chart"}, {"limit", 1}}))["images"].size(), 1u);
}

TEST_F(SemanticTools, ARebuiltIndexIsSearchedAtTheNextCall) {
  // Held in an optional so that the connection can stay open beside the running server and still
  // be closed before the files are deleted.
  std::optional<Connection> db(writer());
  add_chunk(*db, "a.md", 0, 0.5f);
  start_helper();
  start();
  EXPECT_EQ(body(call("search_notes_semantic", {{"query", "x"}}))["notes"].size(), 1u);
  EXPECT_EQ(body(call("vault_info", Json::object()))["indexed_note_count"], 1);
  // The new note scores 0.75 against 0.5, so it must come first. Its position shows that the
  // server read the new data and did not just count it.
  add_chunk(*db, "b.md", 0, 0.75f);  // a write while the server runs
  Json notes = body(call("search_notes_semantic", {{"query", "x"}}))["notes"];
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0]["path"], "b.md");
  EXPECT_EQ(embed_requests(), 1);  // the reloaded index kept its query cache
  // The connection is closed first so that this process no longer holds the database when its
  // folder goes. The same query then has to report a missing index, even though an earlier copy
  // was loaded and the query is cached.
  db.reset();
  fs::remove_all(db_path().parent_path());
  EXPECT_EQ(error_text(call("search_notes_semantic", {{"query", "x"}})),
            "No Smart Search index for this vault yet \u2014 open the vault in Quillo to build it.");
}

}  // namespace
}  // namespace quillo::mcp::testing
