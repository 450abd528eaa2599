/*
 * Turns the flattened patches of an image or clip into embedding rows, one per square block of
 * merged patches. Patches are projected, given a position embedding resampled to the grid, and
 * passed through pre-norm blocks whose attention stays within one frame; PatchMerger then joins
 * the rows of each merge block. The position embedding, the rotary angles and the merger rely on
 * one shared row order: frame, then merge block, then place inside the block. Attention takes one
 * of three routes, chosen by device and head size, and normalisation and rotation run in F32
 * whatever type the activations have. Shape checks throw inside tensor::guard, while loading and
 * grid errors are returned as a Result.
 */
#include "model/vision.hpp"

#include <algorithm>
#include <memory>
#include <cmath>
#include <cstring>
#include <string>

#include "model/row_kernels.hpp"
#include "model/text_model.hpp"
#include "tensor/attention.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {

// Widens n values to F32. A BF16 value is the upper half of the F32 with the same value, so
// shifting its bits left by 16 is exact: 0x3F80 becomes 0x3F800000, which is 1.0. With bf16 false
// the input must already be F32, as it is copied byte for byte.
QUILLO_CLONES void to_f32(const void* x, bool bf16, int64_t n, float* out) {
  if (!bf16) {
    std::memcpy(out, x, size_t(n) * sizeof(float));
    return;
  }
  const auto* s = static_cast<const uint16_t*>(x);
  auto* u = reinterpret_cast<uint32_t*>(out);
  for (int64_t i = 0; i < n; ++i) u[i] = uint32_t(s[i]) << 16;
}

// y = x cos + rotate_half(x) sin over one head of hd values (rotate_half: (-x2, x1)).
QUILLO_CLONES void rotary(const float* x, const float* cos, const float* sin, int64_t hd, float* y) {
  // Value j is paired with value j + half, so hd must be even. With hd = 4, y[0] = x[0] cos[0] -
  // x[2] sin[0] and y[2] = x[2] cos[2] + x[0] sin[2]. The second loop reads the first half of x
  // again after y's first half is written, so x and y must not overlap.
  const int64_t half = hd / 2;
  for (int64_t j = 0; j < half; ++j) y[j] = x[j] * cos[j] - x[j + half] * sin[j];
  for (int64_t j = half; j < hd; ++j) y[j] = x[j] * cos[j] + x[j - half] * sin[j];
}

// Rows [lo, hi) of the attention inputs from qkv (n, 3, nh, hd) in the activations' type: q and
// k rotated, all three in F32, q and v as (nh, n, hd) and k transposed, (nh, hd, n).
void split_heads(const void* qkv, bool bf16, int64_t n, int64_t nh, int64_t hd, const float* cos, const float* sin,
                 float* q, float* kt, float* v, int64_t lo, int64_t hi) {
  // Element size in bytes; src is a byte pointer so that one offset formula serves both input
  // types.
  const int64_t es = bf16 ? 2 : 4, rows = hi - lo;
  // Scratch kept per thread, so repeated blocks reuse its memory: x holds one unrotated head, kb
  // the rotated keys of this block before they are transposed. Outputs are indexed by absolute
  // row, so calls with disjoint [lo, hi) write disjoint elements and can run at the same time.
  thread_local std::vector<float> x, kb;
  x.resize(size_t(hd));
  kb.resize(size_t(rows * hd));
  const auto* src = static_cast<const uint8_t*>(qkv);
  for (int64_t h = 0; h < nh; ++h) {
    for (int64_t r = lo; r < hi; ++r) {
      // Byte offset of one head's values in (n, 3, nh, hd), where part is 0 for q, 1 for k and 2
      // for v. With nh = 2, hd = 4 and BF16, row 1, part 2, head 1 starts at ((1 * 3 + 2) * 2 + 1)
      // * 4 * 2 = 88.
      auto head = [&](int64_t part) { return src + ((r * 3 + part) * nh + h) * hd * es; };
      to_f32(head(0), bf16, hd, x.data());
      rotary(x.data(), cos + r * hd, sin + r * hd, hd, q + (h * n + r) * hd);
      to_f32(head(1), bf16, hd, x.data());
      rotary(x.data(), cos + r * hd, sin + r * hd, hd, kb.data() + (r - lo) * hd);
      to_f32(head(2), bf16, hd, v + (h * n + r) * hd);
    }
    // The block's keys transposed: one run of `rows` values per key element.
    for (int64_t d = 0; d < hd; ++d) {
      // Key element d of head h owns a run of n values, one per row, and this block fills places
      // lo to hi - 1 of it.
      float* out = kt + (h * hd + d) * n + lo;
      for (int64_t r = 0; r < rows; ++r) out[r] = kb[size_t(r * hd + d)];
    }
  }
}

