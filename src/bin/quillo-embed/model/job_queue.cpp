/*
 * Passes jobs between threads through two queues under one mutex and one condition variable; a
 * waiter takes from the query queue first, so index jobs wait while queries keep coming.
 */
#include "job_queue.hpp"

namespace quillo::serve {

using embed_ipc::Priority;

namespace {
// Callers hold m_, since the empty test and the pop must be one step.
std::unique_ptr<Job> take(std::deque<std::unique_ptr<Job>>& q) {
  if (q.empty()) return nullptr;
  auto j = std::move(q.front());
  q.pop_front();
  return j;
}
}  // namespace

void JobQueues::push(Priority p, std::unique_ptr<Job> job) {
  {
    std::lock_guard<std::mutex> g(m_);
    (p == Priority::Query ? query_ : index_).push_back(std::move(job));
  }
  cv_.notify_one();
}

std::unique_ptr<Job> JobQueues::try_query() {
  std::lock_guard<std::mutex> g(m_);
  return take(query_);
}

std::pair<Priority, std::unique_ptr<Job>> JobQueues::wait_any() {
  std::unique_lock<std::mutex> g(m_);
  cv_.wait(g, [&] { return !query_.empty() || !index_.empty(); });
  if (!query_.empty()) return {Priority::Query, take(query_)};
  return {Priority::Index, take(index_)};
}

}  // namespace quillo::serve
