// Products of a few activation rows with whole weight matrices. Their time is the time of reading
// the weights once, so the kernels read each weight in its stored type straight from memory (F16
// and BF16 are never converted whole) and multiply it with every activation row while it is in
// cache. Each output value is one dot product accumulated in a fixed order, whatever the number
// of rows around it, so a row gives the same result alone and batched with others.
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

// Weight rows per task: small enough to share a product out over the threads, large enough that
// the handing out costs nothing.
constexpr int64_t kPanelRows = 32;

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

constexpr int kTileX = 4, kTileW = 4;

// Stores the RX x RW sums of `acc` (x row i, weight row r) into y[i * ldy + r].
template <int RX, int RW>
__attribute__((target("avx512f"), always_inline)) inline void store_sums(const __m512 (&acc)[RX][RW], float* y,
                                                                          int64_t ldy) {
  __m512 v[16];
#pragma GCC unroll 4
  for (int i = 0; i < kTileX; ++i)
#pragma GCC unroll 4
    for (int r = 0; r < kTileW; ++r) v[i * kTileW + r] = i < RX && r < RW ? acc[i % RX][r % RW] : _mm512_setzero_ps();
  alignas(64) float sums[16];
  _mm512_store_ps(sums, reduce16(v));
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i)
#pragma GCC unroll 4
    for (int r = 0; r < RW; ++r) y[i * ldy + r] = sums[i * kTileW + r];
}

// The weights a tile fetches for a later tile while it runs from cache: `per_step` cache lines
// from `next` on at every step (the weights stream from memory only on a tile's first pass over
// the rows of x; prefetches past the matrix never fault).
struct Prefetch {
  const char* next = nullptr;
  int64_t per_step = 0;
};

// Into the second-level cache: the first-level one holds the rows of x, and its few miss
// buffers would bound how much of the stream is in flight.
__attribute__((always_inline)) inline void prefetch_step(const char*& p, int64_t per_step) {
  for (int64_t q = 0; q < per_step; ++q, p += 64) _mm_prefetch(p, _MM_HINT_T1);
}

// One step of columns [c, c + 16) (lanes past `mask` are zero) into the sums of a tile.
template <WKind kind, int RX, int RW, class W>
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline)) inline void step_f32(
    const float* const (&xr)[RX], const W* const (&wr)[RW], int64_t c, __mmask16 mask, __m512 (&acc)[RX][RW]) {
  __m512 wv[RW];
#pragma GCC unroll 4
  for (int r = 0; r < RW; ++r) wv[r] = load_w<kind>(wr[r], c, mask);
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i) {
    const __m512 xv = _mm512_maskz_loadu_ps(mask, xr[i] + c);
#pragma GCC unroll 4
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_fmadd_ps(xv, wv[r], acc[i][r]);
  }
}

// The same for BF16 rows and weights, columns [c, c + 32).
template <int RX, int RW>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"), always_inline)) inline void step_bf16(
    const uint16_t* const (&xr)[RX], const uint16_t* const (&wr)[RW], int64_t c, __mmask32 mask,
    __m512 (&acc)[RX][RW]) {
  __m512i wv[RW];
#pragma GCC unroll 4
  for (int r = 0; r < RW; ++r) wv[r] = _mm512_maskz_loadu_epi16(mask, wr[r] + c);
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i) {
    const __m512i xv = _mm512_maskz_loadu_epi16(mask, xr[i] + c);
#pragma GCC unroll 4
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_dpbf16_ps(acc[i][r], (__m512bh)xv, (__m512bh)wv[r]);
  }
}

// y[i][r] = sum_c x[i][c] w[r][c] for RX rows of x (F32, row stride k) and RW consecutive weight
// rows (stride k), 16 columns a step; the last step is masked.
template <WKind kind, int RX, int RW>
__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void tile_f32(const float* x, const void* w_in, int64_t k,
                                                                       float* y, int64_t ldy, Prefetch pf) {
  using W = std::conditional_t<kind == WKind::F32, float, uint16_t>;
  const W* w = static_cast<const W*>(w_in);
  const float* xr[RX];
  const W* wr[RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i) xr[i] = x + i * k;
#pragma GCC unroll 4
  for (int r = 0; r < RW; ++r) wr[r] = w + r * k;
  __m512 acc[RX][RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i)
#pragma GCC unroll 4
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_setzero_ps();
  const char* p = pf.next;
  int64_t c = 0;
  for (; c + 16 <= k; c += 16) {
    prefetch_step(p, pf.per_step);
    step_f32<kind>(xr, wr, c, __mmask16(0xffff), acc);
  }
  if (c < k) step_f32<kind>(xr, wr, c, __mmask16((1u << (k - c)) - 1), acc);
  store_sums<RX, RW>(acc, y, ldy);
}

