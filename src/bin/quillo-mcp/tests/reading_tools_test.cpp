// The five reading tools through a real quillo-mcp process on a small vault.

#include "mcp_process.hpp"
#include "vault_tools.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include "../../../embeddings/index_location.hpp"

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// These tests drive a running server process over a small vault on disk, calling its note tools
// and comparing the JSON answers, mostly as exact text, so key order and wording are pinned too. A
// fixture seeds the files, its SetUp or the test body calls start(), and each test then sends
// calls through server and unwraps them with body() or error_text(). Anything the server must find
// at startup has to be written before start(). The seven notes here are chosen for their edges:
// neighbours that share the prefix Projects, tags in two forms, non-ASCII text, and one file that
// is not valid UTF-8.
class ReadingTools : public VaultTools {
 protected:
  ReadingTools()
      : VaultTools({{"Projects/a.md", "alpha\n"},
                    {"Projects/Sub/b.md", "beta\n"},
                    {"Projects.md", "top\n"},
                    {"ProjectsOld/c.md", "old\n"},
                    {"Folder/Note.md", "---\ntags: [x]\n---\nCaf\u00e9 na\u00efve #Idea\n"},
                    {"many.md", "needle 1\nneedle 2\nneedle 3\nneedle 4\n"},
                    {"bad.md", "ok\n\xff\xfe\n"}}) {}
  void SetUp() override {
    // The base SetUp has to come first, since start() launches the server on what it prepares.
    VaultTools::SetUp();
    start();
  }
};

// Paths come back in byte order, so Projects.md precedes Projects/ ('.' sorts before '/'),
// ProjectsOld follows, and lower-case names come last. The folder Projects takes in its subfolders
// but neither Projects.md nor ProjectsOld. A trailing slash or leading space is not trimmed and
// matches nothing, yet a blank folder means the whole vault. total counts matches before the
// limit, so limit 0 gives returned 0, total 7 and truncated true.
TEST_F(ReadingTools, ListNotes) {
  struct {
    Json args;
    std::string expect;
  } cases[] = {
      {nullptr,
       R"({"notes":["Folder/Note.md","Projects.md","Projects/Sub/b.md","Projects/a.md","ProjectsOld/c.md","bad.md","many.md"],"returned":7,"total":7,"truncated":false})"},
      {{{"folder", "Projects"}}, R"({"notes":["Projects/Sub/b.md","Projects/a.md"],"returned":2,"total":2,"truncated":false})"},
      {{{"folder", "Projects\\Sub"}}, R"({"notes":["Projects/Sub/b.md"],"returned":1,"total":1,"truncated":false})"},
      {{{"folder", "Projects/"}}, R"({"notes":[],"returned":0,"total":0,"truncated":false})"},
      {{{"folder", " Projects"}}, R"({"notes":[],"returned":0,"total":0,"truncated":false})"},
      {{{"folder", "Missing"}}, R"({"notes":[],"returned":0,"total":0,"truncated":false})"},
      {{{"folder", "  "}, {"limit", 2}}, R"({"notes":["Folder/Note.md","Projects.md"],"returned":2,"total":7,"truncated":true})"},
      {{{"limit", 0}}, R"({"notes":[],"returned":0,"total":7,"truncated":true})"},
  };
  // The arguments are printed on failure because the loop otherwise hides which case broke.
  for (const auto& c : cases) EXPECT_EQ(body(server->call_tool("list_notes", c.args)).dump(), c.expect) << c.args.dump();
  // A folder that is merely missing gives an empty list, while one that tries to leave the vault
  // is an error.
  EXPECT_EQ(error_text(server->call_tool("list_notes", {{"folder", "../x"}})),
            "Path must not contain `.` or `..` components: ../x");
  EXPECT_EQ(error_text(server->call_tool("list_notes", {{"folder", "/abs"}})),
            "Path must be vault-relative, not absolute: /abs");
}

