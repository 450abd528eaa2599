// The indexing worker on real SQLite files and vaults, with a scripted helper reached in process
// and through the helper client on a real socket: job coalescing, Clear, reuse without helper
// calls, count mismatches, interruption, the switch turned off, a failed transaction and a helper
// that cannot start. Every ending must read as finished.

#include "../embeddings/writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "quillo/config/config.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "../embeddings/index_db.hpp"
#include "../embeddings/index_location.hpp"
#include "../embeddings/worker_internal.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/images/limits.hpp"
#include "looping_readers.hpp"
#include "scripted_helper.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;
using quillo::test_support::TestHome;
using quillo::test_support::write_file;

// Answers from a script; can hold a call until released. The worker's thread and the socket
// helper's thread use it at any time, and neither the relaxed progress the test polls nor a reply
// over a socket orders those uses before the test's: every member is read and written under `m`.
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

  ~FakeHelper() { std::lock_guard l(m); }  // orders the last call of a finished run before the end

  // f(*this) under the mutex.
  template <class F>
  auto locked(F&& f) {
    std::lock_guard l(m);
    return f(*this);
  }
  size_t text_call_count() {
    return locked([](FakeHelper& h) { return h.text_calls.size(); });
  }
  size_t text_call_size(size_t i) {
    return locked([i](FakeHelper& h) { return h.text_calls.at(i).size(); });
  }
  int image_call_count() {
    return locked([](FakeHelper& h) { return h.image_calls; });
  }
  int made_count() {
    return locked([](FakeHelper& h) { return h.made; });
  }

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
  Status ready() {
    std::lock_guard l(m);
    ++ready_calls;
    if (ready_error) return Error(*ready_error);
    return {};
  }
  Result<std::vector<std::vector<float>>> texts(const std::vector<std::string>& texts) {
    if (auto call = locked([](FakeHelper& h) { return h.on_text_call; })) call();
    std::unique_lock l(m);
    text_calls.push_back(texts);
    if (hold) {
      holding = true;
      cv.notify_all();
      cv.wait(l, [&] { return !hold; });
      holding = false;
    }
    std::vector<std::vector<float>> out;
    for (auto& t : texts) out.push_back(vector_for(t));
    if (tweak) tweak(out);
    return out;
  }
  Result<std::vector<Result<std::vector<float>>>> images(const std::vector<fs::path>& paths) {
    std::lock_guard l(m);
    ++image_calls;
    std::vector<Result<std::vector<float>>> out;
    for (auto& p : paths) out.push_back(vector_for(p.string()));
    return out;
  }
  size_t texts_seen() {
    std::lock_guard l(m);
    size_t n = 0;
    for (auto& c : text_calls) n += c.size();
    return n;
  }
};

// The fake's answers handed over in this process.
class InProcessHelper : public IndexHelper {
 public:
  explicit InProcessHelper(FakeHelper& f) : f_(f) {}
  Status ensure_ready(std::chrono::milliseconds) override { return f_.ready(); }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    return f_.texts(texts);
  }
  Result<std::vector<Result<std::vector<float>>>> embed_images(const std::vector<fs::path>& paths) override {
    return f_.images(paths);
  }

 private:
  FakeHelper& f_;
};

// The same answers from a stand-in helper on the app's socket, reached through the program's
// own helper client (requests, replies and vectors cross the wire).
class SocketHelper {
 public:
  explicit SocketHelper(FakeHelper& f)
      : server_(embed_ipc::socket_path(), [fp = &f](const std::string& method, const json::Value& params) {
          return answer(*fp, method, params);
        }) {}

 private:
  static std::string line(const nlohmann::ordered_json& result) {
    return *embed_ipc::response_line(1, result, std::nullopt);
  }
  static std::string answer(FakeHelper& f, const std::string& method, const json::Value& params) {
    if (method == "status") {
      embed_ipc::HelperStatus st = embed_ipc::testing::ready_status("f32");
      if (Status ready = f.ready(); !ready) {
        st.state = embed_ipc::HelperState::Failed;
        st.error = ready.error().to_string();
      }
      return line(st.to_json());
    }
    if (method == "embed_texts") {
      embed_ipc::EmbedTextsParams p;
      EXPECT_TRUE(embed_ipc::read_json(params, p).ok());
      EXPECT_EQ(p.instruction, embed_ipc::Instruction::Document);
      EXPECT_EQ(p.priority, embed_ipc::Priority::Index);
      auto vectors = f.texts(p.texts);
      embed_ipc::EmbedTextsResult r;
      for (auto& v : *vectors) r.vectors.push_back(embed_ipc::encode_vector(v));
      return line(r.to_json());
    }
    if (method == "embed_images") {
      embed_ipc::EmbedImagesParams p;
      EXPECT_TRUE(embed_ipc::read_json(params, p).ok());
      auto slots = f.images(std::vector<fs::path>(p.paths.begin(), p.paths.end()));
      embed_ipc::EmbedImagesResult r;
      for (auto& slot : *slots) {
        r.vectors.push_back(embed_ipc::encode_vector(*slot));
        r.errors.push_back(std::nullopt);
      }
      return line(r.to_json());
    }
    return *embed_ipc::response_line(1, std::nullopt, "Unknown method `" + method + "`.");
  }
  embed_ipc::testing::ScriptedHelper server_;
};

