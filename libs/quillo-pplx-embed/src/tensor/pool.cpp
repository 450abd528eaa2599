// The thread pool of our own kernels (products over a few rows, the delta rule). Workers sleep
// between jobs instead of spinning, and a job ends when its tasks are done rather than when every
// worker has checked in: on a machine busy with other work, a worker that runs late finds nothing
// left and the caller does not wait for it.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>
#include <omp.h>

#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

thread_local bool t_in_task = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

class Pool {
 public:
  static Pool& instance() {
    static Pool* p = new Pool();  // never destroyed: workers may outlive static destruction
    return *p;
  }

  static constexpr int kIndexBits = 22, kGenBits = 64 - 2 * kIndexBits;
  static constexpr uint64_t kIndexMask = (uint64_t(1) << kIndexBits) - 1;
  // Tasks of one job at most (a larger n runs as several jobs).
  static constexpr int64_t kMaxTasks = (int64_t(1) << kIndexBits) - 1;

  void run(int64_t n, const std::function<void(int64_t)>& task) {
    std::lock_guard job(job_mutex_);
    grow(full_threads() - 1);
    task_.store(&task, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    n_ = n;
    error_ = nullptr;
    uint32_t gen;
    {
      std::lock_guard l(mutex_);
      gen = ++gen_;
      ticket_.store(make_ticket(gen, n, 0), std::memory_order_release);
    }
    cv_.notify_all();
    t_in_task = true;
    {
      ThreadLimit one(1);  // a library call inside a task never opens a team of its own
      work(gen);
    }
    t_in_task = false;
    for (int spin = 0; finished_.load(std::memory_order_acquire) != gen && spin < spin_limit(4000); ++spin) relax(spin);
    if (finished_.load(std::memory_order_acquire) != gen) {
      // A mutex and condition variable, not the atomic's own wait: that one lost a wake-up here
      // (a query hung with every task done).
      std::unique_lock l(mutex_);
      done_cv_.wait(l, [&] { return finished_.load(std::memory_order_acquire) == gen; });
    }
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // The ticket holds a job's generation, its task count and the next task index in one word, so
  // a worker still looking at a finished job can never take an index of the next one against the
  // wrong count.
  static uint64_t make_ticket(uint32_t gen, int64_t n, int64_t index) {
    return (uint64_t(gen) << (2 * kIndexBits)) | (uint64_t(n) << kIndexBits) | uint64_t(index);
  }
  static uint32_t ticket_gen(uint64_t t) { return uint32_t(t >> (2 * kIndexBits)); }
  static bool same_gen(uint64_t t, uint32_t gen) {
    return ticket_gen(t) == (gen & ((uint32_t(1) << kGenBits) - 1));
  }

  // Takes the next task index of job `gen`, if that job still has one.
  bool take(uint32_t gen, int64_t& index) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
      if (!same_gen(t, gen) || (t & kIndexMask) >= ((t >> kIndexBits) & kIndexMask)) return false;
      if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) {
        index = int64_t(t & kIndexMask);
        return true;
      }
    }
  }

  void work(uint32_t gen) {
    // Tasks done here are counted once, when no task is left to take: one shared addition per
    // thread and job instead of one per task. A task index was taken and not yet counted, so the
    // job cannot end before they are: its fields are stable.
    int64_t i, count = 0;
    while (take(gen, i)) {
      try {
        (*task_.load(std::memory_order_relaxed))(i);
      } catch (...) {
        std::lock_guard l(mutex_);
        if (!error_) error_ = std::current_exception();
      }
      ++count;
    }
    if (count == 0) return;
    // Read before the count: once it is added, the job may end and the next one rewrite n_.
    const int64_t n = n_;
    if (done_.fetch_add(count, std::memory_order_acq_rel) + count == n) {
      {
        std::lock_guard l(mutex_);
        finished_.store(gen, std::memory_order_release);
      }
      done_cv_.notify_all();
    }
  }

  void grow(int workers) {
    while (int(workers_.size()) < workers)
      workers_.emplace_back([this] {
        flush_denormals_on_this_thread();
        // The library sets a thread's OpenMP team size to its global count on the thread's first
        // parallel loop; done first here, so that the limit below stays (otherwise each worker
        // opens a team of its own in every oneDNN product and row operation after that loop).
        (void)at::get_num_threads();
        omp_set_num_threads(1);
        t_in_task = true;
        uint32_t seen = 0;
        for (;;) {
          // A short spin catches the next job of a pass without a wake-up; then sleep.
          for (int spin = 0; same_gen(ticket_.load(std::memory_order_acquire), seen) && spin < spin_limit(2000); ++spin)
            relax(spin);
          {
            std::unique_lock l(mutex_);
            cv_.wait(l, [&] { return gen_ != seen; });
            seen = gen_;
          }
          work(seen);
        }
      });
    for (auto& w : workers_)
      if (w.joinable()) w.detach();
  }

  // While a pass of many short jobs runs (awake_ > 0), threads spin up to a few milliseconds
  // between jobs: a sleep and its wake-up cost more here than the jobs themselves.
  int spin_limit(int idle) const { return awake_.load(std::memory_order_relaxed) > 0 ? kAwakeSpins : idle; }
  static constexpr int kAwakeSpins = 100000;
  // Past the short spin, a spinning thread lets any other runnable thread of its core go first.
  static void relax(int spin) {
    if (spin >= 2000 && spin % 16 == 0) std::this_thread::yield();
    else cpu_relax();
  }

 public:
  std::atomic<int> awake_{0};

 private:
  std::mutex job_mutex_;  // one job at a time
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;  // the caller waiting for the end of its job
  uint32_t gen_ = 0;
  // The ticket, taken by every thread for every task, and the count of tasks done, added to by
  // every thread at the end of a job, on cache lines of their own apart from the job's fields
  // read by every task.
  alignas(64) std::atomic<uint64_t> ticket_{0};  // generation | task count | next task index
  alignas(64) std::atomic<const std::function<void(int64_t)>*> task_{nullptr};
  int64_t n_ = 0;  // written before the ticket that publishes the job, read by holders of a task
  alignas(64) std::atomic<int64_t> done_{0};
  alignas(64) std::atomic<uint32_t> finished_{0};
  std::exception_ptr error_;
  std::vector<std::thread> workers_;
};

