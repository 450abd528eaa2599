// Products of a few activation rows with whole weight matrices. Their time is the time of reading
// the weights once, so the kernels read each weight in its stored type straight from memory (F16
// and BF16 are never converted whole) and multiply it with every activation row while it is in
// cache. Each output value is one dot product accumulated in a fixed order, whatever the number
// of rows around it, so a row gives the same result alone and batched with others.
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tensor/clones.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

// Weight rows per task: small enough to share a product out over the threads, large enough that
// the handing out costs nothing. A task's first tile reads its weights with nothing fetched ahead
// (the tiles before it belong to another task), so fewer, longer tasks stall less: 64 rows
// measured a few per cent faster than 32 on 8 threads at every weight type.
constexpr int64_t kPanelRows = 64;

// Where a tile's results go: F32 sums, or (b set) the sums rounded to BF16 as the tensor library
// rounds (nearest even; a NaN stays a quiet NaN).
struct Out {
  float* f = nullptr;
  uint16_t* b = nullptr;
  Out at(int64_t offset) const { return {f ? f + offset : nullptr, b ? b + offset : nullptr}; }
};

#if defined(__x86_64__)
#define QUILLO_X86_KERNELS 1

enum class WKind { F32, F16, BF16 };

// 16 weights of row `w` from column `c` as F32 (lanes past `mask` are zero).
template <WKind kind>
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline)) inline __m512 load_w(const void* w, int64_t c,
                                                                                                __mmask16 mask) {
  if constexpr (kind == WKind::F32) {
    return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(w) + c);
  } else if constexpr (kind == WKind::F16) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(w) + c));
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(w) + c);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// The lane sums of 16 vectors as one vector (lane n: the sum of v[n]), by a fixed tree that adds
// only lanes of the same vector, so a sum never depends on its neighbours.
__attribute__((target("avx512f"), always_inline)) inline __m512 reduce16(const __m512* v) {
  __m512 a[8], b[4];
#pragma GCC unroll 8
  for (int p = 0; p < 8; ++p)
    a[p] = _mm512_add_ps(_mm512_unpacklo_ps(v[2 * p], v[2 * p + 1]), _mm512_unpackhi_ps(v[2 * p], v[2 * p + 1]));
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    const __m512d x = _mm512_castps_pd(a[2 * q]), y = _mm512_castps_pd(a[2 * q + 1]);
    b[q] = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(x, y)), _mm512_castpd_ps(_mm512_unpackhi_pd(x, y)));
  }
  const __m512 c0 = _mm512_add_ps(_mm512_shuffle_f32x4(b[0], b[1], 0x88), _mm512_shuffle_f32x4(b[0], b[1], 0xdd));
  const __m512 c1 = _mm512_add_ps(_mm512_shuffle_f32x4(b[2], b[3], 0x88), _mm512_shuffle_f32x4(b[2], b[3], 0xdd));
  return _mm512_add_ps(_mm512_shuffle_f32x4(c0, c1, 0x88), _mm512_shuffle_f32x4(c0, c1, 0xdd));
}

// A tile is 4 rows of x by up to 6 weight rows (each kind of step sets its own count). With F32
// rows, 24 accumulators, 6 weights and a row of x fill the 32 vector registers, and each step
// loads a row of x once for 6 weight rows rather than 4, which the 16-row products need (the
// rows of x stream from the second-level cache on every tile): 6 rows measured 10-18% faster
// than 4 on 8 threads with the weights in cache, and a 16-row query 1-2 ms faster at F16 and F32
// weights. BF16 rows keep 4 (6 measured no faster).
constexpr int kTileX = 4;

// Stores the sums of 16 accumulators, slots [s0, s0 + 16) of the tile's RX x RW (x row i, weight
// row r at slot i * RW + r), at y[i * ldy + r].
template <int RX, int RW, int S0>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void store_sums16(const __m512 (&acc)[RX][RW], Out y,
                                                                                   int64_t ldy) {
  __m512 v[16];
#pragma GCC unroll 16
  for (int q = 0; q < 16; ++q) v[q] = S0 + q < RX * RW ? acc[((S0 + q) / RW) % RX][(S0 + q) % RW] : _mm512_setzero_ps();
  const __m512 sums = reduce16(v);
  constexpr int n = RX * RW - S0 < 16 ? RX * RW - S0 : 16;
  if (y.b) {
    const __m512i u = _mm512_castps_si512(sums);
    const __m512i lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
    const __m512i rounded = _mm512_srli_epi32(_mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)), lsb), 16);
    const __mmask16 nan =
        _mm512_cmpgt_epu32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7fffffff)), _mm512_set1_epi32(0x7f800000));
    const __m512i quiet = _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40));
    alignas(32) uint16_t h[16];
    _mm256_store_si256(reinterpret_cast<__m256i*>(h), _mm512_cvtepi32_epi16(_mm512_mask_mov_epi32(rounded, nan, quiet)));
