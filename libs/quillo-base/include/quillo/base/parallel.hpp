#pragma once
// Runs independent pieces of work on the cores this process may use.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <cstdint>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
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
// `woken`, when given, is set to the number of helpers that run the work (fewer when threads
// could not be started) before this thread's run begins.
bool run_on_pool(size_t helpers, void (*work)(void*), void* context, size_t* woken = nullptr);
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

namespace detail {

// The run of one for_each_in_order_of_parts call: the workers make parts and produce their
// items, the calling thread consumes them in order.
template <class More, class Produce, class Consume>
class PartsInOrder {
 public:
  PartsInOrder(size_t parts, More& more, Produce& produce, Consume& consume, size_t lead, size_t grain)
      : parts_(parts), more_(more), produce_(produce), consume_(consume), lead_(lead), grain_(grain),
        part_(new Part[parts]) {}

  void run() {
    workers_ = worker_count();
    live_ = workers_;
    if (run_with_pool()) return;
    run_with_own_threads();
  }

 private:
  static constexpr size_t kNotReady = SIZE_MAX, kNever = SIZE_MAX - 1;
  struct Part {
    std::atomic<size_t> size{kNotReady};  // kNever: the workers stopped before making it
    std::atomic<size_t> claimed{0};
    // Per item: 0 not produced yet, 1 produced, 2 never will be (the workers stopped).
    std::unique_ptr<std::atomic<uint8_t>[]> done;
  };

  void tell() {
    news_.fetch_add(1, std::memory_order_release);
    news_.notify_all();
  }

  // False when no part is left to make.
  bool make_more() {
    if (!more_left_.load(std::memory_order_relaxed)) return false;
    std::optional<std::pair<size_t, size_t>> r = more_();
    if (!r) {
      more_left_.store(false, std::memory_order_relaxed);
      tell();
      return false;
    }
    Part& pt = part_[r->first];
    pt.done.reset(new std::atomic<uint8_t>[r->second]());
    waiting_.fetch_add(r->second, std::memory_order_relaxed);
    pt.size.store(r->second, std::memory_order_release);
    pt.size.notify_all();
    made_.fetch_add(1, std::memory_order_release);
    tell();
    return true;
  }

  // The earliest items of a ready part that no worker took yet, at most `grain_` of them.
  bool claim(size_t& p_out, size_t& begin, size_t& end) {
    bool all_taken = true;
    for (size_t p = first_.load(std::memory_order_acquire); p < parts_; ++p) {
      Part& pt = part_[p];
      const size_t n = pt.size.load(std::memory_order_acquire);
      if (n == kNotReady || n == kNever) {
        all_taken = false;
        continue;
      }
      if (pt.claimed.load(std::memory_order_relaxed) < n) {
        const size_t c = pt.claimed.fetch_add(grain_, std::memory_order_relaxed);
        if (c < n) {
          p_out = p;
          begin = c;
          end = std::min(n, c + grain_);
          waiting_.fetch_sub(end - begin, std::memory_order_relaxed);
          return true;
        }
      }
      if (all_taken) {
        size_t f = first_.load(std::memory_order_relaxed);
        while (f < p + 1 && !first_.compare_exchange_weak(f, p + 1, std::memory_order_acq_rel)) {
        }
      }
    }
    return false;
  }

  // The last worker to leave marks what was never made or produced, so the consumer stops waiting.
  void close() {
    for (size_t p = 0; p < parts_; ++p) {
      size_t n = kNotReady;
      if (part_[p].size.compare_exchange_strong(n, kNever, std::memory_order_acq_rel)) {
        part_[p].size.notify_all();
        continue;
      }
      if (n == kNever) continue;
      for (size_t i = 0; i < n; ++i) {
        uint8_t zero = 0;
        if (part_[p].done[i].compare_exchange_strong(zero, 2)) part_[p].done[i].notify_one();
      }
    }
  }

  // Produces the items of `p` from `begin` to `end`, unless the run stops.
  void produce_claimed(size_t p, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (stop_.load(std::memory_order_relaxed)) break;
      produce_(p, i);
      part_[p].done[i].store(1, std::memory_order_release);
      part_[p].done[i].notify_one();
    }
  }

