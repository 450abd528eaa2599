// The indexing worker on real SQLite files and vaults, with a scripted helper: job coalescing,
// Clear, reuse without helper calls, count mismatches, interruption, the switch turned off, a
// failed transaction and a helper that cannot start. Every ending must read as finished.

#include "quillo/embeddings/worker.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quillo/config/config.hpp"
#include "quillo/embeddings/index_db.hpp"
#include "quillo/embeddings/switch.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "vault_fixture.hpp"

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;
using vault_test::TempHome;
using vault_test::write_file;

// Answers from a script; can hold a call until released.
struct FakeHelper {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> text_calls;
  int image_calls = 0;
  int ready_calls = 0;
  int made = 0;
  bool hold = false;    // the next text call waits for release()
  bool holding = false;
  std::function<void(std::vector<std::vector<float>>&)> tweak;  // changes a reply
  std::function<void()> on_text_call;
  std::optional<std::string> ready_error;

  static std::vector<float> vector_for(const std::string& text) {
    std::vector<float> v(kDimensions, 0.0f);
    v[0] = 1.0f;
    v[1 + std::hash<std::string>{}(text) % (kDimensions - 1)] = 0.5f;
    return v;
  }

  void release() {
    std::lock_guard l(m);
    hold = false;
    cv.notify_all();
  }
  void wait_until_holding() {
    std::unique_lock l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return holding; }));
  }
  size_t texts_seen() {
    std::lock_guard l(m);
    size_t n = 0;
    for (auto& c : text_calls) n += c.size();
    return n;
  }
};

class ScriptedHelper : public IndexHelper {
 public:
  explicit ScriptedHelper(FakeHelper& f) : f_(f) {}
  Status ensure_ready(std::chrono::milliseconds) override {
    std::lock_guard l(f_.m);
    ++f_.ready_calls;
    if (f_.ready_error) return Error(*f_.ready_error);
    return {};
  }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    if (f_.on_text_call) f_.on_text_call();
    std::unique_lock l(f_.m);
    f_.text_calls.push_back(texts);
    if (f_.hold) {
      f_.holding = true;
      f_.cv.notify_all();
      f_.cv.wait(l, [&] { return !f_.hold; });
      f_.holding = false;
    }
    std::vector<std::vector<float>> out;
    for (auto& t : texts) out.push_back(FakeHelper::vector_for(t));
    if (f_.tweak) f_.tweak(out);
    return out;
  }
  Result<std::vector<ImageVectorSlot>> embed_images(const std::vector<fs::path>& paths) override {
    std::lock_guard l(f_.m);
    ++f_.image_calls;
    std::vector<ImageVectorSlot> out;
    for (auto& p : paths) out.push_back({FakeHelper::vector_for(p.string()), std::nullopt});
    return out;
  }

 private:
  FakeHelper& f_;
};

void set_switch(bool on) {
  write_file(config::get_config_path(), on ? R"({"smart_search_enabled": true})" : R"({"smart_search_enabled": false})");
}

struct Fixture {
  TempHome home;
  fs::path vault = home.dir() / "vault";
  FakeHelper fake;
  std::shared_ptr<VaultEmbeddingIndex> index;

  Fixture() {
    set_switch(true);
    fs::create_directories(vault);
    open();
  }
  void open() {
    auto loaded = load_writable_index(vault);
    EXPECT_TRUE(loaded.ok());
    WriterOptions options;
    options.make_helper = [this] {
      ++fake.made;
      return std::make_unique<ScriptedHelper>(fake);
    };
    options.disabled_reason = [] { return std::optional<std::string>(); };
    index = start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
  }

