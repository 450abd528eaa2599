#pragma once
// Fused row-wise steps of the linear-attention layer, on blocks of rows of our pool: each reads
// its input once and writes its outputs once, where the library would make a pass (and, at BF16,
// a conversion) per operation.

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace quillo::pplx::kernels {

// exp(x) within 2 ulp for x in [-87.3, 88.3] (clamped outside), in a form the compiler turns
// into vector code: the library call would run one value at a time.
inline float exp_approx(float x) {
  x = std::min(std::max(x, -87.3f), 88.3f);
  const float n = (x * 1.44269504f + 12582912.0f) - 12582912.0f;  // round to nearest
  float r = x - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float e = p * r * r + r + 1.0f;
  const uint32_t bits = uint32_t(int32_t(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &bits, 4);
  return e * scale;
}

// Activations are F32 or BF16 (the raw 16 bits).
enum class Act { F32, BF16 };

// Rows [lo, hi) of the batch (rows = B x T, row r at position r mod T of its sequence):
// c = SiLU(sum over k of x[t - (K - 1) + k] * tap_k) per channel (x before position 0 is zero),
// rounded to the activation type, then split into q (the first key_dim channels), k (the next
// key_dim) and v (the rest) as F32, with every head of d values of q and k L2-normalised:
// y = x / sqrt(mean(x^2) + eps) / sqrt(d).
struct ConvSplit {
  const void* x = nullptr;      // (B x T, C) activations
  Act act = Act::F32;
  int64_t t = 0, channels = 0;  // T, C
  const float* taps = nullptr;  // (K, C), F32
  int64_t k = 0;
  int64_t key_dim = 0, value_dim = 0, head = 0;
  float eps = 0;                // of the mean, i.e. the L2 epsilon over d
  float *q = nullptr, *kk = nullptr, *v = nullptr;
};
void conv_split_rows(const ConvSplit& p, int64_t lo, int64_t hi);

// Rows [lo, hi) of y = rms_norm(o) x weight x SiLU(z) per head of d values (o and z: (rows,
// heads x d)), rms_norm(o) = o / sqrt(mean(o^2) + eps) in F32, written in the activation type.
struct GatedNorm {
  const float* o = nullptr;
  const void* z = nullptr;  // activations
  Act z_act = Act::F32;
  const float* weight = nullptr;  // (d)
  int64_t heads = 0, head = 0;
  float eps = 0;
  void* out = nullptr;  // (rows, heads x d) activations
  Act out_act = Act::F32;
};
void gated_norm_rows(const GatedNorm& p, int64_t lo, int64_t hi);

}  // namespace quillo::pplx::kernels
