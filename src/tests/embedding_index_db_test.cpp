// The Smart Search database: location, schema, the writer's operations, loading and the hash
// lookup, on real SQLite files.

#include "embedding_index_fixture.hpp"
#include "../embeddings/index_location.hpp"
#include "../embeddings/background_checkpoint.hpp"
#include "looping_readers.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <gmock/gmock.h>
#include <pwd.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>

using namespace index_test;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Rows of one query, each as "a|b|c".
std::vector<std::string> rows(Connection& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  std::vector<std::string> out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r.ok());
    if (!r.ok() || !*r) break;
    std::string line;
    for (int c = 0; c < sqlite3_column_count(st->handle()); ++c) {
      if (c) line += "|";
      line += st->column_is_null(c) ? "NULL" : *st->column_text(c);
    }
    out.push_back(line);
  }
  return out;
}

EmbeddingCache load(Connection& db) {
  auto c = load_cached_embeddings_snapshot(db);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
  return c.ok() ? std::move(c).value() : EmbeddingCache{};
}

// Whether a lookup by content hash finds a stored vector; a failed lookup fails the test.
bool has_vector(Connection& db, VectorTable table, const std::string& hash) {
  auto found = find_vector_by_hash(db, table, hash);
  EXPECT_TRUE(found.ok()) << found.error().to_string();
  return found.ok() && found->has_value();
}

std::string blob_hex(const std::vector<float>& v) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : encode_vector_blob(v)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// An INSERT of a chunk row with the given model, blob and chunk index.
std::string chunk_row(const std::string& note, int index, const std::string& model, const std::string& blob_sql,
                      const std::string& hash = "h") {
  return "INSERT INTO note_chunk_embeddings VALUES ('" + note + "', " + std::to_string(index) +
         ", 1, NULL, -5, 2, 'p', -1, '" + hash_of(hash) + "', 'pplx-embed', '" + model + "', 1024, " + blob_sql +
         ", 0);";
}

using IndexDb = SmartSearchHome;

}  // namespace

TEST(IndexLocation, FolderIsSipHashOfThePathAsGiven) {
  EXPECT_EQ(vault_folder_name("/Users/ana/Notes"), "e4f5b89065e6e48a");
  EXPECT_NE(vault_folder_name("/Users/ana/Notes/"), vault_folder_name("/Users/ana/Notes"));
  quillo::test_support::TestHome home;
  EXPECT_EQ(embedding_index_db_path("/Users/ana/Notes").value(),
            home.cache() / "quillo" / "image-embeddings" / "e4f5b89065e6e48a" /
                "embeddings-pplx-embed-v2-context-0.6b.sqlite3");
}

// Without XDG_CACHE_HOME, HOME or a home folder in the account database there is no cache
// folder, and the shared temporary folder, which every user can write, does not stand in for it.
TEST(IndexLocation, NoCacheFolderIsAFailureNotTheTemporaryFolder) {
  quillo::test_support::TestHome home;
  const std::string tail = "quillo/image-embeddings/e4f5b89065e6e48a/embeddings-pplx-embed-v2-context-0.6b.sqlite3";
  home.env().unset("XDG_CACHE_HOME");
  EXPECT_EQ(embedding_index_db_path("/Users/ana/Notes").value(), home.home() / ".cache" / tail);
  home.env().set("XDG_CACHE_HOME", "relative/cache");
  EXPECT_EQ(embedding_index_db_path("/Users/ana/Notes").value(), home.home() / ".cache" / tail);

  // No HOME, and an account without an entry: a child that takes a uid nobody has.
  if (::geteuid() != 0) GTEST_SKIP() << "taking a uid without an account entry needs root";
  constexpr uid_t kNoAccount = 64999;
  ASSERT_EQ(::getpwuid(kNoAccount), nullptr) << "uid " << kNoAccount << " has an account here";
  home.env().unset("XDG_CACHE_HOME");
  home.env().unset("HOME");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::setuid(kNoAccount) != 0) ::_exit(2);
    auto located = embedding_index_db_path("/Users/ana/Notes");
    const std::string said = located ? "path " + located->string() : "error " + located.error().to_string();
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(said, std::string("error ") + kNoCacheFolder);
}

// The database holds every note's path and first lines: whatever the umask, the folders made for
// it are 0700 and it and the side files SQLite makes beside it 0600. A folder that was there keeps
// its mode; a database and side files made more readable before are made 0600.
TEST_F(IndexDb, TheDatabaseAndTheFoldersMadeForItAreThisUsersOnly) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  const fs::path app = home.cache() / "quillo";
  fs::create_directories(app);
  ::chmod(app.c_str(), 0755);
  const std::vector<std::string> files{"", "-wal", "-shm"};
  {
    auto db = writer();
    NoteMap notes;
    EmbeddingStatusState status;
    ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 1, axis(1)), status));
    EXPECT_EQ(mode_of(app), 0755u);
    EXPECT_EQ(mode_of(app / "image-embeddings"), 0700u);
    EXPECT_EQ(mode_of(db_path().parent_path()), 0700u);
    for (const auto& side : files) EXPECT_EQ(mode_of(db_path().string() + side), 0600u) << side;
  }
  // Left by an earlier build, more readable, with its side files.
  {
    auto db = writer();
    for (const auto& side : files) ::chmod((db_path().string() + side).c_str(), 0644);
    auto other = writer();
    for (const auto& side : files) EXPECT_EQ(mode_of(db_path().string() + side), 0600u) << side;
  }
}

