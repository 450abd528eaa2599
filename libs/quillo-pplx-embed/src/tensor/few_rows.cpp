// Products of a few activation rows with a whole weight matrix: the time is the time of reading
// the weights, so each panel of weight rows is converted to F32 in a small per-thread buffer
// (F16 and BF16 weights are never converted whole) and multiplied there while it is in cache.
#include <c10/util/Half.h>

#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

constexpr int64_t kPanelRows = 32;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2,f16c"))) void half_to_float_f16c(const uint16_t* s, float* d, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(d + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  for (; i < n; ++i) d[i] = c10::detail::fp16_ieee_to_fp32_value(s[i]);
}
#endif

void half_to_float(const uint16_t* s, float* d, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool f16c = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
  if (f16c) return half_to_float_f16c(s, d, n);
#endif
  for (int64_t i = 0; i < n; ++i) d[i] = c10::detail::fp16_ieee_to_fp32_value(s[i]);
}

void bfloat_to_float(const uint16_t* s, float* d, int64_t n) {
  auto* out = reinterpret_cast<uint32_t*>(d);
  for (int64_t i = 0; i < n; ++i) out[i] = uint32_t(s[i]) << 16;  // exact
}

}  // namespace

at::Tensor few_rows_linear(const at::Tensor& x_in, const at::Tensor& w_in) {
  TORCH_CHECK(x_in.dim() == 2 && w_in.dim() == 2 && x_in.size(1) == w_in.size(1), "few_rows_linear: shapes ",
              x_in.sizes(), " and ", w_in.sizes(), " do not chain");
  const auto wt = w_in.scalar_type();
  TORCH_CHECK(wt == at::kFloat || wt == at::kHalf || wt == at::kBFloat16, "few_rows_linear: weights of ", wt);
  const int64_t m = x_in.size(0), k = x_in.size(1), n = w_in.size(0);
  auto x = x_in.to(at::kFloat).contiguous();
  auto w = w_in.contiguous();
  auto out = at::empty({m, n}, x.options());
  if (m == 0 || n == 0) return out.to(x_in.scalar_type());
  if (k == 0) return out.zero_().to(x_in.scalar_type());
  const float* px = x.data_ptr<float>();
  float* po = out.data_ptr<float>();
  const int64_t panels = (n + kPanelRows - 1) / kPanelRows;
  parallel_tasks(panels, [&](int64_t p) {
    const int64_t j0 = p * kPanelRows, rows = std::min(kPanelRows, n - j0);
    const float* panel;
    thread_local std::vector<float> buffer;
    if (wt == at::kFloat) {
      panel = w.data_ptr<float>() + j0 * k;
    } else {
      if (buffer.size() < size_t(rows * k)) buffer.resize(size_t(rows * k));
      const auto* src = reinterpret_cast<const uint16_t*>(w.data_ptr()) + j0 * k;
      if (wt == at::kHalf) half_to_float(src, buffer.data(), rows * k);
      else bfloat_to_float(src, buffer.data(), rows * k);
      panel = buffer.data();
    }
    sgemm(false, true, m, rows, k, px, k, panel, k, 0.0f, po + j0, n);
  });
  return x_in.scalar_type() == at::kFloat ? out : out.to(x_in.scalar_type());
}

}  // namespace quillo::pplx::tensor