#pragma GCC unroll 16
    for (int q = 0; q < n; ++q) y.b[(S0 + q) / RW * ldy + (S0 + q) % RW] = h[q];
    return;
  }
  alignas(64) float f[16];
  _mm512_store_ps(f, sums);
#pragma GCC unroll 16
  for (int q = 0; q < n; ++q) y.f[(S0 + q) / RW * ldy + (S0 + q) % RW] = f[q];
}

// Stores the RX x RW sums of `acc` at y[i * ldy + r]. A sum is reduced alike in any slot, so the
// slots a tile uses do not change its values.
template <int RX, int RW>
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void store_sums(const __m512 (&acc)[RX][RW], Out y,
                                                                                 int64_t ldy) {
  store_sums16<RX, RW, 0>(acc, y, ldy);
  if constexpr (RX * RW > 16) store_sums16<RX, RW, 16>(acc, y, ldy);
}

// The weights a tile fetches for later tiles of its panel while it runs from cache: `per_step`
// cache lines of [next, end) at every step (the weights stream from memory only on a tile's
// first pass over the rows of x).
struct Prefetch {
  const char* next = nullptr;
  const char* end = nullptr;
  int64_t per_step = 0;
};

// Into every cache level, one tile ahead: measured faster on 8 threads than the second level
// alone or two tiles ahead, at every weight type.
__attribute__((always_inline)) inline void prefetch_step(Prefetch& pf) {
  for (int64_t q = 0; q < pf.per_step && pf.next < pf.end; ++q, pf.next += 64) _mm_prefetch(pf.next, _MM_HINT_T0);
}

// The kinds of tile: the types of x and of the weights, the columns of a step and one step into
// the sums (lanes past `mask` are zero). F32 rows multiply weights widened to F32 in registers;
// BF16 rows with BF16 weights sum pairs of products in F32 with the dot-product instruction.
template <WKind kind>
struct F32Step {
  using X = float;
  using W = std::conditional_t<kind == WKind::F32, float, uint16_t>;
  using Mask = __mmask16;
  static constexpr int64_t kCols = 16;
  static constexpr int kTileW = 6;
  template <int RX, int RW>
  __attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline)) static void step(
      const X* const (&xr)[RX], const W* const (&wr)[RW], int64_t c, Mask mask, __m512 (&acc)[RX][RW]) {
    __m512 wv[RW];
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) wv[r] = load_w<kind>(wr[r], c, mask);
#pragma GCC unroll 4
    for (int i = 0; i < RX; ++i) {
      const __m512 xv = _mm512_maskz_loadu_ps(mask, xr[i] + c);
#pragma GCC unroll 6
      for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_fmadd_ps(xv, wv[r], acc[i][r]);
    }
  }
  // An unmasked step at x and w, their rows xs and ws bytes apart.
  template <int RX, int RW>
  __attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline)) static void full_step(
      const char* x, int64_t xs, const char* w, int64_t ws, __m512 (&acc)[RX][RW]) {
    __m512 wv[RW];
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) wv[r] = load_w<kind>(w + r * ws, 0, __mmask16(0xffff));
#pragma GCC unroll 4
    for (int i = 0; i < RX; ++i) {
      const __m512 xv = _mm512_loadu_ps(x + i * xs);
#pragma GCC unroll 6
      for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_fmadd_ps(xv, wv[r], acc[i][r]);
    }
  }
};

struct Bf16Step {
  using X = uint16_t;
  using W = uint16_t;
  using Mask = __mmask32;
  static constexpr int64_t kCols = 32;
  static constexpr int kTileW = 4;
  template <int RX, int RW>
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"), always_inline)) static void step(
      const X* const (&xr)[RX], const W* const (&wr)[RW], int64_t c, Mask mask, __m512 (&acc)[RX][RW]) {
    __m512i wv[RW];
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) wv[r] = _mm512_maskz_loadu_epi16(mask, wr[r] + c);
#pragma GCC unroll 4
    for (int i = 0; i < RX; ++i) {
      const __m512i xv = _mm512_maskz_loadu_epi16(mask, xr[i] + c);
#pragma GCC unroll 6
      for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_dpbf16_ps(acc[i][r], (__m512bh)xv, (__m512bh)wv[r]);
    }
  }
  template <int RX, int RW>
  __attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"), always_inline)) static void full_step(
      const char* x, int64_t xs, const char* w, int64_t ws, __m512 (&acc)[RX][RW]) {
    __m512i wv[RW];
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) wv[r] = _mm512_loadu_si512(w + r * ws);
#pragma GCC unroll 4
    for (int i = 0; i < RX; ++i) {
      const __m512i xv = _mm512_loadu_si512(x + i * xs);
#pragma GCC unroll 6
      for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_dpbf16_ps(acc[i][r], (__m512bh)xv, (__m512bh)wv[r]);
    }
  }
};