// Tasks to run at the head of the next job this thread starts (with_prologue).
struct Prologue {
  int64_t parts = 0;
  const std::function<void(int64_t)>* run = nullptr;
  bool started = false;
};
thread_local Prologue* t_prologue = nullptr;

}  // namespace

void with_prologue(int64_t parts, const std::function<void(int64_t)>& prologue, const std::function<void()>& body) {
  if (t_in_task || parts <= 0) {
    for (int64_t i = 0; i < parts; ++i) prologue(i);
    body();
    return;
  }
  Prologue p{parts, &prologue, false};
  Prologue* const outer = t_prologue;
  t_prologue = &p;
  try {
    body();
  } catch (...) {
    t_prologue = outer;
    throw;
  }
  t_prologue = outer;
  TORCH_CHECK(p.started, "with_prologue: the body started no job");
}

void parallel_tasks(int64_t n, const std::function<void(int64_t)>& task) {
  Prologue* const pro = t_in_task ? nullptr : t_prologue;
  if (pro) {
    t_prologue = nullptr;  // for this job only
    pro->started = true;
  }
  const int64_t parts = pro ? pro->parts : 0;
  if (n <= 0 && parts == 0) return;
  if (t_in_task) {
    for (int64_t i = 0; i < n; ++i) task(i);
    return;
  }
  if (n + parts == 1 || full_threads() == 1) {
    ThreadLimit one(1);  // as in the pool: a library call inside never opens a team of its own
    for (int64_t i = 0; i < parts; ++i) (*pro->run)(i);
    for (int64_t i = 0; i < n; ++i) task(i);
    return;
  }
  // Inference mode is thread-local: the workers take the caller's.
  const bool inference = c10::InferenceMode::is_enabled();
  if (pro) {
    // Tasks are handed out in index order, so every prologue task is running or done before the
    // first task of the job starts waiting for them.
    TORCH_CHECK(n + parts <= Pool::kMaxTasks, "a job with a prologue of ", parts, " and ", n, " tasks");
    std::atomic<int64_t> ready{0};
    std::atomic<bool> failed{false};
    Pool::instance().run(parts + n, [&](int64_t i) {
      c10::InferenceMode mode(inference);
      if (i < parts) {
        try {
          (*pro->run)(i);
        } catch (...) {
          failed.store(true, std::memory_order_relaxed);
          ready.fetch_add(1, std::memory_order_release);
          throw;
        }
        ready.fetch_add(1, std::memory_order_release);
        return;
      }
      while (ready.load(std::memory_order_acquire) < parts) cpu_relax();
      if (!failed.load(std::memory_order_relaxed)) task(i - parts);
    });
    return;
  }
  for (int64_t from = 0; from < n; from += Pool::kMaxTasks) {
    const int64_t count = std::min(Pool::kMaxTasks, n - from);
    Pool::instance().run(count, [&](int64_t i) {
      c10::InferenceMode mode(inference);
      task(from + i);
    });
  }
}