// Query rows of one attention task: its scores (rows x patches, F32) stay within a few MiB.
constexpr int64_t kQueryRows = 128;

}  // namespace

// The weight is stored (out, in), and a missing or misshapen tensor ends the load with the store's
// error.
Result<BiasedLinear> BiasedLinear::load(int64_t in, int64_t out, const WeightStore& store) {
  auto w = store.get("weight", {out, in});
  if (!w) return std::move(w).error();
  auto b = store.get("bias", {out});
  if (!b) return std::move(b).error();
  return BiasedLinear{std::move(*w), std::move(*b)};
}

// Takes two-dimensional input only; callers with more dimensions flatten first. The check throws,
// so callers that return a Result wrap this in tensor::guard.
at::Tensor BiasedLinear::forward(const at::Tensor& x) const {
  TORCH_CHECK(x.dim() == 2 && x.size(1) == weight.size(1), "a linear layer of ", weight.size(1),
              " inputs got a tensor of shape ", x.sizes());
  return tensor::gemm_rows(x, weight, bias);
}

Result<LayerNorm> LayerNorm::load(int64_t dim, const WeightStore& store) {
  // Read in the model dtype, kept in F32 for the F32 normalisation.
  auto w = store.get("weight", {dim});
  if (!w) return std::move(w).error();
  auto b = store.get("bias", {dim});
  if (!b) return std::move(b).error();
  return tensor::guard([&] { return LayerNorm{w->to(at::kFloat), b->to(at::kFloat)}; });
}

// Normalises over the last dimension, with the leading ones flattened to rows. Each row range is
// widened to F32, normalised and converted back on its own, so a narrower input never needs a full
// F32 copy. The result has the shape and type of x.
at::Tensor LayerNorm::forward(const at::Tensor& x) const {
  // The max avoids a division by zero for an empty weight.
  const int64_t dim = weight.size(0), rows = x.numel() / std::max<int64_t>(dim, 1);
  const auto flat = x.reshape({rows, dim});
  return tensor::rows_of(rows, dim, x.options(), [&](int64_t lo, int64_t hi) {
           auto xb = flat.narrow(0, lo, hi - lo);
           auto xf = xb.scalar_type() == at::kFloat ? xb : xb.to(at::kFloat);
           auto y = at::layer_norm(xf, {dim}, weight, bias, 1e-6);
           return y.scalar_type() == x.scalar_type() ? y : y.to(x.scalar_type());
         }).view(x.sizes());
}

// The kernel is exactly as large as a patch, so the convolution has a single output position and
// reduces to a dot product. It is computed as two matrix products, one per temporal slice, and
// summed. With C = 3 and P = 16 each slice is a row of 3 * 16 * 16 = 768 values. The bias is added
// by VisionModel::forward.
at::Tensor Conv3dNoBias::forward(const at::Tensor& x) const {
  TORCH_CHECK(x.dim() == 5 && x.size(2) == 2, "the patch convolution needs (N, C, 2, P, P) patches, got ",
              x.sizes());
  const int64_t n = x.size(0), flat = x.size(1) * x.size(3) * x.size(4);
  auto first = x.select(2, 0).reshape({n, flat}), second = x.select(2, 1).reshape({n, flat});
  auto y = tensor::gemm_rows(first, slice0).add_(tensor::gemm_rows(second, slice1));
  return y.view({n, slice0.size(0), 1, 1, 1});
}

at::Tensor activation(Activation a, const at::Tensor& x) {
  switch (a) {
    case Activation::Gelu: return at::gelu(x);
    case Activation::GeluPytorchTanh: return at::gelu(x, "tanh");
    case Activation::QuickGelu: return x * at::sigmoid(x * 1.702);
    case Activation::Silu: return at::silu(x);
    case Activation::Relu: return at::relu(x);
    case Activation::Sigmoid: return at::sigmoid(x);
  }
  // A value that matches no case leaves x unchanged.
  return x;
}