TEST_F(IndexDb, WriterCreatesTheSchemaInWalMode) {
  auto db = writer();
  EXPECT_THAT(rows(db, "PRAGMA journal_mode"), ElementsAre("wal"));
  EXPECT_THAT(rows(db, "SELECT type, name FROM sqlite_master ORDER BY name"),
              ElementsAre("table|image_embeddings", "index|image_embeddings_content_hash", "table|image_note_refs",
                          "index|image_note_refs_note_path", "table|note_chunk_embeddings",
                          "index|note_chunk_embeddings_content_hash", "index|sqlite_autoindex_image_embeddings_1",
                          "index|sqlite_autoindex_image_note_refs_1", "index|sqlite_autoindex_note_chunk_embeddings_1"));
  // name|type|notnull|pk
  EXPECT_THAT(rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('note_chunk_embeddings')"),
              ElementsAre("note_path|TEXT|1|1", "chunk_index|INTEGER|1|2", "chunk_count|INTEGER|1|0",
                          "heading|TEXT|0|0", "line_start|INTEGER|1|0", "line_end|INTEGER|1|0", "preview|TEXT|1|0",
                          "note_mtime_ns|INTEGER|1|0", "content_hash|TEXT|1|0", "provider|TEXT|1|0",
                          "model|TEXT|1|0", "dimensions|INTEGER|1|0", "vector|BLOB|1|0",
                          "embedded_at_ns|INTEGER|1|0"));
  EXPECT_THAT(rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('image_embeddings')"),
              ElementsAre("image_path|TEXT|0|1", "mime_type|TEXT|1|0", "size_bytes|INTEGER|1|0",
                          "mtime_ns|INTEGER|1|0", "content_hash|TEXT|1|0", "provider|TEXT|1|0", "model|TEXT|1|0",
                          "dimensions|INTEGER|1|0", "vector|BLOB|1|0", "embedded_at_ns|INTEGER|1|0"));
  EXPECT_THAT(rows(db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('image_note_refs')"),
              ElementsAre("image_path|TEXT|1|1", "note_path|TEXT|1|2"));
  // A second open of an existing file keeps it.
  auto again = writer();
  EXPECT_EQ(rows(again, "SELECT count(*) FROM sqlite_master").front(), "9");
}

TEST_F(IndexDb, StoredRowsLoadBackScaledToUnitLength) {
  auto db = writer();
  NoteMap notes;
  ImageMap images;
  EmbeddingStatusState status;
  status.start_note_embedding(3, 0);
  status.update([](EmbeddingStatus& s) { s.images_remaining = 1; });
  EXPECT_TRUE(store_note_chunk_result(db, notes, chunk("/v/b.md", 1, 2, vec({3, 4})), status));
  EXPECT_TRUE(store_note_chunk_result(db, notes, chunk("/v/b.md", 0, 2, axis(5)), status));
  auto a = chunk("/v/a.md", 0, 1, axis(7));
  a.heading.reset();
  EXPECT_TRUE(store_note_chunk_result(db, notes, a, status));
  store_embedding_result(db, images, image("/v/img.png", {"/v/b.md", "/v/a.md"}, vec({0, 0, 2})), status);

  auto s = status.snapshot();
  EXPECT_EQ(s.note_chunks_done, 3u);
  EXPECT_EQ(s.note_chunks_remaining, 0u);
  EXPECT_EQ(s.images_done, 1u);
  EXPECT_EQ(s.images_remaining, 0u);
  ASSERT_EQ(notes["/v/b.md"].size(), 2u);
  EXPECT_EQ(notes["/v/b.md"][0].chunk_index, 0u);  // inserted at its sorted place

  EmbeddingCache cache = load(db);
  EXPECT_EQ(cache.generation, 0u);
  EXPECT_EQ(cache.note_chunk_count(), 3u);
  const auto& b = cache.notes.at("/v/b.md");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].chunk_index, 0u);
  EXPECT_EQ(b[1].chunk_index, 1u);
  EXPECT_EQ(b[1].chunk_count, 2u);
  EXPECT_EQ(b[1].heading, "Heading 1");
  EXPECT_EQ(b[1].line_start, 11u);
  EXPECT_EQ(b[1].line_end, 15u);
  EXPECT_EQ(b[1].preview, "preview of /v/b.md #1");
  EXPECT_EQ(b[1].note_mtime_ns, uint128(1700000000000000000ull));
  EXPECT_EQ((*b[1].vector)[0], 0.6f);
  EXPECT_EQ((*b[1].vector)[1], 0.8f);
  EXPECT_EQ(cache.notes.at("/v/a.md")[0].heading, std::nullopt);
  const auto& img = cache.images.at("/v/img.png");
  EXPECT_THAT(img.note_paths, ElementsAre("/v/a.md", "/v/b.md"));  // ascending bytes
  EXPECT_EQ(img.mime_type, "image/png");
  EXPECT_EQ(img.size_bytes, 1234u);
  EXPECT_EQ(img.mtime_ns, uint128(1700000000123456789ull));
  EXPECT_EQ((*img.vector)[2], 1.0f);
  EXPECT_THAT(rows(db, "SELECT provider, model, dimensions, length(vector), embedded_at_ns > 0 FROM image_embeddings"),
              ElementsAre("pplx-embed|pplx-embed-v2-context-0.6b|1024|4096|1"));
}

TEST_F(IndexDb, StoringReplacesAChunkOfTheSameIndex) {
  auto db = writer();
  NoteMap notes;
  EmbeddingStatusState status;
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", 2, 3, axis(1)), status));
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 3, axis(1)), status));
  auto replaced = chunk("/v/a.md", 2, 3, axis(2));
  replaced.preview = "new";
  ASSERT_TRUE(store_note_chunk_result(db, notes, replaced, status));
  ASSERT_EQ(notes["/v/a.md"].size(), 2u);
  EXPECT_EQ(notes["/v/a.md"][1].preview, "new");
  EXPECT_THAT(rows(db, "SELECT chunk_index, preview FROM note_chunk_embeddings ORDER BY chunk_index"),
              ElementsAre("0|preview of /v/a.md #0", "2|new"));
}

