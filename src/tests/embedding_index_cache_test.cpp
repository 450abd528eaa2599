// The read-only holder of an index and the status record.

#include "embedding_index_fixture.hpp"

#include <gmock/gmock.h>

#include <unistd.h>

#include <atomic>
#include <thread>

using namespace index_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

class IndexCache : public SmartSearchHome {
 protected:
  std::shared_ptr<VaultEmbeddingIndex> open() {
    auto r = holder.open_existing(vault());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? *r : nullptr;
  }
  std::string open_error() {
    auto r = holder.open_existing(vault());
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().to_string();
  }
  void store(Connection& db, CachedNoteChunkEmbedding c) {
    NoteMap notes;
    EmbeddingStatusState status;
    ASSERT_TRUE(store_note_chunk_result(db, notes, std::move(c), status));
  }

  EmbeddingIndexCache holder;
};

}  // namespace

TEST_F(IndexCache, NoDatabaseIsNoIndexUntilOneIsWritten) {
  EXPECT_EQ(open(), nullptr);
  EXPECT_FALSE(holder.db_path());
  EXPECT_FALSE(fs::exists(db_path()));  // the read side creates nothing
  auto db = writer();
  store(db, chunk("/v/a.md", 0, 1, axis(1)));
  auto index = open();
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->note_count(), 1u);
  EXPECT_EQ(index->note_chunk_count(), 1u);
  EXPECT_EQ(index->image_count(), 0u);
  EXPECT_EQ(index->db_path(), db_path());
  auto [done, total, phase] = index->progress();
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(total, 0u);
  EXPECT_EQ(phase, EmbeddingPhase::Idle);
}

