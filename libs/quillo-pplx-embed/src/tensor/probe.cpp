#include "tensor/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/clones.hpp"
#include "tensor/tensor.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <chrono>

namespace quillo::pplx {

struct ProductProbe::Impl {
  at::Tensor a, w;
};

ProductProbe::ProductProbe(int64_t rows, int64_t out, int64_t in, DType dtype) : impl_(std::make_unique<Impl>()) {
  const auto compute = dtype == DType::BF16 ? at::kBFloat16 : at::kFloat;
  impl_->a = at::randn({rows, in}).to(compute);
  impl_->w = at::randn({out, in}).to(compute);
}

ProductProbe::~ProductProbe() = default;

void ProductProbe::run() { (void)tensor::gemm_rows(impl_->a, impl_->w); }

void ProductProbe::run_library() {
  const auto& a = impl_->a;
  const auto& w = impl_->w;
  if (a.scalar_type() == at::kFloat) {
    (void)tensor::batched_matmul_f32(a.unsqueeze(0), w.t().unsqueeze(0));  // BLAS on every thread
  } else {
    tensor::ThreadLimit all(tensor::full_threads());
    (void)at::mm(a, w.t());
  }
}

double ProductProbe::flops() const {
  return 2.0 * double(impl_->a.size(0)) * double(impl_->w.size(0)) * double(impl_->w.size(1));
}

namespace {

constexpr int kChains = 24;  // independent sums: enough to cover the latency of every unit
constexpr int64_t kRounds = 1 << 18;

// FLOPs of one call; the sums reach `sink` so that the loop stays. F32 multiply-adds, or BF16
// pair dot products (compiled for both; a processor without the second never runs it).
enum class Unit { MultiplyAdd, PairDot };

#if defined(__x86_64__)
template <Unit unit>
__attribute__((target("avx512f,avx512bw,avx512bf16"))) double vector_rounds(float* sink) {
  __m512 acc[kChains];
  for (int i = 0; i < kChains; ++i) acc[i] = _mm512_set1_ps(float(i));
  const __m512 a = _mm512_set1_ps(0.999f), b = _mm512_set1_ps(1e-3f);
  const __m512bh ha = (__m512bh)_mm512_set1_epi16(0x3f80), hb = (__m512bh)_mm512_set1_epi16(0x3a83);
  for (int64_t r = 0; r < kRounds; ++r)
#pragma GCC unroll 24
    for (int i = 0; i < kChains; ++i) {
      if constexpr (unit == Unit::MultiplyAdd) acc[i] = _mm512_fmadd_ps(acc[i], a, b);
      else acc[i] = _mm512_dpbf16_ps(acc[i], ha, hb);
    }
  __m512 s = acc[0];
  for (int i = 1; i < kChains; ++i) s = _mm512_add_ps(s, acc[i]);
  alignas(64) float lanes[16];
  _mm512_store_ps(lanes, s);
  *sink = lanes[0] + lanes[15];
  return double(kRounds) * kChains * (unit == Unit::MultiplyAdd ? 16 : 32) * 2;
}

// The same with 8 lanes and 16 registers: 12 chains cover the latency of two units.
__attribute__((target("avx2,fma"))) double vector_rounds_avx2(float* sink) {
  constexpr int kChains8 = 12;
  __m256 acc[kChains8];
  for (int i = 0; i < kChains8; ++i) acc[i] = _mm256_set1_ps(float(i));
  const __m256 a = _mm256_set1_ps(0.999f), b = _mm256_set1_ps(1e-3f);
  for (int64_t r = 0; r < 2 * kRounds; ++r)
#pragma GCC unroll 12
    for (int i = 0; i < kChains8; ++i) acc[i] = _mm256_fmadd_ps(acc[i], a, b);
  __m256 s = acc[0];
  for (int i = 1; i < kChains8; ++i) s = _mm256_add_ps(s, acc[i]);
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  *sink = lanes[0] + lanes[7];
  return double(2 * kRounds) * kChains8 * 8 * 2;
}
#endif

// Without the vector units: the compiler's best for plain multiply-adds.
double plain_rounds(float* sink) {
  float acc[kChains * 8];
  for (int i = 0; i < kChains * 8; ++i) acc[i] = float(i);
  for (int64_t r = 0; r < kRounds; ++r)
    for (int i = 0; i < kChains * 8; ++i) acc[i] = acc[i] * 0.999f + 1e-3f;
  float s = 0;
  for (float v : acc) s += v;
  *sink = s;
  return double(kRounds) * kChains * 8 * 2;
}

}  // namespace

double multiply_add_peak(DType dtype) {
  double (*rounds)(float*) = plain_rounds;
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) rounds = vector_rounds_avx2;
  if (__builtin_cpu_supports("avx512f")) rounds = vector_rounds<Unit::MultiplyAdd>;
  if (dtype == DType::BF16 && __builtin_cpu_supports("avx512bf16") && __builtin_cpu_supports("avx512bw"))
    rounds = vector_rounds<Unit::PairDot>;
#else
  (void)dtype;
#endif
  const int64_t tasks = 4 * int64_t(tensor::full_threads());
  std::vector<float> sinks(static_cast<size_t>(tasks));
  std::vector<double> flops(static_cast<size_t>(tasks));
  double best = 0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    tensor::parallel_tasks(tasks, [&](int64_t i) { flops[size_t(i)] = rounds(&sinks[size_t(i)]); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double total = 0;
    for (double f : flops) total += f;
    best = std::max(best, total / s);
  }
  return best;
}

namespace {

// The XOR of n words, in the widest vectors the processor has (with 16-byte loads, 8 threads
// read about 13% below the rate 32-byte loads reach here).
QUILLO_CLONES uint64_t read_words(const uint64_t* p, int64_t n) {
  uint64_t lane[8] = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int l = 0; l < 8; ++l) lane[l] ^= p[i + l];
  for (; i < n; ++i) lane[0] ^= p[i];
  return lane[0] ^ lane[1] ^ lane[2] ^ lane[3] ^ lane[4] ^ lane[5] ^ lane[6] ^ lane[7];
}

}  // namespace

struct ReadProbe::Impl {
  at::Tensor big;
};

ReadProbe::ReadProbe(int64_t floats) : impl_(std::make_unique<Impl>()) {
  impl_->big = at::ones({floats}, at::kFloat);
}

ReadProbe::~ReadProbe() = default;

// The read the weights get: every thread of the pool streams its own pieces. The library's own
// sum reached about half the rate the memory gives all cores here, which would make the least
// time to read the weights look twice as long as it is.
void ReadProbe::run() {
  constexpr int64_t kPiece = int64_t(1) << 18;  // words of 8 bytes: 2 MiB a task
  const auto* words = reinterpret_cast<const uint64_t*>(impl_->big.data_ptr());
  const int64_t n = impl_->big.numel() / 2, pieces = (n + kPiece - 1) / kPiece;
  std::vector<uint64_t> out(size_t(pieces), 0);
  tensor::parallel_tasks(pieces, [&](int64_t piece) {
    out[size_t(piece)] = read_words(words + piece * kPiece, std::min(kPiece, n - piece * kPiece));
  });
  uint64_t all = 0;
  for (uint64_t v : out) all ^= v;
  sink_ = all;
}

double ReadProbe::bytes() const { return double(impl_->big.numel()) * 4.0; }

}  // namespace quillo::pplx
