/*
 * Widens activations to F32, computes on them in per-thread buffers or in place, and rounds only
 * finished values back to the activation type. The softmax runs three passes over a row, finding
 * the maximum, exponentiating while summing, then scaling, and each pass needs the result of the
 * one before.
 */
#include "model/batch_kernels.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/tensor.hpp"

namespace quillo::pplx::kernels {
namespace {

QUILLO_CLONES void load_values(const void* x, Act act, int64_t n, float* out) {
  if (act == Act::F32) {
    std::memcpy(out, x, size_t(n) * sizeof(float));
    return;
  }
  const auto* s = static_cast<const uint16_t*>(x);
  auto* u = reinterpret_cast<uint32_t*>(out);
  // BF16 is the upper half of an F32, so the shift is exact: 0x3F80 becomes 0x3F800000, which is
  // 1.0.
  for (int64_t i = 0; i < n; ++i) u[i] = uint32_t(s[i]) << 16;
}

void store_values(const float* in, int64_t n, void* out, Act act) {
  if (act == Act::F32)
    std::memcpy(out, in, size_t(n) * sizeof(float));
  else
    tensor::round_to_bf16(in, static_cast<uint16_t*>(out), n);
}

// Sixteen independent lanes let the loop run on vectors; the tail is folded in afterwards. An
// empty row gives -inf.
QUILLO_CLONES float row_max(const float* s, int64_t n) {
  float lanes[16];
  for (int j = 0; j < 16; ++j) lanes[j] = -std::numeric_limits<float>::infinity();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) lanes[j] = std::max(lanes[j], s[i + j]);
  float m = -std::numeric_limits<float>::infinity();
  for (int j = 0; j < 16; ++j) m = std::max(m, lanes[j]);
  for (; i < n; ++i) m = std::max(m, s[i]);
  return m;
}

// s <- exp(s - m) (0 below the float range), returning the sum.
QUILLO_CLONES float exp_sum(float* s, int64_t n, float m) {
  float lanes[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) {
      const float d = s[i + j] - m;
      // exp(-87) is about 1.6e-38, near the smallest normal float. A score of -inf also lands here
      // and becomes 0.
      const float e = d < -87.0f ? 0.0f : exp_approx(d);
      s[i + j] = e;
      lanes[j] += e;
    }
  float sum = 0.0f;
  for (int j = 0; j < 16; ++j) sum += lanes[j];
  for (; i < n; ++i) {
    const float d = s[i] - m;
    s[i] = d < -87.0f ? 0.0f : exp_approx(d);
    sum += s[i];
  }
  return sum;
}

QUILLO_CLONES void scale_all(float* s, int64_t n, float f) {
  for (int64_t i = 0; i < n; ++i) s[i] *= f;
}

QUILLO_CLONES void gate(float* o, const float* g, int64_t n) {
  for (int64_t i = 0; i < n; ++i) o[i] = o[i] / (1.0f + exp_approx(-g[i]));
}

}  // namespace

void norm_rope_head(const void* x, Act act, int64_t hd, const float* w, float eps, int64_t rot, const float* cos,
                    const float* sin, void* out) {
  // The input is copied whole before out is written, so x and out may be the same buffer.
  thread_local std::vector<float> in, y;
  in.resize(size_t(hd));
  y.resize(size_t(hd));
  load_values(x, act, hd, in.data());
  norm_rope(in.data(), w, hd, eps, rot, cos, sin, act, y.data());
  store_values(y.data(), hd, out, act);
}

void softmax_rows(float* s, int64_t rows, int64_t n, int64_t ld, uint16_t* bf16) {
  for (int64_t i = 0; i < rows; ++i) {
    float* r = s + i * ld;
    // Subtracting the maximum keeps the exponentials from overflowing: scores 0 and 1.0986 become
    // 1/3 and 1, sum to 4/3 and scale to 0.25 and 0.75. Each row needs at least one finite score.
    const float m = row_max(r, n);
    const float sum = exp_sum(r, n, m);
    scale_all(r, n, 1.0f / sum);
    if (bf16) tensor::round_to_bf16(r, bf16 + i * ld, n);
  }
}

void gate_store(const float* o, const void* g, Act act, int64_t n, void* out) {
  thread_local std::vector<float> buf, gv;
  // gate works in place, so it gets a copy and o stays unchanged.
  buf.assign(o, o + n);
  gv.resize(size_t(n));
  load_values(g, act, n, gv.data());
  gate(buf.data(), gv.data(), n);
  store_values(buf.data(), n, out, act);
}

}  // namespace quillo::pplx::kernels
