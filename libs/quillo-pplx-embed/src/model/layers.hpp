#pragma once
// The small building blocks of the text decoder and the linear-attention layer. Forward passes
// throw the tensor library's exceptions; callers turn them into error values at their boundary
// (tensor::guard).

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <initializer_list>
#include <vector>

#include "model/weights.hpp"
#include "tensor/aten.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {

// Row counts up to which a product streams its weights instead of running as a GEMM.
inline constexpr int64_t kFewRows = 32;

// One sequence of a packed batch: rows [start, start + length) of a (1, N, width) tensor, its
// positions counted from 0 at its first row. A packed batch holds no filler.
struct Segment {
  int64_t start = 0, length = 0;
};

// The segments of a (rows, length, width) batch seen as (1, rows x length, width): sequence r
// is rows [r x length, (r + 1) x length).
std::vector<Segment> uniform_segments(int64_t rows, int64_t length);

// y = x W^T with no bias, as one 2-D matrix product over every (batch, token) row.
struct Linear {
  at::Tensor weight;  // (out, in), model dtype

  static Result<Linear> load(int64_t in, int64_t out, const WeightStore& store);
  at::Tensor forward(const at::Tensor& x) const;  // (B, T, in) -> (B, T, out)
};

// The products of one input (B, T, in) with several layers; a few rows run them as one job.
std::vector<at::Tensor> forward_all(const at::Tensor& x, std::initializer_list<const Linear*> layers);

// How the heads of a few-row mixer depend on its input projections: the order in which the
// projections' rows are computed (head by head), the number of output columns each head reads,
// and the heads [first, last) that the columns from j0 of projection wi feed.
struct HeadPlan {
  std::vector<tensor::RowBlock> order;
  std::vector<int64_t> need;
  std::function<std::pair<int64_t, int64_t>(size_t wi, int64_t j0)> feeds;
};

// The products of a few rows x (B, T, in) with the layers as tasks of one job, in which
// head(h, outputs) runs as soon as every column head h reads is done, while the later columns
// still stream. `outputs` holds each product's (B x T, out) rows in the activation type of x; a
// head reads only the products it waits for. x is read only inside the tasks when
// reads_in_tasks(). `plan` (built once, at load) must outlive the object.
class FewRowHeads {
 public:
  FewRowHeads(const at::Tensor& x, std::initializer_list<const Linear*> layers, const HeadPlan& plan,
              std::function<void(int64_t h, const void* const* outputs)> head);
  FewRowHeads(const FewRowHeads&) = delete;
  FewRowHeads& operator=(const FewRowHeads&) = delete;
  int64_t tasks() const { return product_->tasks(); }
  void run(int64_t task) const { product_->run(task); }
  bool reads_in_tasks() const { return product_->reads_in_tasks(); }
  // Runs the tasks as a job, or hands them to `then` with `out`, the tensor the heads fill.
  void start(const at::Tensor& out, const std::function<void(const tensor::Phase&, const at::Tensor&)>* then) const;

 private:
  static constexpr size_t kMaxLayers = 8;
  int64_t rows_ = 0;
  size_t n_ = 0;
  bool bf16_ = false;
  const HeadPlan& plan_;
  std::function<void(int64_t, const void* const*)> head_;
  std::vector<at::Tensor> out_;
  std::array<std::atomic<const void*>, kMaxLayers> data_{};
  std::vector<std::atomic<int64_t>> left_;
  std::unique_ptr<tensor::FewRowsProduct> product_;
};

// Hands the tasks of a few-row mixer's heads (with its input projections) and the tensor they
// fill to the caller, who runs them (in a job of several phases); without one the mixer runs them.
using MixThen = std::function<void(const tensor::Phase& heads, const at::Tensor& out)>;

// y = v / sqrt(mean(v^2) + eps) * w over the last axis, squares summed in F32. The stored
// weight is an offset from 1, added in F32 before the single conversion to the model dtype.
struct RmsNorm {
  at::Tensor weight;  // (dim), model dtype, 1 + stored
  float epsilon = 0;
  at::Tensor weight_f32;  // `weight` in F32, for the fused row kernels

  static Result<RmsNorm> load(int64_t dim, const WeightStore& store, float epsilon);
  // `few_rows`: a pass over a few rows, normalised by one fused kernel.
  at::Tensor forward(const at::Tensor& x, bool few_rows = false) const;
};

// y = rms_norm(x) * w * SiLU(z); weight F32, stored value unchanged.
struct RmsNormGated {
  at::Tensor weight;  // (dim), F32
  float epsilon = 0;

  static Result<RmsNormGated> load(int64_t dim, const WeightStore& store, float epsilon);
  at::Tensor forward(const at::Tensor& x, const at::Tensor& z, bool few_rows = false) const;
};

// The RMS normalisation with weight 1/sqrt(dim) and epsilon eps/dim: v / sqrt(sum(v^2) + eps).
struct L2Norm {
  at::Tensor weight;  // (dim), F32
  float epsilon = 0;

  static L2Norm create(int64_t dim, Device device, float epsilon);
  at::Tensor forward(const at::Tensor& x, bool few_rows = false) const;  // x F32
};

// down(SiLU(gate(x)) * up(x)).
struct Mlp {
  Linear gate_proj, up_proj, down_proj;

  static Result<Mlp> load(int64_t hidden, int64_t intermediate, const WeightStore& store);
  at::Tensor forward(const at::Tensor& x) const;
};

// The fused RMS normalisation shared by RmsNorm and L2Norm, in the dtype of x.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, float epsilon);

// max(x, 0) + ln(1 + exp(-|x|)): never overflows, and is exactly 0 at -100 in F32.
at::Tensor softplus(const at::Tensor& x);

}  // namespace quillo::pplx
