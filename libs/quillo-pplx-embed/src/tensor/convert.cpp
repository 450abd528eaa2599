// Weights from a read-only file map into storage of their own, converted in pieces on the pool.
// Large results live in memory backed by huge pages where the system allows it (a few hundred
// page faults instead of hundreds of thousands), and every source page is dropped from the
// process once its piece is done, so the map never adds the file's size to the resident memory.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

constexpr int64_t kPieceBytes = int64_t(1) << 20;  // of the result, per task
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kOwnMappingFrom = size_t(4) << 20;  // smaller results come from the allocator
constexpr uintptr_t kPopulateBytes = uintptr_t(4) << 20;  // of a viewed map, per task

size_t page_size() {
  static const size_t p = size_t(sysconf(_SC_PAGESIZE));
  return p;
}

// Drops the whole pages of [begin, end) from this process (the file keeps them).
void drop_pages(const uint8_t* begin, const uint8_t* end) {
  const uintptr_t p = page_size();
  const uintptr_t lo = (reinterpret_cast<uintptr_t>(begin) + p - 1) / p * p;
  const uintptr_t hi = reinterpret_cast<uintptr_t>(end) / p * p;
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
}

// Uninitialised storage of `bytes` bytes for a tensor: a mapping of its own, on huge pages when
// the system grants them, released with the tensor.
at::Tensor empty_mapped(at::IntArrayRef shape, at::ScalarType type, size_t bytes) {
  const size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Over-map by one huge page so the start can be aligned to one.
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return at::empty(shape, at::TensorOptions().dtype(type));
  auto* base = static_cast<uint8_t*>(raw);
  auto* start = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(base) + kHugePage - 1) / kHugePage * kHugePage);
  if (start > base) munmap(base, size_t(start - base));
  auto* end = base + size + kHugePage;
  if (end > start + size) munmap(start + size, size_t(end - (start + size)));
#ifdef MADV_HUGEPAGE
  madvise(start, size, MADV_HUGEPAGE);
#endif
  return at::from_blob(
      start, shape, [size](void* p) { munmap(p, size); }, at::TensorOptions().dtype(type));
}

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

at::Tensor view_mapped(const uint8_t* src, at::ScalarType type, at::IntArrayRef shape,
                       std::function<void(void*)> release) {
  int64_t count = 1;
  for (auto d : shape) count *= d;
  const int64_t bytes = count * int64_t(c10::elementSize(type));
  const uintptr_t p = page_size();
  const uintptr_t lo = reinterpret_cast<uintptr_t>(src) / p * p;
  const uintptr_t hi = (reinterpret_cast<uintptr_t>(src) + uintptr_t(bytes) + p - 1) / p * p;
  const int64_t pieces = int64_t((hi - lo + kPopulateBytes - 1) / kPopulateBytes);
  parallel_tasks(pieces, [&](int64_t piece) {
    const uintptr_t a = lo + uintptr_t(piece) * kPopulateBytes, b = std::min(hi, a + kPopulateBytes);
#ifdef MADV_POPULATE_READ
    if (madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_READ) == 0) return;
#endif
    // Older systems: touch a byte of every page.
    volatile uint8_t sink = 0;
    for (uintptr_t q = a; q < b; q += p) sink = sink + *reinterpret_cast<const volatile uint8_t*>(q);
  });
  return at::from_blob(const_cast<uint8_t*>(src), shape, std::move(release), at::TensorOptions().dtype(type));
}

at::Tensor convert_mapped(const uint8_t* src, at::ScalarType stored, at::IntArrayRef shape, at::ScalarType as) {
  int64_t count = 1;
  for (auto d : shape) count *= d;
  const int64_t in_size = int64_t(c10::elementSize(stored)), out_size = int64_t(c10::elementSize(as));
  const size_t bytes = size_t(count * out_size);
  auto out = bytes >= kOwnMappingFrom ? empty_mapped(shape, as, bytes) : at::empty(shape, at::TensorOptions().dtype(as));
  if (count == 0) return out;
  auto* dst = static_cast<uint8_t*>(out.data_ptr());
  const int64_t per_piece = std::max<int64_t>(1, kPieceBytes / out_size);
  const int64_t pieces = (count + per_piece - 1) / per_piece;
  const bool aligned = reinterpret_cast<uintptr_t>(src) % uintptr_t(in_size) == 0;
  parallel_tasks(pieces, [&](int64_t piece) {
    const int64_t a = piece * per_piece, n = std::min(per_piece, count - a);
    const uint8_t* from = src + a * in_size;
    if (stored == as) {
      std::memcpy(dst + a * out_size, from, size_t(n * in_size));
    } else {
      thread_local std::vector<uint64_t> staging;
      const void* in = from;
      if (!aligned) {  // odd offsets in the file are first copied to aligned memory
        staging.resize(size_t(n * in_size + 7) / 8);
        std::memcpy(staging.data(), from, size_t(n * in_size));
        in = staging.data();
      }
      if (!convert_fast(in, stored, dst + a * out_size, as, n)) {
        // A piece is small: the library's own threads would only compete with the pool's.
        ThreadLimit one(1);
        auto source = at::from_blob(const_cast<void*>(in), {n}, at::TensorOptions().dtype(stored));
        at::from_blob(dst + a * out_size, {n}, at::TensorOptions().dtype(as)).copy_(source);
      }
    }
    drop_pages(from, from + n * in_size);
  });
  return out;
}

}  // namespace quillo::pplx::tensor