// y[i][r] = sum_c x[i][c] w[r][c] for RX rows of x (row stride k) and RW consecutive weight rows
// (stride k), a step of columns at a time; the last step is masked. (Compiled for the union of
// the kinds' instruction sets; each kind's step uses only its own.)
template <class S, int RX, int RW>
__attribute__((target("avx512f,avx512bw,avx512vl,f16c,avx512bf16"))) void tile(const typename S::X* x,
                                                                               const typename S::W* w, int64_t k,
                                                                               Out y, int64_t ldy, Prefetch& pf) {
  __m512 acc[RX][RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i)
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_setzero_ps();
  Prefetch q = pf;  // in registers
  // One pointer into x and one into the weights, the rows at fixed strides from them: with a
  // pointer per row the loop ran out of registers and kept some on the stack.
  constexpr int64_t xb = sizeof(typename S::X), wb = sizeof(typename S::W);
  const char* xp = reinterpret_cast<const char*>(x);
  const char* wp = reinterpret_cast<const char*>(w);
  int64_t c = 0;
  for (; c + S::kCols <= k; c += S::kCols, xp += S::kCols * xb, wp += S::kCols * wb) {
    prefetch_step(q);
    S::template full_step<RX, RW>(xp, k * xb, wp, k * wb, acc);
  }
  if (c < k) {
    const typename S::X* xr[RX];
    const typename S::W* wr[RW];
#pragma GCC unroll 4
    for (int i = 0; i < RX; ++i) xr[i] = x + i * k;
#pragma GCC unroll 6
    for (int r = 0; r < RW; ++r) wr[r] = w + r * k;
    S::template step<RX, RW>(xr, wr, c, typename S::Mask((1ull << (k - c)) - 1), acc);
  }
  store_sums<RX, RW>(acc, y, ldy);
  pf = q;
}

// Tiles ahead of the current one whose weights a tile prefetches.
constexpr int64_t kPrefetchTiles = 1;

// One panel: weight rows [j0, j0 + rows) against every row of x, in tiles of 4 x kTileW. A tile of
// weight rows is read from memory on its first pass over the rows of x and from cache on the
// others; every pass fetches its share of later tiles meanwhile.
template <int kTileW, class X, class W, class Tile>
void panel(const X* x, int64_t m, const W* w, int64_t k, int64_t j0, int64_t rows, Out y, int64_t ldy,
           int64_t step_cols, Tile&& tile) {
  const int64_t passes = (m + kTileX - 1) / kTileX, steps = (k + step_cols - 1) / step_cols;
  const auto* base = reinterpret_cast<const char*>(w + j0 * k);
  const int64_t tile_bytes = kTileW * k * int64_t(sizeof(W)), panel_bytes = rows * k * int64_t(sizeof(W));
  for (int64_t jr = 0; jr < rows; jr += kTileW) {
    const int rw = int(std::min<int64_t>(kTileW, rows - jr));
    const W* wt = w + (j0 + jr) * k;
    // The first tile fetches the next kPrefetchTiles (it reads its own from memory), every later
    // one the tile kPrefetchTiles ahead; none fetches past its panel, whose rows another task
    // reads.
    const int64_t t = jr / kTileW;
    const int64_t lo = (t == 0 ? 1 : t + kPrefetchTiles) * tile_bytes;
    const int64_t hi = std::min(panel_bytes, (t + kPrefetchTiles + 1) * tile_bytes);
    const int64_t lines = hi > lo ? (hi - lo + 63) / 64 : 0;
    Prefetch pf{base + lo, base + std::max(lo, hi), (lines + passes * steps - 1) / (passes * steps)};
    for (int64_t p = 0; p < passes; ++p) {
      const int64_t i0 = p * kTileX;
      tile(int(std::min<int64_t>(kTileX, m - i0)), rw, x + i0 * k, wt, y.at(i0 * ldy + j0 + jr), pf);
    }
  }
}

// Calls T<RX, RW>::run for the runtime counts (RX 1..4, RW 1..MaxW, MaxW at most 6).
template <int MaxW, template <int, int> class T, class... A>
void dispatch(int rx, int rw, A&&... a) {
  auto by_w = [&]<int RX>() {
    auto at = [&]<int RW>() {
      if constexpr (RW <= MaxW) T<RX, RW>::run(a...);
    };
    switch (std::min(rw, MaxW)) {
      case 1: return at.template operator()<1>();
      case 2: return at.template operator()<2>();
      case 3: return at.template operator()<3>();
      case 4: return at.template operator()<4>();
      case 5: return at.template operator()<5>();
      default: return at.template operator()<6>();
    }
  };
  switch (rx) {
    case 1: return by_w.template operator()<1>();
    case 2: return by_w.template operator()<2>();
    case 3: return by_w.template operator()<3>();
    default: return by_w.template operator()<4>();
  }
}

template <class S>
struct Tile {
  template <int RX, int RW>
  struct T {
    static void run(const typename S::X* x, const typename S::W* w, int64_t k, Out y, int64_t ldy, Prefetch& pf) {
      tile<S, RX, RW>(x, w, k, y, ldy, pf);
    }
  };
};

