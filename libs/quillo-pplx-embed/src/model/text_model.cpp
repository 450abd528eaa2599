#include "model/text_model.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "model/batch_kernels.hpp"
#include "model/row_kernels.hpp"
#include "tensor/tensor.hpp"
#include <ATen/Parallel.h>

namespace quillo::pplx {
namespace {

std::string count_text(size_t n) { return std::to_string(n); }

}  // namespace

Positions Positions::text(int64_t count) {
  Positions p;
  for (int64_t i = 0; i < count; ++i) p.t.push_back(float(i));
  p.h = p.t;
  p.w = p.t;
  return p;
}

Positions Positions::padded_to(int64_t length) const {
  auto pad = [&](std::vector<float> v) {
    const float last = v.empty() ? 0.0f : v.back();
    if (int64_t(v.size()) < length) v.resize(size_t(length), last);
    return v;
  };
  return Positions{pad(t), pad(h), pad(w)};
}

int rope_axis(int64_t i, const std::array<uint64_t, 3>& section) {
  if (i % 3 == 1 && uint64_t(i) < 3 * section[1]) return 1;
  if (i % 3 == 2 && uint64_t(i) < 3 * section[2]) return 2;
  return 0;
}

std::pair<at::Tensor, at::Tensor> cos_sin(const Positions& positions, const RotaryParameters& rope,
                                          const at::Device& device, at::ScalarType dtype) {
  const int64_t half = rope.rot / 2, length = int64_t(positions.t.size());
  std::vector<float> inv_freq(static_cast<size_t>(half));
  for (int64_t i = 0; i < half; ++i)
    inv_freq[size_t(i)] = float(1.0 / std::pow(rope.theta, double(2 * i) / double(rope.rot)));
  const std::vector<float>* axes[3] = {&positions.t, &positions.h, &positions.w};
  std::vector<float> c, s;
  c.reserve(size_t(length * half));
  s.reserve(size_t(length * half));
  for (int64_t p = 0; p < length; ++p)
    for (int64_t i = 0; i < half; ++i) {
      const float angle = inv_freq[size_t(i)] * (*axes[rope_axis(i, rope.section)])[size_t(p)];
      c.push_back(std::cos(angle));
      s.push_back(std::sin(angle));
    }
  auto make = [&](std::vector<float>& v) {
    return at::from_blob(v.data(), {length, half}, at::kFloat).to(device, dtype, false, /*copy=*/true);
  };
  return {make(c), make(s)};
}

BatchMasks BatchMasks::build(const std::vector<int64_t>& lengths, int64_t padded, const at::Device& device,
                             at::ScalarType dtype) {
  const int64_t b = int64_t(lengths.size());
  std::vector<float> keep(size_t(b * padded)), bias(size_t(b * padded));
  for (int64_t r = 0; r < b; ++r)
    for (int64_t j = 0; j < padded; ++j) {
      const bool real = j < lengths[size_t(r)];
      keep[size_t(r * padded + j)] = real ? 1.0f : 0.0f;
      bias[size_t(r * padded + j)] = real ? 0.0f : -std::numeric_limits<float>::infinity();
    }
  auto make = [&](std::vector<float>& v, std::vector<int64_t> shape) {
    return at::from_blob(v.data(), shape, at::kFloat).to(device, dtype, false, /*copy=*/true);
  };
  return BatchMasks{make(keep, {b, padded, 1}), make(bias, {b, 1, 1, padded})};
}

at::Tensor repeat_kv(const at::Tensor& x, int64_t n) {
  if (n == 1) return x;
  const int64_t b = x.size(0), kv = x.size(1), l = x.size(2), hd = x.size(3);
  return x.unsqueeze(2).expand({b, kv, n, l, hd}).reshape({b, kv * n, l, hd});
}

at::Tensor fused_attention(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in,
                           const std::optional<at::Tensor>& mask_in, float scale, float softcap) {
  // Every (batch row, head, block of 64 queries) is one task with the same shapes whatever the
  // batch around it: queries in fixed blocks (padded lengths are multiples of 64), keys in fixed
  // blocks up to the row's last key that any query may see. Keys past it are masked for every
  // query and contribute exactly nothing, so skipping them changes no value, while summing over
  // them would change the rounding: a row's result is then the same alone, next to a longer row,
  // and on any number of threads.
  constexpr int64_t kQueryBlock = 64, kKeyBlock = 256;
  const int64_t b = q_in.size(0), nh = q_in.size(1), l = q_in.size(2);
  const int64_t nkv = k_in.size(1), s_len = k_in.size(2), dv = v_in.size(3);
  TORCH_CHECK(nkv > 0 && nh % nkv == 0, "attention of ", nh, " query heads over ", nkv, " key/value heads");
  const int64_t n = nh / nkv;
  auto q = q_in.to(at::kFloat).contiguous();
  auto k = k_in.to(at::kFloat).contiguous();
  auto v = v_in.to(at::kFloat).contiguous();
  std::optional<at::Tensor> mask;
  if (mask_in) mask = mask_in->expand({b, nh, l, s_len});

  std::vector<int64_t> extent(size_t(b), s_len);
  if (mask) {
    for (int64_t r = 0; r < b; ++r) {
      auto m = mask->select(0, r);  // (nh, l, s)
      auto seen = m.stride(0) == 0 && m.stride(1) == 0 ? at::isfinite(m.select(0, 0).select(0, 0))
                                                       : at::isfinite(m).flatten(0, 1).any(0);
      seen = seen.contiguous();
      const bool* p = seen.data_ptr<bool>();
      int64_t e = s_len;
      while (e > 0 && !p[e - 1]) --e;
      extent[size_t(r)] = e;
    }
  }

  auto out = at::empty({b, nh, l, dv}, q.options());
  const int64_t q_blocks = (l + kQueryBlock - 1) / kQueryBlock;
  const float inf = std::numeric_limits<float>::infinity();
  tensor::parallel_tasks(b * nh * q_blocks, [&](int64_t task) {
    {
      const int64_t r = task / (nh * q_blocks), h = task / q_blocks % nh, q0 = task % q_blocks * kQueryBlock;
      const int64_t qb = std::min(kQueryBlock, l - q0), e = extent[size_t(r)];
      auto qblk = q[r][h].narrow(0, q0, qb);
      auto keys = k[r][h / n], values = v[r][h / n];
      auto m = at::full({qb, 1}, -inf, q.options());
      auto sum = at::zeros({qb, 1}, q.options());
      auto acc = at::zeros({qb, dv}, q.options());
      for (int64_t k0 = 0; k0 < e; k0 += kKeyBlock) {
        const int64_t kb = std::min(kKeyBlock, e - k0);
        auto s = tensor::batched_matmul_f32(qblk.unsqueeze(0), keys.narrow(0, k0, kb).t().unsqueeze(0))
                     .squeeze(0)
                     .mul_(scale);
        if (softcap != 1.0f) s = at::tanh(s / softcap) * softcap;
        if (mask) s.add_((*mask)[r][h].narrow(0, q0, qb).narrow(1, k0, kb).to(at::kFloat));
        auto m_new = at::maximum(m, std::get<0>(s.max(-1, /*keepdim=*/true)));
        // A row whose keys so far are all masked keeps a running maximum of -inf; subtract 0 then.
        auto m_safe = at::where(at::isinf(m_new), at::zeros_like(m_new), m_new);
        auto p = at::exp(s - m_safe);
        auto correction = at::exp(m - m_safe);
        sum = sum * correction + p.sum(-1, /*keepdim=*/true);
        acc = acc * correction + tensor::batched_matmul_f32(p.unsqueeze(0), values.narrow(0, k0, kb).unsqueeze(0)).squeeze(0);
        m = m_new;
      }
      out[r][h].narrow(0, q0, qb).copy_(acc / sum);
    }
  });
  return out.to(q_in.scalar_type());
}

Result<Attention> Attention::load(const TextConfig& cfg, const WeightStore& store) {
  Attention a;
  a.nh = int64_t(cfg.num_attention_heads);
  a.nkv = int64_t(cfg.num_key_value_heads);
  a.hd = int64_t(cfg.head_dim);
  // The configuration lets 0 of 0 heads through; grouping the heads divides by the count.
  if (a.nkv == 0) return Error("a full-attention layer needs at least one key/value head");
  const int64_t h = int64_t(cfg.hidden_size);
  const float eps = float(cfg.rms_norm_eps);
  struct Proj {
    const char* name;
    int64_t in, out;
    Linear* into;
  };
  for (const Proj& p : {Proj{"q_proj", h, 2 * a.nh * a.hd, &a.q_proj}, Proj{"k_proj", h, a.nkv * a.hd, &a.k_proj},
                        Proj{"v_proj", h, a.nkv * a.hd, &a.v_proj}, Proj{"o_proj", a.nh * a.hd, h, &a.o_proj}}) {
    auto l = Linear::load(p.in, p.out, store.at(p.name));
    if (!l) return std::move(l).error();
    *p.into = std::move(*l);
  }
  auto qn = RmsNorm::load(a.hd, store.at("q_norm"), eps);
  if (!qn) return std::move(qn).error();
  auto kn = RmsNorm::load(a.hd, store.at("k_norm"), eps);
  if (!kn) return std::move(kn).error();
  a.q_norm = std::move(*qn);
  a.k_norm = std::move(*kn);
  a.rot = int64_t(cfg.rotary_dim());
  a.scale = 1.0 / std::sqrt(double(a.hd));
  a.few_plan = plan_heads(a.nh, a.nkv, a.hd);
  return a;
}

HeadPlan Attention::plan_heads(int64_t nh, int64_t nkv, int64_t hd) {
  // Per key/value head: its keys and values, then the queries (with their gates) of its group.
  const int64_t group = nh / nkv;
  HeadPlan plan;
  for (int64_t g = 0; g < nkv; ++g) {
    plan.order.push_back({1, g * hd, hd});
    plan.order.push_back({2, g * hd, hd});
    for (int64_t j = g * group; j < (g + 1) * group; ++j) plan.order.push_back({0, j * 2 * hd, 2 * hd});
  }
  plan.need.assign(size_t(nh), 4 * hd);
  plan.feeds = [group, hd](size_t wi, int64_t j0) -> std::pair<int64_t, int64_t> {
    if (wi == 0) return {j0 / (2 * hd), j0 / (2 * hd) + 1};
    return {j0 / hd * group, (j0 / hd + 1) * group};
  };
  return plan;
}

at::Tensor Attention::apply_rope(int64_t hd, int64_t rot, const at::Tensor& x, const at::Tensor& cos,
                                 const at::Tensor& sin) {
  if (rot == 0) return x;
  const int64_t half = rot / 2;
  auto r = x.narrow(-1, 0, rot).contiguous();
  auto a = r.narrow(-1, 0, half), b = r.narrow(-1, half, half);
  auto rotated = at::cat({a * cos - b * sin, b * cos + a * sin}, -1);
  if (rot == hd) return rotated;
  return at::cat({rotated, x.narrow(-1, rot, hd - rot)}, -1);
}

at::Tensor Attention::forward_on_cpu(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                     const std::optional<at::Tensor>& bias) const {
  const int64_t b = x.size(0), l = x.size(1);
  // Keys at or past a row's last unmasked one weigh exactly 0 for every query: the products run up
  // to it only, so a row's result does not depend on the longer rows beside it.
  std::vector<int64_t> keys(size_t(b), l);
  at::Tensor bias_f;
  if (bias) {
    bias_f = bias->reshape({b, l}).to(at::kFloat).contiguous();
    const auto finite = at::isfinite(bias_f).contiguous();
    const bool* f = finite.data_ptr<bool>();
    for (int64_t r = 0; r < b; ++r) {
      int64_t e = l;
      while (e > 1 && !f[r * l + e - 1]) --e;
      keys[size_t(r)] = e;
    }
  }
  return attend_rows(x, cos, sin, uniform_segments(b, l), keys, bias ? bias_f.data_ptr<float>() : nullptr);
}

at::Tensor Attention::forward_packed(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                     const std::vector<Segment>& segments) const {
  std::vector<int64_t> keys;
  for (const Segment& s : segments) keys.push_back(s.length);
  return attend_rows(x, cos, sin, segments, keys, nullptr);
}

at::Tensor Attention::attend_rows(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                                  const std::vector<Segment>& segments, const std::vector<int64_t>& keys,
                                  const float* bias) const {
  const int64_t n = x.size(0) * x.size(1), group = nh / nkv, half = rot / 2;
  const auto y = q_proj.forward(x).contiguous();  // (.., nh x 2 hd): per head, hd queries then hd gates
  const auto kx = k_proj.forward(x).contiguous();
  const auto vx = v_proj.forward(x).contiguous();  // (.., nkv x hd)
  const bool bf16 = x.scalar_type() == at::kBFloat16;
  TORCH_CHECK(bf16 || x.scalar_type() == at::kFloat, "attention computes in F32 or BF16");
  const auto act = bf16 ? kernels::Act::BF16 : kernels::Act::F32;
  const int64_t es = bf16 ? 2 : 4;
  // Normalised and rotated heads, one pass over the rows: q (nh, n, hd), k (nkv, n, hd); a row's
  // rotation is that of its place in its segment.
  std::vector<int64_t> position(static_cast<size_t>(n));
  for (const Segment& s : segments)
    for (int64_t i = 0; i < s.length; ++i) position[size_t(s.start + i)] = i;
  auto q = at::empty({nh, n, hd}, x.options()), k = at::empty({nkv, n, hd}, x.options());
  const auto cf = cos.to(at::kFloat).contiguous(), sf = sin.to(at::kFloat).contiguous();
  const auto qw = q_norm.weight.to(at::kFloat).contiguous(), kw = k_norm.weight.to(at::kFloat).contiguous();
  const auto* py = static_cast<const uint8_t*>(y.data_ptr());
  const auto* pk = static_cast<const uint8_t*>(kx.data_ptr());
  const auto* pv = static_cast<const uint8_t*>(vx.data_ptr());
  auto* pq_out = static_cast<uint8_t*>(q.data_ptr());
  auto* pk_out = static_cast<uint8_t*>(k.data_ptr());
  tensor::parallel_rows(n, 16, [&](int64_t lo, int64_t hi) {
    for (int64_t row = lo; row < hi; ++row) {
      const int64_t p = position[size_t(row)];
      const float *c = cf.data_ptr<float>() + p * half, *sn = sf.data_ptr<float>() + p * half;
      for (int64_t j = 0; j < nh; ++j)
        kernels::norm_rope_head(py + (row * nh * 2 * hd + j * 2 * hd) * es, act, hd, qw.data_ptr<float>(), q_norm.epsilon,
                           rot, c, sn, pq_out + ((j * n + row) * hd) * es);
      for (int64_t j = 0; j < nkv; ++j)
        kernels::norm_rope_head(pk + (row * nkv * hd + j * hd) * es, act, hd, kw.data_ptr<float>(), k_norm.epsilon, rot,
                           c, sn, pk_out + ((j * n + row) * hd) * es);
    }
  });
  // One task per (segment, block of 64 queries, query head): scores and values as
  // single-threaded oneDNN products (F32 accumulation), the softmax in F32 between them.
  constexpr int64_t kQueryBlock = 64;
  std::vector<std::pair<size_t, int64_t>> blocks;  // (segment, first query)
  for (size_t si = 0; si < segments.size(); ++si)
    for (int64_t q0 = 0; q0 < segments[si].length; q0 += kQueryBlock) blocks.emplace_back(si, q0);
  auto o = at::empty({x.size(0), x.size(1), nh * hd}, x.options());
  auto* po = static_cast<uint8_t*>(o.data_ptr());
  const float fscale = float(scale);
  tensor::parallel_tasks(int64_t(blocks.size()) * nh, [&](int64_t task) {
    const auto [si, q0] = blocks[size_t(task / nh)];
    const int64_t head = task % nh, start = segments[si].start;
    const int64_t qb = std::min(kQueryBlock, segments[si].length - q0), kv = head / group, e = keys[si];
    thread_local std::vector<float> scores, out;
    thread_local std::vector<uint16_t> probs;
    scores.resize(size_t(qb * e));
    out.resize(size_t(qb * hd));
    const uint8_t* qa = pq_out + ((head * n + start + q0) * hd) * es;
    const uint8_t* ka = pk_out + ((kv * n + start) * hd) * es;
    const uint8_t* va = pv + (start * nkv * hd + kv * hd) * es;
    if (bf16)
      tensor::bf16_product(false, true, qb, e, hd, fscale, reinterpret_cast<const uint16_t*>(qa), hd,
                           reinterpret_cast<const uint16_t*>(ka), hd, 0.0f, scores.data(), e);
    else
      tensor::f32_product(false, true, qb, e, hd, fscale, reinterpret_cast<const float*>(qa), hd,
                          reinterpret_cast<const float*>(ka), hd, 0.0f, scores.data(), e);
    if (bias) {
      const float* bb = bias + start;
      for (int64_t i = 0; i < qb; ++i)
        for (int64_t j = 0; j < e; ++j) scores[size_t(i * e + j)] += bb[j];
    }
    if (bf16) probs.resize(size_t(qb * e));
    kernels::softmax_rows(scores.data(), qb, e, e, bf16 ? probs.data() : nullptr);
    if (bf16)
      tensor::bf16_product(false, false, qb, hd, e, 1.0f, probs.data(), e, reinterpret_cast<const uint16_t*>(va),
                           nkv * hd, 0.0f, out.data(), hd);
    else
      tensor::f32_product(false, false, qb, hd, e, 1.0f, scores.data(), e, reinterpret_cast<const float*>(va),
                          nkv * hd, 0.0f, out.data(), hd);
    for (int64_t i = 0; i < qb; ++i) {
      const int64_t row = start + q0 + i;
      kernels::gate_store(out.data() + i * hd, py + (row * nh * 2 * hd + head * 2 * hd + hd) * es, act, hd,
                          po + (row * nh * hd + head * hd) * es);
    }
  });
  return o_proj.forward(o);
}

at::Tensor Attention::mix_few(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                              const std::optional<at::Tensor>& bias, const MixThen* then) const {
  const int64_t b = x.size(0), l = x.size(1);
  const auto type = x.scalar_type();
  const auto cf = tensor::f32_contiguous(cos), sf = tensor::f32_contiguous(sin);
  const auto& qw = q_norm.weight_f32;
  const auto& kw = k_norm.weight_f32;
  // Keys past a row's last unmasked one add exactly nothing: they are skipped.
  at::Tensor bf;
  std::vector<int64_t> extent(size_t(b), l);
  if (bias) {
    bf = bias->dim() == 2 ? tensor::f32_contiguous(*bias) : bias->reshape({b, l}).to(at::kFloat).contiguous();
    const float* pb = bf.data_ptr<float>();
    for (int64_t r = 0; r < b; ++r) {
      int64_t& e = extent[size_t(r)];
      while (e > 0 && pb[r * l + e - 1] == -std::numeric_limits<float>::infinity()) --e;
    }
  }
  auto o = at::empty({b, l, nh * hd}, x.options());
  kernels::AttentionHead p;
  p.act = type == at::kFloat ? kernels::Act::F32 : kernels::Act::BF16;
  p.t = l;
  p.nh = nh;
  p.nkv = nkv;
  p.hd = hd;
  p.rot = rot;
  p.q_weight = qw.data_ptr<float>();
  p.k_weight = kw.data_ptr<float>();
  p.q_eps = q_norm.epsilon;
  p.k_eps = k_norm.epsilon;
  p.cos = cf.data_ptr<float>();
  p.sin = sf.data_ptr<float>();
  p.bias = bias ? bf.data_ptr<float>() : nullptr;
  p.extent = extent.data();
  p.scale = float(scale);
  p.out = o.data_ptr();
  const FewRowHeads heads(x, {&q_proj, &k_proj, &v_proj}, few_plan, [&](int64_t head, const void* const* in) {
    kernels::AttentionHead ph = p;
    ph.qg = in[0];
    ph.k = in[1];
    ph.v = in[2];
    for (int64_t seq = 0; seq < b; ++seq) kernels::attention_head(ph, seq, head);
  });
  heads.start(o, then);
  return o;
}

at::Tensor Attention::forward(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin,
                              const std::optional<at::Tensor>& bias) const {
  if (few_rows(x)) return o_proj.forward(mix_few(x, cos, sin, bias));
  // Many rows on either device: the blocked form of forward_on_cpu, which is also the fused
  // attention of the GPU path (no repeated key/value heads, no score matrix of the whole pass).
  return forward_on_cpu(x, cos, sin, bias);
}

Result<DecoderLayer> DecoderLayer::load(const TextConfig& cfg, bool full_attention, const WeightStore& store) {
  std::optional<Mixer> mixer;
  if (full_attention) {
    auto a = Attention::load(cfg, store.at("self_attn"));
    if (!a) return std::move(a).error();
    mixer.emplace(std::move(*a));
  } else {
    auto d = GatedDeltaNet::load(cfg, store.at("linear_attn"));
    if (!d) return std::move(d).error();
    mixer.emplace(std::move(*d));
  }
  const int64_t h = int64_t(cfg.hidden_size);
  const float eps = float(cfg.rms_norm_eps);
  auto in = RmsNorm::load(h, store.at("input_layernorm"), eps);
  if (!in) return std::move(in).error();
  auto post = RmsNorm::load(h, store.at("post_attention_layernorm"), eps);
  if (!post) return std::move(post).error();
  auto mlp = Mlp::load(h, int64_t(cfg.intermediate_size), store.at("mlp"));
  if (!mlp) return std::move(mlp).error();
  return DecoderLayer{std::move(*mixer), std::move(*in), std::move(*post), std::move(*mlp)};
}

Result<at::Tensor> TokenTable::embed(const at::Tensor& ids) const {
  const int64_t rows = weight.size(0);
  auto flat = tensor::guard([&] { return ids.reshape({-1}).to(at::kLong).contiguous(); });
  if (!flat) return std::move(flat).error();
  const int64_t* p = flat->data_ptr<int64_t>();
  for (int64_t i = 0; i < flat->numel(); ++i)
    if (p[i] < 0 || p[i] >= rows)
      return Error("token id " + std::to_string(p[i]) + " is outside the " + std::to_string(rows) + " token table");
  return tensor::guard([&] {
    return weight.index_select(0, *flat).view({ids.size(0), ids.size(1), hidden});
  });
}

Result<TextModel> TextModel::build(const TextConfig& cfg, const WeightStore& store, TokenTable table) {
  TextModel m;
  m.table_ = std::move(table);
  for (size_t i = 0; i < cfg.layer_types.size(); ++i) {
    auto layer = DecoderLayer::load(cfg, cfg.layer_types[i] == LayerType::FullAttention,
                                    store.at("layers." + std::to_string(i)));
    if (!layer) return std::move(layer).error();
    m.layers_.push_back(std::move(*layer));
  }
  auto norm = RmsNorm::load(int64_t(cfg.hidden_size), store.at("norm"), float(cfg.rms_norm_eps));
  if (!norm) return std::move(norm).error();
  m.norm_ = std::move(*norm);
  m.rope_.rot = int64_t(cfg.rotary_dim());
  m.rope_.theta = cfg.rope_parameters.rope_theta;
  for (size_t i = 0; i < 3; ++i) m.rope_.section[i] = cfg.rope_parameters.mrope_section.at(i);
  m.activation_ = tensor::compute_type(store.dtype());
  return m;
}

Result<at::Tensor> TextModel::hidden(const at::Tensor& ids, const std::vector<int64_t>& lengths,
                                     YieldPoint& yield) const {
  if (ids.dim() != 2) return Error("token ids need a (rows, tokens) tensor, got " + count_text(ids.dim()) + " dimensions");
  auto x = table_.embed(ids);
  if (!x) return std::move(x).error();
  return forward(*x, lengths, Positions::text(ids.size(1)), yield);
}

Result<at::Tensor> TextModel::forward_few(at::Tensor& x, at::Tensor normed, const std::optional<at::Tensor>& keep,
                                          const at::Tensor& cos, const at::Tensor& sin,
                                          const std::optional<at::Tensor>& bias, YieldPoint& yield) const {
  // The steps of forward_layers in fewer jobs. The mixers' heads run inside their input
  // projections' job (each as soon as its columns are done), and each residual addition and norm
  // after a product, in blocks of rows, as the first tasks of the next product's job; gate and up
  // round their panels in their job and the second of the two for the same columns computes
  // SiLU(gate) x up there. Every value rounds as in forward_layers. The pool stays awake for the
  // whole pass.
  const int64_t b = x.size(0), t = x.size(1), h = x.size(2), rows = b * t;
  const auto act = activation_ == at::kFloat ? kernels::Act::F32 : kernels::Act::BF16;
  const int64_t es = act == kernels::Act::F32 ? 4 : 2;
  auto* px = static_cast<char*>(x.data_ptr());
  const int64_t parts = std::min<int64_t>(rows, tensor::full_threads());
  // x <- x + m and y = n(x) for the rows of part `part`.
  auto norm_part = [&](const at::Tensor& m, const RmsNorm& n, const at::Tensor& y) {
    return std::function<void(int64_t)>([&, mp = m.data_ptr(), yp = y.data_ptr()](int64_t part) {
      kernels::add_norm_rows(px, mp, act, h, n.weight_f32.data_ptr<float>(), n.epsilon, px, yp, part * rows / parts,
                             (part + 1) * rows / parts);
    });
  };
  // The products read their input rows inside their own tasks only (F32 rows as they are, BF16
  // rows straight or widened by each thread) unless this processor has neither the BF16 dot
  // product nor the AVX2 tiles, when BF16 rows are widened first: then the norm runs as a job of
  // its own.
  static const bool reads_in_tasks = tensor::few_rows_read_bf16_rows();
  auto ahead = [&](int64_t n, const std::function<void(int64_t)>& prologue, bool joinable,
                   const std::function<void()>& body) {
    if (joinable && (act == kernels::Act::F32 || reads_in_tasks)) {
      tensor::with_prologue(n, prologue, body);
    } else {
      tensor::parallel_tasks(n, prologue);
      body();
    }
  };
  tensor::PoolAwake awake;
  // Without masks every step of a layer reads its input inside its tasks only, so a layer could
  // run as ONE job of phases (input norm, input projections with the heads, output projection,
  // norm, gate/up with SiLU(gate) x up, down). It is not used: when another process shares the
  // cores, threads that took the next phase's tasks and wait inside them lose their cores and
  // stall the layer (a query took 3-4x longer beside 8 busy threads). Each product is a job of
  // its own, with the norm before it as its first tasks where it can.
  const bool one_job = false;
  // Every layer has the same shapes: its buffers are allocated once for the pass (between jobs
  // the pool waits for this thread). Each is written in full before it is read in a layer.
  // The attention layers read cos, sin and the bias in F32, converted here once.
  at::Tensor input_buffer, p, cf, sf;
  std::optional<at::Tensor> bias_f;
  auto guarded = tensor::guard([&] {
    input_buffer = at::empty({b, t, h}, x.options());
    p = at::empty({rows, h}, x.options());
    cf = tensor::f32_contiguous(cos);
    sf = tensor::f32_contiguous(sin);
    if (bias) bias_f = bias->reshape({b, t}).to(at::kFloat).contiguous();
    return 0;
  });
  if (!guarded) return std::move(guarded).error();
  int64_t width = -1;
  at::Tensor gu, mid;
  char *pgu = nullptr, *pm = nullptr;
  std::vector<std::atomic<int64_t>> arrived;
  const tensor::PanelDone silu = [&](size_t wi, int64_t j0, int64_t cols, const float* sums, int64_t ld) {
    char* dst = pgu + wi * rows * width * es;
    for (int64_t r = 0; r < rows; ++r) kernels::store_rounded(sums + r * ld, act, cols, dst + (r * width + j0) * es);
    // Both weights have the same rows, so their panels cover the same columns: the second to
    // finish has both halves.
    if (arrived[size_t(j0)].fetch_add(cols, std::memory_order_acq_rel) != cols) return;
    for (int64_t r = 0; r < rows; ++r) {
      const int64_t at = (r * width + j0) * es;
      kernels::silu_mul(pgu + at, pgu + rows * width * es + at, act, cols, pm + at);
    }
  };
  // One product as one job, as Linear::forward computes it, on (rows, in) without its reshapes.
  auto product = [](const at::Tensor& in, const at::Tensor& w) {
    const tensor::FewRowsProduct prod(in, {&w});
    tensor::parallel_tasks(prod.tasks(), [&](int64_t k) { prod.run(k); });
    return prod.result(0);
  };
  at::Tensor pending;  // the last product, still to be added to x before this layer's input norm
  for (size_t i = 0; i < layers_.size(); ++i) {
    const auto& layer = layers_[i];
    const auto& mlp = layer.mlp;
    const auto* att = std::get_if<Attention>(&layer.mixer);
    const auto* delta = std::get_if<GatedDeltaNet>(&layer.mixer);
    const Linear& out_proj = att ? att->o_proj : delta->out_proj;
    auto step = tensor::guard([&] {
      TORCH_CHECK(mlp.up_proj.weight.size(0) == mlp.gate_proj.weight.size(0),
                  "gate and up projections of different widths");
      TORCH_CHECK(att || delta->few_rows(b, t), "a linear-attention layer of a few rows got ", b, " x ", t);
      if (mlp.gate_proj.weight.size(0) != width) {
        width = mlp.gate_proj.weight.size(0);
        gu = at::empty({2, rows, width}, x.options());
        mid = at::empty({rows, width}, x.options());
        pgu = static_cast<char*>(gu.data_ptr());
        pm = static_cast<char*>(mid.data_ptr());
        arrived = std::vector<std::atomic<int64_t>>(size_t(width));
      }
      for (auto& a : arrived) a.store(0, std::memory_order_relaxed);
      const at::Tensor& input = pending.defined() ? input_buffer : normed;
      at::Tensor next;
      if (one_job) {
        const auto norm_in = pending.defined() ? norm_part(pending, layer.input_layernorm, input)
                                               : std::function<void(int64_t)>();
        const MixThen then = [&](const tensor::Phase& heads, const at::Tensor& o) {
          const tensor::FewRowsProduct out(o.view({rows, o.size(2)}), {&out_proj.weight});
          const auto m = out.result(0);
          const tensor::FewRowsProduct gate_up(p, {&mlp.gate_proj.weight, &mlp.up_proj.weight}, silu);
          const tensor::FewRowsProduct down(mid, {&mlp.down_proj.weight});
          TORCH_CHECK(out.reads_in_tasks() && gate_up.reads_in_tasks() && down.reads_in_tasks(),
                      "a few-row product converts its input before its tasks");
          const std::function<void(int64_t)> run_out = [&](int64_t k) { out.run(k); },
                                              norm_post = norm_part(m, layer.post_attention_layernorm, p),
                                              run_gate_up = [&](int64_t k) { gate_up.run(k); },
                                              run_down = [&](int64_t k) { down.run(k); };
          tensor::parallel_phases({{pending.defined() ? parts : 0, &norm_in},
                                   heads,
                                   {out.tasks(), &run_out},
                                   {parts, &norm_post},
                                   {gate_up.tasks(), &run_gate_up},
                                   {down.tasks(), &run_down}});
          next = down.result(0);
        };
        if (att) att->mix_few(input, cf, sf, bias_f, &then);
        else delta->mix_few(input, keep, &then);
        return next;
      }
      at::Tensor m;  // the mixer's output projection
      auto mix = [&] {
        const auto y = att ? att->mix_few(input, cf, sf, bias_f) : delta->mix_few(input, keep);
        m = product(y.view({rows, y.size(2)}), out_proj.weight);
      };
      // The linear-attention layer masks its input before its first job.
      if (pending.defined()) ahead(parts, norm_part(pending, layer.input_layernorm, input), att || !keep, mix);
      else mix();
      ahead(parts, norm_part(m, layer.post_attention_layernorm, p), true,
            [&] { tensor::few_rows_linears(p, {&mlp.gate_proj.weight, &mlp.up_proj.weight}, silu); });
      return product(mid, mlp.down_proj.weight);
    });
    if (!step) return std::move(step).error();
    pending = std::move(*step);
    yield.yield_now();
  }
  // The last addition and the final norm.
  return tensor::guard([&] {
    auto y = at::empty({b, t, h}, x.options());
    tensor::parallel_tasks(parts, norm_part(pending, norm_, y));
    return y;
  });
}

Result<at::Tensor> TextModel::forward_layers(const at::Tensor& x_in, const std::vector<int64_t>& lengths,
                                             const std::optional<at::Tensor>& keep, const at::Tensor& cos,
                                             const at::Tensor& sin, const std::optional<at::Tensor>& bias,
                                             YieldPoint& yield) const {
  // The residual additions, the norms and the feed-forward gating as row loops on raw rows (each
  // result rounded as the library's operation would round it); the next layer's input norm is
  // taken in the same loop that adds the feed-forward output. Passes of any size run the same
  // loops (many rows in blocks on the pool), so a row rounds alike alone and in a batch.
  const int64_t b = x_in.size(0), t = x_in.size(1), h = x_in.size(2);
  const bool few = b * t <= kFewRows;
  // Rows of different lengths run packed, without their filler: every step but the mixers works
  // row by row, and the mixers take each sequence at its own length, so a row's values are those
  // it has alone while the products skip the filler's work.
  std::vector<Segment> segments;
  int64_t real = 0;
  for (const int64_t n : lengths) {
    segments.push_back(Segment{real, n});
    real += n;
  }
  const bool packed = !few && real < b * t && real > kFewRows;
  const int64_t rows = packed ? real : b * t;
  const auto act = activation_ == at::kFloat ? kernels::Act::F32 : kernels::Act::BF16;
  auto norm_into = [&](const at::Tensor& x, const at::Tensor* m, const RmsNorm& n, at::Tensor* sum) {
    auto y = at::empty(x.sizes(), x.options());
    const auto w = n.weight_f32.defined() ? n.weight_f32 : n.weight.to(at::kFloat).contiguous();
    const void* mp = m ? m->data_ptr() : nullptr;
    void* sp = sum ? sum->data_ptr() : nullptr;
    auto run = [&](int64_t lo, int64_t hi) {
      kernels::add_norm_rows(x.data_ptr(), mp, act, h, w.data_ptr<float>(), n.epsilon, sp, y.data_ptr(), lo, hi);
    };
    if (few) run(0, rows);
    else tensor::parallel_rows(rows, 16, run);
    return y;
  };
  auto prepared = tensor::guard([&] {
    auto x = x_in.contiguous();
    if (packed) {
      auto rows_in = x.view({b * t, h});
      auto p = at::empty({1, real, h}, x.options());
      for (size_t r = 0; r < segments.size(); ++r)
        p[0].narrow(0, segments[r].start, segments[r].length).copy_(rows_in.narrow(0, int64_t(r) * t, segments[r].length));
      x = p;
    }
    return std::pair{x, norm_into(x, nullptr, layers_.front().input_layernorm, nullptr)};
  });
  if (!prepared) return std::move(prepared).error();
  auto [x, normed] = std::move(*prepared);
  if (few) return forward_few(x, normed, keep, cos, sin, bias, yield);
  for (size_t i = 0; i < layers_.size(); ++i) {
    const auto& layer = layers_[i];
    Result<at::Tensor> m = Error("");
    if (const auto* att = std::get_if<Attention>(&layer.mixer))
      m = tensor::guard([&] {
        return packed ? att->forward_packed(normed, cos, sin, segments) : att->forward(normed, cos, sin, bias);
      });
    else if (packed)
      m = std::get<GatedDeltaNet>(layer.mixer).forward_packed(normed, segments);
    else
      m = std::get<GatedDeltaNet>(layer.mixer).forward(normed, keep);
    if (!m) return std::move(m).error();
    auto next = tensor::guard([&] {
      const auto mc = m->contiguous();
      auto p = norm_into(x, &mc, layer.post_attention_layernorm, &x);  // x <- x + m
      auto gate_up = forward_all(p, {&layer.mlp.gate_proj, &layer.mlp.up_proj});
      const auto g = gate_up[0].contiguous(), u = gate_up[1].contiguous();
      auto mid = at::empty_like(g);
      const int64_t width = g.size(2), es = act == kernels::Act::F32 ? 4 : 2;
      auto gated = [&](int64_t lo, int64_t hi) {
        kernels::silu_mul(static_cast<const char*>(g.data_ptr()) + lo * width * es,
                          static_cast<const char*>(u.data_ptr()) + lo * width * es, act, (hi - lo) * width,
                          static_cast<char*>(mid.data_ptr()) + lo * width * es);
      };
      tensor::parallel_rows(rows, 16, gated);
      const auto d = layer.mlp.down_proj.forward(mid).contiguous();
      const RmsNorm& n = i + 1 < layers_.size() ? layers_[i + 1].input_layernorm : norm_;
      return norm_into(x, &d, n, &x);  // x <- x + d
    });
    if (!next) return std::move(next).error();
    normed = std::move(*next);
    yield.yield_now();
  }
  if (!packed) return normed;  // the final norm of the last layer's output
  // Back to the batch's rows; filler positions hold zeros.
  return tensor::guard([&] {
    auto out = at::zeros({b, t, h}, normed.options());
    for (size_t r = 0; r < segments.size(); ++r)
      out[int64_t(r)].narrow(0, 0, segments[r].length).copy_(normed[0].narrow(0, segments[r].start, segments[r].length));
    return out;
  });
}

Result<at::Tensor> TextModel::forward(const at::Tensor& x_in, const std::vector<int64_t>& lengths,
                                      const Positions& positions, YieldPoint& yield) const {
  if (x_in.dim() != 3) return Error("token embeddings need a (rows, tokens, hidden) tensor");
  const int64_t b = x_in.size(0), t = x_in.size(1);
  if (int64_t(lengths.size()) != b || int64_t(positions.t.size()) != t || positions.h.size() != positions.t.size() ||
      positions.w.size() != positions.t.size())
    return Error("batch of " + std::to_string(b) + " rows and " + std::to_string(t) + " tokens got " +
                 count_text(lengths.size()) + " lengths and " + count_text(positions.t.size()) + " positions");
  // A row without real tokens would attend to nothing (NaN); one longer than the batch would
  // count filler as text.
  for (size_t r = 0; r < lengths.size(); ++r)
    if (lengths[r] < 1 || lengths[r] > t)
      return Error("row " + std::to_string(r) + " has length " + std::to_string(lengths[r]) + ", outside 1.." +
                   std::to_string(t));
  // The batch is padded to a multiple of 64 positions for the delta rule's chunks, but the
  // positions from t on are filler in every row: the delta rule and the convolution are causal,
  // attention masks filler keys and everything else works row by row, so they never reach the
  // first t positions, the only ones returned. The pass therefore runs on the first t positions;
  // the linear-attention layers extend their inputs to whole chunks for the delta rule alone.
  tensor::flush_denormals();
  // The library's own operations run on this thread; the parallel work (products, the delta
  // rule, row blocks of the row-wise steps) runs on our pool, so no two pools compete.
  tensor::ThreadLimit one_pool(1);
  auto prepared = tensor::guard([&] {
    const auto device = x_in.device();
    auto [cos, sin] = cos_sin(positions, rope_, device, activation_);
    std::optional<BatchMasks> masks;
    if (std::any_of(lengths.begin(), lengths.end(), [&](int64_t n) { return n != t; }))
      masks = BatchMasks::build(lengths, t, device, activation_);
    return std::tuple{x_in.to(activation_), cos, sin, masks};
  });
  if (!prepared) return std::move(prepared).error();
  auto [x, cos, sin, masks] = std::move(*prepared);
  std::optional<at::Tensor> keep, bias;
  if (masks) {
    keep = masks->keep;
    bias = masks->bias;
  }
  if (layers_.empty())
    return tensor::guard([&] { return norm_.forward(x, b * t <= kFewRows); });
  if (activation_ != at::kFloat && activation_ != at::kBFloat16) return Error("the decoder computes in F32 or BF16");
  return forward_layers(x, lengths, keep, cos, sin, bias, yield);
}

}  // namespace quillo::pplx
