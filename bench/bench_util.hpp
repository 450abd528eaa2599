#pragma once
// Timing helpers shared by the benchmark programs.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace quillo_bench {

// Median wall time of `runs` calls of `f`, in milliseconds.
inline double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Wall time of one call of `f`, in milliseconds.
inline double time_ms(const std::function<void()>& f) {
  auto a = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
}

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Waits before a timed new process, so that each one meets memory as cold as the others do and
// as a user's process does after an idle spell. A virtual machine with free page reporting hands
// pages that stayed free for about 2 s back to its host, which must back them again on the next
// touch, several times the cost of a page still backed; without the wait, whichever process of a
// round ran right after another's exit got that one's pages still backed.
inline void settle_memory() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

// The first three fields of /proc/loadavg ("unknown" where there is none): other work on the
// machine skews every figure, so each bench prints it beside its figures.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  if (!(in >> a >> b >> c)) return "unknown";
  return a + " " + b + " " + c;
}

// "8 cores (AMD EPYC), load 0.51 0.40 0.33": what every figure was taken on.
inline std::string machine() {
  std::string model;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; model.empty() && std::getline(in, line);)
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos)
      model = line.substr(std::min(line.size(), line.find(':') + 2));
  std::string out = std::to_string(std::thread::hardware_concurrency()) + " cores";
  if (!model.empty()) out += " (" + model + ")";
  // A run held to fewer (taskset) says so: its figures are of those alone.
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && unsigned(CPU_COUNT(&set)) < std::thread::hardware_concurrency())
    out += ", this run on " + std::to_string(CPU_COUNT(&set));
  return out + ", load " + load_average();
}

// Threads started once that wait (blocked, not spinning) for the next run: what an anchor runs
// on, so that it pays no thread start.
class ResidentThreads {
 public:
  explicit ResidentThreads(unsigned n) : n_(std::max(1u, n)) {
    for (unsigned t = 1; t < n_; ++t) threads_.emplace_back([this, t] { serve(t); });
  }
  ResidentThreads(const ResidentThreads&) = delete;
  ResidentThreads& operator=(const ResidentThreads&) = delete;
  ~ResidentThreads() {
    stop_ = true;
    round_.fetch_add(1);
    round_.notify_all();
    for (auto& th : threads_) th.join();
  }
  unsigned size() const { return n_; }
  // Runs work(t) for every t below size(), t = 0 here; returns when all have returned.
  void run(const std::function<void(unsigned)>& work) {
    work_ = &work;
    left_.store(n_ - 1);
    round_.fetch_add(1, std::memory_order_release);
    round_.notify_all();
    work(0);
    for (unsigned l; (l = left_.load(std::memory_order_acquire)) != 0;) left_.wait(l);
  }

 private:
  void serve(unsigned t) {
    for (uint64_t seen = 0;;) {
      round_.wait(seen, std::memory_order_acquire);
      seen = round_.load(std::memory_order_acquire);
      if (stop_) return;
      (*work_)(t);
      if (left_.fetch_sub(1, std::memory_order_acq_rel) == 1) left_.notify_one();
    }
  }

  unsigned n_;
  std::vector<std::thread> threads_;
  std::atomic<uint64_t> round_{0};
  std::atomic<unsigned> left_{0};
  std::atomic<bool> stop_{false};
  const std::function<void(unsigned)>* work_ = nullptr;
};

}  // namespace quillo_bench