  vault_index::IndexedEntry note(const std::string& name, const std::string& text, uint128 stamp = 1) {
    write_file(vault / name, text);
    vault_index::IndexedEntry e;
    e.path = (vault / name).string();
    e.title = fs::path(name).stem().string();
    e.modified_ns = stamp;
    return e;
  }
  static vault_index::VaultIndexSnapshot snapshot(const std::vector<vault_index::IndexedEntry>& entries) {
    vault_index::VaultIndexSnapshot::Entries map;
    for (auto& e : entries) map[e.path] = e;
    return vault_index::VaultIndexSnapshot(std::move(map));
  }
  void sync(const std::vector<vault_index::IndexedEntry>& entries) {
    ASSERT_TRUE(sync_snapshot(*index, snapshot(entries)));
  }
  // Waits until the progress reads finished and `extra` holds.
  void wait_finished(const std::function<bool()>& extra = [] { return true; }) {
    for (int i = 0; i < 6000; ++i) {
      if (std::get<2>(index->progress()) == EmbeddingPhase::Finished && extra()) return;
      vault_test::sleep_ms(10);
    }
    FAIL() << "the run never finished";
  }
  void reset_phase() { index->progress_state()->phase.store(0); }

  // (note file name, chunk index) rows of the database.
  std::vector<std::pair<std::string, int64_t>> rows() {
    auto db = sqlite::Connection::open(index->db_path(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db.ok());
    // The worker may be closing its connection (a checkpoint) right now.
    (void)db->set_busy_timeout(10000);
    auto st = db->prepare("SELECT note_path, chunk_index FROM note_chunk_embeddings ORDER BY note_path, chunk_index");
    if (!st) ADD_FAILURE() << st.error().to_string();
    if (!st) return {};
    std::vector<std::pair<std::string, int64_t>> out;
    while (*st->step()) out.emplace_back(fs::path(*st->column_text(0)).filename().string(), st->column_int64(1));
    return out;
  }
  uint64_t published_chunks() { return index->note_chunk_count(); }
};

std::string many_chunks(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "# Part " + std::to_string(i) + "\nbody " + std::to_string(i) + "\n";
  return text;
}

bool contains_text_from(FakeHelper& f, const std::string& needle) {
  std::lock_guard l(f.m);
  for (auto& call : f.text_calls)
    for (auto& t : call)
      if (t.find(needle) != std::string::npos) return true;
  return false;
}

TEST(EmbeddingWorker, SyncStoresChunksAndFinishes) {
  Fixture f;
  f.sync({f.note("a.md", "# One\nfirst\n# Two\nsecond"), f.note("b.md", "plain")});
  f.wait_finished();
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"a.md", 1}, {"b.md", 0}}));
  EXPECT_EQ(f.published_chunks(), 3u);
  auto [done, total, phase] = f.index->progress();
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(total, 3u);
  auto s = f.index->status();
  EXPECT_EQ(s.note_chunks_done, 3u);
  EXPECT_EQ(s.note_chunks_total, 3u);
  EXPECT_EQ(s.note_chunks_remaining, 0u);
  EXPECT_EQ(s.notes_total, 2u);
  EXPECT_TRUE(s.issues.empty());
}

TEST(EmbeddingWorker, CachedVaultMakesNoHelperCall) {
  Fixture f;
  auto entries = std::vector{f.note("a.md", many_chunks(3)), f.note("b.md", "same text"), f.note("c.md", "same text")};
  f.sync(entries);
  f.wait_finished();
  // Identical chunk texts under one title would share a vector; these differ by title.
  size_t first = f.fake.texts_seen();
  EXPECT_EQ(first, 5u);
  f.reset_phase();
  f.sync(entries);
  f.wait_finished();
  EXPECT_EQ(f.fake.texts_seen(), first);

  // A fresh writer over the same database: the loaded chunks carry the stamps, so nothing is
  // read or sent, and no helper is even made.
  f.index.reset();
  f.fake.made = 0;
  f.open();
  f.sync(entries);
  f.wait_finished();
  EXPECT_EQ(f.fake.made, 0);
  EXPECT_EQ(f.fake.texts_seen(), first);
  auto [done, total, phase] = f.index->progress();
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(total, 5u);
}

