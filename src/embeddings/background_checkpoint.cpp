#include "background_checkpoint.hpp"

#include "index_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace quillo::embeddings {

struct BackgroundCheckpoint::State {
  State(Connection c, int wake, int bound) : db(std::move(c)), wake_frames(wake), log_bound_frames(bound) {}
  Connection db;
  const int wake_frames;
  const int log_bound_frames;
  std::mutex mu;
  std::condition_variable wake;
  uint64_t wanted = 0;  // rounds asked for, one per commit
  uint64_t copied = 0;  // rounds whose copy has ended
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || wanted != copied; });
      if (stop) return;
      const uint64_t round = wanted;
      lock.unlock();
      // PASSIVE never waits for readers or the writer: what it cannot copy now, a later call does.
      (void)sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      copied = round;
      wake.notify_all();
    }
  }

  // The writer's commit hook, on the thread that committed.
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    State& s = *static_cast<State*>(self);
    if (frames < s.wake_frames) return SQLITE_OK;
    std::unique_lock<std::mutex> lock(s.mu);
    const uint64_t round = ++s.wanted;
    s.wake.notify_all();
    if (frames >= s.log_bound_frames) s.wake.wait(lock, [&] { return s.copied >= round; });
    return SQLITE_OK;
  }
};

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::start(Connection& writer,
                                                                  const std::filesystem::path& db_path,
                                                                  int log_bound_frames) {
  auto db = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db || !db->set_busy_timeout(kBusyTimeoutMs)) return nullptr;
  // A connection finds the log at its first read; until then a checkpoint on it copies nothing.
  if (!db->exec("SELECT count(*) FROM sqlite_master")) return nullptr;
  // The writer's threshold, in pages; asking for it does not change it.
  auto asked = writer.prepare("PRAGMA wal_autocheckpoint");
  if (!asked) return nullptr;
  auto row = asked->step();
  if (!row || !*row) return nullptr;
  const int pages = static_cast<int>(asked->column_int64(0));
  // The thread copies as often as the writer's own checkpointing would have.
  const int wake = pages > 0 ? std::min(pages, log_bound_frames) : log_bound_frames;
  auto state = std::make_unique<State>(std::move(*db), wake, log_bound_frames);
  try {
    state->thread = std::thread([s = state.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // In place of the writer's own checkpointing, which is a commit hook too.
  sqlite3_wal_hook(writer.handle(), &State::on_commit, state.get());
  return std::unique_ptr<BackgroundCheckpoint>(new BackgroundCheckpoint(writer, pages, std::move(state)));
}

BackgroundCheckpoint::BackgroundCheckpoint(Connection& writer, int pages, std::unique_ptr<State> state)
    : writer_(writer), writer_pages_(pages), state_(std::move(state)) {}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  // Sets the writer's own hook back in place of ours.
  (void)sqlite3_wal_autocheckpoint(writer_.handle(), writer_pages_);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
  if (writer_.autocommit())
    (void)sqlite3_wal_checkpoint_v2(writer_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace quillo::embeddings
