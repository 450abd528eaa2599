// Products of many activation rows with a weight matrix (documents, images). The result is cut
// into tiles that the pool's threads take in turn, each computed by one single-threaded oneDNN
// product (AVX-512 and AVX-512-BF16 kernels where the processor has them). No OpenMP team is
// opened: on a machine busy with other work, a thread that runs late leaves its tiles to the
// others instead of holding every thread at a barrier. oneDNN has BF16 products only on
// processors with AVX-512; elsewhere BF16 operands are widened to F32, which is exact, as is
// every product of two BF16 values in F32: only the order of the sums differs.
#include <c10/util/Half.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tensor/clones.hpp"
#include "tensor/tensor.hpp"

extern "C" {
// oneDNN's row-major products (the library the tensor library itself links).
int dnnl_sgemm(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
               const float* b, int64_t ldb, float beta, float* c, int64_t ldc);
int dnnl_gemm_bf16bf16f32(char transa, char transb, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a,
                          int64_t lda, const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc);
}

namespace quillo::pplx::tensor {
namespace {

constexpr int64_t kTileCols = 128;  // weight rows per tile: a panel of them stays in L2
constexpr int64_t kTileRows = 512;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,f16c"))) void half_to_float_f16c(const uint16_t* s, float* d, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  for (; i < n; ++i) d[i] = c10::detail::fp16_ieee_to_fp32_value(s[i]);
}
#endif


// BF16 is the upper half of an F32: the widening is a shift, exact.
QUILLO_CLONES void bf16_to_float(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = std::bit_cast<float>(uint32_t(s[i]) << 16);
}

void to_float(at::ScalarType t, const uint16_t* s, float* d, int64_t n) {
  if (t == at::kBFloat16) return bf16_to_float(s, d, n);
#if defined(__x86_64__) || defined(__i386__)
  static const bool f16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  if (f16c) return half_to_float_f16c(s, d, n);
#endif
  for (int64_t i = 0; i < n; ++i) d[i] = c10::detail::fp16_ieee_to_fp32_value(s[i]);
}

// F32 to BF16, rounded to nearest even as the tensor library converts; branch-free, so that
// the loops over it run in vector lanes.
inline uint16_t to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  const uint32_t rounded = (u + 0x7fffu + ((u >> 16) & 1u)) >> 16;
  return uint16_t((u & 0x7fffffffu) > 0x7f800000u ? (u >> 16) | 0x40u : rounded);  // NaN stays quiet
}

QUILLO_CLONES void round_row(const float* in, const float* bias, uint16_t* out, int64_t n) {
  if (bias)
    for (int64_t j = 0; j < n; ++j) out[j] = to_bf16(in[j] + bias[j]);
  else
    for (int64_t j = 0; j < n; ++j) out[j] = to_bf16(in[j]);
}

void check(int status) { TORCH_CHECK(status == 0, "oneDNN product failed with status ", status); }

std::atomic<bool> g_force_widened{false};

// Whether oneDNN computes BF16 products on this processor: asked once with a product of one
// element (it answers "unimplemented" without AVX-512), and the answer checked too.
bool native_bf16() {
  static const bool yes = [] {
    const uint16_t a = 0x3fc0, b = 0x4000;  // 1.5 and 2
    float c = 0.0f;
    return dnnl_gemm_bf16bf16f32('N', 'N', 1, 1, 1, 1.0f, &a, 1, &b, 1, 0.0f, &c, 1) == 0 && c == 3.0f;
  }();
  return yes && !g_force_widened.load(std::memory_order_relaxed);
}

// The (rows, cols) block at s (row stride ld) widened into buf, packed (row stride cols).
const float* widened(const uint16_t* s, int64_t rows, int64_t cols, int64_t ld, std::vector<float>& buf) {
  if (buf.size() < size_t(std::max<int64_t>(rows * cols, 1))) buf.resize(size_t(std::max<int64_t>(rows * cols, 1)));
  if (ld == cols) {
    bf16_to_float(s, buf.data(), rows * cols);
  } else {
    for (int64_t r = 0; r < rows; ++r) bf16_to_float(s + r * ld, buf.data() + r * cols, cols);
  }
  return buf.data();
}

}  // namespace

