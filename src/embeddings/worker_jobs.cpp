/*
 * Moves jobs from the channel to a local list in arrival order and remembers a closed channel, so
 * the worker can look for new jobs without blocking.
 */
#include "worker_jobs.hpp"

#include <chrono>

namespace quillo::embeddings {

JobQueue::~JobQueue() {
  if (channel_) channel_->receiver_done();
}

void JobQueue::take_ready() {
  EmbeddingJob job;
  for (;;) {
    channel::RecvStatus st = channel_->try_recv(job);
    if (st == channel::RecvStatus::Received) {
      local_.push_back(std::move(job));
      continue;
    }
    if (st == channel::RecvStatus::Closed) closed_ = true;
    return;
  }
}

bool JobQueue::wait_for_job() {
  for (;;) {
    EmbeddingJob job;
    // A timeout only starts another wait.
    channel::RecvStatus st = channel_->recv_timeout(job, std::chrono::hours(1));
    if (st == channel::RecvStatus::Received) {
      local_.push_back(std::move(job));
      return true;
    }
    if (st == channel::RecvStatus::Closed) {
      closed_ = true;
      return false;
    }
  }
}

bool JobQueue::poll_interrupt() {
  // A job already in the list answers without asking the channel.
  if (!local_.empty()) return true;
  take_ready();
  return !local_.empty() || closed_;
}

}  // namespace quillo::embeddings
