#pragma once
// Runs independent pieces of work on the cores this process may use.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quillo::parallel {

// The processors this process may run on (a `taskset` limit counts), at least 1.
inline unsigned worker_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls `f(i)` for every i below `n`, spread over the workers in runs of `grain`; returns when
// all calls have returned. The first exception a call throws is rethrown here.
template <class F>
void for_each_index(size_t n, F&& f, size_t grain = 64) {
  const size_t runs = (n + grain - 1) / grain;
  const size_t workers = std::min<size_t>(worker_count(), runs);
  if (workers <= 1) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::atomic<size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mu;
  auto work = [&] {
    try {
      for (size_t run; (run = next.fetch_add(1)) < runs;)
        for (size_t i = run * grain, end = std::min(n, i + grain); i < end; ++i) f(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = runs;
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  try {
    for (size_t k = 1; k < workers; ++k) threads.emplace_back(work);
  } catch (...) {
    // Fewer threads than hoped: the ones that started and this one do the work.
  }
  work();
  for (auto& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillo::parallel