// The same for BF16 rows and BF16 weights: pairs of products summed in F32 by the dot-product
// instruction, 32 columns a step.
template <int RX, int RW>
__attribute__((target("avx512f,avx512bw,avx512vl,avx512bf16"))) void tile_bf16(const uint16_t* x, const uint16_t* w,
                                                                              int64_t k, float* y, int64_t ldy,
                                                                              Prefetch pf) {
  const uint16_t* xr[RX];
  const uint16_t* wr[RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i) xr[i] = x + i * k;
#pragma GCC unroll 4
  for (int r = 0; r < RW; ++r) wr[r] = w + r * k;
  __m512 acc[RX][RW];
#pragma GCC unroll 4
  for (int i = 0; i < RX; ++i)
#pragma GCC unroll 4
    for (int r = 0; r < RW; ++r) acc[i][r] = _mm512_setzero_ps();
  const char* p = pf.next;
  int64_t c = 0;
  for (; c + 32 <= k; c += 32) {
    prefetch_step(p, pf.per_step);
    step_bf16(xr, wr, c, __mmask32(0xffffffffu), acc);
  }
  if (c < k) step_bf16(xr, wr, c, __mmask32((1ull << (k - c)) - 1), acc);
  store_sums<RX, RW>(acc, y, ldy);
}

// Tiles ahead of the current one whose weights a tile prefetches.
constexpr int64_t kPrefetchTiles = 2;

// One panel: weight rows [j0, j0 + rows) against every row of x, in tiles of 4 x 4. A tile of
// weight rows is read from memory on its first pass over the rows of x and from cache on the
// others; every pass fetches its share of a later tile meanwhile.
template <class X, class W, class Tile>
void panel(const X* x, int64_t m, const W* w, int64_t k, int64_t j0, int64_t rows, float* y, int64_t ldy,
           int64_t step_cols, Tile&& tile) {
  const int64_t passes = (m + kTileX - 1) / kTileX, steps = (k + step_cols - 1) / step_cols;
  const int64_t lines = (kTileW * k * int64_t(sizeof(W)) + 63) / 64;
  const int64_t per_step = (lines + passes * steps - 1) / (passes * steps);
  // The first tiles, which no earlier tile of this panel fetched.
  const char* first = reinterpret_cast<const char*>(w + j0 * k);
  for (int64_t l = 0; l < std::min(rows, kPrefetchTiles * kTileW) * k * int64_t(sizeof(W)); l += 64)
    _mm_prefetch(first + l, _MM_HINT_T1);
  for (int64_t jr = 0; jr < rows; jr += kTileW) {
    const int rw = int(std::min<int64_t>(kTileW, rows - jr));
    const W* wt = w + (j0 + jr) * k;
    Prefetch pf{reinterpret_cast<const char*>(wt + kPrefetchTiles * kTileW * k), per_step};
    for (int64_t p = 0; p < passes; ++p, pf.next += per_step * steps * 64) {
      const int64_t i0 = p * kTileX;
      tile(int(std::min<int64_t>(kTileX, m - i0)), rw, x + i0 * k, wt, y + i0 * ldy + j0 + jr, pf);
    }
  }
}

// Calls T<RX, RW>::run for the runtime counts (1..4 each).
template <template <int, int> class T, class... A>
void dispatch(int rx, int rw, A&&... a) {
  auto by_w = [&]<int RX>() {
    switch (rw) {
      case 1: return T<RX, 1>::run(a...);
      case 2: return T<RX, 2>::run(a...);
      case 3: return T<RX, 3>::run(a...);
      default: return T<RX, 4>::run(a...);
    }
  };
  switch (rx) {
    case 1: return by_w.template operator()<1>();
    case 2: return by_w.template operator()<2>();
    case 3: return by_w.template operator()<3>();
    default: return by_w.template operator()<4>();
  }
}

template <WKind kind>
struct F32Tile {
  template <int RX, int RW>
  struct T {
    static void run(const float* x, const void* w, int64_t k, float* y, int64_t ldy, Prefetch pf) {
      tile_f32<kind, RX, RW>(x, w, k, y, ldy, pf);
    }
  };
};

template <int RX, int RW>
struct Bf16Tile {
  static void run(const uint16_t* x, const uint16_t* w, int64_t k, float* y, int64_t ldy, Prefetch pf) {
    tile_bf16<RX, RW>(x, w, k, y, ldy, pf);
  }
};

bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c");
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

void bfloat_to_float(const uint16_t* s, float* d, int64_t n) {
  auto* out = reinterpret_cast<uint32_t*>(d);
  for (int64_t i = 0; i < n; ++i) out[i] = uint32_t(s[i]) << 16;  // exact
}

// Portable panel: converts the panel's weights to F32 in a per-thread buffer, then one BLAS call.
void panel_blas(const float* x, int64_t m, const at::Tensor& w, int64_t k, int64_t j0, int64_t rows, float* y,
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
  sgemm(false, true, m, rows, k, x, k, p, k, 0.0f, y + j0, ldy);
}

}  // namespace