enum class Reach { InProcess, Socket };

void set_switch(bool on) {
  write_file(config::get_config_path(), on ? R"({"smart_search_enabled": true})" : R"({"smart_search_enabled": false})");
}

struct Fixture {
  TestHome home;
  fs::path vault = home.dir() / "vault";
  FakeHelper fake;
  Reach reach;
  std::optional<SocketHelper> socket_helper;
  std::shared_ptr<VaultEmbeddingIndex> index;

  explicit Fixture(Reach r) : reach(r) {
    set_switch(true);
    fs::create_directories(vault);
    if (reach == Reach::Socket) {
      fs::create_directories(embed_ipc::socket_path().parent_path());
      socket_helper.emplace(fake);
    }
    open();
  }
  ~Fixture() { index.reset(); }
  void open() {
    auto loaded = load_writable_index(vault);
    EXPECT_TRUE(loaded.ok());
    WriterOptions options;
    options.make_helper = [this]() -> std::unique_ptr<IndexHelper> {
      fake.locked([](FakeHelper& h) { ++h.made; });
      if (reach == Reach::Socket) return default_index_helper();
      return std::make_unique<InProcessHelper>(fake);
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
      quillo::test_support::sleep_ms(10);
    }
    FAIL() << "the run never finished";
  }
  void reset_phase() { index->progress_state()->phase.store(0); }
  // Another connection, as another process would have, in a write transaction that holds the
  // lock until it commits. The finished run may still be closing its connection, whose last copy
  // of the log takes the write lock for a moment: its busy time-out waits that out.
  Result<sqlite::Connection> hold_write_lock() {
    auto other = sqlite::Connection::open(index->db_path(), SQLITE_OPEN_READWRITE);
    if (!other.ok()) return std::move(other).error();
    QUILLO_TRY(other->set_busy_timeout(10000));
    QUILLO_TRY(other->exec("BEGIN IMMEDIATE"));
    QUILLO_TRY(other->exec("DELETE FROM image_note_refs"));
    return other;
  }

  // A chunk row of another model for the note file `name`, which the cache does not load.
  void store_row_of_another_model(const std::string& name) {
    auto db = sqlite::Connection::open(index->db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok()) << db.error().to_string();
    (void)db->set_busy_timeout(10000);  // the worker may be closing its connection
    auto inserted = db->exec("INSERT INTO note_chunk_embeddings VALUES ('" + (vault / name).string() +
                             "', 0, 1, NULL, 1, 1, 'p', 1, 'h', 'pplx-embed', 'another-model', 1024, x'00', 1)");
    ASSERT_TRUE(inserted.ok()) << inserted.error().to_string();
  }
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
  // Syncs `entry` and waits until the helper holds the sync's first call, until fake.release().
  void sync_held(const vault_index::IndexedEntry& entry) {
    fake.locked([](FakeHelper& h) { h.hold = true; });
    sync({entry});
    fake.wait_until_holding();
  }
  void expect_progress(uint64_t done, uint64_t total) {
    auto [d, t, phase] = index->progress();
    EXPECT_EQ(d, done);
    EXPECT_EQ(t, total);
  }
  // A finished run: all `chunks` chunks of `notes` notes embedded, published and counted, no issue.
  void expect_all_done(uint64_t chunks, uint64_t notes) {
    EXPECT_EQ(published_chunks(), chunks);
    expect_progress(chunks, chunks);
    auto s = index->status();
    EXPECT_EQ(s.note_chunks_done, chunks);
    EXPECT_EQ(s.note_chunks_total, chunks);
    EXPECT_EQ(s.note_chunks_remaining, 0u);
    EXPECT_EQ(s.notes_total, notes);
    EXPECT_TRUE(s.issues.empty());
  }
};

class EmbeddingWorker : public ::testing::TestWithParam<Reach> {};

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

TEST_P(EmbeddingWorker, SyncStoresChunksAndFinishes) {
  Fixture f(GetParam());
  f.sync({f.note("a.md", "# One\nfirst\n# Two\nsecond"), f.note("b.md", "plain")});
  f.wait_finished();
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"a.md", 1}, {"b.md", 0}}));
  f.expect_all_done(3, 2);
}

// A run takes the notes newest first, then by path: the texts reach the helper in that order,
// whatever order the snapshot lists them in.
TEST_P(EmbeddingWorker, NotesGoNewestFirstThenByPath) {
  Fixture f(GetParam());
  const std::vector<std::pair<std::string, uint128>> notes = {
      {"a.md", 1}, {"b.md", 3}, {"c.md", 3}, {"d.md", 2}, {"e.md", 5}, {"f.md", 1}, {"g.md", 4}, {"h.md", 3}};
  std::vector<vault_index::IndexedEntry> entries;
  for (const auto& [name, stamp] : notes) entries.push_back(f.note(name, "text of " + name, stamp));
  f.sync(entries);
  f.wait_finished();
  std::vector<std::string> seen;
  f.fake.locked([&](FakeHelper& h) {
    for (const auto& call : h.text_calls)
      for (const auto& t : call)
        for (const auto& [name, stamp] : notes)
          if (t.find("text of " + name) != std::string::npos) seen.push_back(name);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"e.md", "g.md", "b.md", "c.md", "h.md", "d.md", "a.md", "f.md"}));
}

