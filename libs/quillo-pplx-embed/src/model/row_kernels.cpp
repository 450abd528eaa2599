/*
 * Runs normalisation, convolution, gating and attention steps on raw F32 or BF16 buffers. Values
 * are loaded into F32 scratch, worked on there and stored in the activation type, with BF16
 * rounding placed between the steps. delta_head and attention_head carry one head of one sequence
 * through all its steps, while conv_split_rows, gated_norm_rows and add_norm_rows take a range of
 * batch rows. Scratch belongs to the calling thread, so calls that write different heads or row
 * ranges can run side by side once their inputs are complete.
 */
#include "model/row_kernels.hpp"

#include "model/batch_kernels.hpp"

#include "tensor/tensor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quillo::pplx::kernels {
namespace {

inline float bf16_to_f32(uint16_t b) {
  // BF16 is the upper half of an F32, so the shift loses nothing: 0x3f80 becomes 0x3f800000, which
  // is 1.
  const uint32_t u = uint32_t(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}


// exp_approx clamps its argument, so the divisor stays finite: a = -100 gives about -4.5e-37
// instead of a division by infinity.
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
  // The first product overwrites acc, so its old contents need no clearing. acc may be x itself,
  // as in silu_mul.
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
  // Adding 0x7fff plus the lowest kept bit rounds ties to the even value: 0x3f808000 goes down to
  // 0x3f800000, 0x3f818000 up to 0x3f820000. The largest finite F32 carries over to infinity.
  const uint32_t r = (u + 0x7fffu + ((u >> 16) & 1u)) & 0xffff0000u;
  // A NaN needs its own branch, since the addition can turn it into a number: 0x7fffffff would
  // carry to 0x80000000, which is -0.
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

// out[i] = SiLU(sum over the taps of x[i - (k - 1) + tap] x tap) for t rows of d channels (rows of
// x and out with stride d, taps with stride ldt; rows before the first are zero and skipped), each
// product and sum rounded as multiply_add rounds them, then rounded to BF16 when `bf16`.
QUILLO_CLONES void conv_rows(const float* x, int64_t t, int64_t d, const float* taps, int64_t ldt, int64_t k, bool bf16,
                             float* out) {
  for (int64_t i = 0; i < t; ++i) {
    float* o = out + i * d;
    bool first = true;
    for (int64_t tap = 0; tap < k; ++tap) {
      // With k = 4, row 1 skips taps 0 and 1, then pairs tap 2 with row 0 and tap 3 with row 1.
      // The last tap meets the current row, so out gets a value as long as k is at least 1.
      const int64_t src = i - (k - 1) + tap;
      if (src < 0) continue;
      const float *xr = x + src * d, *wr = taps + tap * ldt;
      if (first)
        for (int64_t j = 0; j < d; ++j) o[j] = xr[j] * wr[j];
      else
        for (int64_t j = 0; j < d; ++j) o[j] = o[j] + xr[j] * wr[j];
      first = false;
    }
    for (int64_t j = 0; j < d; ++j) o[j] = silu_of(o[j]);
    if (bf16)
      for (int64_t j = 0; j < d; ++j) o[j] = bf16_rounded(o[j]);
  }
}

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

// Asks for the cache lines of `rows` rows of n activations (row stride `stride`, from `offset`)
// at once. The rows were just written by other threads: read one after another, each line's trip
// from another core's cache would be waited for in turn.
void prefetch_rows(const void* x, Act act, int64_t offset, int64_t rows, int64_t stride, int64_t n) {
#if defined(__x86_64__) || defined(__i386__)
  const int64_t es = act == Act::F32 ? 4 : 2;
  const char* base = static_cast<const char*>(x) + offset * es;
  for (int64_t r = 0; r < rows; ++r) {
    const char* p = base + r * stride * es;
    // Starting at the 64-byte boundary at or below p covers rows that begin inside a line: 100
    // bytes from address 16 touch the lines at 0 and 64.
    const uintptr_t first = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(63);
    for (uintptr_t line = first; line < reinterpret_cast<uintptr_t>(p + n * es); line += 64)
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
  }
#else
  (void)x, (void)act, (void)offset, (void)rows, (void)stride, (void)n;
#endif
}

inline float load_one(const void* x, Act act, int64_t offset) {
  return act == Act::F32 ? static_cast<const float*>(x)[offset] : bf16_to_f32(static_cast<const uint16_t*>(x)[offset]);
}

}  // namespace

void beta_gate_rows(const void* b, const void* a, Act act, int64_t rows, int64_t heads, const float* dt_bias,
                    const float* a_coeff, float* beta, float* g) {
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t h = 0; h < heads; ++h) {
      const int64_t i = r * heads + h;
      beta_gate(load_one(b, act, i), load_one(a, act, i), dt_bias[h], a_coeff[h], beta[i], g[i]);
    }
}

