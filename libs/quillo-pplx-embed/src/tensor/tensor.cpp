#include "tensor/tensor.hpp"

#include <ATen/Parallel.h>

#include <omp.h>

#include <algorithm>
#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "quillo/base/enum_names.hpp"

extern "C" {
void openblas_set_num_threads(int n);
enum { kRowMajor = 101, kNoTrans = 111, kTrans = 112 };
void cblas_sgemm(int order, int transa, int transb, int m, int n, int k, float alpha, const float* a,
                 int lda, const float* b, int ldb, float beta, float* c, int ldc);
}

namespace quillo::pplx {

namespace {
constexpr EnumName<Device> kDeviceNames[] = {{"cpu", Device::Cpu}, {"metal", Device::Metal}};
constexpr EnumName<DType> kDTypeNames[] = {{"f32", DType::F32}, {"f16", DType::F16}, {"bf16", DType::BF16}};
}  // namespace

std::string_view device_name(Device d) { return name_of(kDeviceNames, d, "cpu"); }
std::string_view dtype_name(DType t) { return name_of(kDTypeNames, t, "?"); }
std::optional<Device> parse_device(std::string_view name) { return value_named(kDeviceNames, name); }
std::optional<DType> parse_dtype(std::string_view name) { return value_named(kDTypeNames, name); }

namespace tensor {
namespace {
std::atomic<int> g_full_threads{0};
}

int full_threads() {
  int n = g_full_threads.load(std::memory_order_relaxed);
  if (n == 0) {
    n = std::max(omp_get_max_threads(), 1);
    g_full_threads.store(n, std::memory_order_relaxed);
  }
  return n;
}

ThreadLimit::ThreadLimit(int threads) : saved_((full_threads(), omp_get_max_threads())) {
  omp_set_num_threads(std::max(threads, 1));
}

ThreadLimit::~ThreadLimit() { omp_set_num_threads(saved_); }

void set_compute_threads(int n) {
  n = std::max(n, 1);
  g_full_threads.store(n, std::memory_order_relaxed);
  at::set_num_threads(n);
  // F32 products split their work over the library's threads themselves (batched_matmul_f32);
  // BLAS threads of their own would compete with those for the cores.
  openblas_set_num_threads(1);
}

}  // namespace tensor

namespace tensor {

at::ScalarType storage_type(DType t) {
  switch (t) {
    case DType::F16: return at::kHalf;
    case DType::BF16: return at::kBFloat16;
    case DType::F32: break;
  }
  return at::kFloat;
}

at::ScalarType compute_type(DType t) { return t == DType::BF16 ? at::kBFloat16 : at::kFloat; }

namespace {

void flush_denormals_here() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_setcsr(_mm_getcsr() | 0x8040);  // flush to zero, denormals are zero
#elif defined(__aarch64__)
  uint64_t fpcr;
  asm volatile("mrs %0, fpcr" : "=r"(fpcr));
  asm volatile("msr fpcr, %0" : : "r"(fpcr | (uint64_t(1) << 24)));
#endif
}

// BLAS runs single-threaded; parallelism comes from the library's own threads, so the two thread
// pools never compete for the cores.
void single_threaded_blas() {
  static const bool once = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)once;
}

}  // namespace

void flush_denormals_on_this_thread() { flush_denormals_here(); }

void sgemm(bool trans_a, bool trans_b, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
           int64_t ldb, float beta, float* c, int64_t ldc) {
  single_threaded_blas();
  cblas_sgemm(kRowMajor, trans_a ? kTrans : kNoTrans, trans_b ? kTrans : kNoTrans, int(m), int(n), int(k), 1.0f, a,
              int(lda), b, int(ldb), beta, c, int(ldc));
}

void flush_denormals() {
  flush_denormals_here();
  if (omp_in_parallel()) return;
  // The library's workers keep their flags, so each team is set once: a parallel region per pass
  // would leave its workers spinning beside our own pool's threads for the rest of a short pass.
  // Teams belong to the thread that starts them.
  thread_local int flushed = 0;
  const int n = full_threads();
  if (n <= flushed) return;
#pragma omp parallel num_threads(n)
  flush_denormals_here();
  flushed = n;
}