TEST_F(ReadingTools, FindAndSearch) {
  EXPECT_EQ(body(server->call_tool("find_notes", {{"query", "note"}, {"limit", 0}})).dump(), R"({"notes":[]})");
  // An empty query here returns all seven notes, unlike search_notes, where a blank query matches
  // nothing.
  auto recent = body(server->call_tool("find_notes", {{"query", ""}}))["notes"];
  EXPECT_EQ(recent.size(), 7u);
  // The lower-case query spans folder and name, so matching must ignore case and look at the whole
  // path.
  auto found = body(server->call_tool("find_notes", {{"query", "folder/note"}}))["notes"];
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0], "Folder/Note.md");
  EXPECT_EQ(body(server->call_tool("search_notes", {{"query", "  "}})).dump(), R"({"matches":[]})");
  auto hits = body(server->call_tool("search_notes", {{"query", "needle"}}))["matches"];
  ASSERT_EQ(hits.size(), 2u);  // at most two per note
  EXPECT_EQ(hits[0].dump(), R"({"path":"many.md","line":1,"preview":"needle 1"})");
  EXPECT_EQ(hits[1]["line"], 2);
  // The limit applies on top of the cap per note: many.md has four matching lines, the cap leaves
  // two, and limit 1 leaves one.
  EXPECT_EQ(body(server->call_tool("search_notes", {{"query", "needle"}, {"limit", 1}}))["matches"].size(), 1u);
}

TEST_F(ReadingTools, ReadNote) {
  // Both separators must reach the same note, and the answer gives the path with forward slashes
  // either way.
  for (const char* path : {"Folder/Note.md", "Folder\\Note.md"}) {
    Json r = body(server->call_tool("read_note", {{"path", path}}));
    std::vector<std::string> keys;
    for (auto& [k, _] : r.items()) keys.push_back(k);
    // The exact key list also proves that a healthy note carries no extra field such as warning.
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "name", "content", "tags", "modified", "size_bytes"}));
    EXPECT_EQ(r["path"], "Folder/Note.md");
    EXPECT_EQ(r["name"], "Note");
    std::string content = r["content"];
    EXPECT_EQ(content, "---\ntags: [x]\n---\nCaf\u00e9 na\u00efve #Idea\n");
    // The front matter gives x and the inline #Idea gives idea: tags from both places are merged,
    // lower-cased and sorted.
    EXPECT_EQ(r["tags"].dump(), R"(["idea","x"])");
    // The note has 35 characters but 37 bytes, as the two accented letters take two bytes each.
    EXPECT_EQ(r["size_bytes"], content.size());  // bytes, more than the characters
    std::string modified = r["modified"];
    // 25 is the shortest form, 19 characters of date and time plus the six of +00:00; fractional
    // seconds may make it longer. Stopping here also keeps size() - 6 from wrapping round on a
    // short string.
    ASSERT_GE(modified.size(), 25u);
    EXPECT_EQ(modified.substr(modified.size() - 6), "+00:00");
    EXPECT_EQ(modified[10], 'T');
  }
  // Raw UTF-8 in the result text, not \u escapes.
  std::string raw;
  // body() has already decoded any escapes, so only the raw output lines can show them. The last
  // line naming the note is kept; if none did, raw stays empty and the check below fails.
  for (auto& l : server->lines())
    if (l.find("Folder/Note.md") != std::string::npos) raw = l;
  EXPECT_NE(raw.find("Caf\u00e9"), std::string::npos);
  EXPECT_EQ(error_text(server->call_tool("read_note", {{"path", "bad.md"}})), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_text(server->call_tool("read_note", {{"path", "nope.md"}})), "Note does not exist: nope.md");
  EXPECT_EQ(error_text(server->call_tool("read_note", {{"path", "../etc.md"}})),
            "Path must not contain `.` or `..` components: ../etc.md");
}

// A note of NUL bytes (sparse, under the read limit) escapes to six times its size and more.
// Its answer is built without holding the vault: a call sent beside it waits only for the read
// of the file, not for the answer's building, which takes the rest of the time (before, the call
// waited for half of it). It comes back whole.
class HugeNote : public VaultTools {
 protected:
  // At six bytes for each escaped NUL, 16 MiB of content grows to at least 96 MiB of JSON.
  static constexpr size_t size = size_t(16) << 20;
  void SetUp() override {
    VaultTools::SetUp();
    fs::create_directories(vault());
    std::ofstream(vault() / "zeros.md").close();
    // Growing the empty file fills it with bytes that read as zero, without writing them.
    fs::resize_file(vault() / "zeros.md", size);
    start();
  }
};