TEST_P(EmbeddingWorker, CachedVaultMakesNoHelperCall) {
  Fixture f(GetParam());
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
  f.fake.locked([](FakeHelper& h) { h.made = 0; });
  f.open();
  f.sync(entries);
  f.wait_finished();
  EXPECT_EQ(f.fake.made_count(), 0);
  EXPECT_EQ(f.fake.texts_seen(), first);
  f.expect_progress(5u, 5u);
}

// A sync that changes nothing in the cache still reconciles the database (rows of any model
// whose note left the vault go) and publishes the same content once more.
TEST_P(EmbeddingWorker, UnchangedSyncStillReconcilesAndPublishes) {
  Fixture f(GetParam());
  auto entries = std::vector{f.note("a.md", many_chunks(2)), f.note("b.md", "plain")};
  f.sync(entries);
  f.wait_finished();
  f.store_row_of_another_model("gone.md");
  uint64_t generation = 0;
  f.index->cache()->read([&](const EmbeddingCache& c) { generation = c.generation; });
  f.reset_phase();
  f.sync(entries);
  f.wait_finished();
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"a.md", 1}, {"b.md", 0}}));
  uint64_t after = 0;
  f.index->cache()->read([&](const EmbeddingCache& c) { after = c.generation; });
  EXPECT_EQ(after, generation + 2);
  f.expect_all_done(3, 2);

  // A note gone from the vault: no longer unchanged, its chunks leave the cache and the database.
  f.reset_phase();
  f.sync({entries[0]});
  f.wait_finished();
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"a.md", 1}}));
  EXPECT_EQ(f.published_chunks(), 2u);
}

// The run compares the stored notes with its own in the order of their paths: a stored note
// that left goes wherever it sorts among them (before the first, as a prefix of one, between two,
// in a folder between two, after the last, past notes without a row), though the cache, which
// holds no row of another model, shows nothing changed.
TEST_P(EmbeddingWorker, AnUnchangedRunDropsAStoredNoteThatLeftWhereverItSorts) {
  Fixture f(GetParam());
  const auto entries = std::vector{f.note("a0.md", ""), f.note("b.md", "plain"), f.note("c0.md", ""),
                                   f.note("c1.md", ""), f.note("c2.md", ""), f.note("d.md", "other")};
  f.sync(entries);
  f.wait_finished();
  for (const char* gone : {"B.md", "a.md", "b.m", "b.md.old", "c/x.md", "c1.mc", "d.md0", "e.md"}) {
    SCOPED_TRACE(gone);
    f.store_row_of_another_model(gone);
    f.reset_phase();
    f.sync(entries);
    f.wait_finished();
    EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"b.md", 0}, {"d.md", 0}}));
    f.expect_all_done(2, 6);
  }
}

// A note with no chunks leaves the vault while the cache stays as it was: the run is unchanged,
// yet its record as chunked must go, or the note, back at the same stamp with text, is skipped.
TEST_P(EmbeddingWorker, ANoteThatLeftIsChunkedWhenItComesBack) {
  Fixture f(GetParam());
  const auto a = f.note("a.md", "kept text", 5);
  f.sync({a, f.note("e.md", "", 7)});
  f.wait_finished();
  ASSERT_EQ(f.published_chunks(), 1u);
  f.reset_phase();
  f.sync({a});
  f.wait_finished();
  f.reset_phase();
  f.sync({a, f.note("e.md", "text come back", 7)});
  f.wait_finished();
  EXPECT_TRUE(contains_text_from(f.fake, "text come back"));
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"e.md", 0}}));
}

