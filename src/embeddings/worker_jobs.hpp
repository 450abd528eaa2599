#pragma once
// The indexing worker's jobs and its end of their queue.

#include "quillo/channel/bounded_channel.hpp"
#include "quillo/vault_index/vault_index.hpp"

#include <deque>
#include <memory>
#include <vector>

namespace quillo::embeddings {

struct EmbeddingJob {
  enum class Kind { Sync, Clear };
  Kind kind = Kind::Sync;
  std::vector<vault_index::IndexedEntry> entries;  // Sync only

  static EmbeddingJob Sync(std::vector<vault_index::IndexedEntry> entries) {
    return {Kind::Sync, std::move(entries)};
  }
  static EmbeddingJob Clear() { return {Kind::Clear, {}}; }
};

using JobChannel = channel::BoundedChannel<EmbeddingJob>;

// The worker's end of the job queue: jobs taken from the channel but not yet run.
class JobQueue {
 public:
  explicit JobQueue(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Moves every ready job into the local list without waiting; notes a closed queue.
  void take_ready();
  // Waits for one job; false when the queue closed instead.
  bool wait_for_job();
  // True when a job is waiting or the queue is closed (taking ready jobs first).
  bool poll_interrupt();

  std::deque<EmbeddingJob>& local() { return local_; }
  bool closed() const { return closed_; }

 private:
  std::shared_ptr<JobChannel> channel_;
  std::deque<EmbeddingJob> local_;
  bool closed_ = false;
};

}  // namespace quillo::embeddings
