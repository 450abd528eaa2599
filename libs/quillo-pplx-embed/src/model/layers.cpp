/*
 * Loads the decoder's small layers from stored weights and runs them: linear products, RMS and L2
 * normalisations and a gated MLP. The load functions return an error value at the first weight
 * that fails, while the forward functions throw on shapes or types they reject. Linear products
 * pick a path by the row count, batch x tokens; the normalisations get that choice as a flag.
 * FewRowHeads joins several projections with the heads that read them: finished column blocks
 * count down one counter per head, and the block that brings it to zero runs the head.
 */
#include "model/layers.hpp"

#include <array>
#include <atomic>
#include <cmath>

#include "model/row_kernels.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {

Result<Linear> Linear::load(int64_t in, int64_t out, const WeightStore& store) {
  auto w = store.get("weight", {out, in});
  if (!w) return std::move(w).error();
  return Linear{std::move(*w)};
}

std::vector<Segment> uniform_segments(int64_t rows, int64_t length) {
  std::vector<Segment> s(static_cast<size_t>(rows));
  for (int64_t r = 0; r < rows; ++r) s[size_t(r)] = Segment{r * length, length};
  return s;
}

at::Tensor Linear::forward(const at::Tensor& x) const {
  TORCH_CHECK(x.dim() == 3, "a linear layer needs a (batch, tokens, features) input, got ", x.dim(),
              " dimensions");
  const int64_t b = x.size(0), t = x.size(1), in = x.size(2);
  TORCH_CHECK(in == weight.size(1), "a linear layer of ", weight.size(1), " inputs got ", in, " features");
  // The limit counts rows over the whole batch, not tokens per sequence: 2 x 16 = 32 rows still
  // stream the weights, 3 x 11 = 33 go to the matrix product.
  auto rows = x.reshape({b * t, in});
  // A few rows (a query) stream the weights once, in their stored type, on our own threads.
  if (b * t <= kFewRows) return tensor::few_rows_linear(rows, weight).view({b, t, weight.size(0)});
  return tensor::gemm_rows(rows, weight).view({b, t, weight.size(0)});
}

std::vector<at::Tensor> forward_all(const at::Tensor& x, std::initializer_list<const Linear*> layers) {
  std::vector<at::Tensor> out;
  const int64_t b = x.size(0), t = x.size(1);
  if (x.dim() != 3 || b * t > kFewRows) {
    for (const auto* l : layers) out.push_back(l->forward(x));
    return out;
  }
  std::vector<const at::Tensor*> weights;
  for (const auto* l : layers) {
    TORCH_CHECK(x.size(2) == l->weight.size(1), "a linear layer of ", l->weight.size(1), " inputs got ", x.size(2),
                " features");
    weights.push_back(&l->weight);
  }
  out = tensor::few_rows_linears(x.reshape({b * t, x.size(2)}), weights);
  for (auto& o : out) o = o.view({b, t, o.size(1)});
  return out;
}

void FewRowHeads::start(const at::Tensor& out,
                        const std::function<void(const tensor::Phase&, const at::Tensor&)>* then) const {
  // `task` lives in this stack frame and the phase holds its address, so `then` must finish
  // running the tasks before it returns.
  const std::function<void(int64_t)> task = [this](int64_t i) { run(i); };
  if (then) (*then)(tensor::Phase{tasks(), &task}, out);
  else tensor::parallel_tasks(tasks(), task);
}

FewRowHeads::FewRowHeads(const at::Tensor& x, std::initializer_list<const Linear*> layers, const HeadPlan& plan,
                         std::function<void(int64_t, const void* const*)> head)
    : plan_(plan), head_(std::move(head)), left_(plan_.need.size()) {
  const int64_t b = x.size(0), t = x.size(1);
  rows_ = b * t;
  bf16_ = x.scalar_type() == at::kBFloat16;
  TORCH_CHECK(bf16_ || x.scalar_type() == at::kFloat, "the heads compute in F32 or BF16");
  n_ = layers.size();
  TORCH_CHECK(n_ <= kMaxLayers, "heads over ", n_, " projections");
  std::vector<const at::Tensor*> weights;
  out_.resize(n_);
  for (size_t i = 0; i < n_; ++i) {
    weights.push_back(&layers.begin()[i]->weight);
    // BF16 results are rounded into their own rows; F32 sums are the results.
    if (bf16_) {
      out_[i] = at::empty({rows_, weights[i]->size(0)}, x.options());
      data_[i].store(out_[i].data_ptr(), std::memory_order_relaxed);
    }
  }
  // The counters must hold the full need before a task runs. They are not refilled, so an object
  // serves one run of its tasks.
  for (size_t h = 0; h < left_.size(); ++h) left_[h].store(plan_.need[h], std::memory_order_relaxed);
  // Receives columns [j0, j0 + cols) of projection wi, row r at y + r * ld. The same ld strides
  // out_, so it has to equal the projection's output width.
  product_ = std::make_unique<tensor::FewRowsProduct>(
      x.reshape({rows_, x.size(2)}), weights,
      [this](size_t wi, int64_t j0, int64_t cols, const float* y, int64_t ld) {
        if (bf16_) {
          auto* dst = static_cast<uint16_t*>(out_[wi].data_ptr());
          for (int64_t r = 0; r < rows_; ++r)
            kernels::store_rounded(y + r * ld, kernels::Act::BF16, cols, dst + r * ld + j0);
        } else {
          // Going back by j0 gives the address of column 0, so heads index by output column
          // whichever block stored the pointer.
          data_[wi].store(y - j0, std::memory_order_relaxed);  // published by the count below
        }
        const auto [h0, h1] = plan_.feeds(wi, j0);
        // fetch_sub returns the count before the subtraction, so equality with cols marks the last
        // block. With a need of 96 and blocks of 64 and 32, one sees 96 and goes on, the next sees
        // 32 and runs the head. The need must be the exact sum of the block widths.
        // Acquire-release order makes rows and pointers written by other threads visible to the
        // head.
        for (int64_t h = h0; h < h1; ++h)
          if (left_[size_t(h)].fetch_sub(cols, std::memory_order_acq_rel) == cols) {
            const void* ptrs[kMaxLayers];
            // An F32 projection without a finished block still has a null entry here.
            for (size_t i = 0; i < n_; ++i) ptrs[i] = data_[i].load(std::memory_order_relaxed);
            head_(h, ptrs);
          }
      },
      plan_.order);
}

