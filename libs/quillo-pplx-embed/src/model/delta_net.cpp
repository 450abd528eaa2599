#include "model/delta_net.hpp"

#include <cmath>
#include <limits>

#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {



at::TensorOptions f32_on(const at::Device& d) { return at::TensorOptions().dtype(at::kFloat).device(d); }

// (B, T, H, w) -> chunk-major (n x B x H, 64, w).
at::Tensor to_chunks(const at::Tensor& x) {
  const int64_t b = x.size(0), t = x.size(1), h = x.size(2), w = x.size(3), n = t / kDeltaChunk;
  return x.reshape({b, n, kDeltaChunk, h, w}).permute({1, 0, 3, 2, 4}).contiguous().view({n * b * h, kDeltaChunk, w});
}

bool all_finite(const at::Tensor& t) { return at::isfinite(t).all().item<bool>(); }

at::Tensor conv_silu(const std::vector<at::Tensor>& taps, const at::Tensor& x) {
  const int64_t k = int64_t(taps.size()), t = x.size(1);
  auto xp = at::cat({at::zeros({x.size(0), k - 1, x.size(2)}, x.options()), x}, 1);
  // Each window is read in place (no copy); the sum is accumulated in place, in tap order.
  at::Tensor acc;
  for (int64_t i = 0; i < k; ++i) {
    auto product = xp.narrow(1, i, t) * tensor::like(taps[i], x);
    if (i == 0) acc = std::move(product);
    else acc.add_(product);
  }
  return at::silu_(acc);
}

}  // namespace

Result<ChunkMasks> ChunkMasks::create(const at::Device& device) {
  return tensor::guard([&] {
    std::vector<float> future(kDeltaChunk * kDeltaChunk, 0.0f), lower(kDeltaChunk * kDeltaChunk, 0.0f);
    for (int64_t i = 0; i < kDeltaChunk; ++i)
      for (int64_t j = 0; j < kDeltaChunk; ++j) {
        if (i < j) future[i * kDeltaChunk + j] = -std::numeric_limits<float>::infinity();
        if (j < i) lower[i * kDeltaChunk + j] = 1.0f;
      }
    auto host = [](std::vector<float>& v) {
      return at::from_blob(v.data(), {kDeltaChunk, kDeltaChunk}, at::kFloat);
    };
    return ChunkMasks{host(future).to(device, at::kFloat, false, true), host(lower).to(device, at::kFloat, false, true),
                      at::eye(8, f32_on(device))};
  });
}

Result<at::Tensor> causal_conv_silu(const std::vector<at::Tensor>& taps, const at::Tensor& x) {
  if (taps.empty()) return Error("conv1d has no taps");
  return tensor::guard([&] { return conv_silu(taps, x); });
}

at::Tensor nilpotent_inverse(const at::Tensor& l, const at::Tensor& eye8) {
  auto r = eye8 - l;
  auto p = tensor::bmm(l, l);
  r = tensor::bmm(r, p + eye8);
  p = tensor::bmm(p, p);
  return tensor::bmm(r, p + eye8);
}

at::Tensor solve_unit_lower(const at::Tensor& a, const at::Tensor& r, const at::Tensor& eye8) {
  const int64_t n = a.size(0);
  std::vector<at::Tensor> diag;
  for (int64_t b = 0; b < 8; ++b) diag.push_back(a.narrow(1, 8 * b, 8).narrow(2, 8 * b, 8).contiguous());
  auto inv = nilpotent_inverse(at::stack(diag, 1).view({8 * n, 8, 8}), eye8).view({n, 8, 8, 8});
  // Block b is written into rows 8b.. of x, so rows 0..8b-1 are X_0 .. X_{b-1} concatenated.
  auto x = at::empty({n, 64, r.size(2)}, r.options());
  for (int64_t b = 0; b < 8; ++b) {
    auto rb = r.narrow(1, 8 * b, 8).contiguous();
    if (b > 0) rb = rb - tensor::bmm(a.narrow(1, 8 * b, 8).narrow(2, 0, 8 * b), x.narrow(1, 0, 8 * b));
    x.narrow(1, 8 * b, 8).copy_(tensor::bmm(inv.select(1, b), rb));
  }
  return x;
}

