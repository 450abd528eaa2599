#pragma once
// Our small layer over the tensor library: device and dtype mapping, the f16 rule, a fast
// batched F32 matrix product and the conversion of library exceptions into error values.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/device.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx::tensor {

// Both devices keep their tensors in CPU memory: `metal` is the CPU stand-in of the GPU path.
inline at::Device torch_device(Device) { return at::Device(at::kCPU); }

// Whether the device takes the GPU code paths (fused attention, GPU dtype rules).
inline bool takes_gpu_path(Device d) { return d == Device::Metal; }

// Element type weights are held in.
at::ScalarType storage_type(DType t);
// Element type activations are computed in: the CPU library computes nothing in Half, so f16
// weights are computed in F32; bf16 computes natively.
at::ScalarType compute_type(DType t);

// `w` in the element type of the activations `x`, converting (e.g. f16 weights) when they differ.
inline at::Tensor like(const at::Tensor& w, const at::Tensor& x) {
  return w.scalar_type() == x.scalar_type() ? w : w.to(x.scalar_type());
}

// `t` as contiguous F32 values; `t` itself when it is so already (no library call: a pass of a
// few rows makes many of these between its jobs).
inline at::Tensor f32_contiguous(const at::Tensor& t) {
  return t.scalar_type() == at::kFloat && t.is_contiguous() ? t : t.to(at::kFloat).contiguous();
}

// (N, m, k) x (N, k, n) -> (N, m, n) in F32. The library's own bmm is many times slower than
// oneDNN at our sizes; small products run one per task, large ones are split into tiles.
at::Tensor batched_matmul_f32(const at::Tensor& a, const at::Tensor& b);

// Batched (N, m, k) x (N, k, n) in the operands' element type: F32 through oneDNN on the pool,
// others through the library.
inline at::Tensor bmm(const at::Tensor& a, const at::Tensor& b) {
  return a.scalar_type() == at::kFloat && b.scalar_type() == at::kFloat ? batched_matmul_f32(a, b)
                                                                         : at::bmm(a, b);
}

// Flushes subnormal floats to zero on the calling thread and on the library's worker threads.
// The delta rule's decay factors exp(G) underflow into the subnormal range, where every
// arithmetic operation costs many times its normal price; their contributions are far below F32
// resolution anyway.
void flush_denormals();

// The threads a pass may use: the library's count outside any ThreadLimit (set_compute_threads
// changes it).
int full_threads();
// Sets the threads of the tensor library (BLAS stays on one thread); tests run a pass on fewer.
void set_compute_threads(int n);

// Limits the threads of the tensor library's own operations on this thread for a scope. A pass
// over a few rows runs its small operations on one thread: a parallel region costs more than
// their work, and on a busy machine every region waits for its slowest thread.
class ThreadLimit {
 public:
  explicit ThreadLimit(int threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  int saved_;
};

// Runs task(i) for every i in [0, n) on the calling thread and the pool's sleeping workers;
// returns when all are done (rethrowing the first exception of a task). Calls from inside a task
// run inline.
void parallel_tasks(int64_t n, const std::function<void(int64_t)>& task);

// A (rows, width) result of the given options whose rows [lo, hi) are f(lo, hi), computed in
// blocks of rows on the pool. For the library's row-wise operations on large passes, which then
// run on one thread each.
at::Tensor rows_of(int64_t rows, int64_t width, const at::TensorOptions& options,
                   const std::function<at::Tensor(int64_t, int64_t)>& f);

// Runs body(); the first job that body starts on this thread (parallel_tasks) runs
// prologue(0 .. parts - 1) as its first tasks, and its own tasks only after all of them: work
// that must come before a job joins it without a round trip through the caller. body must not
// read what the prologue writes before that job (it fails when it starts no job at all).
void with_prologue(int64_t parts, const std::function<void(int64_t)>& prologue, const std::function<void()>& body);

// Keeps the pool's threads spinning between jobs for a scope (a pass of many short jobs) instead
// of sleeping after a short spin.
class PoolAwake {
 public:
  PoolAwake();
  ~PoolAwake();
  PoolAwake(const PoolAwake&) = delete;
  PoolAwake& operator=(const PoolAwake&) = delete;
};

// Tasks of one phase of a job (parallel_phases).
struct Phase {
  int64_t n = 0;
  const std::function<void(int64_t)>* run = nullptr;
};
// The phases as one job: a phase's tasks start once every task of the phases before it is done
// (tasks are handed out in order, so none waits for a task not yet taken). A failing task fails
// the job; the tasks after it do nothing.
void parallel_phases(const std::vector<Phase>& phases);

// Whether the calling thread is running a task of parallel_tasks (nested calls run inline).
bool in_parallel_task();

// Runs f(lo, hi) over consecutive blocks of [0, n) of at least `grain` rows on the pool.
void parallel_rows(int64_t n, int64_t grain, const std::function<void(int64_t, int64_t)>& f);

// x (M, K) times the transpose of w (N, K) for many rows, in the element type of x (F32 or
// BF16); w may be F32, F16 or BF16. Tiles of the result run on the pool, each one
// single-threaded product with F32 accumulation; the bias (any type) is added in F32 and a BF16
// result is rounded once at the end.
at::Tensor gemm_rows(const at::Tensor& x, const at::Tensor& w, const std::optional<at::Tensor>& bias = std::nullopt);

// C (m, n) = op(A) op(B) + beta C, row-major, single-threaded BLAS.
void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
           int64_t ldb, float beta, float* c, int64_t ldc);

