/*
 * Writes groups of chunk rows, each in one transaction, on a thread of its own or on the caller's
 * when none could be started. The caller hands over rows with write() and ends the group with
 * finish(), which blocks until run() has drained the queue and answered the commit request. `mu_`
 * guards the queue and the flags passed between the threads, but not the transaction.
 */
#include "group_writer.hpp"

#include "index_db.hpp"

#include <system_error>

namespace quillo::embeddings {

GroupWriter::GroupWriter(sqlite::Connection& db, std::function<bool()> may_commit)
    : db_(db), may_commit_(std::move(may_commit)) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    // No thread to spare: write() writes on the caller's thread.
  }
}

GroupWriter::~GroupWriter() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  tx_.reset();  // a group never finished is undone
}

void GroupWriter::write(std::vector<const CachedNoteChunkEmbedding*> rows) {
  if (rows.empty()) return;
  if (!thread_.joinable()) return write_now(rows);
  {
    std::lock_guard<std::mutex> lock(mu_);
    queued_.insert(queued_.end(), rows.begin(), rows.end());
  }
  wake_.notify_all();
}

bool GroupWriter::finish() {
  if (thread_.joinable()) {
    std::unique_lock<std::mutex> lock(mu_);
    commit_asked_ = true;
    wake_.notify_all();
    // Both sides wait on `wake_`; run() clears `commit_asked_` only after setting `committed_`.
    wake_.wait(lock, [&] { return !commit_asked_; });
    return committed_;
  }
  return commit_now();
}

void GroupWriter::write_now(const std::vector<const CachedNoteChunkEmbedding*>& rows) {
  for (const CachedNoteChunkEmbedding* row : rows) {
    if (failed_) return;
    if (!tx_) {
      auto tx = sqlite::Transaction::begin_deferred(db_);
      if (!tx) {
        failed_ = true;
        return;
      }
      tx_.emplace(std::move(*tx));
    }
    if (!upsert_note_chunk_embedding(db_, *row)) failed_ = true;
  }
}

bool GroupWriter::commit_now() {
  // The order matters: `may_commit_` is asked only when there is an intact group to commit. The
  // resets then let the next group start afresh, even after a failure.
  const bool committed = !failed_ && tx_ && (!may_commit_ || may_commit_()) && tx_->commit();
  tx_.reset();
  failed_ = false;
  return committed;
}

void GroupWriter::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || commit_asked_ || !queued_.empty(); });
    // Rows come before a commit or a stop, so a commit covers every row queued ahead of it.
    if (!queued_.empty()) {
      std::vector<const CachedNoteChunkEmbedding*> rows;
      rows.swap(queued_);
      // Unlocked while writing, so that write() can queue more rows without waiting for the
      // database.
      lock.unlock();
      write_now(rows);
      lock.lock();
    } else if (commit_asked_) {
      lock.unlock();
      const bool committed = commit_now();
      lock.lock();
      committed_ = committed;
      commit_asked_ = false;
      wake_.notify_all();
    } else {
      // stop_: an open group is undone by the destructor, on the thread that made this one.
      return;
    }
  }
}

}  // namespace quillo::embeddings