TEST_P(EmbeddingWorker, CountMismatchFailsTheBatchAndGoesOn) {
  Fixture f(GetParam());
  bool first = true;
  f.fake.locked([&](FakeHelper& h) {
    h.tweak = [&](std::vector<std::vector<float>>& out) {
      if (first) out.pop_back();
      first = false;
    };
  });
  f.sync({f.note("a.md", many_chunks(10))});
  f.wait_finished();
  if (GetParam() == Reach::Socket) {
    // The helper client refuses a short reply itself, so the worker sees a failed call and
    // sends the batch once more: one short reply costs one call and nothing fails.
    EXPECT_EQ(f.fake.text_call_count(), 3u);
    EXPECT_EQ(f.index->status().note_chunks_failed, 0u);
    EXPECT_EQ(f.rows().size(), 10u);
    // Short every time: the retry fails too, the batch's 8 chunks fail with the client's
    // sentence and the pass stops before the last 2.
    f.fake.locked([](FakeHelper& h) {
      h.tweak = [](std::vector<std::vector<float>>& out) {
        if (out.size() == 8) out.pop_back();
      };
    });
    f.reset_phase();
    f.sync({f.note("a.md", many_chunks(10)), f.note("b.md", "# B\n" + many_chunks(10))});
    f.wait_finished();
    EXPECT_EQ(f.fake.text_call_count(), 5u);
    auto s = f.index->status();
    EXPECT_EQ(s.note_chunks_failed, 8u);
    ASSERT_FALSE(s.issues.empty());
    EXPECT_EQ(s.issues.back().label, "Embedding helper");
    EXPECT_EQ(s.issues.back().message, "The embedding helper returned 7 vectors for 8 texts.");
    EXPECT_EQ(f.rows().size(), 10u);
    f.expect_progress(18u, 21u);
    return;
  }
  EXPECT_EQ(f.fake.text_call_count(), 2u);
  auto s = f.index->status();
  EXPECT_EQ(s.note_chunks_failed, 8u);
  EXPECT_EQ(s.note_chunks_done, 2u);
  ASSERT_FALSE(s.issues.empty());
  EXPECT_EQ(s.issues.back().message, "The embedding helper returned 7 vectors for 8 note chunks");
  EXPECT_EQ(f.rows().size(), 2u);
  f.expect_progress(10u, 10u);
  // The note was not fully stored, so the next run plans it again and embeds only the missing 8.
  f.reset_phase();
  f.sync({f.note("a.md", many_chunks(10))});
  f.wait_finished();
  EXPECT_EQ(f.fake.texts_seen(), 18u);
  EXPECT_EQ(f.rows().size(), 10u);
}

TEST_P(EmbeddingWorker, OnlyTheNewestOfQueuedSyncsRuns) {
  Fixture f(GetParam());
  f.sync_held(f.note("x.md", many_chunks(10)));
  f.sync({f.note("a.md", "alpha text")});
  f.sync({f.note("b.md", "beta text")});
  f.sync({f.note("c.md", "gamma text")});
  f.fake.release();
  f.wait_finished([&] { return f.rows() == std::vector<std::pair<std::string, int64_t>>{{"c.md", 0}}; });
  EXPECT_FALSE(contains_text_from(f.fake, "alpha"));
  EXPECT_FALSE(contains_text_from(f.fake, "beta"));
  EXPECT_TRUE(contains_text_from(f.fake, "gamma"));
  // x.md was interrupted after its first batch of 8.
  EXPECT_EQ(f.fake.text_call_size(0), 8u);
}

TEST_P(EmbeddingWorker, SyncThenClearBothRun) {
  Fixture f(GetParam());
  f.sync_held(f.note("x.md", many_chunks(10)));
  f.sync({f.note("a.md", "alpha text")});
  ASSERT_TRUE(send_clear(*f.index));
  f.fake.release();
  // A ran (it scanned its note) and stopped at its first look at the queue, where the Clear
  // waited; then the Clear emptied the index.
  f.wait_finished([&] { return f.rows().empty() && f.published_chunks() == 0; });
  EXPECT_EQ(f.index->status().scanned_notes, std::vector<std::string>{"a.md"});

  // Clear, then Sync: both run.
  f.reset_phase();
  f.sync_held(f.note("y.md", many_chunks(10)));
  ASSERT_TRUE(send_clear(*f.index));
  f.sync({f.note("b.md", "beta text")});
  f.fake.release();
  f.wait_finished([&] { return f.rows() == std::vector<std::pair<std::string, int64_t>>{{"b.md", 0}}; });
}

TEST_P(EmbeddingWorker, NewSyncInterruptsAfterTheCurrentBatch) {
  Fixture f(GetParam());
  auto x = f.note("x.md", many_chunks(20));
  f.sync_held(x);
  f.sync({x});
  f.fake.release();
  f.wait_finished();
  // The second run re-planned and reused the 8 stored vectors: every chunk was embedded once.
  EXPECT_EQ(f.fake.texts_seen(), 20u);
  EXPECT_EQ(f.rows().size(), 20u);
  EXPECT_EQ(f.fake.text_call_size(0), 8u);
}

TEST_P(EmbeddingWorker, SwitchTurnedOffMidRunEndsFinished) {
  Fixture f(GetParam());
  f.fake.locked([](FakeHelper& h) { h.on_text_call = [] { set_switch(false); }; });
  f.sync({f.note("a.md", many_chunks(20))});
  f.wait_finished();
  EXPECT_EQ(f.fake.text_call_count(), 1u);
  auto s = f.index->status();
  EXPECT_EQ(s.disabled_reason, std::string(kSmartSearchOff));
  // The batch that was in flight is dropped by the store step, which re-reads the switch.
  EXPECT_TRUE(f.rows().empty());
}

// Storing re-reads the switch for every row: the rows of a group still open when Smart Search
// went off are not committed, even those embedded before it went off.
TEST_P(EmbeddingWorker, NoRowIsCommittedOnceTheSwitchWentOff) {
  Fixture f(GetParam());
  int calls = 0;
  std::optional<size_t> stored_when_off;
  f.fake.locked([&](FakeHelper& h) {
    h.on_text_call = [&] {
      if (++calls != 4) return;
      stored_when_off = f.rows().size();
      set_switch(false);
    };
  });
  f.sync({f.note("a.md", many_chunks(40))});
  f.wait_finished();
  // Read under the helper's mutex, which the call took after it wrote the count.
  const auto stored = f.fake.locked([&](FakeHelper&) { return stored_when_off; });
  ASSERT_TRUE(stored);
  EXPECT_EQ(f.rows().size(), *stored);
  EXPECT_EQ(f.index->status().disabled_reason, std::string(kSmartSearchOff));
}

