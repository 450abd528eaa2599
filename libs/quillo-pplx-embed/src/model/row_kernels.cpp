#include "model/row_kernels.hpp"

#include "tensor/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace quillo::pplx::kernels {
namespace {

inline float bf16_to_f32(uint16_t b) {
  const uint32_t u = uint32_t(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}


inline float silu_of(float a) { return a / (1.0f + exp_approx(-a)); }

QUILLO_CLONES void load_row(const void* x, Act act, int64_t offset, int64_t n, float* out) {
  if (act == Act::F32) {
    std::memcpy(out, static_cast<const float*>(x) + offset, size_t(n) * sizeof(float));
  } else {
    const uint16_t* s = static_cast<const uint16_t*>(x) + offset;
    for (int64_t i = 0; i < n; ++i) out[i] = bf16_to_f32(s[i]);
  }
}

QUILLO_CLONES void store_row(const float* in, int64_t n, void* y, Act act, int64_t offset) {
  if (act == Act::F32) {
    std::memcpy(static_cast<float*>(y) + offset, in, size_t(n) * sizeof(float));
  } else {
    tensor::round_to_bf16(in, static_cast<uint16_t*>(y) + offset, n);
  }
}

QUILLO_CLONES void multiply_add(float* acc, const float* x, const float* w, int64_t n, bool first) {
  if (first)
    for (int64_t i = 0; i < n; ++i) acc[i] = x[i] * w[i];
  else
    for (int64_t i = 0; i < n; ++i) acc[i] = acc[i] + x[i] * w[i];
}

QUILLO_CLONES void silu(float* a, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = silu_of(a[i]);
}

// The nearest BF16 value (NaN stays NaN).
inline float bf16_rounded(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  const uint32_t r = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  u = (u & 0x7fffffffu) > 0x7f800000u ? u | 0x00400000u : r;
  std::memcpy(&x, &u, 4);
  return x;
}

// x rounded to the activation type.
inline float rounded(float x, Act act) { return act == Act::F32 ? x : bf16_rounded(x); }

// Rounds to the nearest BF16 value in place.
QUILLO_CLONES void round_bf16(float* a, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] = bf16_rounded(a[i]);
}

// Sixteen partial sums, so the loop runs in vector lanes without reordering any one sum.
QUILLO_CLONES float dot(const float* a, const float* b, int64_t n) {
  float lanes[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) lanes[j] += a[i + j] * b[i + j];
  float s = 0.0f;
  for (int j = 0; j < 16; ++j) s += lanes[j];
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

inline float sum_squares(const float* x, int64_t n) { return dot(x, x, n); }

QUILLO_CLONES void scale_into(const float* x, float inv, float w, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * inv * w;
}

QUILLO_CLONES void scale_weighted(const float* x, float inv, const float* w, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * inv * w[i];
}

QUILLO_CLONES void add_into(float* a, const float* b, int64_t n) {
  for (int64_t i = 0; i < n; ++i) a[i] += b[i];
}

QUILLO_CLONES void gate_into(const float* o, float inv, const float* w, const float* z, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = (o[i] * inv * w[i]) * silu_of(z[i]);
}

// y -= f x
QUILLO_CLONES void sub_scaled(float* y, const float* x, float f, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] -= f * x[i];
}

// y += f x
QUILLO_CLONES void add_scaled(float* y, const float* x, float f, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += f * x[i];
}

QUILLO_CLONES void scale_by(float* y, const float* x, float f, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * f;
}

inline float load_one(const void* x, Act act, int64_t offset) {
  return act == Act::F32 ? static_cast<const float*>(x)[offset] : bf16_to_f32(static_cast<const uint16_t*>(x)[offset]);
}

}  // namespace

