// The dot-product scan. Every score must equal, bit for bit, the sequential f32 sum from -0.0 in
// index order, so the scan is vectorised across vectors instead of along them: each SIMD lane
// carries one vector's accumulator and takes that vector's elements in index order. Rows are
// loaded W elements at a time from W vectors and transposed in registers. This file is built
// without floating-point contraction, so a product and its sum are never fused.

#include "quillo/embeddings/search.hpp"

#include "lanes.hpp"
#include "read_ahead.hpp"

#include "quillo/base/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::embeddings {

float dot_product(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
  std::size_t n = std::min(a_len, b_len);
  float acc = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    float product = a[i] * b[i];
    acc = acc + product;
  }
  return acc;
}

namespace {

// Rows shorter than this are left to the hardware's own read-ahead.
constexpr std::size_t kPrefetchFrom = 256;

// Scores groups [begin, end) of W vectors; `rows` holds W pointers per group.
template <int W>
inline __attribute__((always_inline)) void score_groups(const float* query, std::size_t dims,
                                                        const float* const* rows, std::size_t begin,
                                                        std::size_t end, float* scores) {
  using V = typename lanes::Of<float, W>::V;
  const std::size_t body = dims - dims % W;
  const bool prefetch = dims >= kPrefetchFrom;
  for (std::size_t g = begin; g < end; ++g) {
    const float* const* p = rows + g * W;
    GroupReadAhead<W> ahead(prefetch && g + 1 < end ? p + W : nullptr, dims);
    V acc;
    for (int i = 0; i < W; ++i) acc[i] = -0.0f;
    for (std::size_t d = 0; d < body; d += W) {
      ahead.step();
      V r[W];
      for (int i = 0; i < W; ++i) std::memcpy(&r[i], p[i] + d, sizeof(V));
      lanes::transpose<float, W>(r);
      // Column j now holds element d + j of every vector.
      for (int j = 0; j < W; ++j) {
        V product = r[j] * query[d + j];
        acc = acc + product;
      }
    }
    for (int i = 0; i < W; ++i) {
      float a = acc[i];
      for (std::size_t d = body; d < dims; ++d) {
        float product = p[i][d] * query[d];
        a = a + product;
      }
      scores[g * W + i] = a;
    }
  }
}

using GroupScorer = void (*)(const float*, std::size_t, const float* const*, std::size_t, std::size_t, float*);

void score_groups_4(const float* q, std::size_t dims, const float* const* rows, std::size_t b, std::size_t e,
                    float* s) {
  score_groups<4>(q, dims, rows, b, e, s);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) void score_groups_8(const float* q, std::size_t dims, const float* const* rows,
                                                    std::size_t b, std::size_t e, float* s) {
  score_groups<8>(q, dims, rows, b, e, s);
}
__attribute__((target("avx512f"))) void score_groups_16(const float* q, std::size_t dims, const float* const* rows,
                                                         std::size_t b, std::size_t e, float* s) {
  score_groups<16>(q, dims, rows, b, e, s);
}
#endif

struct Kernel {
  int width;
  GroupScorer run;
};

Kernel pick_kernel() {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {16, score_groups_16};
  if (__builtin_cpu_supports("avx2")) return {8, score_groups_8};
#endif
  return {4, score_groups_4};
}

const Kernel& kernel() {
  static const Kernel k = pick_kernel();
  return k;
}

// Below this many vectors a scan stays on the calling thread.
constexpr std::size_t kVectorsPerThread = 4096;

}  // namespace

unsigned scan_threads(std::size_t count, unsigned threads) {
  if (threads == 0) threads = parallel::worker_count();
  std::size_t useful = std::max<std::size_t>(1, count / kVectorsPerThread);
  return unsigned(std::min<std::size_t>(threads, useful));
}

void score_vectors(const float* query, std::size_t dims, const float* const* vectors, std::size_t count,
                   float* scores, unsigned threads) {
  if (count == 0) return;
  const Kernel& k = kernel();
  const std::size_t w = std::size_t(k.width);
  const std::size_t groups = (count + w - 1) / w;
  // The last group is filled up with a zero row; its extra scores are dropped.
  std::vector<const float*> tail_rows;
  std::vector<float> zero;
  std::vector<float> tail_scores;
  const std::size_t full = count / w;
  if (full < groups) {
    zero.assign(dims, 0.0f);
    tail_rows.assign(vectors + full * w, vectors + count);
    tail_rows.resize(w, zero.data());
    tail_scores.resize(w);
  }
  auto run = [&](std::size_t begin, std::size_t end) {
    std::size_t stop = std::min(end, full);
    if (begin < stop) k.run(query, dims, vectors, begin, stop, scores);
    if (end > full && full < groups) {
      k.run(query, dims, tail_rows.data(), 0, 1, tail_scores.data());
      std::copy(tail_scores.begin(), tail_scores.begin() + (count - full * w), scores + full * w);
    }
  };
  unsigned t = scan_threads(count, threads);
  if (t <= 1) {
    run(0, groups);
    return;
  }
  // On the process's resident threads, one share each.
  const std::size_t per = (groups + t - 1) / t;
  parallel::for_each_index(
      t,
      [&](std::size_t i) {
        const std::size_t begin = std::min(groups, per * i), end = std::min(groups, per * (i + 1));
        if (begin < end) run(begin, end);
      },
      1);
}

}  // namespace quillo::embeddings