  // One worker: makes parts while few items wait, else produces the earliest waiting ones.
  void work() {
    try {
      for (;;) {
        if (stop_.load(std::memory_order_relaxed)) break;
        const uint32_t seen = news_.load(std::memory_order_acquire);
        const bool all_made = made_.load(std::memory_order_acquire) == parts_;
        if (waiting_.load(std::memory_order_relaxed) < lead_ && make_more()) continue;
        size_t p, begin, end;
        if (claim(p, begin, end)) {
          produce_claimed(p, begin, end);
          continue;
        }
        if (make_more()) continue;
        if (all_made) break;  // every part was ready before the search found nothing left
        news_.wait(seen, std::memory_order_acquire);
      }
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(failure_mu_);
        if (!failure_) failure_ = std::current_exception();
      }
      stop_ = true;
      tell();
    }
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) close();
  }

  void one_after_another() {
    std::vector<size_t> sizes(parts_);
    while (auto r = more_()) sizes[r->first] = r->second;
    for (size_t p = 0; p < parts_; ++p)
      for (size_t i = 0; i < sizes[p]; ++i) {
        produce_(p, i);
        consume_(p, i);
      }
  }

  // The calling thread consumes the items in order as they are produced, up to the first part
  // that was never made or the first item that failed.
  void consume_in_order() {
    for (size_t p = 0; p < parts_; ++p) {
      Part& pt = part_[p];
      size_t n;
      while ((n = pt.size.load(std::memory_order_acquire)) == kNotReady) pt.size.wait(kNotReady, std::memory_order_acquire);
      if (n == kNever) break;
      size_t i = 0;
      for (; i < n; ++i) {
        pt.done[i].wait(0, std::memory_order_acquire);
        if (pt.done[i].load(std::memory_order_acquire) != 1) break;
        consume_(p, i);
      }
      if (i < n) break;
    }
  }

  // The pool's threads produce (they are started once per process: a thread started costs far
  // more than one woken); the calling thread, inside the pool's run, consumes. False, with
  // nothing run, when the pool is taken.
  bool run_with_pool() {
    std::exception_ptr consume_failure;
    const std::thread::id self = std::this_thread::get_id();
    size_t woken = 0;
    auto on_pool = [&]() noexcept {
      if (std::this_thread::get_id() != self) return work();
      if (woken == 0) return;
      // Helpers that could not be started never leave: they are counted out here.
      if (woken < workers_ && live_.fetch_sub(workers_ - woken, std::memory_order_acq_rel) == workers_ - woken)
        close();
      try {
        consume_in_order();
      } catch (...) {
        consume_failure = std::current_exception();
        stop_ = true;
        tell();
      }
    };
    using OnPool = decltype(on_pool);
    if (!run_on_pool(workers_, [](void* w) { (*static_cast<OnPool*>(w))(); }, &on_pool, &woken)) return false;
    if (woken == 0) {
      one_after_another();  // no thread to spare
      return true;
    }
    if (consume_failure) std::rethrow_exception(consume_failure);
    if (failure_) std::rethrow_exception(failure_);
    return true;
  }

  // The pool is taken: threads of its own.
  void run_with_own_threads() {
    std::vector<std::thread> threads;
    threads.reserve(workers_);
    for (size_t k = 0; k < workers_; ++k) {
      try {
        threads.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        // Fewer threads than hoped; the last one to leave closes.
        if (live_.fetch_sub(workers_ - k, std::memory_order_acq_rel) == workers_ - k) close();
        break;
      }
    }
    auto join = [&] {
      for (auto& t : threads) t.join();
    };
    if (threads.empty()) return one_after_another();  // no thread to spare
    try {
      consume_in_order();
    } catch (...) {
      stop_ = true;
      tell();
      join();
      throw;
    }
    join();
    if (failure_) std::rethrow_exception(failure_);
  }

  const size_t parts_;
  More& more_;
  Produce& produce_;
  Consume& consume_;
  const size_t lead_, grain_;
  size_t workers_ = 0;
  std::unique_ptr<Part[]> part_;
  std::atomic<size_t> waiting_{0};  // items of ready parts that no worker took yet
  std::atomic<size_t> first_{0};    // the parts before it are ready, their items all taken
  std::atomic<size_t> made_{0};     // parts made ready
  std::atomic<bool> more_left_{true};
  std::atomic<uint32_t> news_{0};   // bumped when a part is made and when the workers stop
  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;
  std::mutex failure_mu_;
  std::atomic<size_t> live_{0};
};

}  // namespace detail

// As `for_each_in_order`, over items that come in parts which the workers make ready as they go:
// `more()` makes the next part ready and returns its number and item count, or nothing when no
// part is left to make (parts may be made in any order, several at once). `produce(part, i)` runs
// on the workers and `consume(part, i)` on this thread, part 0 first and each part's items in
// order, each as soon as its `produce` has returned. A worker makes parts while fewer than `lead`
// items of ready parts wait for a worker, else it produces the earliest waiting ones. The first
// exception of any side stops all and is rethrown here.
template <class More, class Produce, class Consume>
void for_each_in_order_of_parts(size_t parts, More&& more, Produce&& produce, Consume&& consume, size_t lead,
                                size_t grain = 16) {
  if (parts == 0) return;
  detail::PartsInOrder<std::remove_reference_t<More>, std::remove_reference_t<Produce>,
                       std::remove_reference_t<Consume>>
      run(parts, more, produce, consume, lead, grain);
  run.run();
}

}  // namespace quillo::parallel