std::vector<at::Tensor> few_rows_linears(const at::Tensor& x_in, const std::vector<const at::Tensor*>& ws,
                                         const PanelDone& done) {
  TORCH_CHECK(x_in.dim() == 2, "few_rows_linears: rows of ", x_in.dim(), " dimensions");
  const int64_t m = x_in.size(0), k = x_in.size(1);
  for (const auto* w : ws) {
    TORCH_CHECK(w->dim() == 2 && w->size(1) == k && w->is_contiguous(), "few_rows_linears: shapes ", x_in.sizes(),
                " and ", w->sizes(), " do not chain");
    const auto wt = w->scalar_type();
    TORCH_CHECK(wt == at::kFloat || wt == at::kHalf || wt == at::kBFloat16, "few_rows_linears: weights of ", wt);
  }
  const auto out_type = x_in.scalar_type();
  const bool all_bf16 = out_type == at::kBFloat16 &&
                        std::all_of(ws.begin(), ws.end(), [](const at::Tensor* w) { return w->scalar_type() == at::kBFloat16; });
#ifdef QUILLO_X86_KERNELS
  const bool bf16_kernel = all_bf16 && has_avx512_bf16();
  const bool f32_kernel = has_avx512();
#else
  const bool bf16_kernel = false, f32_kernel = false;
#endif
  const auto x = bf16_kernel ? x_in.contiguous() : x_in.to(at::kFloat).contiguous();
  std::vector<at::Tensor> outs, rounded;
  std::vector<int64_t> first_task;  // task index where each weight's panels begin
  int64_t tasks = 0;
  // A BF16 result is rounded by the task that computed its columns, on the pool; with an epilogue
  // the sums are the result.
  const bool to_bf16 = !done && out_type == at::kBFloat16;
  for (const auto* w : ws) {
    outs.push_back(at::empty({m, w->size(0)}, x.options().dtype(at::kFloat)));
    if (to_bf16) rounded.push_back(at::empty({m, w->size(0)}, x.options().dtype(at::kBFloat16)));
    first_task.push_back(tasks);
    tasks += (w->size(0) + kPanelRows - 1) / kPanelRows;
  }
  // The products of weight rows [j0, j0 + rows) of w with every row of x, into y (row stride n).
  auto products = [&](const at::Tensor& w, int64_t n, int64_t j0, int64_t rows, float* y) {
#ifdef QUILLO_X86_KERNELS
    if (bf16_kernel) {
      const auto* xp = reinterpret_cast<const uint16_t*>(x.data_ptr());
      const auto* wp = reinterpret_cast<const uint16_t*>(w.data_ptr());
      panel(xp, m, wp, k, j0, rows, y, n, 32,
            [&](int rx, int rw, const uint16_t* xr, const uint16_t* wr, float* yr, Prefetch pf) {
              dispatch<Bf16Tile>(rx, rw, xr, wr, k, yr, n, pf);
            });
      return;
    }
    if (f32_kernel) {
      const float* xp = x.data_ptr<float>();
      const auto wt = w.scalar_type();
      auto run = [&]<WKind kind, class W>(const W* wp) {
        panel(xp, m, wp, k, j0, rows, y, n, 16, [&](int rx, int rw, const float* xr, const W* wr, float* yr, Prefetch pf) {
          dispatch<F32Tile<kind>::template T>(rx, rw, xr, static_cast<const void*>(wr), k, yr, n, pf);
        });
      };
      if (wt == at::kFloat) run.template operator()<WKind::F32>(w.data_ptr<float>());
      else if (wt == at::kHalf) run.template operator()<WKind::F16>(reinterpret_cast<const uint16_t*>(w.data_ptr()));
      else run.template operator()<WKind::BF16>(reinterpret_cast<const uint16_t*>(w.data_ptr()));
      return;
    }
#endif
    panel_blas(x.data_ptr<float>(), m, w, k, j0, rows, y, n);
  };
  if (m == 0 || k == 0) {
    for (auto& o : outs) o.zero_();
    if (!done) {
      for (auto& o : outs) o = o.to(out_type);
    } else if (m > 0) {
      for (size_t wi = 0; wi < ws.size(); ++wi)
        for (int64_t j0 = 0, n = ws[wi]->size(0); j0 < n; j0 += kPanelRows)
          done(wi, j0, std::min(kPanelRows, n - j0), outs[wi].data_ptr<float>() + j0, n);
    }
    return outs;
  }
  parallel_tasks(tasks, [&](int64_t task) {
    const size_t wi = size_t(std::upper_bound(first_task.begin(), first_task.end(), task) - first_task.begin() - 1);
    const at::Tensor& w = *ws[wi];
    const int64_t n = w.size(0), j0 = (task - first_task[wi]) * kPanelRows, rows = std::min(kPanelRows, n - j0);
    float* y = outs[wi].data_ptr<float>();
    products(w, n, j0, rows, y);
    if (done) done(wi, j0, rows, y + j0, n);
    if (to_bf16) {
      auto* out = reinterpret_cast<uint16_t*>(rounded[wi].data_ptr());
      for (int64_t i = 0; i < m; ++i) round_to_bf16(y + i * n + j0, out + i * n + j0, rows);
    }
  });
  if (to_bf16) return rounded;
  if (!done && out_type != at::kFloat)
    for (auto& o : outs) o = o.to(out_type);
  return outs;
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