void delta_head(const DeltaHead& p, int64_t seq, int64_t h) {
  constexpr int64_t kMaxRows = 64;
  // h is the head's index, while p.head is its width d; r0 is the sequence's first row in the
  // batch.
  const int64_t t = p.t, d = p.head, c = p.channels, r0 = seq * t;
  // beta and g below are stack arrays of kMaxRows values, so a longer sequence has to be refused
  // before they are filled.
  if (t > kMaxRows) throw std::invalid_argument("delta_head: more than one chunk");
  for (int64_t part : {int64_t(0), p.key_dim, 2 * p.key_dim}) prefetch_rows(p.qkv, p.act, r0 * c + part + h * d, t, c, d);
  prefetch_rows(p.z, p.act, r0 * p.value_dim + h * d, t, p.value_dim, d);
  thread_local std::vector<float> buf;
  // q, k, v, o and the loaded activations of one part: t rows of d each; then two rows.
  buf.resize(size_t(5 * t * d + 2 * d));
  // The pointers are taken after the resize, which may move the buffer.
  float *q = buf.data(), *k = q + t * d, *v = k + t * d, *o = v + t * d, *rows = o + t * d, *xs = rows + t * d,
        *acc = xs + d;
  float beta[kMaxRows], g[kMaxRows];
  const float w = 1.0f / std::sqrt(float(d));
  // The convolution of channels [c0, c0 + d) of every row, its SiLU and rounding, each step as
  // conv_split_rows computes it; each row is loaded once.
  auto conv = [&](int64_t c0, float* into, bool norm) {
    for (int64_t i = 0; i < t; ++i) load_row(p.qkv, p.act, (r0 + i) * c + c0, d, rows + i * d);
    conv_rows(rows, t, d, p.taps + c0, c, p.k, p.act == Act::BF16, into);
    if (norm)
      for (int64_t i = 0; i < t; ++i) {
        float* r = into + i * d;
        const float mean = sum_squares(r, d) / float(d);
        scale_into(r, 1.0f / std::sqrt(mean + p.qk_eps), w, r, d);
      }
  };
  // A row's channels hold all heads of q, then of k, then of v. With key_dim 256, d 64 and h 2 the
  // head starts at channels 128, 384 and 640. v stays unnormalised.
  conv(h * d, q, true);
  conv(p.key_dim + h * d, k, true);
  conv(2 * p.key_dim + h * d, v, false);
  for (int64_t i = 0; i < t; ++i)
    beta_gate(load_one(p.b, p.act, (r0 + i) * p.heads + h), load_one(p.a, p.act, (r0 + i) * p.heads + h),
              p.dt_bias[h], p.a_coeff[h], beta[i], g[i]);
  DeltaSequence s;
  s.q = q;
  s.k = k;
  s.v = v;
  s.qk_stride = d;
  s.v_stride = d;
  s.beta = beta;
  s.g = g;
  s.bg_stride = 1;
  s.t = t;
  s.dk = d;
  s.dv = d;
  s.out = o;
  s.out_stride = d;
  delta_rule_sequence(s);
  // The gated RMS norm of each row's head, into the output.
  for (int64_t i = 0; i < t; ++i) {
    load_row(p.z, p.act, (r0 + i) * p.value_dim + h * d, d, xs);
    const float* oi = o + i * d;
    const float mean = sum_squares(oi, d) / float(d);
    gate_into(oi, 1.0f / std::sqrt(mean + p.norm_eps), p.norm_weight, xs, acc, d);
    // Writes touch just this head's d columns, so tasks for other heads can fill the same rows at
    // the same time.
    store_row(acc, d, p.out, p.act, (r0 + i) * p.value_dim + h * d);
  }
}

