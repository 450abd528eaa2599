#pragma once
// The hybrid text decoder: layers of gated full attention (bidirectional, M-RoPE, grouped
// key/value heads) and gated delta-rule linear attention, each followed by a feed-forward block.

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include "model/delta_net.hpp"
#include "model/layers.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/yield_point.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx {

// Positions (t, h, w) shared by every row of a batch; the three lists have the same length.
struct Positions {
  std::vector<float> t, h, w;

  static Positions text(int64_t count);  // t = h = w = 0, 1, ..., count - 1
  // Each list lengthened to `length` by repeating its last value (0 for an empty list).
  Positions padded_to(int64_t length) const;
};

struct RotaryParameters {
  int64_t rot = 0;  // rotated values per head
  double theta = 0;
  std::array<uint64_t, 3> section{};
};

// (cos, sin), each (L, rot / 2), computed on the host in F32 and converted to `dtype`.
std::pair<at::Tensor, at::Tensor> cos_sin(const Positions& positions, const RotaryParameters& rope,
                                          const at::Device& device, at::ScalarType dtype);

// Which position list frequency i of the interleaved M-RoPE reads: 0 = t, 1 = h, 2 = w.
int rope_axis(int64_t i, const std::array<uint64_t, 3>& section);

// Padding masks, built only when some row is shorter than the padded length.
struct BatchMasks {
  at::Tensor keep;  // (B, L, 1): 1 for real tokens, 0 for filler
  at::Tensor bias;  // (B, 1, 1, L): 0 for real tokens, -inf for filler

  static BatchMasks build(const std::vector<int64_t>& lengths, int64_t padded, const at::Device& device,
                          at::ScalarType dtype);
};

// (B, nkv, L, hd) -> (B, nkv x n, L, hd): query head j reads key/value head j / n.
at::Tensor repeat_kv(const at::Tensor& x, int64_t n);

// The GPU path's fused attention: q (B, nh, L, hd), k and v (B, nkv, L, hd) with nh a multiple
// of nkv (query head j reads key/value head j / (nh / nkv)), an optional additive mask that
// broadcasts to (B, nh, L, S), a scale and a soft-capping factor (1 = none). Softmax is taken
// blockwise with running maxima, so the full score matrix never exists. Accumulates in F32 and
// returns the dtype of q.
at::Tensor fused_attention(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                           const std::optional<at::Tensor>& mask, float scale, float softcap);

struct Attention {
  Linear q_proj, k_proj, v_proj, o_proj;
  RmsNorm q_norm, k_norm;
  int64_t nh = 0, nkv = 0, hd = 0, rot = 0;
  double scale = 0;
  HeadPlan few_plan;  // of mix_few, which depends on the head counts only: built at load

  static Result<Attention> load(const TextConfig& cfg, const WeightStore& store);
  at::Tensor forward(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                     const std::optional<at::Tensor>& bias) const;
  // Whether a pass of x takes the few-row form.
  static bool few_rows(const at::Tensor& x) {
    const auto type = x.scalar_type();
    return x.size(0) * x.size(1) <= kFewRows && (type == at::kFloat || type == at::kBFloat16);
  }
  // The few-row form up to the output projection: (B, L, nh x hd) in the dtype of x, per
  // (sequence, query head), each head inside the input projections' job as soon as its query,
  // key and value columns are done. cos, sin and bias are read in F32 (converted here unless
  // they are F32 and contiguous already, as a pass converts them once for all its layers).
  at::Tensor mix_few(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                     const std::optional<at::Tensor>& bias, const MixThen* then = nullptr) const;
  static HeadPlan plan_heads(int64_t nh, int64_t nkv, int64_t hd);
  static at::Tensor apply_rope(int64_t hd, int64_t rot, const at::Tensor& x, const at::Tensor& cos,
                               const at::Tensor& sin);
  // The forward of many rows on either device, in tasks of our pool: per (row, head, block of
  // queries) the scores, softmax and values in F32 over the row's unmasked keys, rounded once.
  at::Tensor forward_on_cpu(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                            const std::optional<at::Tensor>& bias) const;
  // x (1, N, H), a packed batch: each segment attends over its own rows only, rotated by its
  // rows' places in it (cos and sin cover the longest segment) -> (1, N, H). A pass of many rows.
  at::Tensor forward_packed(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                            const std::vector<Segment>& segments) const;

 private:
  // forward_on_cpu and forward_packed: the queries of each segment over its first keys[s] rows,
  // with bias[row] (F32, one value per row) added to each key's score when given.
  at::Tensor attend_rows(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                         const std::vector<Segment>& segments, const std::vector<int64_t>& keys,
                         const float* bias) const;
};

using Mixer = std::variant<Attention, GatedDeltaNet>;

struct DecoderLayer {
  Mixer mixer;
  RmsNorm input_layernorm, post_attention_layernorm;
  Mlp mlp;

  static Result<DecoderLayer> load(const TextConfig& cfg, bool full_attention, const WeightStore& store);
};

struct TokenTable {
  at::Tensor weight;  // (vocab, H), model dtype
  int64_t hidden = 0;

  // ids (B, T) of integers -> (B, T, H) in the table's dtype. Refuses ids beyond the table.
  Result<at::Tensor> embed(const at::Tensor& ids) const;
};

class TextModel {
 public:
  static Result<TextModel> build(const TextConfig& cfg, const WeightStore& store, TokenTable table);

  // ids (B, T), lengths: real tokens of each row -> hidden states (B, T, H) after the final norm,
  // in the activation dtype. Positions at or past a row's length are filler: their values mean
  // nothing (zero when the batch ran packed).
  Result<at::Tensor> hidden(const at::Tensor& ids, const std::vector<int64_t>& lengths, YieldPoint& yield) const;
  // x (B, T, H) token embeddings with explicit positions -> (B, T, H).
  Result<at::Tensor> forward(const at::Tensor& x, const std::vector<int64_t>& lengths, const Positions& positions,
                             YieldPoint& yield) const;

  const TokenTable& token_table() const { return table_; }
  const std::vector<DecoderLayer>& layers() const { return layers_; }
  const RotaryParameters& rope() const { return rope_; }
  // The element type activations run in (F32 for f16 weights on the CPU).
  at::ScalarType activation_type() const { return activation_; }

 private:
  // forward_layers for a few rows: x (the residual stream) is updated in place; normed is the
  // first layer's normalised input.
  Result<at::Tensor> forward_few(at::Tensor& x, at::Tensor normed, const std::optional<at::Tensor>& keep,
                                 const at::Tensor& cos, const at::Tensor& sin, const std::optional<at::Tensor>& bias,
                                 YieldPoint& yield) const;
  // The layers and the final norm of a pass (F32 or BF16 activations).
  Result<at::Tensor> forward_layers(const at::Tensor& x, const std::vector<int64_t>& lengths,
                                    const std::optional<at::Tensor>& keep, const at::Tensor& cos, const at::Tensor& sin,
                                    const std::optional<at::Tensor>& bias, YieldPoint& yield) const;

  TokenTable table_;
  std::vector<DecoderLayer> layers_;
  RmsNorm norm_;
  RotaryParameters rope_;
  at::ScalarType activation_ = at::kFloat;
};

}  // namespace quillo::pplx