// The activation is applied per row range into a new tensor, between the two projections.
at::Tensor VisionMlp::forward(const at::Tensor& x) const {
  const auto h = fc1.forward(x);
  return fc2.forward(tensor::rows_of(h.size(0), h.size(1), h.options(), [&](int64_t lo, int64_t hi) {
    return activation(act, h.narrow(0, lo, hi - lo));
  }));
}

namespace vision {

// Maps (x1, x2) to (-x2, x1) along the last dimension: [1, 2, 3, 4] becomes [-3, -4, 1, 2].
at::Tensor rotate_half(const at::Tensor& x) {
  const int64_t l = x.size(-1), half = l / 2;
  return at::cat({-x.narrow(-1, half, l - half), x.narrow(-1, 0, half)}, -1);
}

// Tensor form of the rotation that rotary() does on raw floats; the two must agree, since
// VisionBlock::forward picks one or the other. The inserted dimension lets (n, hd) angles
// broadcast over the heads of (n, heads, hd).
std::pair<at::Tensor, at::Tensor> apply_rotary_pos_emb_vision(const at::Tensor& q, const at::Tensor& k,
                                                              const at::Tensor& cos_in, const at::Tensor& sin_in) {
  auto cos = cos_in.unsqueeze(-2), sin = sin_in.unsqueeze(-2);
  return {q * cos + rotate_half(q) * sin, k * cos + rotate_half(k) * sin};
}

// Softmax runs along the keys, so each query row is independent and splitting the queries does not
// change the result. q, k and v are (heads, n, hd), and so is the output.
at::Tensor attend_in_row_blocks(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, double scale,
                                int64_t rows_per_block) {
  const int64_t heads = q.size(0), n = q.size(1);
  rows_per_block = std::max<int64_t>(1, rows_per_block);
  // Rounded up, so the last block may be short: n = 300 with 128 rows per block gives 3 blocks of
  // 128, 128 and 44 rows.
  const int64_t blocks = (n + rows_per_block - 1) / rows_per_block;
  auto out = at::empty({heads, n, v.size(2)}, q.options());
  // One task per (head, block of query rows) on the pool; each holds only its block's scores.
  tensor::parallel_tasks(heads * blocks, [&](int64_t task) {
    // Tasks are numbered head by head. With 3 blocks of 128 rows, task 4 is head 1, block 1,
    // starting at query row 128.
    const int64_t h = task / blocks, r0 = task % blocks * rows_per_block, rows = std::min(rows_per_block, n - r0);
    auto scores = tensor::bmm(q[h].narrow(0, r0, rows).unsqueeze(0), k[h].t().unsqueeze(0)).mul_(scale);
    out[h].narrow(0, r0, rows).copy_(tensor::bmm(at::softmax(scores, -1), v[h].unsqueeze(0)).squeeze(0));
  });
  return out;
}

// Same attention as attend_in_row_blocks, done by the F32 kernel on raw pointers. It needs keys as
// (heads, hd, n) and writes (n, heads * hd) directly, so the heads need no later transpose.
at::Tensor attend_heads(const at::Tensor& q, const at::Tensor& kt, const at::Tensor& v, double scale) {
  const int64_t heads = q.size(0), n = q.size(1), hd = q.size(2);
  // The kernel walks the innermost dimension without a stride, hence the stride(2) == 1 checks.
  // The outer strides may be anything, because the operands are usually views of one segment
  // inside larger tensors.
  TORCH_CHECK(tensor::attend_f32_supported(hd) && q.scalar_type() == at::kFloat && kt.scalar_type() == at::kFloat &&
                  v.scalar_type() == at::kFloat && q.stride(2) == 1 && kt.stride(2) == 1 && v.stride(2) == 1 &&
                  kt.size(0) == heads && kt.size(1) == hd && kt.size(2) == n && v.size(0) == heads &&
                  v.size(1) == n && v.size(2) == hd,
              "attend_heads: operands the kernel does not take");
  auto out = at::empty({n, heads * hd}, q.options());
  constexpr int64_t kBlock = 64;  // query rows per task
  const int64_t blocks = (n + kBlock - 1) / kBlock;
  const float *pq = q.data_ptr<float>(), *pk = kt.data_ptr<float>(), *pv = v.data_ptr<float>();
  float* po = out.data_ptr<float>();
  tensor::parallel_tasks(heads * blocks, [&](int64_t task) {
    const int64_t h = task / blocks, r0 = task % blocks * kBlock, rows = std::min(kBlock, n - r0);
    // Outer strides come from the tensors, not the sizes: a narrowed kt still steps by the full
    // row count between key elements. Head h writes at column h * hd of each output row and steps
    // heads * hd to the next, so tasks fill separate cells of the shared output.
    tensor::attend_f32_rows(pq + h * q.stride(0) + r0 * q.stride(1), q.stride(1), pk + h * kt.stride(0),
                            kt.stride(1), pv + h * v.stride(0), v.stride(1), n, hd, float(scale),
                            po + r0 * heads * hd + h * hd, heads * hd, rows);
  });
  return out;
}

}  // namespace vision

