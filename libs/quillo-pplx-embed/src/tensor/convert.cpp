// Weights from a file into storage of their own, read and converted in pieces on the pool.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "safetensors_internal.hpp"
#include "tensor/convert.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

// Bytes of the file per task: a piece and its converted form stay in the core's caches.
constexpr int64_t kPieceBytes = int64_t(1) << 20;

#if defined(__x86_64__)
bool has_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("f16c");
  return yes;
}

// F32 to BF16 rounding to nearest even, NaN to the quiet NaN: the library's own rule, 16 at a time.
__attribute__((target("avx512f,avx512bw,avx512vl"))) void f32_to_bf16(const float* s, uint16_t* d, int64_t n) {
  const __m512i one = _mm512_set1_epi32(1), bias = _mm512_set1_epi32(0x7fff), nan = _mm512_set1_epi32(0x7fc0);
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
    const __m512 x = _mm512_maskz_loadu_ps(m, s + i);
    const __m512i u = _mm512_castps_si512(x);
    __m512i r = _mm512_add_epi32(_mm512_add_epi32(u, bias), _mm512_and_si512(_mm512_srli_epi32(u, 16), one));
    r = _mm512_srli_epi32(r, 16);
    r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q), nan);
    _mm256_mask_storeu_epi16(d + i, m, _mm512_cvtepi32_epi16(r));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void f32_to_f16(const float* s, uint16_t* d, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
    _mm256_mask_storeu_epi16(d + i, m, _mm512_cvtps_ph(_mm512_maskz_loadu_ps(m, s + i), _MM_FROUND_TO_NEAREST_INT));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void f16_to_f32(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(d + i, m, _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(m, s + i)));
  }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void bf16_to_f32(const uint16_t* s, float* d, int64_t n) {
  for (int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
    const __m512i w = _mm512_cvtepu16_epi32(_mm256_maskz_loadu_epi16(m, s + i));
    _mm512_mask_storeu_ps(d + i, m, _mm512_castsi512_ps(_mm512_slli_epi32(w, 16)));
  }
}

// The conversions the weights need, with our own kernels; false for any other pair.
bool convert_fast(const void* in, at::ScalarType from, void* out, at::ScalarType to, int64_t n) {
  if (!has_avx512()) return false;
  const auto* f = static_cast<const float*>(in);
  const auto* h = static_cast<const uint16_t*>(in);
  if (from == at::kFloat && to == at::kBFloat16) f32_to_bf16(f, static_cast<uint16_t*>(out), n);
  else if (from == at::kFloat && to == at::kHalf) f32_to_f16(f, static_cast<uint16_t*>(out), n);
  else if (from == at::kHalf && to == at::kFloat) f16_to_f32(h, static_cast<float*>(out), n);
  else if (from == at::kBFloat16 && to == at::kFloat) bf16_to_f32(h, static_cast<float*>(out), n);
  else return false;
  return true;
}
#else
bool convert_fast(const void*, at::ScalarType, void*, at::ScalarType, int64_t) { return false; }
#endif

}  // namespace

std::optional<at::Tensor> view_file(const FileReader& file, uint64_t offset, at::ScalarType type,
                                    at::IntArrayRef shape) {
  if (!file.map() || offset % c10::elementSize(type) != 0) return std::nullopt;
  int64_t count = 1;
  for (auto d : shape) count *= d;
  const uint64_t bytes = uint64_t(count) * c10::elementSize(type);
  // Pages past the end of a file cut short since it was opened would fault: read those instead
  // (and fail with the reader's error).
  if (offset + bytes > file.current_size()) return std::nullopt;
  uint8_t* begin = file.map().get() + offset;
  populate(begin, begin + bytes);
  return at::from_blob(begin, shape, [keep = file.map()](void*) {}, at::TensorOptions().dtype(type));
}

Result<std::vector<at::Tensor>> read_converted(const std::vector<TensorRead>& reads, WeightArena& arena) {
  // Every tensor's pieces in one job: on a busy machine each job waits for its slowest worker,
  // and hundreds of small jobs would wait hundreds of times.
  struct Plan {
    uint8_t* dst;
    int64_t count, in_size, out_size, per_piece;
  };
  std::vector<at::Tensor> out;
  std::vector<Plan> plans;
  std::vector<int64_t> first_piece = {0};  // of each tensor, and the total at the end
  for (const auto& r : reads) {
    int64_t count = 1;
    for (auto d : r.shape) count *= d;
    out.push_back(arena.empty(r.shape, r.as));
    const int64_t in_size = int64_t(c10::elementSize(r.stored));
    const int64_t per_piece = std::max<int64_t>(1, kPieceBytes / in_size);
    plans.push_back({static_cast<uint8_t*>(out.back().data_ptr()), count, in_size,
                     int64_t(c10::elementSize(r.as)), per_piece});
    first_piece.push_back(first_piece.back() + (count + per_piece - 1) / per_piece);
  }
  std::mutex failed_mutex;
  std::optional<Error> failed;
  parallel_tasks(first_piece.back(), [&](int64_t task) {
    const size_t k = size_t(std::upper_bound(first_piece.begin(), first_piece.end(), task) - first_piece.begin() - 1);
    const auto& r = reads[k];
    const auto& p = plans[k];
    const int64_t a = (task - first_piece[k]) * p.per_piece, n = std::min(p.per_piece, p.count - a);
    const uint64_t at = r.offset + uint64_t(a * p.in_size);
    const size_t in_bytes = size_t(n * p.in_size);
    uint8_t* dst = p.dst + a * p.out_size;
    if (r.stored == r.as) {
      if (auto s = r.file->read(dst, in_bytes, at); !s) {
        std::lock_guard lock(failed_mutex);
        if (!failed) failed = std::move(s).error();
      }
      return;
    }
    thread_local std::vector<uint64_t> staging;
    staging.resize((in_bytes + 7) / 8);
    if (auto s = r.file->read(staging.data(), in_bytes, at); !s) {
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::move(s).error();
      return;
    }
    if (!convert_fast(staging.data(), r.stored, dst, r.as, n)) {
      // A piece is small: the library's own threads would only compete with the pool's.
      ThreadLimit one(1);
      auto source = at::from_blob(staging.data(), {n}, at::TensorOptions().dtype(r.stored));
      at::from_blob(dst, {n}, at::TensorOptions().dtype(r.as)).copy_(source);
    }
  });
  if (failed) return std::move(*failed);
  return out;
}

Result<at::Tensor> read_converted(const FileReader& file, uint64_t offset, at::ScalarType stored,
                                  at::IntArrayRef shape, at::ScalarType as, WeightArena& arena) {
  auto t = read_converted({TensorRead{&file, offset, stored, shape.vec(), as}}, arena);
  if (!t) return std::move(t).error();
  return std::move(t->front());
}

}  // namespace quillo::pplx::tensor