// Eight transactions of 64 rows of 4 KiB vectors each, of notes under `folder`.
void write_groups(Connection& db, const std::string& folder = "/v/") {
  for (int group = 0; group < 8; ++group) {
    auto tx = sqlite::Transaction::begin_deferred(db);
    ASSERT_TRUE(tx.ok());
    for (int i = 0; i < 64; ++i)
      ASSERT_TRUE(upsert_note_chunk_embedding(db, chunk(folder + std::to_string(group) + ".md", i, 64, axis(1))).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
}

TEST_F(IndexDb, BackgroundCheckpointLeavesEveryCommitInTheDatabaseFile) {
  auto db = writer();
  // The writer's own checkpointing would copy every 100 frames: so does the thread.
  ASSERT_TRUE(db.exec("PRAGMA wal_autocheckpoint = 100").ok());
  {
    auto checkpoint = BackgroundCheckpoint::start(db, db_path());
    ASSERT_TRUE(checkpoint);
    EXPECT_THAT(rows(db, "PRAGMA wal_autocheckpoint"), ElementsAre("0"));
    write_groups(db);
    // The thread copies the 512 rows into the database file itself while the writer goes on:
    // the writer does not.
    for (int i = 0; i < 3000 && fs::file_size(db_path()) <= 512u * 4096u; ++i) quillo::test_support::sleep_ms(10);
    EXPECT_GT(fs::file_size(db_path()), 512u * 4096u);
  }
  EXPECT_THAT(rows(db, "PRAGMA wal_autocheckpoint"), ElementsAre("100"));
  auto reader = open_read_only(db_path());
  ASSERT_TRUE(reader.ok());
  EXPECT_THAT(rows(*reader, "SELECT count(*) FROM note_chunk_embeddings"), ElementsAre("512"));
}

TEST_F(IndexDb, BackgroundCheckpointKeepsTheLogWithinItsBound) {
  auto db = writer();
  {
    // Every transaction writes more frames than the bound: each commit waits for its copy, and
    // the next transaction starts the log afresh.
    auto checkpoint = BackgroundCheckpoint::start(db, db_path(), 64);
    ASSERT_TRUE(checkpoint);
    write_groups(db);
  }
  const fs::path log = db_path().string() + "-wal";
  // One transaction's frames (64 rows of 4 KiB vectors and their pages), not eight.
  EXPECT_LT(fs::file_size(log), 2u * 64u * 2u * 4200u);
  EXPECT_THAT(rows(db, "SELECT count(*) FROM note_chunk_embeddings"), ElementsAre("512"));
}

TEST_F(IndexDb, BackgroundCheckpointKeepsItsBoundAndCopiesEverythingWhileReadersLoad) {
  auto db = writer();
  constexpr int kBound = 256;  // frames: 1 MiB
  LoopingReaders readers(db_path(), 3);
  {
    auto checkpoint = BackgroundCheckpoint::start(db, db_path(), kBound);
    ASSERT_TRUE(checkpoint);
    // 16 transactions of 64 rows of 4 KiB vectors: about 8 MiB of log in all.
    write_groups(db, "/v/a/");
    write_groups(db, "/v/b/");
  }
  // The end copies the whole log and empties it while the readers still read.
  const fs::path log = db_path().string() + "-wal";
  EXPECT_EQ(chunk_rows_in_file_alone(db_path()), 1024);
  EXPECT_EQ(fs::file_size(log), 0u);
  readers.stop();
  EXPECT_GT(readers.loads(), 0);
  EXPECT_EQ(readers.failures(), 0);
  // The bound and one transaction's frames (64 rows and their pages), never the whole 8 MiB.
  EXPECT_LT(readers.max_log(), (kBound + 2u * 64u * 2u) * 4200u);
}

// A reader that keeps one read transaction open (a backup, a shell) holds the log: no copy can
// pass it, nor can the log start afresh. One commit at the bound waits for it; the commits after
// that do not, until the reader has moved on and the bound holds again.
TEST_F(IndexDb, BackgroundCheckpointWaitsForAReaderThatStaysOnlyOnce) {
  auto db = writer();
  write_groups(db, "/v/first/");
  constexpr int kBound = 64;  // frames: every transaction below writes more
  auto reader = open_read_only(db_path());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  ASSERT_THAT(rows(*reader, "SELECT count(*) FROM note_chunk_embeddings"), ElementsAre("512"));
  const fs::path log = db_path().string() + "-wal";
  {
    auto checkpoint = BackgroundCheckpoint::start(db, db_path(), kBound);
    ASSERT_TRUE(checkpoint);
    const auto started = std::chrono::steady_clock::now();
    write_groups(db, "/v/a/");
    // Eight commits at the bound: one wait of 2 s for the reader, not eight.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    EXPECT_GT(fs::file_size(log), 4u * 64u * 2u * 4096u) << "the reader held no log";
    ASSERT_TRUE(reader->exec("COMMIT").ok());
    // The reader left: once a copy saw it gone, the log starts afresh and is cut back to the
    // bound (the copy that sees it runs beside the writer, so it may take a few commits, and on a
    // loaded machine a while: the writer pauses between rounds to let it run).
    bool bounded = false;
    const auto left = std::chrono::steady_clock::now();
    while (!bounded && std::chrono::steady_clock::now() - left < std::chrono::seconds(60)) {
      write_groups(db, "/v/b/");
      bounded = fs::file_size(log) < (kBound + 2u * 64u * 2u) * 4200u;
      if (!bounded) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(bounded) << "the log stayed at " << fs::file_size(log) << " bytes";
  }
  EXPECT_EQ(chunk_rows_in_file_alone(db_path()), 3 * 512);
  EXPECT_EQ(fs::file_size(log), 0u);
}

// Its end does not wait for the lock of another writer when the writer committed nothing, nor
// for a reader that held a copy back and is still there; the log is emptied when it can be.
TEST_F(IndexDb, BackgroundCheckpointEndsWithoutWaitingWhenItCannotCopy) {
  auto db = writer();
  write_groups(db);
  auto other = writer();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(other.exec("DELETE FROM image_note_refs").ok());
  auto started = std::chrono::steady_clock::now();
  { ASSERT_TRUE(BackgroundCheckpoint::start(db, db_path())); }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << "waited for the other writer";
  ASSERT_TRUE(other.exec("COMMIT").ok());

  auto reader = open_read_only(db_path());
  ASSERT_TRUE(reader.ok());
  ASSERT_TRUE(reader->exec("BEGIN").ok());
  ASSERT_THAT(rows(*reader, "SELECT count(*) FROM note_chunk_embeddings"), ElementsAre("512"));
  started = std::chrono::steady_clock::now();
  {
    auto checkpoint = BackgroundCheckpoint::start(db, db_path(), 64);
    ASSERT_TRUE(checkpoint);
    write_groups(db, "/v/a/");
  }
  // One wait of 2 s for the reader at the bound, none at the end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "waited for the reader again";
  ASSERT_TRUE(reader->exec("COMMIT").ok());
  { ASSERT_TRUE(BackgroundCheckpoint::start(db, db_path())); }
  EXPECT_EQ(fs::file_size(db_path().string() + "-wal"), 0u);
  EXPECT_EQ(chunk_rows_in_file_alone(db_path()), 1024);
}

TEST_F(IndexDb, NothingIsStoredOnceSmartSearchIsOff) {
  auto db = writer();
  set_switch(false);
  NoteMap notes;
  ImageMap images;
  EmbeddingStatusState status;
  EXPECT_FALSE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 1, axis(1)), status));
  store_embedding_result(db, images, image("/v/i.png", {}, axis(1)), status);
  EXPECT_TRUE(notes.empty());
  EXPECT_TRUE(images.empty());
  EXPECT_THAT(rows(db, "SELECT (SELECT count(*) FROM note_chunk_embeddings) + (SELECT count(*) FROM image_embeddings)"),
              ElementsAre("0"));
}

