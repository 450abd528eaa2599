#include "quillo/pplx/probe.hpp"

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

void ReadProbe::run() { (void)impl_->big.sum(); }

double ReadProbe::bytes() const { return double(impl_->big.numel()) * 4.0; }

}  // namespace quillo::pplx