void delta_head(const DeltaHead& p, int64_t seq, int64_t h) {
  constexpr int64_t kMaxRows = 64;
  const int64_t t = p.t, d = p.head, c = p.channels, r0 = seq * t;
  if (t > kMaxRows) throw std::invalid_argument("delta_head: more than one chunk");
  thread_local std::vector<float> buf;
  // q, k, v, x (the solution), o: t rows of d each; then one row of convolution taps and
  // a row of loaded activations.
  buf.resize(size_t(5 * t * d + 2 * d));
  float *q = buf.data(), *k = q + t * d, *v = k + t * d, *x = v + t * d, *o = x + t * d, *xs = o + t * d,
        *acc = xs + d;
  float beta[kMaxRows], gcum[kMaxRows];
  const float w = 1.0f / std::sqrt(float(d));
  // The convolution of channels [c0, c0 + d) of every row, then its SiLU and rounding.
  auto conv = [&](int64_t c0, float* into, bool norm) {
    for (int64_t i = 0; i < t; ++i) {
      bool first = true;
      for (int64_t tap = 0; tap < p.k; ++tap) {
        const int64_t src = i - (p.k - 1) + tap;
        if (src < 0) continue;
        load_row(p.qkv, p.act, (r0 + src) * c + c0, d, xs);
        multiply_add(acc, xs, p.taps + tap * c + c0, d, first);
        first = false;
      }
      silu(acc, d);
      if (p.act == Act::BF16) round_bf16(acc, d);
      if (norm) {
        const float mean = sum_squares(acc, d) / float(d);
        scale_into(acc, 1.0f / std::sqrt(mean + p.qk_eps), w, into + i * d, d);
      } else {
        std::memcpy(into + i * d, acc, size_t(d) * sizeof(float));
      }
    }
  };
  conv(h * d, q, true);
  conv(p.key_dim + h * d, k, true);
  conv(2 * p.key_dim + h * d, v, false);
  float gsum = 0.0f;
  for (int64_t i = 0; i < t; ++i) {
    const float bv = load_one(p.b, p.act, (r0 + i) * p.heads + h);
    beta[i] = 1.0f / (1.0f + std::exp(-bv));
    const float av = load_one(p.a, p.act, (r0 + i) * p.heads + h) + p.dt_bias[h];
    const float sp = std::max(av, 0.0f) + std::log(1.0f + std::exp(-std::fabs(av)));
    gsum += sp * p.a_coeff[h];
    gcum[i] = gsum;
  }
  // From a zero state the chunk's values are X = (I + A)^-1 (v beta) with A[i][j] =
  // beta_i (k_i . k_j) exp(G_i - G_j) below the diagonal: forward substitution, row by row.
  for (int64_t i = 0; i < t; ++i) {
    float* xi = x + i * d;
    scale_by(xi, v + i * d, beta[i], d);
    for (int64_t j = 0; j < i; ++j) {
      const float aij = beta[i] * dot(k + i * d, k + j * d, d) * std::exp(gcum[i] - gcum[j]);
      sub_scaled(xi, x + j * d, aij, d);
    }
  }
  // o_i = dk^-1/2 sum_{j <= i} (q_i . k_j) exp(G_i - G_j) x_j.
  const float scale = float(std::pow(double(d), -0.5));
  for (int64_t i = 0; i < t; ++i) {
    float* oi = o + i * d;
    std::fill(oi, oi + d, 0.0f);
    for (int64_t j = 0; j <= i; ++j)
      add_scaled(oi, x + j * d, dot(q + i * d, k + j * d, d) * scale * std::exp(gcum[i] - gcum[j]), d);
  }
  // The gated RMS norm of each row's head, into the output.
  for (int64_t i = 0; i < t; ++i) {
    load_row(p.z, p.act, (r0 + i) * p.value_dim + h * d, d, xs);
    const float* oi = o + i * d;
    const float mean = sum_squares(oi, d) / float(d);
    gate_into(oi, 1.0f / std::sqrt(mean + p.norm_eps), p.norm_weight, xs, acc, d);
    store_row(acc, d, p.out, p.act, (r0 + i) * p.value_dim + h * d);
  }
}