void force_widened_bf16_products(bool on) { g_force_widened.store(on, std::memory_order_relaxed); }

void round_to_bf16(const float* in, uint16_t* out, int64_t n) { round_row(in, nullptr, out, n); }

void f32_product(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                 const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  check(dnnl_sgemm(ta ? 'T' : 'N', tb ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

void bf16_product(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const uint16_t* a, int64_t lda,
                  const uint16_t* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  if (native_bf16()) {
    check(dnnl_gemm_bf16bf16f32(ta ? 'T' : 'N', tb ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
    return;
  }
  // The operands as stored: op(A) is (m, k), op(B) is (k, n).
  const int64_t a_rows = ta ? k : m, a_cols = ta ? m : k, b_rows = tb ? n : k, b_cols = tb ? k : n;
  TORCH_CHECK(m >= 0 && n >= 0 && k >= 0 && lda >= std::max<int64_t>(a_cols, 1) &&
                  ldb >= std::max<int64_t>(b_cols, 1) && ldc >= std::max<int64_t>(n, 1),
              "a BF16 product of (", m, ", ", k, ") and (", k, ", ", n, ") got leading dimensions ", lda, ", ", ldb,
              " and ", ldc);
  thread_local std::vector<float> wa, wb;
  const float* fa = widened(a, a_rows, a_cols, lda, wa);
  const float* fb = widened(b, b_rows, b_cols, ldb, wb);
  check(dnnl_sgemm(ta ? 'T' : 'N', tb ? 'T' : 'N', m, n, k, alpha, fa, std::max<int64_t>(a_cols, 1), fb,
                   std::max<int64_t>(b_cols, 1), beta, c, ldc));
}

at::Tensor gemm_rows(const at::Tensor& x_in, const at::Tensor& w_in, const std::optional<at::Tensor>& bias_in) {
  TORCH_CHECK(x_in.dim() == 2 && w_in.dim() == 2 && x_in.size(1) == w_in.size(1), "gemm_rows: shapes ",
              x_in.sizes(), " and ", w_in.sizes(), " do not chain");
  const auto xt = x_in.scalar_type(), wt = w_in.scalar_type();
  TORCH_CHECK(xt == at::kFloat || xt == at::kBFloat16, "gemm_rows: activations of ", xt);
  TORCH_CHECK(wt == at::kFloat || wt == at::kHalf || wt == at::kBFloat16, "gemm_rows: weights of ", wt);
  const int64_t m = x_in.size(0), k = x_in.size(1), n = w_in.size(0);
  auto out = at::empty({m, n}, x_in.options());
  if (m == 0 || n == 0) return out;
  const bool bf16 = xt == at::kBFloat16;
  auto x = x_in.contiguous();
  // A BF16 product needs BF16 weights; other weight types meet BF16 activations only by mistake.
  auto w = (bf16 && wt != at::kBFloat16 ? w_in.to(at::kBFloat16) : w_in).contiguous();
  std::optional<at::Tensor> bias;
  if (bias_in) bias = bias_in->to(at::kFloat).contiguous();
  const float* pb = bias ? bias->data_ptr<float>() : nullptr;
  // Without oneDNN's BF16 products the rows are widened once here and each task widens its
  // weight panel; the F32 sums round as the BF16 product's do.
  const bool widen = bf16 && k > 0 && !native_bf16();
  at::Tensor xf;
  if (widen) {
    xf = at::empty({m, k}, at::kFloat);
    const auto* src = reinterpret_cast<const uint16_t*>(x.data_ptr());
    float* dst = xf.data_ptr<float>();
    parallel_rows(m, std::max<int64_t>(1, (int64_t(1) << 16) / k),
                  [&](int64_t lo, int64_t hi) { bf16_to_float(src + lo * k, dst + lo * k, (hi - lo) * k); });
  }

  const int64_t threads = full_threads();
  const int64_t col_tiles = (n + kTileCols - 1) / kTileCols;
  // Enough tiles that every thread takes several; rows are split further when there are few
  // weight columns.
  int64_t tile_rows = kTileRows;
  while (tile_rows > 64 && col_tiles * ((m + tile_rows - 1) / tile_rows) < 4 * threads) tile_rows /= 2;
  const int64_t row_tiles = (m + tile_rows - 1) / tile_rows;

  parallel_tasks(row_tiles * col_tiles, [&](int64_t task) {
    // Column-major over tiles: consecutive tasks share a weight panel.
    const int64_t ct = task / row_tiles, rt = task % row_tiles;
    const int64_t j0 = ct * kTileCols, nb = std::min(kTileCols, n - j0);
    const int64_t i0 = rt * tile_rows, mb = std::min(tile_rows, m - i0);
    thread_local std::vector<float> acc, panel;
    if (k == 0) {
      if (bf16) {
        auto* po = reinterpret_cast<uint16_t*>(out.data_ptr()) + i0 * n + j0;
        for (int64_t i = 0; i < mb; ++i)
          for (int64_t j = 0; j < nb; ++j) po[i * n + j] = to_bf16(pb ? pb[j0 + j] : 0.0f);
      } else {
        float* po = out.data_ptr<float>() + i0 * n + j0;
        for (int64_t i = 0; i < mb; ++i)
          for (int64_t j = 0; j < nb; ++j) po[i * n + j] = pb ? pb[j0 + j] : 0.0f;
      }
      return;
    }
    if (bf16 && !widen) {
      if (acc.size() < size_t(mb * nb)) acc.resize(size_t(mb * nb));
      const auto* pa = reinterpret_cast<const uint16_t*>(x.data_ptr()) + i0 * k;
      const auto* pw = reinterpret_cast<const uint16_t*>(w.data_ptr()) + j0 * k;
      check(dnnl_gemm_bf16bf16f32('N', 'T', mb, nb, k, 1.0f, pa, k, pw, k, 0.0f, acc.data(), nb));
      auto* po = reinterpret_cast<uint16_t*>(out.data_ptr()) + i0 * n + j0;
      for (int64_t i = 0; i < mb; ++i) round_row(acc.data() + i * nb, pb ? pb + j0 : nullptr, po + i * n, nb);
      return;
    }
    const float* pw;
    if (w.scalar_type() == at::kFloat) {
      pw = w.data_ptr<float>() + j0 * k;
    } else {
      if (panel.size() < size_t(nb * k)) panel.resize(size_t(nb * k));
      to_float(w.scalar_type(), reinterpret_cast<const uint16_t*>(w.data_ptr()) + j0 * k, panel.data(), nb * k);
      pw = panel.data();
    }
    if (widen) {
      if (acc.size() < size_t(mb * nb)) acc.resize(size_t(mb * nb));
      check(dnnl_sgemm('N', 'T', mb, nb, k, 1.0f, xf.data_ptr<float>() + i0 * k, k, pw, k, 0.0f, acc.data(), nb));
      auto* po = reinterpret_cast<uint16_t*>(out.data_ptr()) + i0 * n + j0;
      for (int64_t i = 0; i < mb; ++i) round_row(acc.data() + i * nb, pb ? pb + j0 : nullptr, po + i * n, nb);
      return;
    }
    float* po = out.data_ptr<float>() + i0 * n + j0;
    if (pb)
      for (int64_t i = 0; i < mb; ++i) std::memcpy(po + i * n, pb + j0, size_t(nb) * sizeof(float));
    check(dnnl_sgemm('N', 'T', mb, nb, k, 1.0f, x.data_ptr<float>() + i0 * k, k, pw, k, pb ? 1.0f : 0.0f, po, n));
  });
  return out;
}

}  // namespace quillo::pplx::tensor
