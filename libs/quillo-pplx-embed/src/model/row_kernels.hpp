#pragma once
// Fused row-wise steps of the linear-attention layer, on blocks of rows of our pool: each reads
// its input once and writes its outputs once, where the library would make a pass (and, at BF16,
// a conversion) per operation.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "tensor/clones.hpp"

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

// Rows [lo, hi) of the batch (rows = B x T, row r at position r mod T of its sequence, or at
// position[r] of a packed batch):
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
  const int64_t* position = nullptr;  // per row its position in its sequence, if not r mod T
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

// beta = sigmoid(b) and the gate g = softplus(a + dt_bias) x a_coeff of one token and head.
inline void beta_gate(float b, float a, float dt_bias, float a_coeff, float& beta, float& g) {
  beta = 1.0f / (1.0f + std::exp(-b));
  const float x = a + dt_bias;
  g = (std::max(x, 0.0f) + std::log(1.0f + std::exp(-std::fabs(x)))) * a_coeff;
}

// beta_gate of rows x heads values (b and a in the activation type, (rows, heads)).
void beta_gate_rows(const void* b, const void* a, Act act, int64_t rows, int64_t heads, const float* dt_bias,
                    const float* a_coeff, float* beta, float* g);

// The delta rule of one (batch row, head) pair over t tokens, all F32: token i's q and k (dk
// values) at q + i qk_stride and k + i qk_stride, its v (dv values) at v + i v_stride, its beta
// and g at i bg_stride; its output (dv values) at out + i out_stride.
struct DeltaSequence {
  const float *q = nullptr, *k = nullptr, *v = nullptr, *beta = nullptr, *g = nullptr;
  int64_t qk_stride = 0, v_stride = 0, bg_stride = 0;
  int64_t t = 0, dk = 0, dv = 0;
  float* out = nullptr;
  int64_t out_stride = 0;
};
void delta_rule_sequence(const DeltaSequence& p);

// The whole linear-attention step between the input and output projections for one head of one
// sequence of a few rows: the causal convolution with its SiLU (rounded to the activation type)
// on the head's q, k and v channels, the L2 norm of q and k, beta and g (beta_gate), the delta
// rule (delta_rule_sequence) and the gated RMS norm with z, written into the head's d columns of
// `out`; every step rounds as the steps of a longer batch do. One task per head and sequence.
struct DeltaHead {
  const void* qkv = nullptr;  // (B x T, C) activations
  const void* z = nullptr;    // (B x T, value_dim) activations
  const void* b = nullptr;    // (B x T, H) activations
  const void* a = nullptr;    // (B x T, H) activations
  Act act = Act::F32;
  int64_t t = 0, channels = 0, heads = 0, key_dim = 0, value_dim = 0, head = 0;
  const float* taps = nullptr;  // (K, C), F32
  int64_t k = 0;
  float qk_eps = 0;  // of the mean, i.e. the L2 epsilon over d
  const float* dt_bias = nullptr;  // (H)
  const float* a_coeff = nullptr;  // (H)
  const float* norm_weight = nullptr;  // (d)
  float norm_eps = 0;
  void* out = nullptr;  // (B x T, value_dim) activations
};
void delta_head(const DeltaHead& p, int64_t seq, int64_t h);

// Gated full attention of one query head of one sequence of a few rows (t <= 64): the RMS norms
// of the head's queries and of its key/value head's keys, the rotary embedding of their first
// `rot` values, the scores against every key the sequence does not mask, the softmax, the sum of
// values and the output gate sigmoid(gate), into the head's hd columns of `out`; every step
// rounds as the many-row pass does (on both devices), so a row gives the same values alone and in
// a longer batch.
struct AttentionHead {
  const void* qg = nullptr;  // (B x T, nh x 2 hd) activations: per head hd queries, hd gates
  const void* k = nullptr;   // (B x T, nkv x hd)
  const void* v = nullptr;   // (B x T, nkv x hd)
  Act act = Act::F32;
  int64_t t = 0, nh = 0, nkv = 0, hd = 0, rot = 0;
  const float* q_weight = nullptr;  // (hd)
  const float* k_weight = nullptr;  // (hd)
  float q_eps = 0, k_eps = 0;
  const float* cos = nullptr;  // (T, rot / 2), values of the activation type
  const float* sin = nullptr;
  const float* bias = nullptr;  // (B, T) added to the scores of each key, or null
  const int64_t* extent = nullptr;  // per sequence: keys past it are masked for every query
  float scale = 0;
  void* out = nullptr;  // (B x T, nh x hd) activations
};
void attention_head(const AttentionHead& p, int64_t seq, int64_t head);

// Rows [lo, hi) of sum = x + m (when m is given; else sum = x) and y = sum / sqrt(mean(sum^2) +
// eps) x w, each rounded to the activation type as the library's addition and fused norm round.
// sum may be null (not kept) and may alias x.
void add_norm_rows(const void* x, const void* m, Act act, int64_t width, const float* w, float eps, void* sum, void* y,
                   int64_t lo, int64_t hi);

// out = y (F32) in the activation type, n values.
void store_rounded(const float* y, Act act, int64_t n, void* out);

// out = SiLU(g) x u over n values (SiLU rounded, then the product rounded).
void silu_mul(const void* g, const void* u, Act act, int64_t n, void* out);

// The RMS norm of one head vector x (F32 values of the activations) with weight w, rounded to
// the activation type, then the rotary embedding of its first rot values with one position's
// cos and sin (rot / 2 values each), each product and sum rounded; y may not alias x.
void norm_rope(const float* x, const float* w, int64_t hd, float eps, int64_t rot, const float* cos, const float* sin,
               Act act, float* y);

}  // namespace quillo::pplx::kernels