TEST_F(IndexDb, AFailedWriteBecomesTheItemsFailure) {
  auto db = writer();
  raw(db, "DROP TABLE note_chunk_embeddings; DROP TABLE image_note_refs;");
  NoteMap notes;
  ImageMap images;
  EmbeddingStatusState status;
  status.update([](EmbeddingStatus& s) {
    s.note_chunks_remaining = 1;
    s.images_remaining = 1;
  });
  EXPECT_FALSE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 1, axis(1)), status));
  store_embedding_result(db, images, image("/v/i.png", {"/v/a.md"}, axis(1)), status);
  auto s = status.snapshot();
  EXPECT_EQ(s.note_chunks_failed, 1u);
  EXPECT_EQ(s.images_failed, 1u);
  ASSERT_EQ(s.issues.size(), 2u);
  EXPECT_EQ(s.issues[0].label, "/v/a.md");
  EXPECT_THAT(s.issues[0].message, HasSubstr("Could not write note chunk cache: "));
  EXPECT_THAT(s.issues[0].message, HasSubstr("no such table"));
  EXPECT_EQ(s.issues[1].label, "/v/i.png");
  EXPECT_THAT(s.issues[1].message, HasSubstr("Could not write embedding cache: "));
  EXPECT_TRUE(images.empty());
  // The image row of the failed transaction was rolled back.
  EXPECT_THAT(rows(db, "SELECT count(*) FROM image_embeddings"), ElementsAre("0"));
}

TEST_F(IndexDb, OddRowsAreIgnoredOrReadAsTheRulesSay) {
  auto db = writer();
  const std::string good = "x'" + blob_hex(axis(3)) + "'";
  raw(db, chunk_row("/v/other.md", 0, "some-other-model", good, "shared") +
              chunk_row("/v/neg.md", 0, "pplx-embed-v2-context-0.6b", good) +
              "INSERT INTO image_embeddings VALUES ('/v/old.png', 'image/png', 1, 2, '" + hash_of("img") +
              "', 'pplx-embed', 'pplx-embed-v2-context-0.6b', 768, " + good + ", 0);");
  EmbeddingCache cache = load(db);
  EXPECT_EQ(cache.notes.count("/v/other.md"), 0u);
  EXPECT_TRUE(cache.images.empty());
  const auto& neg = cache.notes.at("/v/neg.md")[0];
  EXPECT_EQ(neg.line_start, 0u);  // -5 reads as 0
  EXPECT_EQ(neg.line_end, 2u);
  EXPECT_EQ(neg.note_mtime_ns, uint128(0));  // -1 reads as 0
  // Neither is reused by content.
  EXPECT_FALSE(has_vector(db, VectorTable::NoteChunks, hash_of("shared")));
  EXPECT_FALSE(has_vector(db, VectorTable::Images, hash_of("img")));
}

TEST_F(IndexDb, AnInvalidBlobFailsTheLoadButNotTheLookup) {
  auto db = writer();
  raw(db, chunk_row("/v/short.md", 0, "pplx-embed-v2-context-0.6b", "zeroblob(4095)", "short"));
  auto loaded = load_cached_embeddings_snapshot(db);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().to_string(), HasSubstr("Invalid note chunk vector for /v/short.md"));
  EXPECT_THAT(loaded.error().to_string(), HasSubstr("index: 9"));
  EXPECT_TRUE(db.autocommit());  // the read transaction ended
  EXPECT_FALSE(has_vector(db, VectorTable::NoteChunks, hash_of("short")));

  raw(db, "DELETE FROM note_chunk_embeddings; INSERT INTO image_embeddings VALUES ('/v/z.png', 'image/png', 1, 2, 'h', "
          "'pplx-embed', 'pplx-embed-v2-context-0.6b', 1024, zeroblob(4096), 0);");
  loaded = load_cached_embeddings_snapshot(db);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().to_string(), HasSubstr("Invalid embedding vector for /v/z.png"));
  EXPECT_THAT(loaded.error().to_string(), HasSubstr("Embedding has zero magnitude"));
}

TEST_F(IndexDb, LookupByHashTakesTheTableFromItsClosedSet) {
  auto db = writer();
  NoteMap notes;
  ImageMap images;
  EmbeddingStatusState status;
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 1, vec({0, 3, 4}), "same"), status));
  store_embedding_result(db, images, image("/v/i.png", {}, axis(9), "pic"), status);
  auto hit = find_vector_by_hash(db, VectorTable::NoteChunks, hash_of("same"));
  ASSERT_TRUE(hit.ok());
  ASSERT_TRUE(hit->has_value());
  EXPECT_EQ((***hit)[1], 0.6f);
  EXPECT_EQ((***hit)[2], 0.8f);
  // Each table answers only for its own rows; a hash with SQL in it is only a value.
  EXPECT_FALSE(has_vector(db, VectorTable::Images, hash_of("same")));
  EXPECT_TRUE(has_vector(db, VectorTable::Images, hash_of("pic")));
  EXPECT_FALSE(has_vector(db, VectorTable::Images, "' OR 1=1 --"));
}