TEST(EmbeddingWorker, CountMismatchFailsTheBatchAndGoesOn) {
  Fixture f;
  bool first = true;
  f.fake.tweak = [&](std::vector<std::vector<float>>& out) {
    if (first) out.pop_back();
    first = false;
  };
  f.sync({f.note("a.md", many_chunks(10))});
  f.wait_finished();
  EXPECT_EQ(f.fake.text_calls.size(), 2u);
  auto s = f.index->status();
  EXPECT_EQ(s.note_chunks_failed, 8u);
  EXPECT_EQ(s.note_chunks_done, 2u);
  ASSERT_FALSE(s.issues.empty());
  EXPECT_EQ(s.issues.back().message, "The embedding helper returned 7 vectors for 8 note chunks");
  EXPECT_EQ(f.rows().size(), 2u);
  auto [done, total, phase] = f.index->progress();
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(total, 10u);
  // The note was not fully stored, so the next run plans it again and embeds only the missing 8.
  f.reset_phase();
  f.sync({f.note("a.md", many_chunks(10))});
  f.wait_finished();
  EXPECT_EQ(f.fake.texts_seen(), 18u);
  EXPECT_EQ(f.rows().size(), 10u);
}

TEST(EmbeddingWorker, OnlyTheNewestOfQueuedSyncsRuns) {
  Fixture f;
  f.fake.hold = true;
  f.sync({f.note("x.md", many_chunks(10))});
  f.fake.wait_until_holding();
  f.sync({f.note("a.md", "alpha text")});
  f.sync({f.note("b.md", "beta text")});
  f.sync({f.note("c.md", "gamma text")});
  f.fake.release();
  f.wait_finished([&] { return f.rows() == std::vector<std::pair<std::string, int64_t>>{{"c.md", 0}}; });
  EXPECT_FALSE(contains_text_from(f.fake, "alpha"));
  EXPECT_FALSE(contains_text_from(f.fake, "beta"));
  EXPECT_TRUE(contains_text_from(f.fake, "gamma"));
  // x.md was interrupted after its first batch of 8.
  EXPECT_EQ(f.fake.text_calls[0].size(), 8u);
}

TEST(EmbeddingWorker, SyncThenClearBothRun) {
  Fixture f;
  f.fake.hold = true;
  f.sync({f.note("x.md", many_chunks(10))});
  f.fake.wait_until_holding();
  f.sync({f.note("a.md", "alpha text")});
  ASSERT_TRUE(send_clear(*f.index));
  f.fake.release();
  // A ran (it scanned its note) and stopped at its first look at the queue, where the Clear
  // waited; then the Clear emptied the index.
  f.wait_finished([&] { return f.rows().empty() && f.published_chunks() == 0; });
  EXPECT_EQ(f.index->status().scanned_notes, std::vector<std::string>{"a.md"});

  // Clear, then Sync: both run.
  f.fake.hold = true;
  f.reset_phase();
  f.sync({f.note("y.md", many_chunks(10))});
  f.fake.wait_until_holding();
  ASSERT_TRUE(send_clear(*f.index));
  f.sync({f.note("b.md", "beta text")});
  f.fake.release();
  f.wait_finished([&] { return f.rows() == std::vector<std::pair<std::string, int64_t>>{{"b.md", 0}}; });
}

TEST(EmbeddingWorker, NewSyncInterruptsAfterTheCurrentBatch) {
  Fixture f;
  f.fake.hold = true;
  auto x = f.note("x.md", many_chunks(20));
  f.sync({x});
  f.fake.wait_until_holding();
  f.sync({x});
  f.fake.release();
  f.wait_finished();
  // The second run re-planned and reused the 8 stored vectors: every chunk was embedded once.
  EXPECT_EQ(f.fake.texts_seen(), 20u);
  EXPECT_EQ(f.rows().size(), 20u);
  EXPECT_EQ(f.fake.text_calls[0].size(), 8u);
}

TEST(EmbeddingWorker, SwitchTurnedOffMidRunEndsFinished) {
  Fixture f;
  f.fake.on_text_call = [] { set_switch(false); };
  f.sync({f.note("a.md", many_chunks(20))});
  f.wait_finished();
  EXPECT_EQ(f.fake.text_calls.size(), 1u);
  auto s = f.index->status();
  EXPECT_EQ(s.disabled_reason, std::string(kSmartSearchOff));
  // The batch that was in flight is dropped by the store step, which re-reads the switch.
  EXPECT_TRUE(f.rows().empty());
}

