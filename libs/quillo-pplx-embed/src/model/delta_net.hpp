#pragma once
// The gated delta-rule linear attention: a per-head recurrent state, computed in chunks of 64
// tokens with batched matrix products. The rule itself runs in F32 whatever the model dtype.

#include <optional>
#include <vector>

#include "model/layers.hpp"
#include "quillo/pplx/config.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx {

inline constexpr int64_t kDeltaChunk = 64;

// Constant F32 masks of one chunk.
struct ChunkMasks {
  at::Tensor future_bias;   // (64, 64): 0 for j <= i, -inf for j > i
  at::Tensor strict_lower;  // (64, 64): 1 for j < i, else 0
  at::Tensor eye8;          // (8, 8) identity

  static Result<ChunkMasks> create(const at::Device& device);
};

// out[t] = SiLU(sum_k x[t - (K - 1) + k] * w_k), x zero before the start; taps (1, 1, C).
Result<at::Tensor> causal_conv_silu(const std::vector<at::Tensor>& taps, const at::Tensor& x);

// (I + L)^-1 for strictly lower triangular 8x8 blocks: (I - L)(I + L^2)(I + L^4).
at::Tensor nilpotent_inverse(const at::Tensor& l, const at::Tensor& eye8);

// X with (I + A) X = R, A (N, 64, 64) strictly lower, R (N, 64, m): eight block inverses and
// block substitution.
at::Tensor solve_unit_lower(const at::Tensor& a, const at::Tensor& r, const at::Tensor& eye8);

// q, k (B, T, H, dk), v (B, T, H, dv), beta, g (B, T, H), all F32 -> (B, T, H, dv) F32.
Result<at::Tensor> chunk_gated_delta_rule(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                          const at::Tensor& beta, const at::Tensor& g);

struct GatedDeltaNet {
  std::vector<at::Tensor> conv_taps;  // K of (1, 1, conv_dim), model dtype
  at::Tensor tap_rows;                // the same taps as (K, conv_dim) F32 rows
  Linear in_proj_qkv, in_proj_z, in_proj_b, in_proj_a, out_proj;
  at::Tensor a_coeff;  // -exp(A_log), (1, 1, H), F32
  at::Tensor dt_bias;  // (1, 1, H), F32
  RmsNormGated norm;
  L2Norm qk_norm;
  int64_t linear_num_heads = 0;
  int64_t key_dim = 0, value_dim = 0, linear_head_dim = 0;
  HeadPlan few_plan;  // of mix_few, which depends on the dimensions only: built at load

  static Result<GatedDeltaNet> load(const TextConfig& cfg, const WeightStore& store);
  // x (B, L, hidden), L a multiple of 64; keep (B, L, 1) in the dtype of x, 1 for real tokens.
  Result<at::Tensor> forward(const at::Tensor& x, const std::optional<at::Tensor>& keep) const;
  // x (1, N, hidden), a packed batch: each segment from a zero state and a zero convolution
  // history, at its own length -> (1, N, hidden). A pass of many rows.
  Result<at::Tensor> forward_packed(const at::Tensor& x, const std::vector<Segment>& segments) const;
  // Whether a pass of these sizes takes the few-row form.
  bool few_rows(int64_t b, int64_t l) const { return b * l <= kFewRows && l <= kDeltaChunk && tap_rows.defined(); }
  // The few-row form up to the output projection: (B, L, value_dim) in the dtype of x, the
  // step between the projections per (sequence, head), each head inside the input projections'
  // job as soon as its columns are done.
  at::Tensor mix_few(const at::Tensor& x, const std::optional<at::Tensor>& keep, const MixThen* then = nullptr) const;

 private:
  // The many-row form on x (B, L, hidden) with filler already zero; `position` gives each row's
  // place in its segment (empty: row mod L).
  Result<at::Tensor> forward_rows(const at::Tensor& x, const std::vector<Segment>& segments,
                                  const std::vector<int64_t>& position) const;
};

}  // namespace quillo::pplx
