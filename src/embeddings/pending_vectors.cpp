#include "pending_vectors.hpp"

#include "index_db.hpp"
#include "index_db_internal.hpp"
#include "lanes.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <cstring>
#include <system_error>
#include <utility>

namespace quillo::embeddings {
namespace {

// The squares of W vectors summed side by side, each lane one vector's sum in index order from
// +0.0, as the check sums one vector: the square of a float is exact in a double, so each lane's
// sum (fused with its multiply or not) is that vector's sum bit for bit. Rows are read W values at
// a time from the W vectors and transposed in registers.
template <int W>
inline __attribute__((always_inline)) void sum_squares(float* const* rows, double* sums) {
  using D = typename lanes::Of<double, W>::V;
  using F = typename lanes::Of<float, W>::V;
  static_assert(kDimensions % W == 0);
  D acc = {};
  for (size_t d = 0; d < kDimensions; d += W) {
    D r[W];
    for (int i = 0; i < W; ++i) {
      F f;
      std::memcpy(&f, rows[i] + d, sizeof f);
      r[i] = __builtin_convertvector(f, D);
    }
    lanes::transpose<double, W>(r);
    // Column j now holds value d + j of every vector.
    for (int j = 0; j < W; ++j) acc = acc + r[j] * r[j];
  }
  for (int i = 0; i < W; ++i) sums[i] = acc[i];
}

using SumSquares = void (*)(float* const*, double*);

void sum_squares_2(float* const* rows, double* sums) { sum_squares<2>(rows, sums); }
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) void sum_squares_4(float* const* rows, double* sums) { sum_squares<4>(rows, sums); }
__attribute__((target("avx512f"))) void sum_squares_8(float* const* rows, double* sums) {
  sum_squares<8>(rows, sums);
}
#endif

struct SumKernel {
  size_t width;
  SumSquares run;
};

SumKernel pick_sum_kernel() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {8, sum_squares_8};
  if (__builtin_cpu_supports("avx2")) return {4, sum_squares_4};
#endif
  return {2, sum_squares_2};
}

// Checks `rows` (kDimensions values each) and scales them in place; the position of the first
// that fails, with its failure.
std::optional<std::pair<size_t, Error>> check_rows(const std::vector<float*>& rows) {
  static const SumKernel kernel = pick_sum_kernel();
  const size_t w = kernel.width;
  size_t i = 0;
  for (; i + w <= rows.size(); i += w) {
    double sums[8];
    kernel.run(rows.data() + i, sums);
    for (size_t k = 0; k < w; ++k)
      if (Status checked = finish_vector_check({rows[i + k], kDimensions}, sums[k]); !checked)
        return std::pair(i + k, std::move(checked).error());
  }
  for (; i < rows.size(); ++i)
    if (Status checked = validate_vector_in_place({rows[i], kDimensions}); !checked)
      return std::pair(i, std::move(checked).error());
  return std::nullopt;
}

}  // namespace

Result<EmbeddingVector> PendingVectors::add(std::string_view blob, std::string_view path) {
  if (blob.size() != kDimensions * sizeof(float))
    return failure(path, decode_vector_blob(blob).error());  // fails on the length alone
  auto [room, vector] = blocks_.add();
  index_sql::copy_values(blob, room);
  ++rows_;
  if (batch_.empty()) batch_.reserve(kBatch);
  batch_.push_back(room.data());
  if (batch_.size() == kBatch) hand_over();
  return std::move(vector);
}

void PendingVectors::then(std::function<void()> step) {
  if (!batch_.empty()) hand_over();
  push(Batch{rows_, {}, std::move(step)});
}

Status PendingVectors::check(const std::function<std::string(std::size_t row)>& path_of) {
  finish();
  if (step_failed_) std::rethrow_exception(std::exchange(step_failed_, nullptr));
  if (!bad_) return {};
  return failure(path_of(bad_->first), bad_->second);
}

Error PendingVectors::failure(std::string_view path, const Error& cause) const {
  return index_sql::conversion_failure(column_, prefix_ + std::string(path), cause);
}

void PendingVectors::hand_over() {
  push(Batch{rows_ - batch_.size(), std::exchange(batch_, {}), {}});
}

void PendingVectors::push(Batch batch) {
  {
    std::lock_guard l(m_);
    queue_.push_back(std::move(batch));
  }
  wake();
  if (!checker_ && !no_thread_) {
    try {
      checker_.emplace([this] { drain(); });
    } catch (const std::system_error&) {
      no_thread_ = true;  // the reading thread checks everything at the end
    }
  }
}

void PendingVectors::wake() {
  changes_.fetch_add(1);
  changes_.notify_one();  // a no-op unless the checking thread sleeps
}

void PendingVectors::check_batch(size_t first, const std::vector<float*>& rows) {
  auto bad = check_rows(rows);
  if (!bad) return;
  std::lock_guard l(m_);
  if (!bad_ || first + bad->first < bad_->first) bad_.emplace(first + bad->first, std::move(bad->second));
}

void PendingVectors::drain() {
  for (;;) {
    Batch batch;
    bool steps_failed = false;
    {
      std::unique_lock l(m_);
      while (!closed_ && queue_.empty()) {
        const std::uint32_t seen = changes_.load();
        l.unlock();
        changes_.wait(seen);
        l.lock();
      }
      if (queue_.empty()) return;
      batch = std::move(queue_.front());
      queue_.pop_front();
      steps_failed = step_failed_ != nullptr;
    }
    check_batch(batch.first, batch.rows);
    if (!batch.step || steps_failed) continue;
    try {
      batch.step();
    } catch (...) {
      std::lock_guard l(m_);
      step_failed_ = std::current_exception();
    }
  }
}

void PendingVectors::finish() {
  if (checker_ && !batch_.empty()) {
    // The last rows are checked here while the checking thread ends its queue.
    check_batch(rows_ - batch_.size(), batch_);
    batch_.clear();
  }
  if (!batch_.empty()) hand_over();
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  wake();
  // Steps run in order on one thread: this one only where none could be started.
  if (checker_) {
    checker_->join();
    checker_.reset();
  } else {
    drain();
  }
}

}  // namespace quillo::embeddings