void norm_rope(const float* x, const float* w, int64_t hd, float eps, int64_t rot, const float* cos, const float* sin,
               Act act, float* y) {
  const float inv = 1.0f / std::sqrt(sum_squares(x, hd) / float(hd) + eps);
  for (int64_t i = 0; i < hd; ++i) y[i] = rounded(x[i] * inv * w[i], act);
  const int64_t half = rot / 2;
  for (int64_t i = 0; i < half; ++i) {
    // Value i turns with value half + i, so rot = 4 pairs 0 with 2 and 1 with 3; values from rot
    // on keep the plain norm. Both inputs are copied because y[i] is overwritten before the second
    // formula needs it.
    const float a = y[i], b = y[half + i];
    y[i] = rounded(rounded(a * cos[i], act) - rounded(b * sin[i], act), act);
    y[half + i] = rounded(rounded(b * cos[i], act) + rounded(a * sin[i], act), act);
  }
}

void attention_head(const AttentionHead& p, int64_t seq, int64_t head) {
  constexpr int64_t kMaxRows = 64;
  // Query heads share key/value heads in equal groups: with nh 8 and nkv 2, head 5 reads key/value
  // head 1. nh has to be a multiple of nkv.
  const int64_t t = p.t, hd = p.hd, r0 = seq * t, kv = head / (p.nh / p.nkv), half = p.rot / 2;
  if (t > kMaxRows) throw std::invalid_argument("attention_head: too many rows");
  // Keys past the extent drop out of the work altogether: t = 10 with extent 7 gives a 10 x 7
  // score matrix.
  const int64_t keys = p.extent ? std::min(p.extent[seq], t) : t;
  const bool bf16 = p.act == Act::BF16;
  // Offsets are counted in values and multiplied by es, as the buffers are addressed in bytes.
  // With hd 64, head 3 has its queries at value 384 of a row and its gates at 448.
  const int64_t es = bf16 ? 2 : 4, qg_width = p.nh * 2 * hd, kv_width = p.nkv * hd;
  const auto* qg = static_cast<const uint8_t*>(p.qg);
  const auto* k = static_cast<const uint8_t*>(p.k);
  const auto* v = static_cast<const uint8_t*>(p.v);
  prefetch_rows(p.qg, p.act, r0 * qg_width + head * 2 * hd, t, qg_width, 2 * hd);
  prefetch_rows(p.k, p.act, r0 * kv_width + kv * hd, keys, kv_width, hd);
  prefetch_rows(p.v, p.act, r0 * kv_width + kv * hd, keys, kv_width, hd);
  // The steps of the many-row pass (Attention::forward_on_cpu) for one block of queries: the
  // normalised, rotated heads in the activation type, scores and values as single-threaded
  // products with F32 sums, the softmax in F32 between them.
  thread_local std::vector<uint8_t> heads;
  thread_local std::vector<float> scores, out;
  thread_local std::vector<uint16_t> probs;
  heads.resize(size_t((t + keys) * hd * es));
  scores.resize(size_t(t * keys));
  out.resize(size_t(t * hd));
  uint8_t *qh = heads.data(), *kh = qh + t * hd * es;
  // cos and sin follow the position inside the sequence, not the batch row, so each sequence
  // starts again at position 0.
  for (int64_t i = 0; i < t; ++i)
    norm_rope_head(qg + ((r0 + i) * qg_width + head * 2 * hd) * es, p.act, hd, p.q_weight, p.q_eps, p.rot,
                   p.cos + i * half, p.sin + i * half, qh + i * hd * es);
  for (int64_t j = 0; j < keys; ++j)
    norm_rope_head(k + ((r0 + j) * kv_width + kv * hd) * es, p.act, hd, p.k_weight, p.k_eps, p.rot, p.cos + j * half,
                   p.sin + j * half, kh + j * hd * es);
  if (bf16)
    tensor::bf16_product(false, true, t, keys, hd, p.scale, reinterpret_cast<const uint16_t*>(qh), hd,
                         reinterpret_cast<const uint16_t*>(kh), hd, 0.0f, scores.data(), keys);
  else
    tensor::f32_product(false, true, t, keys, hd, p.scale, reinterpret_cast<const float*>(qh), hd,
                        reinterpret_cast<const float*>(kh), hd, 0.0f, scores.data(), keys);
  // The bias belongs to the key, so all queries add the same value. Its rows are t wide even when
  // fewer keys are scored.
  if (p.bias)
    for (int64_t i = 0; i < t; ++i)
      for (int64_t j = 0; j < keys; ++j) scores[size_t(i * keys + j)] += p.bias[seq * t + j];
  // In BF16 the probabilities get a buffer of their own for the BF16 product; in F32 the product
  // below reads them from scores.
  if (bf16) probs.resize(size_t(t * keys));
  softmax_rows(scores.data(), t, keys, keys, bf16 ? probs.data() : nullptr);
  // Values need no norm or rotation and are read where they lie, with the full row width as
  // stride.
  const uint8_t* va = v + (r0 * kv_width + kv * hd) * es;
  if (bf16)
    tensor::bf16_product(false, false, t, hd, keys, 1.0f, probs.data(), keys, reinterpret_cast<const uint16_t*>(va),
                         kv_width, 0.0f, out.data(), hd);
  else
    tensor::f32_product(false, false, t, hd, keys, 1.0f, scores.data(), keys, reinterpret_cast<const float*>(va),
                        kv_width, 0.0f, out.data(), hd);
  auto* po = static_cast<uint8_t*>(p.out);
  for (int64_t i = 0; i < t; ++i)
    gate_store(out.data() + i * hd, qg + ((r0 + i) * qg_width + head * 2 * hd + hd) * es, p.act, hd,
               po + ((r0 + i) * p.nh * hd + head * hd) * es);
}