TEST_P(EmbeddingWorker, JobDroppedWhileOffEndsFinished) {
  Fixture f(GetParam());
  f.sync_held(f.note("x.md", many_chunks(10)));
  f.sync({f.note("a.md", "alpha")});
  set_switch(false);
  f.fake.release();
  f.wait_finished();
  EXPECT_EQ(f.index->status().disabled_reason, std::string(kSmartSearchOff));
  EXPECT_FALSE(contains_text_from(f.fake, "alpha"));
}

TEST_P(EmbeddingWorker, FailedTransactionKeepsDatabaseAndCache) {
  Fixture f(GetParam());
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

// A reconcile whose later transaction fails after an earlier one committed: the published cache
// shows what the database holds, the first note as planned and the other as it was.
TEST_P(EmbeddingWorker, AFailureAfterACommittedTransactionPublishesWhatTheDatabaseHolds) {
  Fixture f(GetParam());
  f.sync({f.note("a.md", many_chunks(3)), f.note("z.md", many_chunks(2))});
  f.wait_finished();
  {
    auto db = sqlite::Connection::open(f.index->db_path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db.ok());
    (void)db->set_busy_timeout(10000);
    ASSERT_TRUE(db->exec("CREATE TRIGGER keep BEFORE DELETE ON note_chunk_embeddings WHEN old.note_path LIKE "
                         "'%z.md' BEGIN SELECT RAISE(ABORT, 'kept'); END")
                    .ok());
  }
  const size_t rows_before = detail::reconcile_group_rows.load();
  detail::reconcile_group_rows = 1;  // a transaction a note
  f.reset_phase();
  // a.md, the newer, gains a section at its top (its three stored vectors move down); z.md
  // loses a section, whose row the trigger keeps.
  f.sync({f.note("a.md", "# Intro\nnew\n" + many_chunks(3), 3), f.note("z.md", many_chunks(1), 2)});
  f.wait_finished();
  detail::reconcile_group_rows = rows_before;
  auto s = f.index->status();
  ASSERT_FALSE(s.issues.empty());
  EXPECT_EQ(s.issues.back().message.rfind("Could not save note chunk reconciliation: ", 0), 0u);
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{
                          {"a.md", 1}, {"a.md", 2}, {"a.md", 3}, {"z.md", 0}, {"z.md", 1}}));
  std::vector<std::pair<std::string, int64_t>> published;
  f.index->cache()->read([&](const EmbeddingCache& c) {
    for (const auto& [path, chunks] : c.notes)
      for (const auto& chunk : chunks) published.emplace_back(fs::path(path).filename().string(), chunk.chunk_index);
  });
  std::sort(published.begin(), published.end());
  EXPECT_EQ(published, f.rows());
}

TEST_P(EmbeddingWorker, AnotherWriterHoldingTheLockIsWaitedFor) {
  Fixture f(GetParam());
  auto a = f.note("a.md", many_chunks(3));
  f.sync({a});
  f.wait_finished();
  // Another connection holds the write lock while the next run reconciles: the run waits for it
  // instead of failing.
  auto other = f.hold_write_lock();
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  f.reset_phase();
  f.sync({f.note("a.md", many_chunks(2), 2)});
  quillo::test_support::sleep_ms(1500);
  ASSERT_TRUE(other->exec("COMMIT").ok());
  f.wait_finished();
  EXPECT_EQ(f.rows(), (std::vector<std::pair<std::string, int64_t>>{{"a.md", 0}, {"a.md", 1}}));
  f.expect_all_done(2, 1);
}

// A run with nothing to write takes no write lock: another process that holds it for longer
// than the busy time-out holds the run back neither in its reconcile nor in its last copy.
TEST_P(EmbeddingWorker, AnUnchangedRunNeedsNoWriteLock) {
  Fixture f(GetParam());
  auto a = f.note("a.md", many_chunks(3));
  f.sync({a});
  f.wait_finished();
  auto other = f.hold_write_lock();
  ASSERT_TRUE(other.ok()) << other.error().to_string();
  f.reset_phase();
  const auto started = std::chrono::steady_clock::now();
  f.sync({a});
  f.wait_finished();
  // Waiting would take 10 s for the lock, or 5 s for the last copy.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  ASSERT_TRUE(other->exec("COMMIT").ok());
  f.expect_all_done(3, 1);
}

TEST_P(EmbeddingWorker, HelperThatCannotStartEndsAfterPublishing) {
  Fixture f(GetParam());
  auto a = f.note("a.md", "alpha");
  f.sync({a});
  f.wait_finished();
  f.fake.locked([](FakeHelper& h) { h.ready_error = "The embedding helper did not answer within 10 s."; });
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
  f.expect_progress(1u, 2u);
}