// The same products on processors without AVX-512: 8 lanes and 16 vector registers. A tile is 4
// rows of x by 3 weight rows: 12 accumulators, 3 weights and a row of x fill the registers, and a
// step loads 7 vectors for 12 multiply-adds (the two multiply-add units stay busy on the loads
// the processor can issue per cycle). Each sum runs over 8 lanes, then a fixed tree.
namespace avx2 {

constexpr int kTileW = 3;
constexpr int64_t kCols = 8;

// 8 weights at `w` as F32.
template <WKind kind>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline __m256 load_w(const char* w) {
  if constexpr (kind == WKind::F32) {
    return _mm256_loadu_ps(reinterpret_cast<const float*>(w));
  } else if constexpr (kind == WKind::F16) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)));
  } else {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
}

template <WKind kind>
float weight_at(const void* w, int64_t i) {
  if constexpr (kind == WKind::F32) {
    return static_cast<const float*>(w)[i];
  } else {
    const uint16_t h = static_cast<const uint16_t*>(w)[i];
    if constexpr (kind == WKind::F16) return c10::detail::fp16_ieee_to_fp32_value(h);
    uint32_t u = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
}

// The lane sums of 8 vectors as one vector (lane n: the sum of v[n]) by a fixed tree that adds
// only lanes of the same vector.
__attribute__((target("avx2"), always_inline)) inline __m256 reduce8(const __m256* v) {
  __m256 a[4], b[2];
#pragma GCC unroll 4
  for (int p = 0; p < 4; ++p)
    a[p] = _mm256_add_ps(_mm256_unpacklo_ps(v[2 * p], v[2 * p + 1]), _mm256_unpackhi_ps(v[2 * p], v[2 * p + 1]));
#pragma GCC unroll 2
  for (int q = 0; q < 2; ++q) {
    const __m256d x = _mm256_castps_pd(a[2 * q]), y = _mm256_castps_pd(a[2 * q + 1]);
    b[q] = _mm256_add_ps(_mm256_castpd_ps(_mm256_unpacklo_pd(x, y)), _mm256_castpd_ps(_mm256_unpackhi_pd(x, y)));
  }
  return _mm256_add_ps(_mm256_permute2f128_ps(b[0], b[1], 0x20), _mm256_permute2f128_ps(b[0], b[1], 0x31));
}

// The sums of 8 accumulators, slots [S0, S0 + 8) of the tile (x row i, weight row r at slot
// i * RW + r), into sums.
template <int RX, int RW, int S0>
__attribute__((target("avx2"), always_inline)) inline void sums8(const __m256 (&acc)[RX][RW], float* sums) {
  __m256 v[8];
#pragma GCC unroll 8
  for (int q = 0; q < 8; ++q) v[q] = S0 + q < RX * RW ? acc[((S0 + q) / RW) % RX][(S0 + q) % RW] : _mm256_setzero_ps();
  _mm256_storeu_ps(sums + S0, reduce8(v));
}

// One step of 8 columns: the weights widened to F32 in registers, each row of x loaded once for
// the RW weight rows. Rows of x are xs bytes apart, weight rows ws bytes.
template <WKind kind, int RX, int RW>
__attribute__((target("avx2,fma,f16c"), always_inline)) inline void step(const char* x, int64_t xs, const char* w,
                                                                          int64_t ws, __m256 (&acc)[RX][RW]) {
  __m256 wv[RW];
#pragma GCC unroll 3
  for (int r = 0; r < RW; ++r) wv[r] = load_w<kind>(w + r * ws);
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i) {
    const __m256 xv = _mm256_loadu_ps(reinterpret_cast<const float*>(x + i * xs));
#pragma GCC unroll 3
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm256_fmadd_ps(xv, wv[r], acc[i][r]);
  }
}

template <WKind kind, int RX, int RW>
__attribute__((target("avx2,fma,f16c"))) void tile(const float* x, const void* w, int64_t k, Out y, int64_t ldy,
                                                    Prefetch& pf) {
  __m256 acc[RX][RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i)
#pragma GCC unroll 3
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm256_setzero_ps();
  Prefetch q = pf;  // in registers
  constexpr int64_t wb = kind == WKind::F32 ? 4 : 2;
  const char* xp = reinterpret_cast<const char*>(x);
  const char* wp = static_cast<const char*>(w);
  int64_t c = 0;
  for (; c + kCols <= k; c += kCols, xp += kCols * 4, wp += kCols * wb) {
    prefetch_step(q);
    step<kind, RX, RW>(xp, k * 4, wp, k * wb, acc);
  }
  if (c < k) {
    // The last columns from zero-padded copies (the F32 copies of the weights are exact).
    alignas(32) float xt[RX][kCols] = {}, wt[RW][kCols] = {};
    for (int i = 0; i < RX; ++i)
      for (int64_t j = 0; c + j < k; ++j) xt[i][j] = x[i * k + c + j];
    for (int r = 0; r < RW; ++r)
      for (int64_t j = 0; c + j < k; ++j) wt[r][j] = weight_at<kind>(w, r * k + c + j);
    step<WKind::F32, RX, RW>(reinterpret_cast<const char*>(xt), kCols * 4, reinterpret_cast<const char*>(wt),
                             kCols * 4, acc);
  }
  alignas(32) float sums[16];
  sums8<RX, RW, 0>(acc, sums);
  if constexpr (RX * RW > 8) sums8<RX, RW, 8>(acc, sums);
  for (int i = 0; i < RX; ++i) {
    if (y.b) round_to_bf16(sums + i * RW, y.b + i * ldy, RW);
    else std::memcpy(y.f + i * ldy, sums + i * RW, RW * sizeof(float));
  }
  pf = q;
}