// Attention and then the feed-forward part, each on a normalised input and added back to its
// unnormalised one. Rows in [offsets[i], offsets[i + 1]) attend only to each other. The offsets
// must cover 0 to n, because the attention output starts uninitialised and is filled segment by
// segment.
at::Tensor VisionBlock::forward(const at::Tensor& x, const std::vector<int64_t>& offsets, const at::Tensor& cos,
                                const at::Tensor& sin) const {
  const int64_t n = x.size(0), width = nh * hd;
  const auto qkv_all = qkv.forward(norm1.forward(x)).view({n, 3, nh, hd});
  // Per head: q, k and v in F32, q and k rotated, each made (heads, n, hd); the F32 kernel reads
  // the keys transposed, (heads, hd, n).
  const auto f32 = x.options().dtype(at::kFloat);
  // Decides the layout of k for the rest of the method: (nh, hd, n) with the kernel, (nh, n, hd)
  // otherwise. Whatever fills or slices k must follow this flag.
  const bool kernel = !gpu_path && tensor::attend_f32_supported(hd);
  auto q = at::empty({nh, n, hd}, f32), k = kernel ? at::empty({nh, hd, n}, f32) : at::empty({nh, n, hd}, f32),
       v = at::empty({nh, n, hd}, f32);
  const auto in_type = qkv_all.scalar_type();
  // split_heads reads raw pointers, so it needs an input type it can widen, an even hd for the
  // rotation, and contiguous F32 angles that it can index as r * hd. Anything else takes the
  // tensor route below, which yields the same layouts.
  if (kernel && (in_type == at::kFloat || in_type == at::kBFloat16) && hd % 2 == 0 && cos.is_contiguous() &&
      sin.is_contiguous() && cos.scalar_type() == at::kFloat && sin.scalar_type() == at::kFloat) {
    // One pass over the rows: conversion, rotation and the head layouts of the kernel.
    const auto src = qkv_all.contiguous();
    tensor::parallel_rows(n, 16, [&](int64_t lo, int64_t hi) {
      split_heads(src.data_ptr(), in_type == at::kBFloat16, n, nh, hd, cos.data_ptr<float>(), sin.data_ptr<float>(),
                  q.data_ptr<float>(), k.data_ptr<float>(), v.data_ptr<float>(), lo, hi);
    });
  } else {
    // One task per head, each writing only its own slice of q, k and v.
    tensor::parallel_tasks(nh, [&](int64_t h) {
      auto head = [&](int64_t part) { return qkv_all.select(1, part).narrow(1, h, 1).to(at::kFloat); };  // (n, 1, hd)
      auto [qh, kh] = vision::apply_rotary_pos_emb_vision(head(0), head(1), cos, sin);
      q[h].copy_(qh.squeeze(1));
      k[h].copy_(kernel ? kh.squeeze(1).t() : kh.squeeze(1));
      v[h].copy_(head(2).squeeze(1));
    });
  }
  const auto residual = x.scalar_type();
  // The usual scaling by the root of the head size, so hd = 64 gives 0.125.
  const double scale = 1.0 / std::sqrt(double(hd));
  auto attended = at::empty({n, width}, x.options());
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    const int64_t s = offsets[i], e = offsets[i + 1];
    // An empty segment has no rows to fill.
    if (e <= s) continue;
    // Slices the row dimension, which is 1 for q, v and the plain k. The kernel's k has its rows
    // in dimension 2 and is narrowed separately.
    auto part = [&](const at::Tensor& t) { return t.narrow(1, s, e - s); };
    if (kernel) {
      const auto o = vision::attend_heads(part(q), k.narrow(2, s, e - s), part(v), scale);  // (e - s, width)
      tensor::parallel_rows(e - s, 64, [&](int64_t lo, int64_t hi) {
        // The copy also converts from F32 to the type of the residual stream.
        attended.narrow(0, s + lo, hi - lo).copy_(o.narrow(0, lo, hi - lo));
      });
      continue;
    }
    at::Tensor o;  // (nh, e - s, hd)
    if (gpu_path) {
      // The fused form wants a batch dimension and here runs in the residual type. Query and key
      // heads are equal in number, so they pair one to one; there is no mask, since the slicing
      // already confines the segment.
      auto to = [&](const at::Tensor& t) { return part(t).to(residual).unsqueeze(0); };
      o = fused_attention(to(q), to(k), to(v), std::nullopt, float(scale), 1.0f).squeeze(0);
    } else {
      o = vision::attend_in_row_blocks(part(q), part(k), part(v), scale, kQueryRows);
    }
    tensor::parallel_rows(e - s, 64, [&](int64_t lo, int64_t hi) {
      // Brings (nh, rows, hd) to (rows, nh * hd), the layout the kernel route produces by itself.
      attended.narrow(0, s + lo, hi - lo).copy_(o.narrow(1, lo, hi - lo).transpose(0, 1).reshape({hi - lo, width}));
    });
  }
  const auto o = proj.forward(attended);
  auto x1 = tensor::rows_of(n, x.size(1), x.options(), [&](int64_t lo, int64_t hi) {
    return x.narrow(0, lo, hi - lo) + o.narrow(0, lo, hi - lo);
  });
  const auto m = mlp.forward(norm2.forward(x1));
  return tensor::rows_of(n, x.size(1), x.options(), [&](int64_t lo, int64_t hi) {
    return x1.narrow(0, lo, hi - lo) + m.narrow(0, lo, hi - lo);
  });
}