TEST_P(EmbeddingWorker, ImagesByHashThenOneCallEach) {
  Fixture f(GetParam());
  write_file(f.vault / "one.png", "same bytes");
  write_file(f.vault / "two.png", "same bytes");
  write_file(f.vault / "three.png", "other bytes");
  f.sync({f.note("a.md", "![[one.png]]\n![[three.png]]")});
  f.wait_finished();
  EXPECT_EQ(f.fake.image_call_count(), 2);
  f.reset_phase();
  // two.png has the bytes of one.png: its vector comes from the database.
  f.sync({f.note("a.md", "![[one.png]]\n![[three.png]]\n![[two.png]]", 2)});
  f.wait_finished();
  EXPECT_EQ(f.fake.image_call_count(), 2);
  EXPECT_EQ(f.index->image_count(), 3u);
  auto s = f.index->status();
  EXPECT_EQ(s.images_total, 3u);
  EXPECT_EQ(s.images_done, 3u);
}

TEST_P(EmbeddingWorker, SpecialAndOversizedImagesAreNotRead) {
  Fixture f(GetParam());
  write_file(f.vault / "ok.png", "bytes");
  ASSERT_EQ(::mkfifo((f.vault / "fifo.png").c_str(), 0600), 0);
  // Sparse: reading it whole would take minutes.
  write_file(f.vault / "huge.png", "");
  ASSERT_EQ(::truncate((f.vault / "huge.png").c_str(), off_t(images::kMaxImageFileBytes + 1)), 0);
  f.sync({f.note("a.md", "![[fifo.png]] ![[huge.png]] ![[ok.png]]")});
  f.wait_finished();
  EXPECT_EQ(f.fake.image_call_count(), 1);
  EXPECT_EQ(f.index->image_count(), 1u);
  const std::string root = fs::canonical(f.vault).string();
  auto s = f.index->status();
  EXPECT_EQ(s.images_total, 2u);
  EXPECT_EQ(s.images_failed, 1u);
  std::vector<std::pair<std::string, std::string>> issues;
  for (const auto& i : s.issues) issues.emplace_back(i.label, i.message);
  const std::string huge = root + "/huge.png";
  EXPECT_EQ(issues, (std::vector<std::pair<std::string, std::string>>{
                        {root + "/fifo.png", root + "/fifo.png is not a regular file."},
                        {huge, "Embedding " + huge + " failed: decoding " + huge +
                                   ": image file is larger than the limit of 536870912 bytes."}}));
}