void norm_rope(const float* x, const float* w, int64_t hd, float eps, int64_t rot, const float* cos, const float* sin,
               Act act, float* y) {
  const float inv = 1.0f / std::sqrt(sum_squares(x, hd) / float(hd) + eps);
  for (int64_t i = 0; i < hd; ++i) y[i] = rounded(x[i] * inv * w[i], act);
  const int64_t half = rot / 2;
  for (int64_t i = 0; i < half; ++i) {
    const float a = y[i], b = y[half + i];
    y[i] = rounded(rounded(a * cos[i], act) - rounded(b * sin[i], act), act);
    y[half + i] = rounded(rounded(b * cos[i], act) + rounded(a * sin[i], act), act);
  }
}

void attention_head(const AttentionHead& p, int64_t seq, int64_t head) {
  constexpr int64_t kMaxRows = 64;
  const int64_t t = p.t, hd = p.hd, r0 = seq * t, kv = head / (p.nh / p.nkv), half = p.rot / 2;
  if (t > kMaxRows) throw std::invalid_argument("attention_head: too many rows");
  const int64_t keys = p.extent ? std::min(p.extent[seq], t) : t;
  thread_local std::vector<float> buf;
  buf.resize(size_t((3 * t + 3) * hd));
  float *q = buf.data(), *k = q + t * hd, *v = k + t * hd, *row = v + t * hd, *acc = row + hd, *gate = acc + hd;
  const int64_t qg_width = p.nh * 2 * hd, kv_width = p.nkv * hd;
  for (int64_t i = 0; i < t; ++i) {
    load_row(p.qg, p.act, (r0 + i) * qg_width + head * 2 * hd, hd, row);
    norm_rope(row, p.q_weight, hd, p.q_eps, p.rot, p.cos + i * half, p.sin + i * half, p.act, q + i * hd);
  }
  for (int64_t j = 0; j < keys; ++j) {
    load_row(p.k, p.act, (r0 + j) * kv_width + kv * hd, hd, row);
    norm_rope(row, p.k_weight, hd, p.k_eps, p.rot, p.cos + j * half, p.sin + j * half, p.act, k + j * hd);
    load_row(p.v, p.act, (r0 + j) * kv_width + kv * hd, hd, v + j * hd);
  }
  float scores[kMaxRows];
  for (int64_t i = 0; i < t; ++i) {
    float m = -std::numeric_limits<float>::infinity();
    for (int64_t j = 0; j < keys; ++j) {
      const float d = dot(q + i * hd, k + j * hd, hd);
      scores[j] = p.fused ? d * p.scale : rounded(rounded(d, p.act) * p.scale, p.act);
      if (p.bias) scores[j] = p.fused ? scores[j] + p.bias[seq * t + j] : rounded(scores[j] + p.bias[seq * t + j], p.act);
      m = std::max(m, scores[j]);
    }
    float sum = 0.0f;
    for (int64_t j = 0; j < keys; ++j) {
      scores[j] = std::exp(scores[j] - m);
      sum += scores[j];
    }
    std::fill(acc, acc + hd, 0.0f);
    if (p.fused) {
      for (int64_t j = 0; j < keys; ++j) add_scaled(acc, v + j * hd, scores[j], hd);
      for (int64_t c = 0; c < hd; ++c) acc[c] = rounded(acc[c] / sum, p.act);
    } else {
      for (int64_t j = 0; j < keys; ++j) add_scaled(acc, v + j * hd, rounded(scores[j] / sum, p.act), hd);
      for (int64_t c = 0; c < hd; ++c) acc[c] = rounded(acc[c], p.act);
    }
    load_row(p.qg, p.act, (r0 + i) * qg_width + head * 2 * hd + hd, hd, gate);
    for (int64_t c = 0; c < hd; ++c)
      acc[c] = rounded(acc[c] * rounded(1.0f / (1.0f + std::exp(-gate[c])), p.act), p.act);
    store_row(acc, hd, p.out, p.act, (r0 + i) * p.nh * hd + head * hd);
  }
}