TEST_F(IndexDb, ReconcilingChunksFollowsThePlan) {
  auto db = writer();
  NoteMap notes;
  EmbeddingStatusState status;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/five.md", i, 5, axis(i)), status));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/empty.md", i, 2, axis(i)), status));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/edit.md", i, 2, axis(i)), status));
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/gone.md", 0, 1, axis(1)), status));
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/kept.md", 0, 1, axis(1)), status));
  raw(db, chunk_row("/v/gone-other-model.md", 0, "old-model", "zeroblob(16)"));
  // Every position of redo.md is pending, one of them held by another model's row.
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/redo.md", 0, 3, axis(1)), status));
  raw(db, chunk_row("/v/redo.md", 1, "old-model", "zeroblob(16)"));
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/redo.md", 2, 3, axis(2)), status));

  NoteChunkPlan plan;
  plan.chunk_counts = {{"/v/five.md", 3}, {"/v/empty.md", 0}, {"/v/edit.md", 2}, {"/v/redo.md", 2}, {"/v/new.md", 1}};
  PendingNoteChunk pending;
  pending.note_path = "/v/edit.md";
  pending.chunk_index = 1;
  plan.pending.push_back(pending);
  for (const auto& [path, index] : {std::pair<const char*, int>{"/v/redo.md", 0}, {"/v/redo.md", 1}, {"/v/new.md", 0}}) {
    pending.note_path = path;
    pending.chunk_index = index;
    plan.pending.push_back(pending);
  }
  auto moved = chunk("/v/edit.md", 0, 2, axis(8));
  moved.line_start = 40;
  moved.line_end = 44;
  plan.reused.push_back(moved);
  std::unordered_set<std::string_view> live{"/v/five.md", "/v/empty.md", "/v/edit.md", "/v/kept.md", "/v/redo.md",
                                            "/v/new.md"};
  auto done = reconcile_note_chunks(db, live, plan);
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_THAT(rows(db, "SELECT note_path, chunk_index, line_start FROM note_chunk_embeddings ORDER BY 1, 2"),
              ElementsAre("/v/edit.md|0|40", "/v/five.md|0|1", "/v/five.md|1|11", "/v/five.md|2|21", "/v/kept.md|0|1"));
}

TEST_F(IndexDb, TheReconcilingTransactionWaitsForAnotherWriter) {
  auto db = writer();
  NoteMap notes;
  EmbeddingStatusState status;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", i, 3, axis(i)), status));
  // Another connection holds the write lock for a while, as another process's write would.
  auto other = writer();
  ASSERT_TRUE(other.exec("BEGIN IMMEDIATE").ok());
  ASSERT_TRUE(other.exec("DELETE FROM image_note_refs").ok());
  std::thread holder([&] {
    quillo::test_support::sleep_ms(1500);
    EXPECT_TRUE(other.exec("COMMIT").ok());
  });
  NoteChunkPlan plan;
  plan.chunk_counts = {{"/v/a.md", 1}};
  ImageMap images;
  // The transaction reads before it writes; it must wait for the lock, not fail at its first write.
  Status done = reconcile_stored_rows(db, {"/v/a.md"}, plan, {}, images, status);
  holder.join();
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_TRUE(status.snapshot().issues.empty());
  EXPECT_THAT(rows(db, "SELECT chunk_index FROM note_chunk_embeddings"), ElementsAre("0"));
}

TEST_F(IndexDb, ReconcilingATouchedVaultKeepsTheLogWithinItsBound) {
  auto db = writer();
  write_groups(db, "/v/a/");
  write_groups(db, "/v/b/");
  // Every note was touched: each stored row is reused with a new stamp, which rewrites its vector's
  // pages too, about 4 MiB of log in one transaction.
  EmbeddingCache cache = load(db);
  NoteChunkPlan plan;
  std::unordered_set<std::string_view> live;
  for (const auto& [path, list] : cache.notes) {
    live.insert(path);
    plan.chunk_counts.push_back({path, list.size()});
    for (CachedNoteChunkEmbedding c : list) {
      c.note_mtime_ns += 1;
      plan.reused.push_back(std::move(c));
    }
  }
  ASSERT_EQ(plan.reused.size(), 1024u);
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  constexpr int kBound = 256;  // frames: 1 MiB
  LoopingReaders monitor(db_path(), 0);
  {
    auto checkpoint = BackgroundCheckpoint::start(db, db_path(), kBound);
    ASSERT_TRUE(checkpoint);
    ImageMap images;
    EmbeddingStatusState status;
    Status done = reconcile_stored_rows(db, live, plan, {}, images, status, 64);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }
  monitor.stop();
  EXPECT_LT(monitor.max_log(), (kBound + 2u * 64u * 2u) * 4200u);
  EXPECT_THAT(rows(db, "SELECT count(*) FROM note_chunk_embeddings WHERE note_mtime_ns = 1700000000000000001"),
              ElementsAre("1024"));
}

TEST_F(IndexDb, RemovedImagesAndReferencesAreDeletedForEveryModel) {
  auto db = writer();
  ImageMap images;
  EmbeddingStatusState status;
  store_embedding_result(db, images, image("/v/live.png", {"/v/a.md"}, axis(1)), status);
  store_embedding_result(db, images, image("/v/gone.png", {"/v/a.md"}, axis(2)), status);
  raw(db, "INSERT INTO image_embeddings VALUES ('/v/other.png', 'image/png', 1, 2, 'h', 'pplx-embed', 'old', 512, "
          "zeroblob(8), 0); INSERT INTO image_note_refs VALUES ('/v/orphan.png', '/v/b.md');");
  delete_removed_embeddings(db, {"/v/live.png"}, status);
  EXPECT_TRUE(status.snapshot().issues.empty());
  EXPECT_THAT(rows(db, "SELECT image_path FROM image_embeddings"), ElementsAre("/v/live.png"));
  EXPECT_THAT(rows(db, "SELECT image_path, note_path FROM image_note_refs"), ElementsAre("/v/live.png|/v/a.md"));
}

TEST_F(IndexDb, CleanupFailuresBecomeIssues) {
  auto db = writer();
  raw(db, "DROP TABLE image_embeddings;");
  EmbeddingStatusState status;
  delete_removed_embeddings(db, {}, status);
  auto issues = status.snapshot().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].label, "Embedding cache");
  EXPECT_THAT(issues[0].message, HasSubstr("Could not list cached embeddings for cleanup: "));
}

TEST_F(IndexDb, ChangedNoteListsOfUnchangedImagesAreRewritten) {
  auto db = writer();
  ImageMap images;
  EmbeddingStatusState status;
  store_embedding_result(db, images, image("/v/same.png", {"/v/a.md", "/v/b.md"}, axis(1)), status);
  store_embedding_result(db, images, image("/v/changed.png", {"/v/a.md"}, axis(1)), status);
  store_embedding_result(db, images, image("/v/kept.png", {"/v/a.md"}, axis(1)), status);
  auto candidate = [&](const std::string& path, std::vector<std::string> notes) {
    const auto& cached = images.at(path);
    return ImageAssetCandidate{path, cached.mime_type, cached.size_bytes, cached.mtime_ns, std::move(notes)};
  };
  std::vector<ImageAssetCandidate> candidates{candidate("/v/same.png", {"/v/b.md", "/v/a.md"}),
                                              candidate("/v/changed.png", {"/v/c.md"}),
                                              candidate("/v/kept.png", {"/v/a.md"})};
  candidates[1].size_bytes += 1;  // a changed file is left for the worker to embed
  auto done = reconcile_image_embeddings(db, candidates, images);
  ASSERT_TRUE(done.ok());
  EXPECT_THAT(images.at("/v/same.png").note_paths, ElementsAre("/v/b.md", "/v/a.md"));
  EXPECT_THAT(images.at("/v/changed.png").note_paths, ElementsAre("/v/a.md"));
  EXPECT_THAT(rows(db, "SELECT image_path, note_path FROM image_note_refs ORDER BY rowid"),
              ElementsAre("/v/changed.png|/v/a.md", "/v/kept.png|/v/a.md", "/v/same.png|/v/b.md",
                          "/v/same.png|/v/a.md"));
}