template <WKind kind>
struct Tile {
  template <int RX, int RW>
  struct T {
    static void run(const float* x, const void* w, int64_t k, Out y, int64_t ldy, Prefetch& pf) {
      tile<kind, RX, RW>(x, w, k, y, ldy, pf);
    }
  };
};

}  // namespace avx2

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c");
  return yes;
}

bool has_avx2() {
  static const bool yes =
      __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
  return yes;
}

bool has_avx512_bf16() {
  static const bool yes = has_avx512() && __builtin_cpu_supports("avx512bf16");
  return yes;
}
#endif

void half_to_float(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; ++i) d[i] = c10::detail::fp16_ieee_to_fp32_value(s[i]);
}

QUILLO_CLONES void bfloat_to_float(const uint16_t* s, float* d, int64_t n) {
  auto* out = reinterpret_cast<uint32_t*>(d);
  for (int64_t i = 0; i < n; ++i) out[i] = uint32_t(s[i]) << 16;  // exact
}

// One dot product in a fixed order: 16 lanes of partial sums, then a fixed tree. Lane-wise sums
// vectorise on any target without reassociating, and the order never depends on other rows (a
// library product may change its blocking with the row count).
float dot_fixed(const float* a, const float* b, int64_t k) {
  float lane[16] = {};
  int64_t c = 0;
  for (; c + 16 <= k; c += 16)
    for (int l = 0; l < 16; ++l) lane[l] += a[c + l] * b[c + l];
  for (int l = 0; c + l < k; ++l) lane[l] += a[c + l] * b[c + l];
  for (int width = 8; width > 0; width /= 2)
    for (int l = 0; l < width; ++l) lane[l] += lane[l + width];
  return lane[0];
}

// Portable panel: converts the panel's weights to F32 in a per-thread buffer, then one fixed-order
// dot product per result.
void panel_plain(const float* x, int64_t m, const at::Tensor& w, int64_t k, int64_t j0, int64_t rows, float* y,
                int64_t ldy) {
  const auto wt = w.scalar_type();
  const float* p;
  thread_local std::vector<float> buffer;
  if (wt == at::kFloat) {
    p = w.data_ptr<float>() + j0 * k;
  } else {
    if (buffer.size() < size_t(rows * k)) buffer.resize(size_t(rows * k));
    const auto* src = reinterpret_cast<const uint16_t*>(w.data_ptr()) + j0 * k;
    if (wt == at::kHalf) half_to_float(src, buffer.data(), rows * k);
    else bfloat_to_float(src, buffer.data(), rows * k);
    p = buffer.data();
  }
  for (int64_t i = 0; i < m; ++i)
    for (int64_t r = 0; r < rows; ++r) y[i * ldy + j0 + r] = dot_fixed(x + i * k, p + r * k, k);
}

std::atomic<bool> g_force_avx2{false};

}  // namespace

struct FewRowsProduct::Impl {
  at::Tensor x_in, x;
  std::vector<const at::Tensor*> ws;
  PanelDone done;
  int64_t m = 0, k = 0;
  at::ScalarType out_type = at::kFloat;
  // bf16_rows: BF16 rows of x stay as they are here and each thread widens them to F32 once, at
  // its first task (so they may be written by an earlier phase of the job).
  bool bf16_kernel = false, f32_kernel = false, avx2_kernel = false, bf16_rows = false, to_bf16 = false,
       tiles_round = false;
  uint64_t stamp = 0;  // tells this product's rows from any other's in a thread's copy
  std::vector<at::Tensor> outs, rounded;
  std::vector<RowBlock> plan;  // one panel per task

  // This thread's F32 copy of the BF16 rows of x.
  const float* widened_rows() const {
    thread_local std::vector<float> rows;
    thread_local uint64_t of = 0;
    if (of != stamp) {
      rows.resize(size_t(m * k));
      bfloat_to_float(reinterpret_cast<const uint16_t*>(x.data_ptr()), rows.data(), m * k);
      of = stamp;
    }
    return rows.data();
  }

