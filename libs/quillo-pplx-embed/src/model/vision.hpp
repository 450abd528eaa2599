#pragma once
// The vision tower: patch embedding, interpolated learned positions, blocks of full
// self-attention with two-axis rotary positions, and the merger of M x M patch blocks into
// tokens of the text width.

#include <array>
#include <optional>
#include <vector>

#include "model/layers.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/yield_point.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx {

// y = x W^T + b over the rows of a 2-D x.
struct BiasedLinear {
  at::Tensor weight;  // (out, in), model dtype
  at::Tensor bias;    // (out), model dtype

  static Result<BiasedLinear> load(int64_t in, int64_t out, const WeightStore& store);
  at::Tensor forward(const at::Tensor& x) const;  // (N, in) -> (N, out)
};

// (x - mean) / sqrt(variance + 1e-6) x weight + bias over the last axis, taken in F32 and
// returned in the dtype of x.
struct LayerNorm {
  at::Tensor weight, bias;  // (dim), F32

  static Result<LayerNorm> load(int64_t dim, const WeightStore& store);
  at::Tensor forward(const at::Tensor& x) const;
};

// Two convolutions of whole P x P patches, one per temporal kernel slice, summed. A kernel that
// covers its whole input is a matrix product with the flattened kernel.
struct Conv3dNoBias {
  at::Tensor slice0, slice1;  // (D, C x P x P), model dtype
  int64_t channels = 0, patch = 0;

  // x (N, C, 2, P, P) -> (N, D, 1, 1, 1)
  at::Tensor forward(const at::Tensor& x) const;
};

at::Tensor activation(Activation a, const at::Tensor& x);

struct VisionMlp {
  BiasedLinear fc1, fc2;
  Activation act = Activation::Gelu;

  at::Tensor forward(const at::Tensor& x) const;
};

struct VisionBlock {
  LayerNorm norm1, norm2;
  BiasedLinear qkv, proj;
  VisionMlp mlp;
  int64_t nh = 0, hd = 0;
  bool gpu_path = false;

  // x (N, D); offsets bound the frames; cos and sin (N, hd) F32.
  at::Tensor forward(const at::Tensor& x, const std::vector<int64_t>& offsets, const at::Tensor& cos,
                     const at::Tensor& sin) const;
};

struct PatchMerger {
  LayerNorm norm;
  BiasedLinear fc1, fc2;
  int64_t unit = 0;  // M^2

  Result<at::Tensor> forward(const at::Tensor& x) const;  // (N, D) -> (N / M^2, O)
};

namespace vision {
at::Tensor rotate_half(const at::Tensor& x);
std::pair<at::Tensor, at::Tensor> apply_rotary_pos_emb_vision(const at::Tensor& q, const at::Tensor& k,
                                                              const at::Tensor& cos, const at::Tensor& sin);
// softmax(q k^T x scale) v for q, k, v (nh, n, hd) in F32, in blocks of query rows so that only
// one block's scores exist at a time; each row's result is the unblocked one.
at::Tensor attend_in_row_blocks(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                int64_t rows_per_block);
// The same through the F32 attention kernel (tensor::attend_f32_supported(hd)): q and v (nh, n,
// hd), the keys transposed kt (nh, hd, n), each with unit stride along its last axis; the result
// (n, nh x hd) F32 with the heads side by side.
at::Tensor attend_heads(const at::Tensor& q, const at::Tensor& kt, const at::Tensor& v, double scale);
}  // namespace vision

using GridThw = std::array<uint32_t, 3>;

struct VisionModel {
  Conv3dNoBias patch_conv;
  at::Tensor patch_bias;  // (D)
  at::Tensor pos_embed;   // (num_position_embeddings, D)
  int64_t side = 0;       // S
  at::Tensor inv_freq;    // (1, n_f) F32
  std::vector<VisionBlock> blocks;
  PatchMerger merger;
  int64_t merge = 0, hidden = 0, channels = 0, temporal = 0, patch = 0;
  at::ScalarType activation = at::kFloat;

  static Result<VisionModel> load(const VisionConfig& cfg, const WeightStore& store);

  at::Tensor fast_pos_embed_interpolate(const GridThw& grid) const;
  at::Tensor rot_pos_emb(const GridThw& grid) const;
  static std::vector<int64_t> build_cu_seqlens(const GridThw& grid);

  // patches (N, C x T x P x P) in merge-block order -> merged tokens (N / M^2, O), with a yield
  // after every block.
  Result<at::Tensor> forward(const at::Tensor& patches, const GridThw& grid, YieldPoint& yield) const;
};

}  // namespace quillo::pplx
