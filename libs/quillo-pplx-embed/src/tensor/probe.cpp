#include "quillo/pplx/probe.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tensor/tensor.hpp"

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
    const uint64_t* p = words + piece * kPiece;
    const int64_t len = std::min(kPiece, n - piece * kPiece);
    uint64_t lane[8] = {};
    int64_t i = 0;
    for (; i + 8 <= len; i += 8)
      for (int l = 0; l < 8; ++l) lane[l] ^= p[i + l];
    for (; i < len; ++i) lane[0] ^= p[i];
    out[size_t(piece)] = lane[0] ^ lane[1] ^ lane[2] ^ lane[3] ^ lane[4] ^ lane[5] ^ lane[6] ^ lane[7];
  });
  uint64_t all = 0;
  for (uint64_t v : out) all ^= v;
  sink_ = all;
}

double ReadProbe::bytes() const { return double(impl_->big.numel()) * 4.0; }

}  // namespace quillo::pplx