void add_norm_rows(const void* x, const void* m, Act act, int64_t width, const float* w, float eps, void* sum, void* y,
                   int64_t lo, int64_t hi) {
  thread_local std::vector<float> a, b;
  a.resize(size_t(width));
  b.resize(size_t(width));
  for (int64_t r = lo; r < hi; ++r) {
    load_row(x, act, r * width, width, a.data());
    if (m) {
      load_row(m, act, r * width, width, b.data());
      add_into(a.data(), b.data(), width);
      if (act == Act::BF16) round_bf16(a.data(), width);
      if (sum) store_row(a.data(), width, sum, act, r * width);
    }
    const float inv = 1.0f / std::sqrt(sum_squares(a.data(), width) / float(width) + eps);
    scale_weighted(a.data(), inv, w, b.data(), width);
    store_row(b.data(), width, y, act, r * width);
  }
}

void silu_mul(const void* g, const void* u, Act act, int64_t n, void* out) {
  constexpr int64_t kStep = 4096;
  thread_local std::vector<float> a, b;
  a.resize(size_t(kStep));
  b.resize(size_t(kStep));
  for (int64_t i = 0; i < n; i += kStep) {
    const int64_t len = std::min(kStep, n - i);
    load_row(g, act, i, len, a.data());
    load_row(u, act, i, len, b.data());
    silu(a.data(), len);
    if (act == Act::BF16) round_bf16(a.data(), len);
    multiply_add(a.data(), a.data(), b.data(), len, true);
    store_row(a.data(), len, out, act, i);
  }
}

void conv_split_rows(const ConvSplit& p, int64_t lo, int64_t hi) {
  const int64_t c = p.channels, d = p.head;
  thread_local std::vector<float> acc, xs;
  acc.resize(size_t(c));
  xs.resize(size_t(c));
  for (int64_t r = lo; r < hi; ++r) {
    const int64_t pos = r % p.t;
    // Tap K - 1 meets the current row, tap 0 the oldest; rows before the sequence are zero and
    // add 0 x w to the sum, so they are skipped (the first tap's product is then that zero).
    bool first = true;
    for (int64_t tap = 0; tap < p.k; ++tap) {
      const int64_t src = pos - (p.k - 1) + tap;
      if (src < 0) continue;
      load_row(p.x, p.act, (r - pos + src) * c, c, xs.data());
      multiply_add(acc.data(), xs.data(), p.taps + tap * c, c, first);
      first = false;
    }
    silu(acc.data(), c);
    if (p.act == Act::BF16) round_bf16(acc.data(), c);
    const float w = 1.0f / std::sqrt(float(d));
    auto normed = [&](const float* from, float* to, int64_t width) {
      for (int64_t h0 = 0; h0 < width; h0 += d) {
        const float mean = sum_squares(from + h0, d) / float(d);
        scale_into(from + h0, 1.0f / std::sqrt(mean + p.eps), w, to + h0, d);
      }
    };
    normed(acc.data(), p.q + r * p.key_dim, p.key_dim);
    normed(acc.data() + p.key_dim, p.kk + r * p.key_dim, p.key_dim);
    std::memcpy(p.v + r * p.value_dim, acc.data() + 2 * p.key_dim, size_t(p.value_dim) * sizeof(float));
  }
}

void gated_norm_rows(const GatedNorm& p, int64_t lo, int64_t hi) {
  const int64_t d = p.head, width = p.heads * d;
  thread_local std::vector<float> z, y;
  z.resize(size_t(width));
  y.resize(size_t(width));
  for (int64_t r = lo; r < hi; ++r) {
    load_row(p.z, p.z_act, r * width, width, z.data());
    const float* o = p.o + r * width;
    for (int64_t h0 = 0; h0 < width; h0 += d) {
      const float mean = sum_squares(o + h0, d) / float(d);
      gate_into(o + h0, 1.0f / std::sqrt(mean + p.eps), p.weight, z.data() + h0, y.data() + h0, d);
    }
    store_row(y.data(), width, p.out, p.out_act, r * width);
  }
}

}  // namespace quillo::pplx::kernels