TEST(EmbeddingWorker, JobDroppedWhileOffEndsFinished) {
  Fixture f;
  f.fake.hold = true;
  f.sync({f.note("x.md", many_chunks(10))});
  f.fake.wait_until_holding();
  f.sync({f.note("a.md", "alpha")});
  set_switch(false);
  f.fake.release();
  f.wait_finished();
  EXPECT_EQ(f.index->status().disabled_reason, std::string(kSmartSearchOff));
  EXPECT_FALSE(contains_text_from(f.fake, "alpha"));
}

TEST(EmbeddingWorker, FailedTransactionKeepsDatabaseAndCache) {
  Fixture f;
  auto a = f.note("a.md", "alpha");
  auto b = f.note("b.md", "beta");
  f.sync({a, b});
  f.wait_finished();
  ASSERT_EQ(f.rows().size(), 2u);
  {
    auto db = sqlite::Connection::open(f.index->db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    (void)db->set_busy_timeout(10000);
    ASSERT_TRUE(db->exec("CREATE TRIGGER keep BEFORE DELETE ON note_chunk_embeddings BEGIN SELECT RAISE(ABORT, 'kept'); END").ok());
  }
  f.reset_phase();
  f.sync({a});
  f.wait_finished();
  EXPECT_EQ(f.rows().size(), 2u);
  EXPECT_EQ(f.published_chunks(), 2u);
  auto s = f.index->status();
  ASSERT_FALSE(s.issues.empty());
  EXPECT_EQ(s.issues.back().label, "Embedding cache");
  EXPECT_EQ(s.issues.back().message.rfind("Could not save note chunk reconciliation: ", 0), 0u);
}

TEST(EmbeddingWorker, HelperThatCannotStartEndsAfterPublishing) {
  Fixture f;
  auto a = f.note("a.md", "alpha");
  f.sync({a});
  f.wait_finished();
  f.fake.ready_error = "The embedding helper did not answer within 10 s.";
  f.reset_phase();
  auto b = f.note("b.md", "beta");
  f.sync({a, b});
  f.wait_finished();
  auto s = f.index->status();
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0].label, "Embedding helper");
  EXPECT_EQ(s.issues[0].message, "The embedding helper did not answer within 10 s.");
  // The reconciled cache was published: a's chunk is searchable, b's is still missing.
  EXPECT_EQ(f.published_chunks(), 1u);
  auto [done, total, phase] = f.index->progress();
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(total, 2u);
}

TEST(EmbeddingWorker, ImagesByHashThenOneCallEach) {
  Fixture f;
  write_file(f.vault / "one.png", "same bytes");
  write_file(f.vault / "two.png", "same bytes");
  write_file(f.vault / "three.png", "other bytes");
  f.sync({f.note("a.md", "![[one.png]]\n![[three.png]]")});
  f.wait_finished();
  EXPECT_EQ(f.fake.image_calls, 2);
  f.reset_phase();
  // two.png has the bytes of one.png: its vector comes from the database.
  f.sync({f.note("a.md", "![[one.png]]\n![[three.png]]\n![[two.png]]", 2)});
  f.wait_finished();
  EXPECT_EQ(f.fake.image_calls, 2);
  EXPECT_EQ(f.index->image_count(), 3u);
  auto s = f.index->status();
  EXPECT_EQ(s.images_total, 3u);
  EXPECT_EQ(s.images_done, 3u);
}

TEST(EmbeddingWorker, ReleasedHandleEndsTheRunFinished) {
  Fixture f;
  f.fake.hold = true;
  f.sync({f.note("x.md", many_chunks(20))});
  f.fake.wait_until_holding();
  auto progress = f.index->progress_state();
  f.index.reset();  // closes the job queue
  f.fake.release();
  for (int i = 0; i < 6000 && progress->phase.load() != 2; ++i) vault_test::sleep_ms(10);
  EXPECT_EQ(progress->phase.load(), 2);
  EXPECT_EQ(f.fake.text_calls.size(), 1u);
}

}  // namespace
}  // namespace quillo::embeddings
