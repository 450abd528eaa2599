// Attention of many queries over many keys in F32, one head at a time on the calling thread:
// blocks of queries against blocks of keys with a running softmax (the scores of a block never
// leave the first cache levels), with AVX-512 register tiles for both products.
#include "tensor/attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quillo::pplx::tensor {

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

constexpr int64_t kQueries = 64;  // query rows of one block
constexpr int64_t kKeys = 128;    // keys of one block
// Six rows with four accumulators each take 24 registers; four key vectors and one broadcast make
// 29 of the 32 that AVX-512 has.
constexpr int kRows = 6;          // query rows of a register tile

// The target attribute lets these helpers use AVX-512 without compiling the whole file for it;
// being always inlined, they need a caller with the same target.
#define QUILLO_AVX512 __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"), always_inline)) inline

// exp(x) within 2 ulp, the polynomial of the row kernels; x clamped to [-87.3, 88.3].
QUILLO_AVX512 __m512 exp16(__m512 x) {
  // The clamp keeps n between -126 and 127, so the exponent field built below stays within 1 to
  // 254, the range of normal floats.
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-87.3f)), _mm512_set1_ps(88.3f));
  // Splits x into n ln 2 + r with n whole, so exp(x) = 2^n exp(r) and the polynomial only has to
  // cover |r| up to about 0.35.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts, a short constant and a small correction (0.693359375 -
  // 0.000212194440), which keeps the rounding error in r small.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(_mm512_mul_ps(p, r), r, r), _mm512_set1_ps(1.0f));
  // Builds 2^n by writing n + 127 into the exponent bits: n = 1 gives 128 << 23 = 0x40000000,
  // which is 2.0.
  const __m512i bits = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(n), _mm512_set1_epi32(127)), 23);
  return _mm512_mul_ps(e, _mm512_castsi512_ps(bits));
}

// The lanes of a 16-lane group that hold one of the `left` values still to come: none when the
// group lies past the end (a masked-off lane is never loaded, so nothing past the end is read).
QUILLO_AVX512 __mmask16 tail_mask(int64_t left) {
  // For 40 keys the four groups see 40, 24, 8 and -8 left: two full masks, then 0x00ff, then 0.
  if (left <= 0) return 0;
  return left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
}

// S[r][j] = scale * sum_d q[r][d] kt[d][j] for R rows and up to 64 keys (kb of them).
template <int R>
QUILLO_AVX512 void score_tile(const float* q, int64_t ldq, const float* kt, int64_t ldkt, int64_t hd, int64_t kb,
                              float scale, float* s, int64_t lds) {
  // Because the keys are transposed, one load holds dimension d of 16 keys, and up to 64 dot
  // products per row grow side by side without any horizontal sum.
  __m512 acc[R][4];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_setzero_ps();
  __mmask16 mask[4];
  #pragma GCC unroll 4
  for (int c = 0; c < 4; ++c) mask[c] = tail_mask(kb - 16 * c);
  for (int64_t d = 0; d < hd; ++d) {
    __m512 kv[4];
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) kv[c] = _mm512_maskz_loadu_ps(mask[c], kt + d * ldkt + 16 * c);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 qv = _mm512_set1_ps(q[r * ldq + d]);
      #pragma GCC unroll 4
      for (int c = 0; c < 4; ++c) acc[r][c] = _mm512_fmadd_ps(qv, kv[c], acc[r][c]);
    }
  }
  // The scale is applied once to the finished sums, not to every term. The masked store leaves
  // scores past kb untouched.
  const __m512 sc = _mm512_set1_ps(scale);
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) _mm512_mask_storeu_ps(s + r * lds + 16 * c, mask[c], _mm512_mul_ps(acc[r][c], sc));
}

// o[r] += sum_j p[r][j] v[j] for R rows and HV vectors of 16 values.
template <int R, int HV>
QUILLO_AVX512 void value_tile(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t kb, float* o,
                              int64_t ldo) {
  // Starts from what `o` already holds, so the sums carry on from one block of keys to the next.
  // Loads and stores are unmasked, which requires rows of full 16 * HV values.
  __m512 acc[R][HV];
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < HV; ++c) acc[r][c] = _mm512_loadu_ps(o + r * ldo + 16 * c);
  for (int64_t j = 0; j < kb; ++j) {
    __m512 vv[HV];
    #pragma GCC unroll 4
    for (int c = 0; c < HV; ++c) vv[c] = _mm512_loadu_ps(v + j * ldv + 16 * c);
    #pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const __m512 pv = _mm512_set1_ps(p[r * ldp + j]);
      #pragma GCC unroll 4
      for (int c = 0; c < HV; ++c) acc[r][c] = _mm512_fmadd_ps(pv, vv[c], acc[r][c]);
    }
  }
  #pragma GCC unroll 8
  for (int r = 0; r < R; ++r)
    #pragma GCC unroll 4
    for (int c = 0; c < HV; ++c) _mm512_storeu_ps(o + r * ldo + 16 * c, acc[r][c]);
}