// Joins each run of `unit` consecutive rows into one wide row and projects it. This is meaningful
// only because the rows arrive in merge-block order. With unit = 4, 16 rows of width 1024 become 4
// rows of 4096 before the projections.
Result<at::Tensor> PatchMerger::forward(const at::Tensor& x) const {
  const int64_t n = x.size(0);
  // unit is tested first so that the remainder is never taken by zero.
  if (unit <= 0 || n % unit != 0)
    return Error("sequence length " + std::to_string(n) + " is not divisible by the spatial merge unit " +
                 std::to_string(unit));
  return tensor::guard([&] {
    // The norm works on single patches, at the width before joining, so it must come before the
    // reshape.
    auto y = norm.forward(x).reshape({n / unit, x.size(1) * unit});
    const auto h = fc1.forward(y);
    return fc2.forward(tensor::rows_of(h.size(0), h.size(1), h.options(), [&](int64_t lo, int64_t hi) {
      return at::gelu(h.narrow(0, lo, hi - lo));
    }));
  });
}

// Reads every weight by name with the shape the config implies and returns the first error met.
// The model is filled in step by step and handed out only once all checks pass.
Result<VisionModel> VisionModel::load(const VisionConfig& cfg, const WeightStore& store) {
  VisionModel m;
  const int64_t d = int64_t(cfg.hidden_size), c = int64_t(cfg.in_channels), t = int64_t(cfg.temporal_patch_size),
                p = int64_t(cfg.patch_size), mm = int64_t(cfg.spatial_merge_size), inter = int64_t(cfg.intermediate_size),
                nh = int64_t(cfg.num_heads), hd = d / nh, out = int64_t(cfg.out_hidden_size),
                positions = int64_t(cfg.num_position_embeddings), unit = mm * mm;
  auto kernel = store.get("patch_embed.proj.weight", {d, c, t, p, p});
  if (!kernel) return std::move(kernel).error();
  auto slices = tensor::guard([&] {
    // Splits the kernel along time into two contiguous matrices of d rows, the operands of
    // Conv3dNoBias::forward.
    return std::pair{kernel->select(2, 0).reshape({d, c * p * p}).contiguous(),
                     kernel->select(2, 1).reshape({d, c * p * p}).contiguous()};
  });
  if (!slices) return std::move(slices).error();
  m.patch_conv = Conv3dNoBias{slices->first, slices->second, c, p};
  auto bias = store.get("patch_embed.proj.bias", {d});
  if (!bias) return std::move(bias).error();
  m.patch_bias = std::move(*bias);
  auto pos = store.get("pos_embed.weight", {positions, d});
  if (!pos) return std::move(pos).error();
  m.pos_embed = std::move(*pos);

  // Chosen once from the store's device and copied into each block, so all blocks take the same
  // route.
  const bool gpu = tensor::takes_gpu_path(store.device());
  for (uint64_t j = 0; j < cfg.depth; ++j) {
    const auto b = store.at("blocks." + std::to_string(j));
    VisionBlock blk;
    blk.nh = nh;
    blk.hd = hd;
    blk.gpu_path = gpu;
    blk.mlp.act = cfg.hidden_act;
    auto n1 = LayerNorm::load(d, b.at("norm1"));
    if (!n1) return std::move(n1).error();
    auto n2 = LayerNorm::load(d, b.at("norm2"));
    if (!n2) return std::move(n2).error();
    auto qkv = BiasedLinear::load(d, 3 * d, b.at("attn.qkv"));
    if (!qkv) return std::move(qkv).error();
    auto proj = BiasedLinear::load(d, d, b.at("attn.proj"));
    if (!proj) return std::move(proj).error();
    auto fc1 = BiasedLinear::load(d, inter, b.at("mlp.linear_fc1"));
    if (!fc1) return std::move(fc1).error();
    auto fc2 = BiasedLinear::load(inter, d, b.at("mlp.linear_fc2"));
    if (!fc2) return std::move(fc2).error();
    blk.norm1 = std::move(*n1);
    blk.norm2 = std::move(*n2);
    blk.qkv = std::move(*qkv);
    blk.proj = std::move(*proj);
    blk.mlp.fc1 = std::move(*fc1);
    blk.mlp.fc2 = std::move(*fc2);
    m.blocks.push_back(std::move(blk));
  }
  const auto mg = store.at("merger");
  auto norm = LayerNorm::load(d, mg.at("norm"));
  if (!norm) return std::move(norm).error();
  auto fc1 = BiasedLinear::load(d * unit, d * unit, mg.at("linear_fc1"));
  if (!fc1) return std::move(fc1).error();
  auto fc2 = BiasedLinear::load(d * unit, out, mg.at("linear_fc2"));
  if (!fc2) return std::move(fc2).error();
  m.merger = PatchMerger{std::move(*norm), std::move(*fc1), std::move(*fc2), unit};

  // Half of a head's angles come from the patch row and half from its column. With hd = 64, dr =
  // 32 and nf = 16: row and column give 2 * 16 = 32 angles, and VisionModel::forward doubles them
  // to the 64 values of a head.
  const int64_t dr = hd / 2, nf = dr - hd / 4;
  std::vector<float> inv(static_cast<size_t>(nf));
  // Frequencies fall from 1 as i grows; for hd = 64, i = 8 gives 10000^(-16/32) = 0.01.
  for (int64_t i = 0; i < nf; ++i) inv[size_t(i)] = 1.0f / std::pow(10000.0f, float(2 * i) / float(dr));
  auto freq = tensor::guard([&] {
    // from_blob only borrows the vector's memory. The last argument forces a copy, without which
    // the tensor could point at freed memory after load returns.
    return at::from_blob(inv.data(), {1, nf}, at::kFloat).to(tensor::torch_device(store.device()), at::kFloat, false, true);
  });
  if (!freq) return std::move(freq).error();
  m.inv_freq = std::move(*freq);

  // Rounding to the nearest integer and squaring back makes the test exact: 2304 gives 48 and
  // passes, while 2300 also rounds to 48 but 48 * 48 differs from it, so it is refused.
  const auto side = int64_t(std::llround(std::sqrt(double(positions))));
  if (side * side != positions)
    return Error("num_position_embeddings " + std::to_string(positions) + " is not a perfect square");
  m.side = side;
  m.merge = mm;
  m.hidden = d;
  m.channels = c;
  m.temporal = t;
  m.patch = p;
  m.activation = tensor::compute_type(store.dtype());
  return m;
}