void parallel_phases(const std::vector<Phase>& phases) {
  std::vector<int64_t> first;
  int64_t total = 0;
  for (const auto& p : phases) {
    first.push_back(total);
    total += std::max<int64_t>(p.n, 0);
  }
  std::vector<std::atomic<int64_t>> done(phases.size());
  std::atomic<bool> failed{false};
  parallel_tasks(total, [&](int64_t i) {
    const size_t p = size_t(std::upper_bound(first.begin(), first.end(), i) - first.begin() - 1);
    for (size_t q = 0; q < p; ++q)
      for (int spin = 0; done[q].load(std::memory_order_acquire) < phases[q].n; ++spin) {
        if (spin >= 2000 && spin % 16 == 0) std::this_thread::yield();
        else cpu_relax();
      }
    struct Count {
      std::atomic<int64_t>& c;
      ~Count() { c.fetch_add(1, std::memory_order_release); }
    } count{done[p]};
    if (failed.load(std::memory_order_relaxed)) return;
    try {
      (*phases[p].run)(i - first[p]);
    } catch (...) {
      failed.store(true, std::memory_order_relaxed);
      throw;
    }
  });
}

bool in_parallel_task() { return t_in_task; }

PoolAwake::PoolAwake() { Pool::instance().awake_.fetch_add(1, std::memory_order_relaxed); }
PoolAwake::~PoolAwake() { Pool::instance().awake_.fetch_sub(1, std::memory_order_relaxed); }

void parallel_rows(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f) {
  if (n <= 0) return;
  grain = std::max<int64_t>(grain, 1);
  // Blocks of at least `grain` rows, about four per thread so a late thread leaves its share.
  const int64_t threads = full_threads();
  const int64_t block = std::max(grain, (n + 4 * threads - 1) / (4 * threads));
  const int64_t blocks = (n + block - 1) / block;
  parallel_tasks(blocks, [&](int64_t i) {
    const int64_t lo = i * block;
    f(lo, std::min(n, lo + block));
  });
}

at::Tensor rows_of(int64_t rows, int64_t width, const at::TensorOptions& options,
                   const std::function<at::Tensor(int64_t, int64_t)>& f) {
  auto out = at::empty({rows, width}, options);
  parallel_rows(rows, std::max<int64_t>(1, (int64_t(1) << 14) / std::max<int64_t>(width, 1)),
                [&](int64_t lo, int64_t hi) { out.narrow(0, lo, hi - lo).copy_(f(lo, hi)); });
  return out;
}

}  // namespace quillo::pplx::tensor