// The row count of a tile is a template argument, so leftover rows need a case each: 64 rows make
// ten tiles of 6 and one of 4. The cases cover up to 5 rows left, so raising kRows above 6 needs
// more of them, here and in score_rows.
template <int HV, int R = kRows>
QUILLO_AVX512 void value_rows(const float* p, int64_t ldp, const float* v, int64_t ldv, int64_t kb, float* o,
                              int64_t ldo, int64_t rows) {
  int64_t i = 0;
  for (; i + R <= rows; i += R) value_tile<R, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo);
  switch (rows - i) {
    case 5: value_tile<5, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo); break;
    case 4: value_tile<4, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo); break;
    case 3: value_tile<3, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo); break;
    case 2: value_tile<2, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo); break;
    case 1: value_tile<1, HV>(p + i * ldp, ldp, v, ldv, kb, o + i * ldo, ldo); break;
    default: break;
  }
}

QUILLO_AVX512 void score_rows(const float* q, int64_t ldq, const float* kt, int64_t ldkt, int64_t hd, int64_t kb,
                              float scale, float* s, int64_t lds, int64_t rows) {
  // A tile is at most 64 keys wide, so a block of 100 keys is scored as strips of 64 and 36, each
  // written at its own column offset j0.
  for (int64_t j0 = 0; j0 < kb; j0 += 64) {
    const int64_t n = std::min<int64_t>(64, kb - j0);
    int64_t i = 0;
    for (; i + kRows <= rows; i += kRows)
      score_tile<kRows>(q + i * ldq, ldq, kt + j0, ldkt, hd, n, scale, s + i * lds + j0, lds);
    const float* qi = q + i * ldq;
    float* si = s + i * lds + j0;
    switch (rows - i) {
      case 5: score_tile<5>(qi, ldq, kt + j0, ldkt, hd, n, scale, si, lds); break;
      case 4: score_tile<4>(qi, ldq, kt + j0, ldkt, hd, n, scale, si, lds); break;
      case 3: score_tile<3>(qi, ldq, kt + j0, ldkt, hd, n, scale, si, lds); break;
      case 2: score_tile<2>(qi, ldq, kt + j0, ldkt, hd, n, scale, si, lds); break;
      case 1: score_tile<1>(qi, ldq, kt + j0, ldkt, hd, n, scale, si, lds); break;
      default: break;
    }
  }
}

// The running softmax of one row over a block of kb scores (replaced by their exponentials):
// returns the factor by which the row's earlier sums and outputs shrink.
QUILLO_AVX512 float softmax_step(float* s, int64_t kb, float& max, float& sum) {
  __m512 mv = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  // Lanes past the end take their value from mv itself, so they cannot alter the maximum.
  for (int64_t j = 0; j < kb; j += 16)
    mv = _mm512_max_ps(mv, _mm512_mask_loadu_ps(mv, tail_mask(kb - j), s + j));
  const float block_max = _mm512_reduce_max_ps(mv);
  const float next = std::max(max, block_max);
  // Earlier terms were exp(score - max) and must become exp(score - next). If the maximum goes
  // from 2 to 3, they shrink by exp(-1), about 0.368. A maximum of -infinity marks the first
  // block, with nothing to rescale.
  const float shrink = max == -std::numeric_limits<float>::infinity() ? 0.0f : std::exp(max - next);
  const __m512 m = _mm512_set1_ps(next);
  __m512 acc = _mm512_setzero_ps();
  for (int64_t j = 0; j < kb; j += 16) {
    const __mmask16 k = tail_mask(kb - j);
    // The masked move clears lanes past the end after exp16, which would give them a positive
    // value and so inflate the sum.
    const __m512 e = _mm512_maskz_mov_ps(k, exp16(_mm512_sub_ps(_mm512_maskz_loadu_ps(k, s + j), m)));
    _mm512_mask_storeu_ps(s + j, k, e);
    acc = _mm512_add_ps(acc, e);
  }
  sum = sum * shrink + _mm512_reduce_add_ps(acc);
  max = next;
  return shrink;
}