// F32 to BF16 bits, rounded to nearest even as the library converts (vector code).
void round_to_bf16(const float* in, uint16_t* out, int64_t n);

// C (m, n) = alpha op(A) op(B) + beta C, row-major, one thread, through oneDNN (AVX-512 and
// AVX-512-BF16 kernels where the processor has them); BF16 operands accumulate in F32. A bad
// leading dimension is an error.
void f32_product(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const float* a,
                 int64_t lda, const float* b, int64_t ldb, float beta, float* c, int64_t ldc);
void bf16_product(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a,
                  int64_t lda, const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc);

// BF16 products (bf16_product, gemm_rows) run oneDNN's BF16 kernels where the processor has
// them; without them (no AVX-512) the operands are widened to F32 exactly and multiplied in F32.
// Tests force the widened form where the kernels exist, to check both.
void force_widened_bf16_products(bool on);

// x (M, K) times the transpose of w (N, K) for a few rows M, in the element type of x: w may be
// F32, F16 or BF16 and is read in its stored type, once, never converted whole. F32
// accumulation (BF16 rows with BF16 weights multiply in pairs); a BF16 result is rounded once at
// the end. A row's result does not depend on the other rows.
at::Tensor few_rows_linear(const at::Tensor& x, const at::Tensor& w);
// Called on the pool when the columns [j0, j0 + rows) of the product with weight `wi` are done,
// with their F32 sums at y (row stride ldy), so the caller can finish them in the same task.
using PanelDone = std::function<void(size_t wi, int64_t j0, int64_t rows, const float* y, int64_t ldy)>;
// Rows [j0, j0 + rows) of weight `wi`.
struct RowBlock {
  size_t wi;
  int64_t j0, rows;
};
// The products of the same rows with several weights, as one job on the pool. With `done` the
// results stay the F32 sums (no rounding to the type of x): `done` finishes each panel. With
// `order` (blocks that tile every weight's rows) tasks take the panels block by block in that
// order, so a caller can finish groups of columns while later ones stream.
std::vector<at::Tensor> few_rows_linears(const at::Tensor& x, const std::vector<const at::Tensor*>& ws,
                                         const PanelDone& done = {}, const std::vector<RowBlock>& order = {});

// Makes the few-row products built from now on use the AVX2 tiles even where AVX-512 kernels
// exist (for tests that check both); true when the processor has them.
bool force_avx2_few_rows(bool on);

// Whether the few-row products read BF16 rows with BF16 weights as they are on this processor
// (FewRowsProduct::reads_in_tasks() for such rows).
bool few_rows_read_bf16_rows();

// The same products prepared as tasks of a job that the caller starts, with other work beside
// them (parallel_phases). The results are allocated here and complete once every task ran;
// reads_in_tasks(): x itself is read only inside the tasks (no converted copy was made here), so
// it may be written by an earlier phase of the same job.
class FewRowsProduct {
 public:
  FewRowsProduct(const at::Tensor& x, const std::vector<const at::Tensor*>& ws, PanelDone done = {},
                 const std::vector<RowBlock>& order = {});
  ~FewRowsProduct();
  FewRowsProduct(const FewRowsProduct&) = delete;
  FewRowsProduct& operator=(const FewRowsProduct&) = delete;
  int64_t tasks() const;
  void run(int64_t task) const;
  bool reads_in_tasks() const;
  // The product with weight wi: (rows of x, rows of the weight), as few_rows_linears returns it.
  at::Tensor result(size_t wi) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The RMS normalisation y = x / sqrt(mean(x^2) + eps) * w over the last axis of a few rows, fused
// into one pass per row on the calling thread (F32 sums; the result in the type of x).
at::Tensor rms_norm_rows(const at::Tensor& x, const at::Tensor& weight, float epsilon);

// Sets flush-to-zero and denormals-are-zero on the calling thread.
void flush_denormals_on_this_thread();

// Makes the tensor library allocate through a cache of freed blocks (process-wide, once).
void use_caching_allocator();

// Runs `f`, turning a tensor-library exception into an error value.
template <class F>
auto guard(F&& f) -> Result<decltype(f())> {
  try {
    return f();
  } catch (const c10::Error& e) {
    return Error(e.what_without_backtrace());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace quillo::pplx::tensor