// Resamples the learned side x side table to h x w by bilinear interpolation, with the grid's
// corners landing on the table's corners. The same h x w result serves each of the t frames.
at::Tensor VisionModel::fast_pos_embed_interpolate(const GridThw& grid) const {
  const int64_t t = grid[0], h = grid[1], w = grid[2], s = side;
  auto coords = [&](int64_t n) {
    std::vector<float> c(size_t(n), 0.0f);
    // A single row or column stays at coordinate 0, which also avoids dividing by n - 1 = 0.
    // Otherwise, with s = 4 and n = 3, the step is 1.5 and the coordinates are 0, 1.5 and 3.
    if (n > 1) {
      const float step = float(s - 1) / float(n - 1);
      for (int64_t i = 0; i < n; ++i) c[size_t(i)] = float(i) * step;
    }
    return c;
  };
  struct Axis {
    std::vector<int64_t> lo, hi;
    std::vector<float> frac;
  };
  auto axis = [&](int64_t n) {
    Axis a;
    for (float u : coords(n)) {
      const auto lo = int64_t(std::floor(u));
      a.lo.push_back(lo);
      // The bound keeps the index inside the table if float rounding puts the last coordinate just
      // above s - 1. On a whole coordinate lo equals hi and frac is 0.
      a.hi.push_back(std::min<int64_t>(int64_t(std::ceil(u)), s - 1));
      a.frac.push_back(u - float(lo));
    }
    return a;
  };
  const Axis rows = axis(h), cols = axis(w);
  const int64_t hw = h * w;
  std::vector<int64_t> idx(size_t(4 * hw));
  std::vector<float> wt(size_t(4 * hw));
  for (int64_t i = 0; i < h; ++i)
    for (int64_t j = 0; j < w; ++j) {
      const size_t p = size_t(i * w + j), n = size_t(hw);
      const float a = rows.frac[size_t(i)], b = cols.frac[size_t(j)];
      const int64_t li = rows.lo[size_t(i)], hi = rows.hi[size_t(i)], lj = cols.lo[size_t(j)], hj = cols.hi[size_t(j)];
      // idx and wt hold four consecutive runs of h * w entries, one per corner of the surrounding
      // table cell. The four weights of a patch sum to 1: a = 0.5 and b = 0.25 give 0.375, 0.125,
      // 0.375 and 0.125.
      idx[p] = li * s + lj;
      wt[p] = (1.0f - a) * (1.0f - b);
      idx[n + p] = li * s + hj;
      wt[n + p] = (1.0f - a) * b;
      idx[2 * n + p] = hi * s + lj;
      wt[2 * n + p] = a * (1.0f - b);
      idx[3 * n + p] = hi * s + hj;
      wt[3 * n + p] = a * b;
    }
  const auto dev = pos_embed.device();
  const auto table = pos_embed.to(activation);
  // The forced copies here and for the weights give the tensors their own memory, apart from the
  // local vectors.
  auto indices = at::from_blob(idx.data(), {4 * hw}, at::kLong).to(dev, at::kLong, false, true);
  auto weights = at::from_blob(wt.data(), {4, hw, 1}, at::kFloat).to(dev, table.scalar_type(), false, true);
  auto embeds = (table.index_select(0, indices).view({4, hw, hidden}) * weights).sum(0);
  // Reorders the patches from row by row to merge block by merge block. On a 4 x 4 grid with merge
  // = 2, the first four rows are patches 0, 1, 4 and 5. This must match the order in rot_pos_emb
  // and that of the incoming patches.
  return embeds.repeat({t, 1})
      .view({t, h / merge, merge, w / merge, merge, hidden})
      .permute({0, 1, 3, 2, 4, 5})
      .reshape({t * hw, hidden});
}