TEST_F(IndexDb, ClearingEmptiesAllThreeTables) {
  auto db = writer();
  NoteMap notes;
  ImageMap images;
  EmbeddingStatusState status;
  ASSERT_TRUE(store_note_chunk_result(db, notes, chunk("/v/a.md", 0, 1, axis(1)), status));
  store_embedding_result(db, images, image("/v/i.png", {"/v/a.md"}, axis(1)), status);
  ASSERT_TRUE(clear_embeddings(db).ok());
  EXPECT_THAT(rows(db, "SELECT (SELECT count(*) FROM note_chunk_embeddings) + (SELECT count(*) FROM image_note_refs) + "
                       "(SELECT count(*) FROM image_embeddings)"),
              ElementsAre("0"));
}

TEST_F(IndexDb, WritableOpenNeedsSmartSearchOn) {
  set_switch(false);
  auto off = load_writable_index(vault());
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().to_string(), "Smart Search is off. Turn it on in Quillo's settings (cmd-,).");
  EXPECT_FALSE(fs::exists(db_path().parent_path()));
  set_switch(true);
  auto on = load_writable_index(vault());
  ASSERT_TRUE(on.ok()) << on.error().to_string();
  EXPECT_EQ(on->first, db_path());
  EXPECT_TRUE(fs::exists(db_path()));
}

TEST_F(IndexDb, ALargeLoadReportsTheFirstInvalidRowInOrder) {
  auto db = writer();
  const std::string good = "x'" + blob_hex(vec({3, 4})) + "'";
  std::string sql = "BEGIN;";
  char name[32];
  for (int i = 0; i < 1100; ++i) {
    std::snprintf(name, sizeof name, "/v/n%04d.md", i);
    std::string blob = i == 700 ? "zeroblob(4096)" : i == 1000 ? "zeroblob(4095)" : good;
    sql += chunk_row(name, 0, "pplx-embed-v2-context-0.6b", blob, std::to_string(i));
  }
  raw(db, sql + "COMMIT;");
  auto loaded = load_cached_embeddings_snapshot(db);
  ASSERT_FALSE(loaded.ok());
  EXPECT_THAT(loaded.error().to_string(), HasSubstr("Invalid note chunk vector for /v/n0700.md: Embedding has zero magnitude"));
  raw(db, "DELETE FROM note_chunk_embeddings WHERE note_path IN ('/v/n0700.md', '/v/n1000.md');");
  EmbeddingCache cache = load(db);
  ASSERT_EQ(cache.note_chunk_count(), 1098u);
  for (const auto& [path, chunks] : cache.notes) {
    ASSERT_EQ((*chunks[0].vector)[0], 0.6f) << path;
    ASSERT_EQ((*chunks[0].vector)[1], 0.8f) << path;
  }
}

TEST_F(IndexDb, TheFirstInvalidRowWinsWhereverItsVectorIsChecked) {
  // Vectors are checked in batches of 512 rows beside the reading; a length is checked as the
  // row is read, and the reading stops there.
  const std::string good = "x'" + blob_hex(vec({3, 4})) + "'";
  const std::string infinite = "x'" + blob_hex(vec({3, std::numeric_limits<float>::infinity()})) + "'";
  struct Case {
    std::map<int, std::string> bad;  // row -> blob
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{1500, "zeroblob(4096)"}, {300, infinite}}, "/v/n0300.md: Embedding contains a non-finite value"},
      {{{1200, "zeroblob(4092)"}, {1300, "zeroblob(4096)"}}, "/v/n1200.md: Invalid embedding dimensions: 1023 (expected 1024)"},
      {{{1590, "zeroblob(4096)"}, {1599, "zeroblob(4095)"}}, "/v/n1590.md: Embedding has zero magnitude"},
      {{{5, "zeroblob(4095)"}, {1, "zeroblob(4096)"}}, "/v/n0001.md: Embedding has zero magnitude"},
      {{{1100, infinite}, {600, "zeroblob(4096)"}, {40, "zeroblob(3)"}},
       "/v/n0040.md: the vector blob holds 3 bytes, not a multiple of 4"},
  };
  auto db = writer();
  char name[32];
  for (const auto& c : cases) {
    std::string sql = "BEGIN; DELETE FROM note_chunk_embeddings;";
    for (int i = 0; i < 1600; ++i) {
      std::snprintf(name, sizeof name, "/v/n%04d.md", i);
      auto bad = c.bad.find(i);
      sql += chunk_row(name, 0, "pplx-embed-v2-context-0.6b", bad == c.bad.end() ? good : bad->second, std::to_string(i));
    }
    raw(db, sql + "COMMIT;");
    auto loaded = load_cached_embeddings_snapshot(db);
    ASSERT_FALSE(loaded.ok()) << c.expected;
    EXPECT_THAT(loaded.error().to_string(), HasSubstr("Invalid note chunk vector for " + c.expected));
  }
}