TEST_F(IndexCache, SameHandleUntilTheLogChangesThenReloadedInPlace) {
  auto db = writer();
  store(db, chunk("/v/a.md", 0, 1, axis(1)));
  auto first = open();
  ASSERT_NE(first, nullptr);
  // While the files keep their size and time the database is not opened at all: an unreadable
  // file (for a user other than root) does not matter.
  if (::geteuid() != 0) {
    fs::permissions(db_path(), fs::perms::none);
    EXPECT_EQ(open(), first);
    fs::permissions(db_path(), fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(open(), first);
  first->query_cache()->with([](QueryCache& q) { q.emplace_front("kept", axis(2)); });

  store(db, chunk("/v/b.md", 0, 1, axis(2)));  // a write into the log
  auto second = open();
  EXPECT_EQ(second, first);
  EXPECT_EQ(first->note_count(), 2u);
  size_t queries = 0;
  first->query_cache()->with([&](QueryCache& q) { queries = q.size(); });
  EXPECT_EQ(queries, 1u);
}

TEST_F(IndexCache, RepeatedOpensOfAnUnwrittenIndexLoadOnce) {
  {
    auto db = writer();
    store(db, chunk("/v/a.md", 0, 1, axis(1)));
  }  // the last connection closes: the log is checkpointed and gone
  ASSERT_FALSE(fs::exists(db_path().native() + "-wal"));
  auto first = open();
  ASSERT_NE(first, nullptr);
  // Emptied in memory only: a call that loads the database again brings the chunk back.
  ASSERT_TRUE(first->cache()->write([](EmbeddingCache& c) { c.notes.clear(); }));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(open(), first);
    EXPECT_EQ(first->note_count(), 0u) << "call " << i + 2 << " loaded the database again";
  }
  // A write still reloads into the same handle.
  auto db = writer();
  store(db, chunk("/v/b.md", 0, 1, axis(2)));
  EXPECT_EQ(open(), first);
  EXPECT_EQ(first->note_count(), 2u);
}

TEST_F(IndexCache, ReadsSucceedWhileAWriterWrites) {
  { auto db = writer(); store(db, chunk("/v/seed.md", 0, 1, axis(1))); }
  std::atomic<bool> writing{true};
  std::vector<std::string> write_errors;
  // A writer as the index run is one: connections opened and closed (each close checkpoints
  // and removes the log), transactions of many rows.
  std::thread w([&] {
    for (int round = 0; round < 60; ++round) {
      auto db = open_connection(db_path());
      if (!db) {
        write_errors.push_back(db.error().to_string());
        continue;
      }
      auto tx = sqlite::Transaction::begin(*db);
      if (!tx) {
        write_errors.push_back(tx.error().to_string());
        continue;
      }
      for (int i = 0; i < 50; ++i) {
        auto st = upsert_note_chunk_embedding(*db, chunk("/v/n" + std::to_string(i) + ".md", 0, 1, axis(2 + round)));
        if (!st) write_errors.push_back(st.error().to_string());
      }
      if (auto c = tx->commit(); !c) write_errors.push_back(c.error().to_string());
    }
    writing = false;
  });
  std::vector<std::string> read_errors;
  int reads = 0;
  while (writing || reads < 3) {
    EmbeddingIndexCache fresh;  // every call opens and loads the database
    auto r = fresh.open_existing(vault());
    if (!r) read_errors.push_back(r.error().to_string());
    ++reads;
  }
  w.join();
  EXPECT_THAT(read_errors, ::testing::IsEmpty());
  EXPECT_THAT(write_errors, ::testing::IsEmpty());
}

TEST_F(IndexCache, ARemovedDatabaseEmptiesTheHolder) {
  {
    auto db = writer();
    store(db, chunk("/v/a.md", 0, 1, axis(1)));
  }
  ASSERT_NE(open(), nullptr);
  fs::remove_all(db_path().parent_path());
  EXPECT_EQ(open(), nullptr);
  EXPECT_FALSE(holder.db_path());
}

TEST_F(IndexCache, AnIncompleteDatabaseIsReported) {
  auto db = writer();
  raw(db, "DROP TABLE image_note_refs;");
  EXPECT_EQ(open_error(), "The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.");
}

// A database that holds no schema yet is one whose first build has not made its tables: it
// reads as no index, like no file. One with other things in it but not the three tables is
// still incomplete.
TEST_F(IndexCache, ADatabaseWithoutItsSchemaYetIsNoIndex) {
  struct Case {
    const char* name;
    const char* sql;  // run on a fresh database file; nullptr leaves the file empty
    bool incomplete;
  };
  for (const Case& c : {Case{"empty file", nullptr, false}, Case{"log mode only", "PRAGMA journal_mode = WAL;", false},
                        Case{"another table", "CREATE TABLE other(x);", true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(db_path().parent_path());
    fs::create_directories(db_path().parent_path());
    quillo::test_support::write_file(db_path(), "");
    if (c.sql) {
      auto db = Connection::open(db_path(), SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db.ok());
      raw(*db, c.sql);
    }
    if (c.incomplete) {
      EXPECT_EQ(open_error(), "The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.");
    } else {
      EXPECT_EQ(open(), nullptr);
      EXPECT_FALSE(holder.db_path());
    }
  }
}

namespace {

// A reader that looks at the index after every statement that a connection opened meanwhile
// ran: in autocommit that statement's changes are committed by then.
struct StatementReader {
  static inline fs::path vault;
  static inline std::vector<std::string> seen;  // what each look found
  static inline thread_local bool looking = false;

  static int after_statement(unsigned, void*, void*, void*) {
    if (looking) return 0;
    looking = true;
    EmbeddingIndexCache reader;
    auto r = reader.open_existing(vault);
    seen.push_back(!r ? r.error().to_string() : *r ? "index" : "no index");
    looking = false;
    return 0;
  }
  static int install(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE, &after_statement, nullptr);
    return SQLITE_OK;
  }
};

}  // namespace

// A reader that comes while the first build makes the schema finds no index or a whole one.
TEST_F(IndexCache, TheFirstBuildsSchemaAppearsWhole) {
  StatementReader::vault = vault();
  StatementReader::seen.clear();
  using Entry = void (*)();
  ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<Entry>(&StatementReader::install)), SQLITE_OK);
  { auto db = writer(); }
  sqlite3_cancel_auto_extension(reinterpret_cast<Entry>(&StatementReader::install));
  ASSERT_FALSE(StatementReader::seen.empty());
  for (const std::string& s : StatementReader::seen) EXPECT_TRUE(s == "no index" || s == "index") << s;
  EXPECT_EQ(StatementReader::seen.back(), "index");
}

TEST_F(IndexCache, AnInvalidBlobFailsTheOpenAndKeepsTheHeldIndex) {
  auto db = writer();
  store(db, chunk("/v/a.md", 0, 1, axis(1)));
  auto held = open();
  raw(db, "INSERT INTO note_chunk_embeddings VALUES ('/v/bad.md', 0, 1, NULL, 1, 1, 'p', 0, 'h', 'pplx-embed', "
          "'pplx-embed-v2-context-0.6b', 1024, zeroblob(4095), 0);");
  std::string error = open_error();
  EXPECT_THAT(error, StartsWith("Could not load Smart Search index: "));
  EXPECT_THAT(error, HasSubstr("Invalid note chunk vector for /v/bad.md"));
  EXPECT_EQ(held->note_count(), 1u);
  // The next call tries again rather than handing out the old vectors silently.
  EXPECT_FALSE(holder.open_existing(vault()).ok());
}

TEST_F(IndexCache, AFileThatIsNotADatabaseCannotBeInspected) {
  quillo::test_support::write_file(db_path(), std::string(4096, 'x'));
  EXPECT_THAT(open_error(), StartsWith("Could not inspect Smart Search index: "));
}

// ---- status