Result<at::Tensor> chunk_gated_delta_rule(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in,
                                          const at::Tensor& beta_in, const at::Tensor& g_in) {
  const int64_t t = q_in.size(1);
  if (t % kDeltaChunk != 0)
    return Error("the delta rule needs a multiple of " + std::to_string(kDeltaChunk) + " tokens, got " +
                 std::to_string(t));
  auto masks = ChunkMasks::create(q_in.device());
  if (!masks) return std::move(masks).error();
  return tensor::guard([&] {
    const int64_t b = q_in.size(0), h = q_in.size(2), dk = q_in.size(3), dv = v_in.size(3);
    const int64_t n = t / kDeltaChunk, bh = b * h;
    auto q = to_chunks(q_in);
    auto k = to_chunks(k_in);
    auto v = to_chunks(v_in);
    auto beta = to_chunks(beta_in.unsqueeze(-1));
    auto g = to_chunks(g_in.unsqueeze(-1)).squeeze(-1);  // (N, 64)

    q = q * std::pow(double(dk), -0.5);
    auto vb = v * beta;
    auto kb = k * beta;
    auto G = g.cumsum(1);
    auto decay = at::exp(G.unsqueeze(-1) - G.unsqueeze(-2) + masks->future_bias);
    auto kt = k.transpose(1, 2);
    auto A = (tensor::bmm(kb, kt) * decay) * masks->strict_lower;
    auto eG = at::exp(G).unsqueeze(-1);
    auto R = at::cat({vb, kb * eG}, -1);
    auto X = solve_unit_lower(A, R, masks->eye8);
    auto U = X.narrow(2, 0, dv).contiguous();
    auto W = X.narrow(2, dv, dk).contiguous();

    auto intra = tensor::bmm(q, kt) * decay;
    auto qg = q * eG;
    auto g_last = G.narrow(1, kDeltaChunk - 1, 1);  // (N, 1)
    auto kd = k * at::exp(g_last - G).unsqueeze(-1);
    auto eg = at::exp(g_last).view({-1, 1, 1});

    auto S = at::zeros({bh, dk, dv}, q.options());
    std::vector<at::Tensor> out;
    out.reserve(n);
    for (int64_t c = 0; c < n; ++c) {
      auto rows = [&](const at::Tensor& x) { return x.narrow(0, c * bh, bh); };
      auto v_new = rows(U) - tensor::bmm(rows(W), S);
      out.push_back(tensor::bmm(rows(qg), S) + tensor::bmm(rows(intra), v_new));
      S = S * rows(eg) + tensor::bmm(rows(kd).transpose(1, 2), v_new);
    }
    return at::cat(out, 0).view({n, b, h, kDeltaChunk, dv}).permute({1, 0, 3, 2, 4}).contiguous().view({b, t, h, dv});
  });
}

