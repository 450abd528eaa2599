#include "quillo/base/parallel.hpp"

#include <memory>

namespace quillo::parallel::detail {
namespace {

// Threads that run the work of one call at a time. Each waits on a ticket of its own, so that a
// call wakes only the threads it asks for. The threads are never joined: they wait for work for
// the life of the process.
class Pool {
 public:
  bool run(size_t helpers, void (*work)(void*), void* context, size_t* woken_out) {
    if (in_pool_thread) return false;
    // Not a mutex: the caller may hold the pool already (a call from inside its own work).
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    work_ = work;
    context_ = context;
    // A thread started now takes its ticket at once: it works while the next ones start (a start
    // costs ~0.1-0.4 ms here, most of it the new stack's first pages).
    pending_.store(static_cast<uint32_t>(helpers), std::memory_order_relaxed);
    size_t woken = 0;
    for (; woken < helpers; ++woken) {
      if (woken == slots_.size() && !start_thread()) break;
      slots_[woken]->ticket.fetch_add(1, std::memory_order_release);
      slots_[woken]->ticket.notify_one();
    }
    if (woken < helpers) pending_.fetch_sub(static_cast<uint32_t>(helpers - woken), std::memory_order_acq_rel);
    if (woken_out) *woken_out = woken;
    work(context);
    for (uint32_t left; (left = pending_.load(std::memory_order_acquire)) != 0;) pending_.wait(left, std::memory_order_acquire);
    busy_.store(false, std::memory_order_release);
    return true;
  }

 private:
  struct Slot {
    std::atomic<uint32_t> ticket{0};
  };

  bool start_thread() {
    try {
      slots_.reserve(slots_.size() + 1);
      auto slot = std::make_unique<Slot>();
      std::thread([this, s = slot.get()] { serve(*s); }).detach();
      slots_.push_back(std::move(slot));  // room was made: cannot throw
      return true;
    } catch (...) {
      return false;
    }
  }

  void serve(Slot& slot) {
    in_pool_thread = true;
    for (uint32_t seen = 0;;) {
      slot.ticket.wait(seen, std::memory_order_acquire);
      seen = slot.ticket.load(std::memory_order_acquire);
      work_(context_);
      if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) pending_.notify_one();
    }
  }

  static thread_local bool in_pool_thread;
  std::atomic<bool> busy_{false};  // set by the call that uses the pool
  std::vector<std::unique_ptr<Slot>> slots_;
  void (*work_)(void*) = nullptr;
  void* context_ = nullptr;
  std::atomic<uint32_t> pending_{0};  // helpers still running the current work
};

thread_local bool Pool::in_pool_thread = false;

Pool& pool() {
  // Never destroyed: its threads may wait on it until the process ends.
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

bool run_on_pool(size_t helpers, void (*work)(void*), void* context, size_t* woken) {
  if (helpers == 0) {
    if (woken) *woken = 0;
    work(context);
    return true;
  }
  return pool().run(helpers, work, context, woken);
}

}  // namespace quillo::parallel::detail