TEST(EmbeddingStatusTest, KeepsTheEightNewestIssues) {
  EmbeddingStatusState state;
  for (int i = 1; i <= 10; ++i) state.record_issue("label", "issue " + std::to_string(i));
  auto issues = state.snapshot().issues;
  ASSERT_EQ(issues.size(), 8u);
  EXPECT_EQ(issues.front().message, "issue 3");
  EXPECT_EQ(issues.back().message, "issue 10");
}

TEST(EmbeddingStatusTest, CountersSaturate) {
  EmbeddingStatusState state;
  state.record_failed("/v/x.png", "bad");
  state.record_note_chunk_failed("/v/a.md", "worse");
  state.start_note_embedding(5, 7);
  auto s = state.snapshot();
  EXPECT_EQ(s.images_remaining, 0u);
  EXPECT_EQ(s.images_failed, 1u);
  EXPECT_EQ(s.note_chunks_remaining, 0u);
  EXPECT_EQ(s.note_chunks_failed, 0u);  // start_note_embedding resets it
  EXPECT_EQ(s.issues, (std::vector<EmbeddingIssue>{{"/v/x.png", "bad"}, {"/v/a.md", "worse"}}));
  state.update([](EmbeddingStatus& st) { st.images_done = UINT64_MAX; });
  state.update([](EmbeddingStatus& st) { saturating_add(st.images_done); });
  EXPECT_EQ(state.snapshot().images_done, UINT64_MAX);
}

TEST(EmbeddingStatusTest, FinishKeepsFailuresAndClearsCurrentItems) {
  EmbeddingStatusState state;
  state.record_failed("/v/x.png", "bad");
  state.set_current_note("a.md");
  state.set_current_image(fs::path("/v/x.png"));
  state.set_current_note_chunk("a.md › A");
  state.finish(3, 1, 10, 4);
  auto s = state.snapshot();
  EXPECT_EQ(s.images_failed, 1u);
  EXPECT_EQ(s.images_remaining, 2u);
  EXPECT_EQ(s.note_chunks_remaining, 6u);
  EXPECT_FALSE(s.current_note);
  EXPECT_FALSE(s.current_image);
  EXPECT_FALSE(s.current_note_chunk);
}

TEST(EmbeddingStatusTest, ScannedNotesKeepTheFirstEight) {
  EmbeddingStatusState state;
  for (int i = 1; i <= 9; ++i) state.record_note_scanned("n" + std::to_string(i) + ".md");
  auto s = state.snapshot();
  EXPECT_EQ(s.notes_scanned, 9u);
  ASSERT_EQ(s.scanned_notes.size(), 8u);
  EXPECT_EQ(s.scanned_notes.back(), "n8.md");
}

TEST(EmbeddingStatusTest, UnsupportedSummary) {
  EmbeddingStatus s;
  EXPECT_EQ(s.unsupported_images_summary(), std::nullopt);
  s.unsupported_images["unknown format"] = 1;
  EXPECT_EQ(s.unsupported_images_summary(), "Skipped unsupported images: 1 unknown format.");
  s.unsupported_images["GIF"] = 2;
  EXPECT_EQ(s.unsupported_images_summary(), "Skipped unsupported images: 2 GIF, 1 unknown format.");
}

TEST(EmbeddingStatusTest, APoisonedStatusReadsEmptyAndIgnoresWriters) {
  EmbeddingStatusState state;
  state.record_issue("a", "b");
  EXPECT_THROW(state.update([](EmbeddingStatus&) { throw std::runtime_error("boom"); }), std::runtime_error);
  state.record_issue("c", "d");
  EXPECT_TRUE(state.snapshot().issues.empty());
}

TEST(EmbeddingStatusTest, PauseFlagsAndProgressPhase) {
  VaultEmbeddingIndex index("/nowhere.sqlite3", EmbeddingCache{});
  index.status_state()->set_paused();
  EXPECT_FALSE(index.status().paused);  // the live flags decide
  index.pause_state()->user = true;
  EXPECT_TRUE(index.status().paused);
  index.pause_state()->user = false;
  index.pause_state()->system = true;
  EXPECT_TRUE(index.status().paused);
  index.progress_state()->phase = 7;
  EXPECT_EQ(std::get<2>(index.progress()), EmbeddingPhase::Idle);
  index.progress_state()->set(3, 9, EmbeddingPhase::Running);
  EXPECT_EQ(index.progress(), std::make_tuple(uint64_t(3), uint64_t(9), EmbeddingPhase::Running));
}

TEST(EmbeddingStatusTest, APoisonedCacheCountsZero) {
  EmbeddingCache cache;
  cache.notes["/v/a.md"].push_back(chunk("/v/a.md", 0, 1, axis(0)));
  VaultEmbeddingIndex index("/nowhere.sqlite3", std::move(cache));
  EXPECT_EQ(index.note_count(), 1u);
  EXPECT_THROW(index.cache()->write([](EmbeddingCache&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(index.note_count(), 0u);
  EXPECT_EQ(index.note_chunk_count(), 0u);
  EXPECT_EQ(index.image_count(), 0u);
}