at::Tensor rms_norm(const at::Tensor& x_in, const at::Tensor& weight, float epsilon) {
  TORCH_CHECK(x_in.size(-1) == weight.size(0), "a normalisation over ", weight.size(0),
              " values got ", x_in.size(-1));
  auto x = x_in.contiguous();
  auto xf = x.scalar_type() == at::kFloat ? x : x.to(at::kFloat);
  // The epsilon joins the mean, not the sum. The values (3, 4) with no epsilon have mean square
  // 12.5 and are scaled by about 0.283.
  auto inv = at::rsqrt(xf.square().mean(-1, /*keepdim=*/true).add_(epsilon));
  auto wf = weight.scalar_type() == at::kFloat ? weight : weight.to(at::kFloat);
  auto y = xf * inv * wf;
  return y.scalar_type() == x.scalar_type() ? y : y.to(x.scalar_type());
}

Result<RmsNorm> RmsNorm::load(int64_t dim, const WeightStore& store, float epsilon) {
  auto w = store.get_as("weight", {dim}, at::kFloat);
  if (!w) return std::move(w).error();
  return tensor::guard([&] {
    // Near 1, BF16 steps by 1/128, so a stored 0.003 ends as exactly 1. weight_f32 is taken from
    // the rounded weight so that both copies hold the same values.
    auto weight = (*w + 1.0f).to(tensor::storage_type(store.dtype()));
    auto weight_f32 = weight.to(at::kFloat).contiguous();
    return RmsNorm{std::move(weight), epsilon, std::move(weight_f32)};
  });
}

at::Tensor RmsNorm::forward(const at::Tensor& x, bool few_rows) const {
  return few_rows ? tensor::rms_norm_rows(x, weight, epsilon) : rms_norm(x, weight, epsilon);
}

Result<RmsNormGated> RmsNormGated::load(int64_t dim, const WeightStore& store, float epsilon) {
  auto w = store.get_as("weight", {dim}, at::kFloat);
  if (!w) return std::move(w).error();
  return RmsNormGated{std::move(*w), epsilon};
}

at::Tensor RmsNormGated::forward(const at::Tensor& x, const at::Tensor& z, bool few_rows) const {
  TORCH_CHECK(x.sizes() == z.sizes(), "a gated normalisation got values ", x.sizes(), " and gates ",
              z.sizes());
  auto y = few_rows ? tensor::rms_norm_rows(x, weight, epsilon) : rms_norm(x, weight, epsilon);
  if (few_rows) return y.mul_(at::silu(tensor::like(z, y)));
  return y * at::silu(tensor::like(z, y));
}

L2Norm L2Norm::create(int64_t dim, Device device, float epsilon) {
  // With dim 4 and a negligible epsilon, (2, 0, 0, 0) has mean square 1, and the weight 0.5 makes
  // it the unit vector.
  const float w = 1.0f / std::sqrt(static_cast<float>(dim));
  auto weight = at::full({dim}, w, at::TensorOptions().dtype(at::kFloat).device(tensor::torch_device(device)));
  return L2Norm{weight, epsilon / static_cast<float>(dim)};
}

at::Tensor L2Norm::forward(const at::Tensor& x, bool few_rows) const {
  TORCH_CHECK(x.scalar_type() == at::kFloat, "L2 normalisation needs F32 input");
  return few_rows ? tensor::rms_norm_rows(x, weight, epsilon) : rms_norm(x, weight, epsilon);
}

Result<Mlp> Mlp::load(int64_t hidden, int64_t intermediate, const WeightStore& store) {
  auto gate = Linear::load(hidden, intermediate, store.at("gate_proj"));
  if (!gate) return std::move(gate).error();
  auto up = Linear::load(hidden, intermediate, store.at("up_proj"));
  if (!up) return std::move(up).error();
  auto down = Linear::load(intermediate, hidden, store.at("down_proj"));
  if (!down) return std::move(down).error();
  return Mlp{std::move(*gate), std::move(*up), std::move(*down)};
}

at::Tensor Mlp::forward(const at::Tensor& x) const {
  auto gate_up = forward_all(x, {&gate_proj, &up_proj});
  const auto& g = gate_up[0];
  const int64_t rows = g.numel() / g.size(-1), width = g.size(-1);
  const auto gf = g.reshape({rows, width}), uf = gate_up[1].reshape({rows, width});
  // silu returns a new tensor, so the in-place product leaves the gate projection's values alone.
  auto h = tensor::rows_of(rows, width, g.options(), [&](int64_t lo, int64_t hi) {
    return at::silu(gf.narrow(0, lo, hi - lo)).mul_(uf.narrow(0, lo, hi - lo));
  });
  return down_proj.forward(h.view(g.sizes()));
}

at::Tensor softplus(const at::Tensor& x) {
  // For positive x, ln(1 + exp(x)) equals x + ln(1 + exp(-x)), so the exponent never rises above
  // 0: x = 1000 gives 1000 + ln(1) = 1000.
  return at::clamp_min(x, 0) + at::log(1 + at::exp(-at::abs(x)));
}

}  // namespace quillo::pplx