TEST_P(EmbeddingWorker, ReleasedHandleEndsTheRunFinished) {
  Fixture f(GetParam());
  f.sync_held(f.note("x.md", many_chunks(20)));
  auto progress = f.index->progress_state();
  f.index.reset();  // closes the job queue
  f.fake.release();
  for (int i = 0; i < 6000 && progress->phase.load() != 2; ++i) quillo::test_support::sleep_ms(10);
  EXPECT_EQ(progress->phase.load(), 2);
  EXPECT_EQ(f.fake.text_call_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Helper, EmbeddingWorker, ::testing::Values(Reach::InProcess, Reach::Socket),
                         [](const auto& info) { return info.param == Reach::Socket ? "Socket" : "InProcess"; });

// Readers load the index in loops all through a run, as searches do: once the run reads as
// finished, the database file alone holds every row it stored, and its log is empty.
TEST(EmbeddingWorkerWithReaders, AFinishedRunHasEveryRowInTheDatabaseFile) {
  Fixture f(Reach::InProcess);
  index_test::LoopingReaders readers(f.index->db_path(), 3);
  std::vector<vault_index::IndexedEntry> notes;
  for (int n = 0; n < 30; ++n) notes.push_back(f.note("n" + std::to_string(n) + ".md", many_chunks(20), 1 + n));
  f.sync(notes);
  f.wait_finished();
  EXPECT_EQ(index_test::chunk_rows_in_file_alone(f.index->db_path()), 600);
  EXPECT_EQ(fs::file_size(f.index->db_path().string() + "-wal"), 0u);
  readers.stop();
  EXPECT_GT(readers.loads(), 0);
  EXPECT_EQ(readers.failures(), 0);
  f.expect_all_done(600, 30);
}

// Runs of a real process killed between two transactions of its reconcile.
namespace killed {

// Note path -> its rows, each "index|count|lines|stamp|hash" with its vector blob.
using Rows = std::map<std::string, std::vector<std::pair<std::string, std::string>>>;

Rows stored_rows(const fs::path& db_path) {
  Rows out;
  auto db = sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.ok());
  if (!db) return out;
  (void)db->set_busy_timeout(10000);
  auto st = db->prepare(
      "SELECT note_path, chunk_index, chunk_count, line_start, line_end, note_mtime_ns, content_hash, vector "
      "FROM note_chunk_embeddings ORDER BY note_path, chunk_index");
  EXPECT_TRUE(st.ok());
  if (!st) return out;
  while (*st->step()) {
    std::string key;
    for (int c = 1; c <= 6; ++c) key += std::string(*st->column_text(c)) + "|";
    out[std::string(*st->column_text(0))].emplace_back(key, std::string(st->column_blob(7)));
  }
  return out;
}

int left_to_commit = 0;
void kill_at_countdown() {
  if (--left_to_commit == 0) ::raise(SIGKILL);
}

constexpr const char* kChildVariable = "QUILLO_TEST_SYNC_CHILD";

// The child's side, in a fresh process of this program (a fork alone would share none of the
// thread pools a parent that ran other tests has started, and wait for them): the run that its
// order file gives, line by line: the vault, the transaction to be killed after (0: none), the
// file for the number of texts sent, then each note as "stamp<TAB>title<TAB>path". Exits 0 when
// the run finished without an issue.
int run_child(const char* order_path) {
  std::istringstream order(quillo::test_support::read_file(order_path));
  std::string vault, kill_after, count_file, line;
  std::getline(order, vault);
  std::getline(order, kill_after);
  std::getline(order, count_file);
  std::vector<vault_index::IndexedEntry> entries;
  while (std::getline(order, line)) {
    const size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    vault_index::IndexedEntry e;
    e.modified_ns = std::stoull(line.substr(0, tab));
    e.title = line.substr(tab + 1, second - tab - 1);
    e.path = line.substr(second + 1);
    entries.push_back(std::move(e));
  }
  detail::reconcile_group_rows = 8;
  left_to_commit = std::stoi(kill_after);
  if (left_to_commit > 0) detail::after_reconcile_group = kill_at_countdown;
  FakeHelper fake;
  auto loaded = load_writable_index(vault);
  if (!loaded) return 2;
  WriterOptions options;
  options.make_helper = [&fake]() -> std::unique_ptr<IndexHelper> { return std::make_unique<InProcessHelper>(fake); };
  options.disabled_reason = [] { return std::optional<std::string>(); };
  auto index = start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
  if (!sync_snapshot(*index, Fixture::snapshot(entries))) return 3;
  for (int i = 0; i < 12000 && std::get<2>(index->progress()) != EmbeddingPhase::Finished; ++i)
    quillo::test_support::sleep_ms(10);
  if (std::get<2>(index->progress()) != EmbeddingPhase::Finished) return 4;
  write_file(count_file, std::to_string(fake.texts_seen()));
  return index->status().issues.empty() ? 0 : 5;
}

// Before any test: this process is such a child.
[[maybe_unused]] const bool kIsChild = [] {
  if (const char* order = std::getenv(kChildVariable)) ::_exit(run_child(order));
  return false;
}();

// Syncs `entries` in a child process whose reconcile commits 8 reused rows at a time and which
// kills itself after its `kill_after`th transaction (0: never). True when it was killed; a child
// that ends must have finished its run without an issue, and `embedded` (when given) is set to
// the number of texts it sent to the helper.
bool sync_in_child(const fs::path& vault, const std::vector<vault_index::IndexedEntry>& entries, int kill_after,
                   size_t* embedded = nullptr) {
  const fs::path count_file = vault.parent_path() / "embedded", order_file = vault.parent_path() / "order";
  fs::remove(count_file);
  std::string order = vault.string() + "\n" + std::to_string(kill_after) + "\n" + count_file.string() + "\n";
  for (const auto& e : entries)
    order += std::to_string(uint64_t(e.modified_ns)) + "\t" + e.title + "\t" + e.path + "\n";
  write_file(order_file, order);
  // Everything the child needs is made before the fork: the child only execs.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string variable = std::string(kChildVariable) + "=" + order_file.string();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(variable.c_str()));
  env.push_back(nullptr);
  char* argv[] = {const_cast<char*>(self.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execve(self.c_str(), argv, env.data());
    ::_exit(127);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status)) << "the child ended otherwise";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's run failed";
  if (embedded) *embedded = fs::exists(count_file) ? std::stoul(quillo::test_support::read_file(count_file)) : 0;
  return false;
}

}  // namespace killed