Result<GatedDeltaNet> GatedDeltaNet::load(const TextConfig& cfg, const WeightStore& store) {
  const int64_t hidden = cfg.hidden_size, kernel = cfg.linear_conv_kernel_dim, heads = cfg.linear_num_value_heads,
                d = cfg.linear_value_head_dim;
  const int64_t key_dim = int64_t(cfg.linear_key_head_dim * cfg.linear_num_key_heads),
                value_dim = int64_t(cfg.linear_value_head_dim * cfg.linear_num_value_heads),
                conv_dim = 2 * key_dim + value_dim;
  GatedDeltaNet n;
  n.linear_num_heads = heads;
  n.key_dim = key_dim;
  n.value_dim = value_dim;
  n.linear_head_dim = d;

  auto conv = store.get("conv1d.weight", {conv_dim, 1, kernel});
  if (!conv) return std::move(conv).error();
  auto a_log = store.get_as("A_log", {heads}, at::kFloat);
  if (!a_log) return std::move(a_log).error();
  auto dt_bias = store.get_as("dt_bias", {heads}, at::kFloat);
  if (!dt_bias) return std::move(dt_bias).error();
  // A non-finite gate parameter would turn every output of the layer into NaN.
  for (auto [name, t] : {std::pair{"A_log", &*a_log}, std::pair{"dt_bias", &*dt_bias}})
    if (!all_finite(*t)) return Error("tensor " + store.full_name(name) + " holds a value that is not finite");
  struct Proj {
    const char* name;
    int64_t in, out;
    Linear* into;
  };
  for (const Proj& p : {Proj{"in_proj_qkv", hidden, conv_dim, &n.in_proj_qkv},
                        Proj{"in_proj_z", hidden, value_dim, &n.in_proj_z}, Proj{"in_proj_b", hidden, heads, &n.in_proj_b},
                        Proj{"in_proj_a", hidden, heads, &n.in_proj_a}, Proj{"out_proj", value_dim, hidden, &n.out_proj}}) {
    auto l = Linear::load(p.in, p.out, store.at(p.name));
    if (!l) return std::move(l).error();
    *p.into = std::move(*l);
  }
  auto derived = tensor::guard([&] {
    for (int64_t k = 0; k < kernel; ++k) n.conv_taps.push_back(conv->select(2, k).reshape({1, 1, conv_dim}).contiguous());
    n.a_coeff = (-at::exp(*a_log)).view({1, 1, heads});
    n.dt_bias = dt_bias->view({1, 1, heads});
    return 0;
  });
  if (!derived) return std::move(derived).error();
  auto norm = RmsNormGated::load(d, store.at("norm"), float(cfg.rms_norm_eps));
  if (!norm) return std::move(norm).error();
  n.norm = std::move(*norm);
  n.qk_norm = L2Norm::create(d, store.device(), 1e-6f);
  return n;
}

Result<at::Tensor> GatedDeltaNet::forward(const at::Tensor& x_in, const std::optional<at::Tensor>& keep) const {
  struct Parts {
    at::Tensor q, k, v, beta, g, z;
  };
  const auto dtype = x_in.scalar_type();
  const int64_t b = x_in.size(0), l = x_in.size(1), h = linear_num_heads, d = linear_head_dim;
  if (conv_taps.empty()) return Error("conv1d has no taps");
  auto parts = tensor::guard([&] {
    auto x = keep ? x_in * *keep : x_in;
    auto qkv = in_proj_qkv.forward(x);
    auto z = in_proj_z.forward(x).to(at::kFloat).reshape({b, l, h, d});
    auto beta = at::sigmoid(in_proj_b.forward(x).to(at::kFloat));
    auto g = pplx::softplus(in_proj_a.forward(x).to(at::kFloat) + dt_bias) * a_coeff;
    auto c = conv_silu(conv_taps, qkv);
    auto part = [&](int64_t from, int64_t width) {
      return c.narrow(2, from, width).to(at::kFloat).reshape({b, l, width / d, d});
    };
    return Parts{qk_norm.forward(part(0, key_dim)), qk_norm.forward(part(key_dim, key_dim)),
                 part(2 * key_dim, value_dim), beta, g, z};
  });
  if (!parts) return std::move(parts).error();
  // The delta rule works in whole chunks; positions past the input only follow it (causal).
  const int64_t whole = (l + kDeltaChunk - 1) / kDeltaChunk * kDeltaChunk;
  auto extended = tensor::guard([&] {
    auto ext = [&](const at::Tensor& v) {
      if (whole == l) return v;
      auto sizes = v.sizes().vec();
      sizes[1] = whole - l;
      return at::cat({v, at::zeros(sizes, v.options())}, 1);
    };
    return Parts{ext(parts->q), ext(parts->k), ext(parts->v), ext(parts->beta), ext(parts->g), parts->z};
  });
  if (!extended) return std::move(extended).error();
  auto o = chunk_gated_delta_rule(extended->q, extended->k, extended->v, extended->beta, extended->g);
  if (!o) return std::move(o).error();
  if (whole != l) *o = o->narrow(1, 0, l);
  return tensor::guard([&] {
    auto y = norm.forward(*o, parts->z).reshape({b, l, value_dim}).to(dtype);
    return out_proj.forward(y);
  });
}

}  // namespace quillo::pplx
