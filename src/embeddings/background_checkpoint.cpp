#include "background_checkpoint.hpp"

#include "index_db.hpp"
#include "index_db_internal.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace quillo::embeddings {
namespace {

// How long a copy at the bound waits for each reader of an older state, and for the readers
// still inside the log to leave it. A reader holds its state for one load.
constexpr int kBoundWaitMs = 2000;
// The same for the last copy.
constexpr int kLastWaitMs = 5000;

}  // namespace

using index_sql::read_pragma;

struct BackgroundCheckpoint::State {
  State(Connection c, int wake, int bound) : db(std::move(c)), wake_frames(wake), log_bound_frames(bound) {}
  Connection db;
  const int wake_frames;
  const int log_bound_frames;
  std::atomic<uint64_t> commits{0};  // the writer's, since the start
  std::mutex mu;
  std::condition_variable wake;
  uint64_t wanted = 0;   // rounds asked for, one per commit
  uint64_t copied = 0;   // rounds whose copy has ended
  uint64_t restart = 0;  // the last round asked for at the bound
  // A copy at the bound could not pass a reader within its wait; until a copy gets further than
  // that one did (the reader moved on), or the log was started afresh, no commit waits again: a
  // reader that keeps one read transaction open would make each wait its full time for nothing.
  bool stuck = false;
  int stuck_log = 0, stuck_copied = 0;  // the log's frames and the frames copied then
  bool stop = false;
  std::thread thread;

  // One checkpoint of `mode` on the thread's connection; its result and the log's frames and
  // those copied after it, as SQLite reports them.
  int checkpoint(int mode, int& log, int& done) {
    log = done = -1;
    return sqlite3_wal_checkpoint_v2(db.handle(), nullptr, mode, &log, &done);
  }

  // After a copy that did not wait: whether the reader that held the stuck copy back moved.
  void note_progress(int rc, int log, int done) {
    if (stuck && rc == SQLITE_OK && log >= 0 && (done > stuck_copied || log < stuck_log)) stuck = false;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || wanted != copied; });
      if (stop) return;
      const uint64_t round = wanted;
      const bool at_bound = restart > copied && !stuck;
      lock.unlock();
      // PASSIVE never waits for readers or the writer: what it cannot copy now, a later call
      // does. It cannot copy past a reader of an older state, nor can the log start afresh
      // while readers read it: at the bound RESTART waits for both (and the writer waits in its
      // commit, holding no lock). A reader that starts once everything is copied reads the
      // database file and does not hold the log.
      int log = 0, done = 0;
      const int rc = checkpoint(at_bound ? SQLITE_CHECKPOINT_RESTART : SQLITE_CHECKPOINT_PASSIVE, log, done);
      lock.lock();
      // Busy with everything copied: the log could not start afresh while readers read it, but
      // they may be leaving; a copy held back by a reader of an older state is stuck.
      if (at_bound && rc == SQLITE_BUSY && done >= 0 && done < log) {
        stuck = true;
        stuck_log = log;
        stuck_copied = done;
      } else if (!at_bound) {
        note_progress(rc, log, done);
      }
      copied = round;
      wake.notify_all();
    }
  }

  // The writer's commit hook, on the thread that committed, after the commit released its locks.
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    State& s = *static_cast<State*>(self);
    s.commits.fetch_add(1, std::memory_order_relaxed);
    if (frames < s.wake_frames) return SQLITE_OK;
    std::unique_lock<std::mutex> lock(s.mu);
    const uint64_t round = ++s.wanted;
    const bool wait = frames >= s.log_bound_frames && !s.stuck;
    if (wait) s.restart = round;
    s.wake.notify_all();
    if (wait) s.wake.wait(lock, [&] { return s.copied >= round; });
    return SQLITE_OK;
  }
};

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::start(Connection& writer,
                                                                  const std::filesystem::path& db_path,
                                                                  int log_bound_frames) {
  auto db = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db || !db->set_busy_timeout(kBoundWaitMs)) return nullptr;
  // A connection finds the log at its first read; until then a checkpoint on it copies nothing.
  if (!db->exec("SELECT count(*) FROM sqlite_master")) return nullptr;
  // The writer's threshold, in pages, and its log size limit; asking does not change them.
  const std::optional<int64_t> pages = read_pragma(writer, "PRAGMA wal_autocheckpoint");
  const std::optional<int64_t> size_limit = read_pragma(writer, "PRAGMA journal_size_limit");
  const std::optional<int64_t> page_size = read_pragma(writer, "PRAGMA page_size");
  if (!pages || !size_limit || !page_size) return nullptr;
  // The thread copies as often as the writer's own checkpointing would have.
  const int wake = *pages > 0 ? std::min(static_cast<int>(*pages), log_bound_frames) : log_bound_frames;
  auto state = std::make_unique<State>(std::move(*db), wake, log_bound_frames);
  // When the writer starts the log afresh, its file is cut back to the bound.
  const int64_t bound_bytes = int64_t{log_bound_frames} * (*page_size + 24);
  if (!writer.exec(("PRAGMA journal_size_limit = " + std::to_string(bound_bytes)).c_str())) return nullptr;
  try {
    state->thread = std::thread([s = state.get()] { s->run(); });
  } catch (const std::system_error&) {
    (void)writer.exec(("PRAGMA journal_size_limit = " + std::to_string(*size_limit)).c_str());
    return nullptr;
  }
  // In place of the writer's own checkpointing, which is a commit hook too.
  sqlite3_wal_hook(writer.handle(), &State::on_commit, state.get());
  return std::unique_ptr<BackgroundCheckpoint>(
      new BackgroundCheckpoint(writer, static_cast<int>(*pages), *size_limit, std::move(state)));
}

BackgroundCheckpoint::BackgroundCheckpoint(Connection& writer, int pages, int64_t size_limit,
                                           std::unique_ptr<State> state)
    : writer_(writer), writer_pages_(pages), size_limit_(size_limit), state_(std::move(state)) {}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  // Sets the writer's own hook back in place of ours.
  (void)sqlite3_wal_autocheckpoint(writer_.handle(), writer_pages_);
  (void)writer_.exec(("PRAGMA journal_size_limit = " + std::to_string(size_limit_)).c_str());
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
  // With a transaction of the writer open, a copy that waits would wait for the writer itself.
  if (!writer_.autocommit()) return;
  State& s = *state_;
  int log = 0, done = 0;
  if (s.stuck) {
    const int rc = s.checkpoint(SQLITE_CHECKPOINT_PASSIVE, log, done);
    s.note_progress(rc, log, done);
  }
  // A run that wrote nothing does not wait for another process's lock, nor a copy for a reader
  // that held one back and is still there; each tries once without waiting.
  const bool wait = s.commits.load(std::memory_order_relaxed) > 0 && !s.stuck;
  (void)s.db.set_busy_timeout(wait ? kLastWaitMs : 0);
  (void)s.checkpoint(SQLITE_CHECKPOINT_TRUNCATE, log, done);
}

}  // namespace quillo::embeddings
