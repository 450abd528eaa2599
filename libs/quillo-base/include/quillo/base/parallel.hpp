#pragma once
// Runs independent pieces of work on the cores this process may use.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quillo::parallel {

// The processors this process may run on (a `taskset` limit counts), at least 1.
inline unsigned worker_count() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace detail {
// Runs `work(context)` on this thread and at the same time on `helpers` threads of the process's
// pool, which are started on first use and then wait for the next call; returns once every run
// has returned. `work` must not throw. False, with nothing run, when the pool is taken (by a call
// on another thread, or from inside such work): the caller then starts threads of its own.
bool run_on_pool(size_t helpers, void (*work)(void*), void* context);
}  // namespace detail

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
  auto work = [&]() noexcept {
    try {
      for (size_t run; (run = next.fetch_add(1)) < runs;)
        for (size_t i = run * grain, end = std::min(n, i + grain); i < end; ++i) f(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mu);
      if (!failure) failure = std::current_exception();
      next = runs;
    }
  };
  using Work = decltype(work);
  // Starting threads costs far more than waking waiting ones: the pool's serve when free.
  if (!detail::run_on_pool(workers - 1, [](void* w) { (*static_cast<Work*>(w))(); }, &work)) {
    std::vector<std::thread> threads;
    threads.reserve(workers - 1);
    try {
      for (size_t k = 1; k < workers; ++k) threads.emplace_back(work);
    } catch (...) {
      // Fewer threads than hoped: the ones that started and this one do the work.
    }
    work();
    for (auto& t : threads) t.join();
  }
  if (failure) std::rethrow_exception(failure);
}

// Calls `produce(i)` for every i below `n` on the workers (as `for_each_index`) while this
// thread calls `consume(i)` in index order, each as soon as its `produce(i)` has returned: the
// result is that of producing and consuming one after the other. The first exception of either
// side stops both and is rethrown here.
template <class Produce, class Consume>
void for_each_in_order(size_t n, Produce&& produce, Consume&& consume, size_t grain = 16) {
  if (n == 0) return;
  // Per index: 0 not produced yet, 1 produced, 2 never will be (the producers stopped).
  std::unique_ptr<std::atomic<uint8_t>[]> ready(new std::atomic<uint8_t>[n]());
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  struct Stopped {};
  std::thread producers;
  try {
    producers = std::thread([&] {
      try {
        for_each_index(
            n,
            [&](size_t i) {
              if (stop.load(std::memory_order_relaxed)) throw Stopped{};
              produce(i);
              ready[i].store(1, std::memory_order_release);
              ready[i].notify_one();
            },
            grain);
      } catch (const Stopped&) {
      } catch (...) {
        failure = std::current_exception();
      }
      for (size_t i = 0; i < n; ++i) {
        uint8_t zero = 0;
        if (ready[i].compare_exchange_strong(zero, 2)) ready[i].notify_one();
      }
    });
  } catch (const std::system_error&) {
    // No thread to spare: one after the other here.
    for (size_t i = 0; i < n; ++i) {
      produce(i);
      consume(i);
    }
    return;
  }
  try {
    for (size_t i = 0; i < n; ++i) {
      ready[i].wait(0, std::memory_order_acquire);
      if (ready[i].load(std::memory_order_acquire) != 1) break;
      consume(i);
    }
  } catch (...) {
    stop = true;
    producers.join();
    throw;
  }
  producers.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quillo::parallel