TEST_F(IndexDb, AFailingVectorIsNamedByItsNoteAmongNotesOfSeveralChunks) {
  // Three chunks to a note: row r is note r / 3. A row whose preview is no text stops the reading
  // and is not kept; its vector is still checked and named by its path.
  const std::string good = "x'" + blob_hex(vec({3, 4})) + "'";
  struct Case {
    std::map<int, std::string> bad;  // row -> blob
    int no_text_preview;             // row, or -1
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{1000, "zeroblob(4096)"}}, -1, "vector for /v/n0333.md: Embedding has zero magnitude"},
      {{{2, "zeroblob(4096)"}, {1799, "zeroblob(4096)"}}, -1, "vector for /v/n0000.md: Embedding has zero magnitude"},
      {{{1799, "zeroblob(4096)"}}, -1, "vector for /v/n0599.md: Embedding has zero magnitude"},
      {{{1400, "zeroblob(4096)"}}, 1500, "vector for /v/n0466.md: Embedding has zero magnitude"},
      {{{1401, "zeroblob(4096)"}}, 1401, "vector for /v/n0467.md: Embedding has zero magnitude"},
      {{{1600, "zeroblob(4096)"}}, 1500, "Invalid column type Blob at index: 6"},
  };
  auto db = writer();
  char name[32];
  for (const auto& c : cases) {
    std::string sql = "BEGIN; DELETE FROM note_chunk_embeddings;";
    for (int i = 0; i < 1800; ++i) {
      std::snprintf(name, sizeof name, "/v/n%04d.md", i / 3);
      auto bad = c.bad.find(i);
      std::string row = chunk_row(name, i % 3, "pplx-embed-v2-context-0.6b", bad == c.bad.end() ? good : bad->second,
                                  std::to_string(i));
      if (i == c.no_text_preview) row.replace(row.find(", 'p', "), 7, ", x'07', ");
      sql += row;
    }
    raw(db, sql + "COMMIT;");
    auto loaded = load_cached_embeddings_snapshot(db);
    ASSERT_FALSE(loaded.ok()) << c.expected;
    EXPECT_THAT(loaded.error().to_string(), HasSubstr(c.expected));
  }
}

// The check's own steps, one value at a time: the squares summed in index order as doubles, each
// value divided by the root.
std::vector<float> scaled_as_the_check_scales(std::vector<float> v) {
  double sum = 0;
  for (float f : v) sum += double(f) * double(f);
  const double norm = std::sqrt(sum);
  for (float& f : v) f = float(double(f) / norm);
  return v;
}

// Vectors whose norms lie on both sides of 1 by a little and by a lot, with values at the edges
// of their float spacing (a power of two, the float below one, subnormals, negative zero).
std::vector<std::vector<float>> vectors_near_unit_length() {
  std::vector<std::vector<float>> out;
  std::mt19937 rng(59);
  std::normal_distribution<float> normal;
  for (int i = 0; i < 700; ++i) {
    std::vector<float> v(1024);
    for (float& x : v) x = normal(rng);
    v = scaled_as_the_check_scales(std::move(v));  // unit length as stored
    if (i % 3 == 1) v[size_t(i) % 1024] = std::nextafter(v[size_t(i) % 1024], 2.0f);
    if (i % 7 == 2) for (float& x : v) x *= 1.0f + float(i) * 1e-9f;
    if (i % 11 == 3) for (float& x : v) x *= 3.0f;
    out.push_back(std::move(v));
  }
  // One at 1 and one small value c: the norm is about 1 + c^2 / 2, so c near 2^-12.5 puts it at
  // 2^-26 from 1, where the values start to move.
  for (int i = -40; i <= 40; ++i) {
    for (float big : {1.0f, std::nextafter(1.0f, 0.0f), -0.5f}) {
      std::vector<float> v(1024, 0.0f);
      v[0] = big;
      v[1] = float(std::ldexp(1.0, -13) * std::sqrt(2.0) * (1.0 + i * 0.002)) * (big < 0 ? 0.5f : 1.0f);
      v[2] = std::numeric_limits<float>::denorm_min();
      v[3] = -0.0f;
      v[4] = std::ldexp(1.0f, -120);
      out.push_back(std::move(v));
    }
  }
  return out;
}

TEST(ValidateVectorScaling, EveryValueIsTheQuotientOfTheCheckRoundedToAFloat) {
  for (const auto& v : vectors_near_unit_length()) {
    auto checked = validate_vector(v);
    ASSERT_TRUE(checked.ok());
    const std::vector<float> expected = scaled_as_the_check_scales(v);
    ASSERT_EQ(std::memcmp(checked->data(), expected.data(), 4096), 0) << v[0] << " " << v[1];
  }
}

TEST_F(IndexDb, ALoadScalesEveryVectorAsTheCheckDoesItself) {
  // The load sums several vectors' squares side by side and leaves vectors of unit length as they
  // are: every value must still be what the check's own steps make of it, bit for bit, in the
  // checked batches and in the rows after the last full one.
  const std::vector<std::vector<float>> vectors = vectors_near_unit_length();
  auto db = writer();
  std::string sql = "BEGIN;";
  char name[32];
  for (size_t i = 0; i < vectors.size(); ++i) {
    std::snprintf(name, sizeof name, "/v/n%04zu.md", i);
    sql += chunk_row(name, 0, "pplx-embed-v2-context-0.6b", "x'" + blob_hex(vectors[i]) + "'", std::to_string(i));
  }
  raw(db, sql + "COMMIT;");
  EmbeddingCache cache = load(db);
  ASSERT_EQ(cache.note_chunk_count(), vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    std::snprintf(name, sizeof name, "/v/n%04zu.md", i);
    const std::vector<float> expected = scaled_as_the_check_scales(vectors[i]);
    const auto& got = *cache.notes.at(name)[0].vector;
    ASSERT_EQ(got.size(), 1024u);
    ASSERT_EQ(std::memcmp(got.data(), expected.data(), 4096), 0) << name;
  }
}