  // The products of weight rows [j0, j0 + rows) of w with every row of x, into y (row stride n).
  void products(const at::Tensor& w, int64_t n, int64_t j0, int64_t rows, Out y) const {
#ifdef QUILLO_X86_KERNELS
    auto run = [&]<class S>(const typename S::X* xp, const typename S::W* wp) {
      panel<S::kTileW>(xp, m, wp, k, j0, rows, y, n, S::kCols,
            [&](int rx, int rw, const typename S::X* xr, const typename S::W* wr, Out yr, Prefetch& pf) {
              dispatch<S::kTileW, Tile<S>::template T>(rx, rw, xr, wr, k, yr, n, pf);
            });
    };
    const auto* wh = reinterpret_cast<const uint16_t*>(w.data_ptr());
    if (bf16_kernel) return run.template operator()<Bf16Step>(reinterpret_cast<const uint16_t*>(x.data_ptr()), wh);
    if (f32_kernel) {
      const float* xp = x.data_ptr<float>();
      const auto wt = w.scalar_type();
      if (wt == at::kFloat) return run.template operator()<F32Step<WKind::F32>>(xp, w.data_ptr<float>());
      if (wt == at::kHalf) return run.template operator()<F32Step<WKind::F16>>(xp, wh);
      return run.template operator()<F32Step<WKind::BF16>>(xp, wh);
    }
    if (avx2_kernel) {
      const float* xf = bf16_rows ? widened_rows() : x.data_ptr<float>();
      auto run2 = [&]<WKind kind, class W>(const W* wp) {
        panel<avx2::kTileW>(xf, m, wp, k, j0, rows, y, n, avx2::kCols,
                            [&](int rx, int rw, const float* xr, const W* wr, Out yr, Prefetch& pf) {
                              dispatch<avx2::kTileW, avx2::Tile<kind>::template T>(rx, rw, xr, wr, k, yr, n, pf);
                            });
      };
      const auto wt = w.scalar_type();
      if (wt == at::kFloat) return run2.template operator()<WKind::F32>(w.data_ptr<float>());
      if (wt == at::kHalf) return run2.template operator()<WKind::F16>(wh);
      return run2.template operator()<WKind::BF16>(wh);
    }
#endif
    panel_plain(x.data_ptr<float>(), m, w, k, j0, rows, y.f, n);
  }
};

FewRowsProduct::FewRowsProduct(const at::Tensor& x_in, const std::vector<const at::Tensor*>& ws, PanelDone done,
                               const std::vector<RowBlock>& order)
    : impl_(std::make_unique<Impl>()) {
  TORCH_CHECK(x_in.dim() == 2, "few_rows_linears: rows of ", x_in.dim(), " dimensions");
  Impl& p = *impl_;
  const int64_t m = x_in.size(0), k = x_in.size(1);
  for (const auto* w : ws) {
    TORCH_CHECK(w->dim() == 2 && w->size(1) == k && w->is_contiguous(), "few_rows_linears: shapes ", x_in.sizes(),
                " and ", w->sizes(), " do not chain");
    const auto wt = w->scalar_type();
    TORCH_CHECK(wt == at::kFloat || wt == at::kHalf || wt == at::kBFloat16, "few_rows_linears: weights of ", wt);
  }
  p.out_type = x_in.scalar_type();
  const bool all_bf16 = p.out_type == at::kBFloat16 &&
                        std::all_of(ws.begin(), ws.end(), [](const at::Tensor* w) { return w->scalar_type() == at::kBFloat16; });
#ifdef QUILLO_X86_KERNELS
  const bool avx2_only = g_force_avx2.load(std::memory_order_relaxed) && has_avx2();
  p.bf16_kernel = !avx2_only && all_bf16 && has_avx512_bf16();
  p.f32_kernel = !avx2_only && has_avx512();
  p.avx2_kernel = !p.f32_kernel && has_avx2();
  p.bf16_rows = all_bf16 && p.avx2_kernel;
  if (p.bf16_rows) {
    static std::atomic<uint64_t> products{0};
    p.stamp = products.fetch_add(1, std::memory_order_relaxed) + 1;
  }
#endif
  p.x_in = x_in;
  p.x = p.bf16_kernel || p.bf16_rows ? x_in.contiguous() : x_in.to(at::kFloat).contiguous();
  p.ws = ws;
  p.done = std::move(done);
  p.m = m;
  p.k = k;
  // A BF16 result is rounded by the task that computed its columns, on the pool (by the tiles
  // themselves where the vector kernels run, with no F32 sums in memory); with an epilogue the
  // sums are the result.
  p.to_bf16 = !p.done && p.out_type == at::kBFloat16;
  p.tiles_round = p.to_bf16 && (p.bf16_kernel || p.f32_kernel || p.avx2_kernel) && m > 0 && k > 0;
  for (const auto* w : ws) {
    p.outs.push_back(p.tiles_round ? at::Tensor() : at::empty({m, w->size(0)}, p.x.options().dtype(at::kFloat)));
    if (p.to_bf16) p.rounded.push_back(at::empty({m, w->size(0)}, p.x.options().dtype(at::kBFloat16)));
  }
  if (m == 0 || k == 0) {
    for (auto& o : p.outs) o.zero_();
    if (p.to_bf16)
      for (size_t wi = 0; wi < ws.size(); ++wi) p.rounded[wi].copy_(p.outs[wi]);
    if (p.done && m > 0)
      for (size_t wi = 0; wi < ws.size(); ++wi)
        for (int64_t j0 = 0, n = ws[wi]->size(0); j0 < n; j0 += kPanelRows)
          p.done(wi, j0, std::min(kPanelRows, n - j0), p.outs[wi].data_ptr<float>() + j0, n);
    return;
  }
  // The panels weight by weight, or in the caller's order: every block cut into panels, in block
  // order.
  if (order.empty()) {
    for (size_t wi = 0; wi < ws.size(); ++wi)
      for (int64_t j0 = 0, n = ws[wi]->size(0); j0 < n; j0 += kPanelRows)
        p.plan.push_back({wi, j0, std::min(kPanelRows, n - j0)});
    return;
  }
  std::vector<std::vector<std::pair<int64_t, int64_t>>> spans(ws.size());
  for (const auto& b : order) {
    TORCH_CHECK(b.wi < ws.size() && b.j0 >= 0 && b.rows > 0 && b.j0 + b.rows <= ws[b.wi]->size(0),
                "few_rows_linears: a block outside its weight");
    spans[b.wi].emplace_back(b.j0, b.rows);
    for (int64_t j = b.j0; j < b.j0 + b.rows; j += kPanelRows)
      p.plan.push_back({b.wi, j, std::min(kPanelRows, b.j0 + b.rows - j)});
  }
  for (size_t wi = 0; wi < ws.size(); ++wi) {
    std::sort(spans[wi].begin(), spans[wi].end());
    int64_t next = 0;
    for (const auto& [j0, rows] : spans[wi]) {
      TORCH_CHECK(j0 == next, "few_rows_linears: the blocks do not tile weight ", wi);
      next = j0 + rows;
    }
    TORCH_CHECK(next == ws[wi]->size(0), "few_rows_linears: the blocks do not tile weight ", wi);
  }
}