// Runs the blocks of keys in order, keeping per row the maximum, the sum of weights and an output
// not yet normalised. `rows` may be at most kQueries, the size of the stack arrays, and there must
// be at least one key, since the sum ends up as a divisor.
template <int HV>
__attribute__((target("avx512f,avx512dq,avx512bw,avx512vl"))) void attend_block(
    const float* q, int64_t ldq, const float* kt, int64_t ldkt, const float* v, int64_t ldv, int64_t keys,
    float scale, float* out, int64_t ldo, int64_t rows) {
  constexpr int64_t hd = 16 * HV;
  // 64 x 128 floats are 32 KiB, reused for each block of keys: first scores, then their
  // exponentials, which value_rows reads as weights.
  alignas(64) float s[kQueries * kKeys];
  alignas(64) float o[kQueries * hd];
  float max[kQueries], sum[kQueries];
  std::fill(o, o + rows * hd, 0.0f);
  std::fill(max, max + rows, -std::numeric_limits<float>::infinity());
  std::fill(sum, sum + rows, 0.0f);
  for (int64_t k0 = 0; k0 < keys; k0 += kKeys) {
    const int64_t kb = std::min(kKeys, keys - k0);
    score_rows(q, ldq, kt + k0, ldkt, hd, kb, scale, s, kKeys, rows);
    for (int64_t i = 0; i < rows; ++i) {
      const float shrink = softmax_step(s + i * kKeys, kb, max[i], sum[i]);
      // The rescaling has to come before value_rows, because the new weights are already relative
      // to the new maximum. A factor of 1 means the maximum did not change, and the multiplication
      // is skipped.
      if (shrink != 1.0f) {
        const __m512 f = _mm512_set1_ps(shrink);
        #pragma GCC unroll 4
        for (int c = 0; c < HV; ++c)
          _mm512_storeu_ps(o + i * hd + 16 * c, _mm512_mul_ps(_mm512_loadu_ps(o + i * hd + 16 * c), f));
      }
    }
    value_rows<HV>(s, kKeys, v + k0 * ldv, ldv, kb, o, hd, rows);
  }
  for (int64_t i = 0; i < rows; ++i) {
    // Normalising once at the end is enough. Scores 2 and 3 in separate blocks leave weights 0.368
    // and 1 with the sum 1.368, so the shares are 0.269 and 0.731.
    const __m512 inv = _mm512_set1_ps(1.0f / sum[i]);
    #pragma GCC unroll 4
    for (int c = 0; c < HV; ++c) _mm512_storeu_ps(out + i * ldo + 16 * c, _mm512_mul_ps(_mm512_loadu_ps(o + i * hd + 16 * c), inv));
  }
}

}  // namespace

// The processor is queried once and the answer kept. The limits on hd match the four widths that
// attend_f32_rows can dispatch to.
bool attend_f32_supported(int64_t hd) {
  static const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl");
  return avx512 && hd > 0 && hd % 16 == 0 && hd <= 64;
}

void attend_f32_rows(const float* q, int64_t ldq, const float* kt, int64_t ldkt, const float* v, int64_t ldv,
                     int64_t keys, int64_t hd, float scale, float* out, int64_t ldo, int64_t rows) {
  // Query rows do not depend on one another, so each group of up to 64 walks all the keys with its
  // own running state.
  for (int64_t i = 0; i < rows; i += kQueries) {
    const int64_t n = std::min(kQueries, rows - i);
    const float* qi = q + i * ldq;
    float* oi = out + i * ldo;
    // The default case handles hd = 64, and any unsupported width would land there too, so callers
    // must ask attend_f32_supported first.
    switch (hd / 16) {
      case 1: attend_block<1>(qi, ldq, kt, ldkt, v, ldv, keys, scale, oi, ldo, n); break;
      case 2: attend_block<2>(qi, ldq, kt, ldkt, v, ldv, keys, scale, oi, ldo, n); break;
      case 3: attend_block<3>(qi, ldq, kt, ldkt, v, ldv, keys, scale, oi, ldo, n); break;
      default: attend_block<4>(qi, ldq, kt, ldkt, v, ldv, keys, scale, oi, ldo, n); break;
    }
  }
}

#else

bool attend_f32_supported(int64_t) { return false; }
// Leaves `out` unwritten; the function above returns false here, which tells callers not to rely
// on this one.
void attend_f32_rows(const float*, int64_t, const float*, int64_t, const float*, int64_t, int64_t, int64_t, float,
                     float*, int64_t, int64_t) {}

#endif

}  // namespace quillo::pplx::tensor
