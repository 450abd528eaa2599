#include "model/row_kernels.hpp"

#include "tensor/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quillo::pplx::kernels {
namespace {

// Each loop below is compiled for AVX-512, AVX2 and the baseline and picked at load time.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define QUILLO_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define QUILLO_CLONES
#endif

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

// Rounds to the nearest BF16 value in place (NaN stays NaN).
QUILLO_CLONES void round_bf16(float* a, int64_t n) {
  auto* u = reinterpret_cast<uint32_t*>(a);
  for (int64_t i = 0; i < n; ++i) {
    const uint32_t rounded = (u[i] + 0x7fffu + ((u[i] >> 16) & 1u)) & 0xffff0000u;
    u[i] = (u[i] & 0x7fffffffu) > 0x7f800000u ? u[i] | 0x00400000u : rounded;
  }
}

// Sixteen partial sums, so the loop runs in vector lanes without reordering any one sum.
QUILLO_CLONES float sum_squares(const float* x, int64_t n) {
  float lanes[16] = {};
  int64_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (int j = 0; j < 16; ++j) lanes[j] += x[i + j] * x[i + j];
  float s = 0.0f;
  for (int j = 0; j < 16; ++j) s += lanes[j];
  for (; i < n; ++i) s += x[i] * x[i];
  return s;
}

QUILLO_CLONES void scale_into(const float* x, float inv, float w, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] * inv * w;
}

QUILLO_CLONES void gate_into(const float* o, float inv, const float* w, const float* z, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] = (o[i] * inv * w[i]) * silu_of(z[i]);
}

}  // namespace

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