TEST_F(HugeNote, OfNulBytesHoldsNoOtherCall) {
  using Clock = std::chrono::steady_clock;
  auto sent = Clock::now();
  // Both requests are sent before either answer is awaited, the slow one first, so that they
  // overlap in the server.
  int64_t read = server->request("tools/call", {{"name", "read_note"}, {"arguments", {{"path", "zeros.md"}}}});
  int64_t info = server->request("tools/call", {{"name", "vault_info"}, {"arguments", Json::object()}});
  // The quick answer must be awaited first; the other way round, info_time would include the whole
  // read and the comparison would mean nothing.
  Json info_answer = server->answer(info, std::chrono::seconds(180));
  auto info_time = Clock::now() - sent;
  Json read_answer = server->answer(read, std::chrono::seconds(180));
  auto read_time = Clock::now() - sent;
  ASSERT_TRUE(info_answer.contains("result")) << info_answer.dump();
  ASSERT_TRUE(read_answer.contains("result")) << read_answer.dump().substr(0, 300);
  // A ratio holds on slow and fast machines alike: if the read takes 8 seconds, the other call
  // must be back in under 2.
  EXPECT_LT(info_time * 4, read_time) << "the call beside the read waited for most of it";
  Json r = body(read_answer["result"]);
  // get_ref compares the stored string in place rather than copying 16 MiB out of the JSON.
  EXPECT_EQ(r["content"].get_ref<const std::string&>(), std::string(size, '\0'));
  EXPECT_EQ(r["size_bytes"], size);
  EXPECT_EQ(r["tags"], Json::array());
}

// A note below a path longer than PATH_MAX, each name of which fits, is read as any other.
TEST_F(ReadingTools, ANoteBelowAPathOverPathMaxIsRead) {
  const std::string rel = (test_support::path_over_path_max() / "deep.md").string();
  // Opening the full path in one call would fail with ENAMETOOLONG, so the helper gets the vault
  // and the relative path separately.
  test_support::write_file_below(vault(), rel, "deep\n");
  Json r = body(server->call_tool("read_note", {{"path", rel}}));
  EXPECT_EQ(r["path"], rel);
  EXPECT_EQ(r["content"], "deep\n");
}