namespace {

// One operand as BLAS sees it: a base pointer, a batch stride, and whether each (r, c) matrix is
// row-major (no transpose) or column-major (a transposed view, as k^T usually is).
struct Operand {
  at::Tensor keep;  // holds a contiguous copy when the layout fits neither form
  const float* data = nullptr;
  int64_t batch_stride = 0, ld = 0;
  bool transposed = false;
};

Operand operand(const at::Tensor& t) {
  const int64_t r = t.size(1), c = t.size(2);
  Operand o;
  if (t.stride(2) == 1 && t.stride(1) >= std::max<int64_t>(c, 1)) {
    o.ld = t.stride(1);
  } else if (t.stride(1) == 1 && t.stride(2) >= std::max<int64_t>(r, 1)) {
    o.ld = t.stride(2);
    o.transposed = true;
  } else {
    o.keep = t.contiguous();
    o.data = o.keep.data_ptr<float>();
    o.batch_stride = r * c;
    o.ld = std::max<int64_t>(c, 1);
    return o;
  }
  o.data = t.data_ptr<float>();
  o.batch_stride = t.stride(0);
  return o;
}

}  // namespace


at::Tensor batched_matmul_f32(const at::Tensor& a_in, const at::Tensor& b_in) {
  TORCH_CHECK(a_in.dim() == 3 && b_in.dim() == 3, "batched_matmul_f32 needs 3-D operands");
  TORCH_CHECK(a_in.scalar_type() == at::kFloat && b_in.scalar_type() == at::kFloat,
              "batched_matmul_f32 needs F32 operands");
  const int64_t n_batch = a_in.size(0), m = a_in.size(1), k = a_in.size(2), n = b_in.size(2);
  TORCH_CHECK(b_in.size(0) == n_batch && b_in.size(1) == k, "batched_matmul_f32: shapes ",
              a_in.sizes(), " and ", b_in.sizes(), " do not chain");
  auto c = at::empty({n_batch, m, n}, a_in.options());
  if (n_batch == 0 || m == 0 || n == 0) return c;
  if (k == 0) return c.zero_();
  const Operand a = operand(a_in), b = operand(b_in);
  float* pc = c.data_ptr<float>();
  // One task per product, or per block of C's columns (of its rows when it has few columns) when
  // the products are large; blocks are taken in turn, so a thread that the machine runs late
  // leaves its share to the others.
  const double flops = double(m) * double(n) * double(k);
  const int64_t threads = in_parallel_task() ? 1 : full_threads();
  int64_t col_block = n, row_block = m;
  if (flops >= 4.0e6 && threads > 1) {
    if (n >= 64 * threads || m < 64)
      col_block = std::max<int64_t>(16, (n + 2 * threads - 1) / (2 * threads) + 15) / 16 * 16;
    else
      row_block = std::max<int64_t>(16, (m + 2 * threads - 1) / (2 * threads));
  }
  const int64_t cols = (n + col_block - 1) / col_block, rows = (m + row_block - 1) / row_block;
  parallel_tasks(n_batch * cols * rows, [&](int64_t task) {
    const int64_t i = task / (cols * rows), j0 = task / rows % cols * col_block, i0 = task % rows * row_block;
    const int64_t nb = std::min(col_block, n - j0), mb = std::min(row_block, m - i0);
    const float* pa = a.data + i * a.batch_stride + (a.transposed ? i0 : i0 * a.ld);
    const float* pb = b.data + i * b.batch_stride + (b.transposed ? j0 * b.ld : j0);
    sgemm(a.transposed, b.transposed, mb, nb, k, pa, a.ld, pb, b.ld, 0.0f, pc + i * m * n + i0 * n + j0, n);
  });
  return c;
}

}  // namespace tensor
}  // namespace quillo::pplx