// Gives each patch its row angles followed by its column angles, (n, 2 * n_f). The frame index
// does not enter, so patches at the same place in different frames get equal angles.
at::Tensor VisionModel::rot_pos_emb(const GridThw& grid) const {
  const int64_t t = grid[0], h = grid[1], w = grid[2], m = std::max(h, w);
  // Angles for each coordinate up to the longer side, so rows and columns can index the same
  // table.
  auto table = at::arange(m, inv_freq.options()).unsqueeze(1) * inv_freq;  // (m, n_f)
  std::vector<int64_t> rows, cols;
  rows.reserve(size_t(t * h * w));
  cols.reserve(size_t(t * h * w));
  for (int64_t f = 0; f < t; ++f)
    for (int64_t br = 0; br < h / merge; ++br)
      for (int64_t bc = 0; bc < w / merge; ++bc)
        for (int64_t r = 0; r < merge; ++r)
          for (int64_t c = 0; c < merge; ++c) {
            // With merge = 2 the (row, column) pairs begin (0,0), (0,1), (1,0), (1,1), (0,2),
            // finishing one merge block before the next.
            rows.push_back(br * merge + r);
            cols.push_back(bc * merge + c);
          }
  const int64_t n = int64_t(rows.size());
  auto ri = at::from_blob(rows.data(), {n}, at::kLong).to(table.device(), at::kLong, false, true);
  auto ci = at::from_blob(cols.data(), {n}, at::kLong).to(table.device(), at::kLong, false, true);
  return at::stack({table.index_select(0, ri), table.index_select(0, ci)}, 1).view({n, -1});
}