TEST_F(ReadingTools, VaultInfoWithAndWithoutAnIndex) {
  // An unknown argument is ignored: the answer equals that of a call with no arguments at all.
  Json r = body(server->call_tool("vault_info", {{"unrelated", 1}}));
  EXPECT_EQ(r.dump(), body(server->call_tool("vault_info")).dump());
  std::vector<std::string> keys;
  for (auto& [k, _] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vault_path", "note_count", "tag_count", "smart_search_index_exists",
                                             "smart_search_model_installed", "indexed_image_count",
                                             "indexed_note_count", "indexed_note_chunk_count"}));
  EXPECT_EQ(r["vault_path"], home.vault().string());
  // All seven files count, including bad.md, whose text cannot be read.
  EXPECT_EQ(r["note_count"], 7);
  EXPECT_EQ(r["tag_count"], 2);  // idea and x
  EXPECT_EQ(r["smart_search_index_exists"], false);
  EXPECT_EQ(r["smart_search_model_installed"], false);
  EXPECT_EQ(r["indexed_note_count"], 0);

  // A database where the index would put it: <cache>/quillo/image-embeddings/<hash>/...
  fs::path db;
  {
    // The path is worked out in the test's own process, so XDG_CACHE_HOME must point at the test
    // home's cache for the lookup; the block keeps that change short.
    test_support::ScopedEnv env;
    env.set("XDG_CACHE_HOME", home.cache().string());
    db = embeddings::embedding_index_db_path(home.vault()).value();
  }
  // SQLite creates a missing database file but not its missing parent directories.
  fs::create_directories(db.parent_path());
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // The rows are picked for counting: two chunks of a.md, one of b.md, one of c.md under another
  // provider and model, and one image. Each vector is 4 + 4092 = 4096 bytes, four for each of the
  // 1024 dimensions.
  const char* sql =
      "CREATE TABLE image_embeddings (image_path TEXT PRIMARY KEY, mime_type TEXT NOT NULL, size_bytes INTEGER NOT "
      "NULL, mtime_ns INTEGER NOT NULL, content_hash TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, "
      "dimensions INTEGER NOT NULL, vector BLOB NOT NULL, embedded_at_ns INTEGER NOT NULL);"
      "CREATE TABLE image_note_refs (image_path TEXT NOT NULL, note_path TEXT NOT NULL, PRIMARY KEY (image_path, "
      "note_path));"
      "CREATE TABLE note_chunk_embeddings (note_path TEXT NOT NULL, chunk_index INTEGER NOT NULL, chunk_count INTEGER "
      "NOT NULL, heading TEXT, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL, preview TEXT NOT NULL, "
      "note_mtime_ns INTEGER NOT NULL, content_hash TEXT NOT NULL, provider TEXT NOT NULL, model TEXT NOT NULL, "
      "dimensions INTEGER NOT NULL, vector BLOB NOT NULL, embedded_at_ns INTEGER NOT NULL, PRIMARY KEY (note_path, "
      "chunk_index));"
      "INSERT INTO note_chunk_embeddings VALUES ('/v/a.md',0,2,NULL,1,2,'p',0,'h','pplx-embed',"
      "'pplx-embed-v2-context-0.6b',1024,x'0000803F'||zeroblob(4092),0);"
      "INSERT INTO note_chunk_embeddings VALUES ('/v/a.md',1,2,NULL,3,4,'p',0,'h','pplx-embed',"
      "'pplx-embed-v2-context-0.6b',1024,x'0000803F'||zeroblob(4092),0);"
      "INSERT INTO note_chunk_embeddings VALUES ('/v/b.md',0,1,NULL,1,2,'p',0,'h','pplx-embed',"
      "'pplx-embed-v2-context-0.6b',1024,x'0000803F'||zeroblob(4092),0);"
      "INSERT INTO note_chunk_embeddings VALUES ('/v/c.md',0,1,NULL,1,2,'p',0,'h','other','m',1024,x'0000803F'||zeroblob(4092),0);"
      "INSERT INTO image_embeddings VALUES ('/v/i.png','image/png',1,0,'h','pplx-embed',"
      "'pplx-embed-v2-context-0.6b',1024,x'0000803F'||zeroblob(4092),0);";
  ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(h);
  // The same server process is asked again, so it must notice an index that appeared after it
  // started.
  r = body(server->call_tool("vault_info"));
  EXPECT_EQ(r["smart_search_index_exists"], true);
  EXPECT_EQ(r["indexed_image_count"], 1);
  // a.md and b.md make two notes with 2 + 1 = 3 chunks; c.md is left out because its provider and
  // model differ.
  EXPECT_EQ(r["indexed_note_count"], 2);
  EXPECT_EQ(r["indexed_note_chunk_count"], 3);
}

}  // namespace
}  // namespace quillo::mcp::testing

namespace quillo::mcp::testing {
namespace {

// A note whose interrupted rewrite could not be finished (its record unusable, set aside at the
// start) may be torn: read_note and search_notes still serve it, and say so; other notes carry
// no such word.
class TornNoteReads : public VaultTools {
 protected:
  // This fixture does not start the server, because the test must first plant the unfinished
  // record.
  TornNoteReads() : VaultTools({{"torn.md", "needle torn\n"}, {"whole.md", "needle whole\n"}}) {}
};

TEST_F(TornNoteReads, ReadsOfANoteWhoseRewriteCouldNotBeFinishedSaySo) {
  const fs::path history = vault() / ".quillo-history" / "torn.md";
  fs::create_directories(history);
  // The temporary stream closes at the end of this statement, so the record is on disk before
  // start() runs.
  std::ofstream(history / ".pending-write") << "quillo pending write 2\nnot a record\n";
  start();
  const std::string warning =
      "A rewrite of this note was interrupted and could not be finished, so its text may be a mix of its old and "
      "new text; its earlier text is kept in its local history.";
  const Json torn = body(server->call_tool("read_note", {{"path", "torn.md"}}));
  EXPECT_EQ(torn["content"], "needle torn\n");
  EXPECT_EQ(torn["warning"], warning);
  EXPECT_FALSE(body(server->call_tool("read_note", {{"path", "whole.md"}})).contains("warning"));
  const Json hits = body(server->call_tool("search_notes", {{"query", "needle"}}))["matches"];
  ASSERT_EQ(hits.size(), 2u);
  // The loop picks the expectation by path, so the test does not depend on the order of the two
  // hits.
  for (const Json& hit : hits) {
    if (hit["path"] == "torn.md")
      EXPECT_EQ(hit["warning"], warning);
    else
      EXPECT_FALSE(hit.contains("warning"));
  }
}

}  // namespace
}  // namespace quillo::mcp::testing
