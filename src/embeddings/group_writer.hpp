#pragma once
// The chunk pass's writer thread.

#include "quillo/embeddings/cache.hpp"
#include "quillo/sqlite/sqlite.hpp"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillo::embeddings {

// Writes the rows of the open group on a thread of its own, in the order given, while the worker
// asks the helper for the next batch. The group's transaction is opened before its first row
// and, once a row or the opening fails, nothing more of the group is written. The worker uses
// the connection only while no group is open (after finish()), so the connection is never used
// by two threads at once.
class GroupWriter {
 public:
  // `may_commit` is asked right before each commit; false undoes the group.
  GroupWriter(sqlite::Connection& db, std::function<bool()> may_commit);
  ~GroupWriter();
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Adds rows to the open group. They must stay where they are until finish() returns.
  void write(std::vector<const CachedNoteChunkEmbedding*> rows);

  // Waits until every row given is written, then commits the group; true when it committed.
  // False when a row or the commit failed or the commit was not allowed (the group is then undone
  // whole), or no row was given.
  bool finish();

 private:
  void write_now(const std::vector<const CachedNoteChunkEmbedding*>& rows);
  bool commit_now();
  void run();

  sqlite::Connection& db_;
  const std::function<bool()> may_commit_;
  // Used by the writing thread only, or by the caller once that thread is done with them.
  std::optional<sqlite::Transaction> tx_;
  bool failed_ = false;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<const CachedNoteChunkEmbedding*> queued_;
  bool commit_asked_ = false;
  bool committed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace quillo::embeddings
