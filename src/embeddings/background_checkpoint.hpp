#pragma once
// Checkpointing the Smart Search database beside its writer.

#include "quillo/sqlite/sqlite.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>

namespace quillo::embeddings {

using sqlite::Connection;

// Copies committed pages from the write-ahead log into the database on a thread of its own, with
// a connection of its own, so that a writer making many commits does not wait for each copy and
// its syncs. While it runs, the writer's connection does not checkpoint by itself: a commit that
// leaves as many frames in the log as would have made the writer checkpoint wakes the thread
// instead, for a copy that never waits. A log that has grown to `log_bound_frames` makes that
// commit wait until the thread has copied all of it and the readers that still read the log have
// left it (each waited for briefly), so that the writer's next transaction starts the log afresh
// and it stays bounded while readers come and go; the log's file is cut back to the bound then.
// A copy that cannot wait long enough is tried again at the next commit, but once one could not
// pass a reader, commits wait again only after a copy got further (the reader moved on). Ending
// it (the destructor, with no transaction of the writer running) waits for the thread, gives the
// writer back its own checkpointing and copies what is left, waiting briefly for readers, and
// empties the log: once it ended, the database file alone holds every commit. When the writer
// committed nothing, or the reader that held a copy back is still there, that last copy does
// not wait.
class BackgroundCheckpoint {
 public:
  // 64 MiB of 4 KiB pages.
  static constexpr int kLogBoundFrames = 16384;

  // Nothing when the second connection cannot be opened: the writer then checkpoints as before.
  static std::unique_ptr<BackgroundCheckpoint> start(Connection& writer, const std::filesystem::path& db_path,
                                                     int log_bound_frames = kLogBoundFrames);
  ~BackgroundCheckpoint();
  BackgroundCheckpoint(const BackgroundCheckpoint&) = delete;
  BackgroundCheckpoint& operator=(const BackgroundCheckpoint&) = delete;

  struct State;

 private:
  BackgroundCheckpoint(Connection& writer, int pages, int64_t size_limit, std::unique_ptr<State> state);
  Connection& writer_;
  int writer_pages_;     // the writer's own checkpoint threshold, given back at the end
  int64_t size_limit_;   // the writer's own log size limit, given back at the end
  std::unique_ptr<State> state_;
};

}  // namespace quillo::embeddings