// Running row offsets of the frames, starting at 0: a grid of (2, 4, 6) gives 0, 24, 48. Used as
// attention segments, they keep patches from attending across frames.
std::vector<int64_t> VisionModel::build_cu_seqlens(const GridThw& grid) {
  std::vector<int64_t> out{0};
  const int64_t frame = int64_t(grid[1]) * int64_t(grid[2]);
  for (uint32_t f = 0; f < grid[0]; ++f) out.push_back(out.back() + frame);
  return out;
}

// Checks the grid, embeds the patches, runs the blocks in order and merges. The result has n /
// (merge * merge) rows, in merge-block order.
Result<at::Tensor> VisionModel::forward(const at::Tensor& patches, const GridThw& grid, YieldPoint& yield) const {
  // The first factor is widened so that the whole product is computed in 64 bits.
  const int64_t n = int64_t(grid[0]) * grid[1] * grid[2];
  if (patches.dim() != 2 || patches.size(0) != n)
    return Error("the vision tower needs " + std::to_string(n) + " patch rows for the grid [" +
                 std::to_string(grid[0]) + ", " + std::to_string(grid[1]) + ", " + std::to_string(grid[2]) + "]");
  // Partial merge blocks would break the reshape in fast_pos_embed_interpolate and leave
  // rot_pos_emb with too few rows. Testing merge first avoids a remainder by zero.
  if (merge <= 0 || grid[1] % merge != 0 || grid[2] % merge != 0)
    return Error("the image grid [" + std::to_string(grid[0]) + ", " + std::to_string(grid[1]) + ", " +
                 std::to_string(grid[2]) + "] is not made of whole merge blocks");
  tensor::flush_denormals();
  // The library's own operations run on this thread; the parallel work runs on our pool.
  tensor::ThreadLimit one_pool(1);
  auto start = tensor::guard([&] {
    auto x = patches.to(activation).view({n, channels, temporal, patch, patch});
    x = patch_conv.forward(x).view({n, hidden}) + tensor::like(patch_bias, x);
    x = x + fast_pos_embed_interpolate(grid);
    auto angles = rot_pos_emb(grid);
    // The angles are repeated because the rotation pairs value j with value j + hd / 2, and both
    // need the same angle.
    auto emb = at::cat({angles, angles}, -1);
    return std::tuple{x, emb.cos(), emb.sin()};
  });
  if (!start) return std::move(start).error();
  auto [x, cos, sin] = std::move(*start);
  const auto offsets = build_cu_seqlens(grid);
  // Each block's output replaces x, and the first failure ends the pass. Yielding after each block
  // gives other work a turn between blocks, with no tensor operation of this pass half done.
  for (const auto& block : blocks) {
    auto next = tensor::guard([&] { return block.forward(x, offsets, cos, sin); });
    if (!next) return std::move(next).error();
    x = std::move(*next);
    yield.yield_now();
  }
  return merger.forward(x);
}

}  // namespace quillo::pplx