void add_norm_rows(const void* x, const void* m, Act act, int64_t width, const float* w, float eps, void* sum, void* y,
                   int64_t lo, int64_t hi) {
  thread_local std::vector<float> a, b;
  a.resize(size_t(width));
  b.resize(size_t(width));
  prefetch_rows(x, act, lo * width, hi - lo, width, width);
  if (m) prefetch_rows(m, act, lo * width, hi - lo, width, width);
  for (int64_t r = lo; r < hi; ++r) {
    load_row(x, act, r * width, width, a.data());
    if (m) {
      load_row(m, act, r * width, width, b.data());
      add_into(a.data(), b.data(), width);
      // Rounding comes before the norm, so y is computed from the same values that `sum` keeps.
      // Without m nothing is written to sum.
      if (act == Act::BF16) round_bf16(a.data(), width);
      if (sum) store_row(a.data(), width, sum, act, r * width);
    }
    const float inv = 1.0f / std::sqrt(sum_squares(a.data(), width) / float(width) + eps);
    scale_weighted(a.data(), inv, w, b.data(), width);
    store_row(b.data(), width, y, act, r * width);
  }
}

void store_rounded(const float* y, Act act, int64_t n, void* out) { store_row(y, n, out, act, 0); }

void silu_mul(const void* g, const void* u, Act act, int64_t n, void* out) {
  // Fixed steps bound the scratch: n = 10000 runs as 4096, 4096 and 1808 values. A step is loaded
  // before it is stored, so out may be g or u.
  constexpr int64_t kStep = 4096;
  thread_local std::vector<float> a, b;
  a.resize(size_t(kStep));
  b.resize(size_t(kStep));
  prefetch_rows(g, act, 0, 1, 0, n);
  prefetch_rows(u, act, 0, 1, 0, n);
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
    // With t = 5, row 13 is at position 3 of the sequence that starts at row 10, so r - pos + src
    // below stays inside that sequence. Sources can lie before lo, so x must be complete there
    // too, not just in this range.
    const int64_t pos = p.position ? p.position[r] : r % p.t;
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
      // width must be a multiple of d, or the last head would run past its part.
      for (int64_t h0 = 0; h0 < width; h0 += d) {
        const float mean = sum_squares(from + h0, d) / float(d);
        scale_into(from + h0, 1.0f / std::sqrt(mean + p.eps), w, to + h0, d);
      }
    };
    normed(acc.data(), p.q + r * p.key_dim, p.key_dim);
    normed(acc.data() + p.key_dim, p.kk + r * p.key_dim, p.key_dim);
    // v goes out as convolved and rounded, with no norm. value_dim plus twice key_dim must not
    // exceed the channel count, which is the size of acc.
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
      // Each head has its own mean, while all heads share the same d weights. A positive eps keeps
      // an all-zero head at zero instead of dividing by zero.
      const float mean = sum_squares(o + h0, d) / float(d);
      gate_into(o + h0, 1.0f / std::sqrt(mean + p.eps), p.weight, z.data() + h0, y.data() + h0, d);
    }
    store_row(y.data(), width, p.out, p.out_act, r * width);
  }
}

}  // namespace quillo::pplx::kernels