// A section is put at the top of every note (each stored vector moves one position down), a
// section moves from one note to another of the same title, a note moves to another folder and
// one is deleted; the run is killed after each transaction of its reconcile in turn. Every note
// is then as it was or as the reconcile planned it (what a reader between two transactions
// sees), every vector stored before the run that the run keeps is still stored, and the next run
// embeds only what the killed one had to.
TEST(EmbeddingWorkerKilled, AReconcileStoppedBetweenItsTransactionsKeepsEveryNoteWholeAndEveryVector) {
  TestHome home;
  set_switch(true);
  const fs::path vault = home.dir() / "vault";
  fs::create_directories(vault / "a");
  fs::create_directories(vault / "b");
  fs::create_directories(vault / "moved");
  auto entry = [&](const std::string& name, const std::string& text, uint128 stamp) {
    write_file(vault / name, text);
    vault_index::IndexedEntry e;
    e.path = (vault / name).string();
    e.title = fs::path(name).stem().string();
    e.modified_ns = stamp;
    return e;
  };
  auto sections = [](const std::string& tag, std::initializer_list<int> parts) {
    std::string text;
    for (int i : parts) text += "# " + tag + " " + std::to_string(i) + "\n" + tag + " body " + std::to_string(i) + "\n";
    return text;
  };
  constexpr int kNotes = 14;
  std::vector<vault_index::IndexedEntry> before, after;
  for (int n = 0; n < kNotes; ++n) {
    const std::string name = "n" + std::to_string(n) + ".md", tag = "N" + std::to_string(n);
    before.push_back(entry(name, sections(tag, {0, 1, 2, 3, 4}), 100 + n));
  }
  // Two notes of one title, the newest and the oldest of the run: their rows are far apart, the
  // one that gives a vector up first.
  before.push_back(entry("a/same.md", sections("A", {0, 1, 2, 3, 4}), 1000));
  before.push_back(entry("b/same.md", sections("B", {0, 1, 2, 3, 4}), 1));
  before.push_back(entry("r.md", sections("R", {0, 1, 2}), 50));
  before.push_back(entry("gone.md", sections("G", {0, 1, 2}), 51));
  ASSERT_FALSE(killed::sync_in_child(vault, before, 0));
  const fs::path db_path = embedding_index_db_path(vault).value();
  const killed::Rows was = killed::stored_rows(db_path);
  ASSERT_EQ(was.size(), before.size());
  const fs::path saved = home.dir() / "saved.sqlite3";
  fs::copy_file(db_path, saved);

  for (int n = 0; n < kNotes; ++n) {
    const std::string name = "n" + std::to_string(n) + ".md", tag = "N" + std::to_string(n);
    after.push_back(entry(name, "# Intro\nnew " + tag + "\n" + sections(tag, {0, 1, 2, 3, 4}), 200 + n));
  }
  // A 2 moves from a/same.md (where A 3 takes its place) to the top of b/same.md.
  after.push_back(entry("a/same.md", sections("A", {0, 1, 3, 4}), 2000));
  after.push_back(entry("b/same.md", sections("A", {2}) + sections("B", {0, 1, 2, 3, 4}), 2));
  fs::remove(vault / "r.md");
  after.push_back(entry("moved/r.md", sections("R", {0, 1, 2}), 50));
  fs::remove(vault / "gone.md");

  auto restore = [&] {
    for (const char* side : {"-wal", "-shm"}) fs::remove(db_path.string() + side);
    fs::copy_file(saved, db_path, fs::copy_options::overwrite_existing);
  };
  std::vector<killed::Rows> stopped;
  killed::Rows planned;
  // Only the new sections, one a note, need the helper; so does the run after a kill.
  const size_t new_texts = kNotes;
  for (int kill_after = 1;; ++kill_after) {
    ASSERT_LT(kill_after, 100) << "the run never finished";
    restore();
    size_t embedded = 0;
    if (!killed::sync_in_child(vault, after, kill_after, &embedded)) {
      EXPECT_EQ(embedded, new_texts);
      planned = killed::stored_rows(db_path);
      break;
    }
    stopped.push_back(killed::stored_rows(db_path));
    ASSERT_FALSE(killed::sync_in_child(vault, after, 0, &embedded));
    EXPECT_EQ(embedded, new_texts) << "the run after the kill after transaction " << kill_after;
  }
  ASSERT_GE(stopped.size(), 3u) << "the reconcile was not split into several transactions";

  // As planned: the rows of the finished run that hold a vector stored before it.
  std::set<std::string> vectors_before;
  for (const auto& [note, rows] : was)
    for (const auto& row : rows) vectors_before.insert(row.second);
  for (auto& [note, rows] : planned)
    std::erase_if(rows, [&](const auto& row) { return !vectors_before.contains(row.second); });
  std::erase_if(planned, [](const auto& kv) { return kv.second.empty(); });
  ASSERT_TRUE(planned.contains((vault / "moved/r.md").string()));
  // The finished run keeps every vector stored before it but those of the deleted note.
  std::set<std::string> kept;
  for (const auto& [note, rows] : planned)
    for (const auto& row : rows) kept.insert(row.second);
  ASSERT_EQ(kept.size() + was.at((vault / "gone.md").string()).size(), vectors_before.size());

  for (size_t k = 0; k < stopped.size(); ++k) {
    SCOPED_TRACE("killed after transaction " + std::to_string(k + 1));
    const killed::Rows& now = stopped[k];
    std::set<std::string> notes;
    for (const killed::Rows* rows : std::initializer_list<const killed::Rows*>{&was, &planned, &now})
      for (const auto& [note, list] : *rows) notes.insert(note);
    size_t as_planned = 0;
    for (const std::string& note : notes) {
      auto find = [&](const killed::Rows& rows) {
        auto it = rows.find(note);
        return it == rows.end() ? std::vector<std::pair<std::string, std::string>>() : it->second;
      };
      const auto rows = find(now);
      const bool old = rows == find(was), new_ = rows == find(planned);
      EXPECT_TRUE(old || new_) << note << " is neither as it was nor as planned";
      if (new_ && !old) ++as_planned;
    }
    EXPECT_GT(as_planned, 0u);
    std::set<std::string> vectors_now;
    for (const auto& [note, rows] : now)
      for (const auto& row : rows) vectors_now.insert(row.second);
    size_t lost = 0;
    for (const auto& v : kept) lost += !vectors_now.contains(v);
    EXPECT_EQ(lost, 0u) << "stored vectors that are stored nowhere";
  }
}

}  // namespace
}  // namespace quillo::embeddings