TEST_F(IndexDb, WhatIsKeptOfALoadOutlivesItAndTheLoadsAfterIt) {
  // A load's vectors, texts and chunk lists share storage blocks, which are used again once
  // nothing in them is kept: kept chunks, lists moved out or grown after the load, and copies
  // must keep what they show while later loads of other rows reuse the freed blocks. The database
  // is large enough (over 8 MiB) that the loads fault their blocks in ahead on other threads.
  constexpr int kRows = 2600;
  auto db = writer();
  auto fill = [&](const char* prefix, std::initializer_list<float> head) {
    std::string sql = "BEGIN; DELETE FROM note_chunk_embeddings;";
    char name[32];
    for (int i = 0; i < kRows; ++i) {
      std::snprintf(name, sizeof name, "%s%04d.md", prefix, i);
      sql += chunk_row(name, 0, "pplx-embed-v2-context-0.6b", "x'" + blob_hex(vec(head)) + "'",
                       prefix + std::to_string(i));
    }
    raw(db, sql + "COMMIT;");
  };
  fill("/v/n", {3, 4});
  std::vector<EmbeddingVector> kept;
  std::vector<CachedNoteChunkEmbedding> kept_chunks;
  NoteChunks moved_out, grown;
  EmbeddingCache copy;
  {
    EmbeddingCache first = load(db);
    for (const char* path : {"/v/n0000.md", "/v/n0700.md", "/v/n2599.md"}) {
      kept.push_back(first.notes.at(path)[0].vector);
      kept_chunks.push_back(first.notes.at(path)[0]);
    }
    moved_out = std::move(first.notes.at("/v/n0001.md"));
    NoteChunks& growing = first.notes.at("/v/n0002.md");
    for (int i = 0; i < 40; ++i) growing.push_back(growing[0]);
    grown = std::move(growing);
    copy = first.clone();
  }
  fill("/w/m", {0, 0, 5});
  for (int round = 0; round < 3; ++round) {
    EmbeddingCache next = load(db);
    ASSERT_EQ(next.note_chunk_count(), size_t(kRows));
    for (const auto& [path, chunks] : next.notes) {
      ASSERT_EQ(chunks[0].vector->size(), 1024u) << path;
      ASSERT_EQ((*chunks[0].vector)[0], 0.0f) << path;
      ASSERT_EQ((*chunks[0].vector)[2], 1.0f) << path;
      ASSERT_EQ(chunks[0].note_path, path);
    }
  }
  for (const auto& v : kept) {
    std::vector<float> expected = vec({0.6f, 0.8f});
    EXPECT_TRUE(std::equal(v->begin(), v->end(), expected.begin(), expected.end()));
  }
  const std::vector<std::pair<std::string, std::string>> expected_chunks = {
      {"/v/n0000.md", "/v/n0"}, {"/v/n0700.md", "/v/n700"}, {"/v/n2599.md", "/v/n2599"}};
  for (size_t i = 0; i < kept_chunks.size(); ++i) {
    EXPECT_EQ(kept_chunks[i].note_path, expected_chunks[i].first);
    EXPECT_EQ(kept_chunks[i].content_hash, hash_of(expected_chunks[i].second));
    EXPECT_EQ(kept_chunks[i].preview, "p");
  }
  ASSERT_EQ(moved_out.size(), 1u);
  EXPECT_EQ(moved_out[0].note_path, "/v/n0001.md");
  EXPECT_EQ(moved_out[0].content_hash, hash_of("/v/n1"));
  ASSERT_EQ(grown.size(), 41u);
  for (const auto& c : grown) EXPECT_EQ(c.content_hash, hash_of("/v/n2"));
  ASSERT_EQ(copy.note_chunk_count(), size_t(kRows - 2));  // the two lists moved out left empty ones behind
  EXPECT_EQ(copy.notes.at("/v/n0500.md")[0].content_hash, hash_of("/v/n500"));
  EXPECT_EQ((*copy.notes.at("/v/n0500.md")[0].vector)[1], 0.8f);
}

TEST_F(IndexDb, ADamagedDatabaseIsSetAsideAndRebuilt) {
  const std::string good = "x'" + blob_hex(vec({3, 4})) + "'";
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;  // in the quarantine line
  } cases[] = {
      {"garbage bytes",
       [] {}, "file is not a database"},
      {"truncated",
       [&] {
         {
           auto db = writer();
           std::string sql = "BEGIN;";
           for (int i = 0; i < 200; ++i) sql += chunk_row("/v/n" + std::to_string(i) + ".md", 0,
                                                          "pplx-embed-v2-context-0.6b", good, std::to_string(i));
           raw(db, sql + "COMMIT;");
         }
         ASSERT_EQ(::truncate(db_path().c_str(), off_t(fs::file_size(db_path()) / 2)), 0);
       },
       "database disk image is malformed"},
      {"a vector blob of 4095 bytes",
       [&] {
         auto db = writer();
         raw(db, chunk_row("/v/bad.md", 0, "pplx-embed-v2-context-0.6b", "zeroblob(4095)"));
       },
       "Conversion error from type Blob at index: 9, Invalid note chunk vector for /v/bad.md"},
      {"a preview stored as a blob",
       [&] {
         auto db = writer();
         raw(db, chunk_row("/v/a.md", 0, "pplx-embed-v2-context-0.6b", good) +
                       "UPDATE note_chunk_embeddings SET preview = x'00';");
       },
       "Invalid column type Blob at index: 6, name: preview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    fs::create_directories(db_path().parent_path());
    if (std::string(c.name) == "garbage bytes") quillo::test_support::write_file(db_path(), std::string(8192, 'x'));
    c.damage();
    const std::string damaged_bytes = quillo::test_support::read_file(db_path());

    // Said to the sink the load is handed, one line, and nothing to standard error.
    std::vector<std::string> said;
    const Report keep = [&](std::string_view line) { said.emplace_back(line); };
    ::testing::internal::CaptureStderr();
    auto opened = load_writable_index(vault(), keep);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    EXPECT_EQ(opened->second.note_chunk_count(), 0u);
    ASSERT_EQ(said.size(), 1u);
    const std::string& err = said[0];
    EXPECT_THAT(err, StartsWith("Quarantined damaged Smart Search index " + db_path().string() + " to " +
                                db_path().string() + ".corrupt-"));
    EXPECT_THAT(err, HasSubstr(c.reason));
    EXPECT_THAT(err, EndsWith("); rebuilding it."));
    // The damaged file is kept beside the new one, byte for byte.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(db_path().parent_path()))
      if (e.path().filename().string().starts_with(db_path().filename().string() + ".corrupt-") &&
          !e.path().string().ends_with("-wal"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(quillo::test_support::read_file(aside[0]), damaged_bytes);
    // The new database is complete and opens again without a word.
    said.clear();
    auto again = load_writable_index(vault(), keep);
    EXPECT_EQ(said, std::vector<std::string>());
    EXPECT_TRUE(again.ok());
  }
}

TEST_F(IndexDb, AWritableOpenFailureNamesTheDatabase) {
  // A folder where the database should be: nothing damaged to set aside.
  fs::create_directories(db_path());
  auto opened = load_writable_index(vault());
  ASSERT_FALSE(opened.ok());
  EXPECT_THAT(opened.error().to_string(), StartsWith("Could not open Smart Search index " + db_path().string() + ": "));
  EXPECT_TRUE(fs::is_directory(db_path()));
}