FewRowsProduct::~FewRowsProduct() = default;

int64_t FewRowsProduct::tasks() const { return int64_t(impl_->plan.size()); }

bool FewRowsProduct::reads_in_tasks() const {
  return impl_->x.data_ptr() == impl_->x_in.data_ptr() && impl_->x.scalar_type() == impl_->x_in.scalar_type();
}

void FewRowsProduct::run(int64_t task) const {
  const Impl& p = *impl_;
  const RowBlock b = p.plan[size_t(task)];
  const at::Tensor& w = *p.ws[b.wi];
  const int64_t n = w.size(0), j0 = b.j0, rows = b.rows;
  if (p.tiles_round)
    return p.products(w, n, j0, rows, Out{nullptr, reinterpret_cast<uint16_t*>(p.rounded[b.wi].data_ptr())});
  float* y = p.outs[b.wi].data_ptr<float>();
  p.products(w, n, j0, rows, Out{y, nullptr});
  if (p.done) p.done(b.wi, j0, rows, y + j0, n);
  if (p.to_bf16) {
    auto* out = reinterpret_cast<uint16_t*>(p.rounded[b.wi].data_ptr());
    for (int64_t i = 0; i < p.m; ++i) round_to_bf16(y + i * n + j0, out + i * n + j0, rows);
  }
}

at::Tensor FewRowsProduct::result(size_t wi) const {
  const Impl& p = *impl_;
  if (p.to_bf16) return p.rounded[wi];
  if (!p.done && p.out_type != at::kFloat) return p.outs[wi].to(p.out_type);
  return p.outs[wi];
}

bool force_avx2_few_rows(bool on) {
  g_force_avx2.store(on, std::memory_order_relaxed);
#ifdef QUILLO_X86_KERNELS
  return has_avx2();
#else
  return false;
#endif
}

bool few_rows_read_bf16_rows() {
#ifdef QUILLO_X86_KERNELS
  return has_avx512_bf16() || (!has_avx512() && has_avx2());
#else
  return false;
#endif
}

std::vector<at::Tensor> few_rows_linears(const at::Tensor& x, const std::vector<const at::Tensor*>& ws,
                                         const PanelDone& done, const std::vector<RowBlock>& order) {
  const FewRowsProduct product(x, ws, done, order);
  parallel_tasks(product.tasks(), [&](int64_t task) { product.run(task); });
  std::vector<at::Tensor> out;
  for (size_t wi = 0; wi < ws.size(); ++wi) out.push_back(product.result(wi));
  return out;
}

at::Tensor few_rows_linear(const at::Tensor& x, const at::Tensor& w) { return few_rows_linears(x, {&w})[0]; }

namespace {

float to_float(float v) { return v; }
float to_float(c10::BFloat16 v) { return float(v); }

template <class T>
void rms_rows(const T* x, const float* w, int64_t rows, int64_t d, float epsilon, T* y) {
  std::vector<float> row(static_cast<size_t>(d), 0.0f);
  for (int64_t r = 0; r < rows; ++r) {
    const T* xr = x + r * d;
    float sum = 0.0f;
    for (int64_t c = 0; c < d; ++c) {
      row[size_t(c)] = to_float(xr[c]);
      sum += row[size_t(c)] * row[size_t(c)];
    }
    const float inv = 1.0f / std::sqrt(sum / float(d) + epsilon);
    for (int64_t c = 0; c < d; ++c) y[r * d + c] = T(row[size_t(c)] * inv * w[c]);
  }
}

#ifdef QUILLO_X86_KERNELS
// The same with 16 lanes: each lane sums its own columns, then a fixed tree adds the lanes.
template <class T>
__attribute__((target("avx512f,avx512bw,avx512vl"), always_inline)) inline __m512 load16(const T* p, __mmask16 m) {
  if constexpr (std::is_same_v<T, float>) {
    return _mm512_maskz_loadu_ps(m, p);
  } else {
    const __m256i h = _mm256_maskz_loadu_epi16(m, p);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

template <class T>
__attribute__((target("avx512f,avx512bw,avx512vl"))) void rms_rows_avx512(const T* x, const float* w, int64_t rows,
                                                                          int64_t d, float epsilon, T* y) {
  for (int64_t r = 0; r < rows; ++r) {
    const T* xr = x + r * d;
    __m512 acc = _mm512_setzero_ps();
    for (int64_t c = 0; c < d; c += 16) {
      const __mmask16 m = d - c >= 16 ? __mmask16(0xffff) : __mmask16((1u << (d - c)) - 1);
      const __m512 v = load16(xr + c, m);
      acc = _mm512_fmadd_ps(v, v, acc);
    }
    const float inv = 1.0f / std::sqrt(_mm512_reduce_add_ps(acc) / float(d) + epsilon);
    const __m512 scale = _mm512_set1_ps(inv);
    for (int64_t c = 0; c < d; c += 16) {
      const __mmask16 m = d - c >= 16 ? __mmask16(0xffff) : __mmask16((1u << (d - c)) - 1);
      const __m512 v = _mm512_mul_ps(_mm512_mul_ps(load16(xr + c, m), scale), _mm512_maskz_loadu_ps(m, w + c));
      if constexpr (std::is_same_v<T, float>) {
        _mm512_mask_storeu_ps(y + r * d + c, m, v);
      } else {
        // Nearest even, NaN to the quiet NaN: the library's rounding to BF16.
        const __m512i u = _mm512_castps_si512(v);
        __m512i b = _mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7fff)),
                                     _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1)));
        b = _mm512_mask_mov_epi32(_mm512_srli_epi32(b, 16), _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q),
                                  _mm512_set1_epi32(0x7fc0));
        _mm256_mask_storeu_epi16(y + r * d + c, m, _mm512_cvtepi32_epi16(b));
      }
    }
  }
}
#endif

}  // namespace

at::Tensor rms_norm_rows(const at::Tensor& x_in, const at::Tensor& weight, float epsilon) {
  const int64_t d = x_in.size(-1);
  TORCH_CHECK(weight.dim() == 1 && weight.size(0) == d, "a normalisation over ", weight.numel(), " values got ", d);
  const auto t = x_in.scalar_type();
  if (t != at::kFloat && t != at::kBFloat16) {
    auto y = rms_norm_rows(x_in.to(at::kFloat), weight, epsilon);
    return y.to(t);
  }
  auto x = x_in.contiguous();
  auto w = weight.to(at::kFloat).contiguous();
  auto y = at::empty_like(x);
  const int64_t rows = d == 0 ? 0 : x.numel() / d;
  const float* pw = w.data_ptr<float>();
  if (t == at::kFloat) {
#ifdef QUILLO_X86_KERNELS
    if (has_avx512()) {
      rms_rows_avx512(x.data_ptr<float>(), pw, rows, d, epsilon, y.data_ptr<float>());
      return y;
    }
#endif
    rms_rows(x.data_ptr<float>(), pw, rows, d, epsilon, y.data_ptr<float>());
  } else {
    const auto* px = reinterpret_cast<const c10::BFloat16*>(x.data_ptr());
    auto* py = reinterpret_cast<c10::BFloat16*>(y.data_ptr());
#ifdef QUILLO_X86_KERNELS
    if (has_avx512()) {
      rms_rows_avx512(px, pw, rows, d, epsilon, py);
      return y;
    }
#endif
    rms_rows(px, pw, rows, d, epsilon, py);
  }
  return y;
}

}  // namespace quillo::pplx::tensor
