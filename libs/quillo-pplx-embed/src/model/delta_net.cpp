#include "model/delta_net.hpp"

#include <cmath>
#include <memory>
#include <limits>
#include <vector>

#include "model/row_kernels.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {



at::TensorOptions f32_on(const at::Device& d) { return at::TensorOptions().dtype(at::kFloat).device(d); }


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

// oneDNN's AVX-512 products: about twice the BLAS here at these sizes.
inline void product(bool ta, bool tb, int64_t m, int64_t n, int64_t k, float alpha, const float* a, int64_t lda,
                    const float* b, int64_t ldb, float beta, float* c, int64_t ldc) {
  tensor::f32_product(ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

// C (m, n) = A (m, k) B (k, n) for a short k, where a library call costs more than the work.
QUILLO_CLONES void short_product(int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
                                 int64_t ldb, float* c, int64_t ldc) {
  for (int64_t i = 0; i < m; ++i) {
    float* ci = c + i * ldc;
    for (int64_t j = 0; j < n; ++j) ci[j] = 0.0f;
    for (int64_t kk = 0; kk < k; ++kk) {
      const float av = a[i * lda + kk];
      const float* bk = b + kk * ldb;
      for (int64_t j = 0; j < n; ++j) ci[j] += av * bk[j];
    }
  }
}

// One token of a chunk: the scaled query, the key, beta times the key, and the right-hand side
// [beta v | beta k exp(G)] (its second half only when a state exists).
QUILLO_CLONES void load_token(const float* q, const float* k, const float* v, float beta, float scale, float eg,
                              bool with_w, int64_t dk, int64_t dv, float* Q, float* K, float* KB, float* R) {
  for (int64_t j = 0; j < dk; ++j) {
    Q[j] = q[j] * scale;
    K[j] = k[j];
    KB[j] = k[j] * beta;
  }
  for (int64_t j = 0; j < dv; ++j) R[j] = v[j] * beta;
  if (with_w)
    for (int64_t j = 0; j < dk; ++j) R[dv + j] = KB[j] * eg;
}

// decay[i][j] = exp(G_i - G_j) for j <= i.
QUILLO_CLONES void decay_rows(const float* G, int64_t c, float* D, int64_t ld) {
  for (int64_t i = 0; i < c; ++i) {
    const float gi = G[i];
    float* d = D + i * ld;
    for (int64_t j = 0; j <= i; ++j) d[j] = kernels::exp_approx(gi - G[j]);
  }
}

// M[i][j] *= decay[i][j] on the lower triangle of the first c rows (strictly lower when
// `strict`), 0 elsewhere in the n x n block.
QUILLO_CLONES void mask_decay(float* M, const float* D, int64_t ld, int64_t c, int64_t n, bool strict) {
  for (int64_t i = 0; i < n; ++i) {
    float* m = M + i * ld;
    const float* d = D + i * ld;
    const int64_t end = i >= c ? 0 : (strict ? i : i + 1);
    for (int64_t j = 0; j < end; ++j) m[j] *= d[j];
    for (int64_t j = end; j < n; ++j) m[j] = 0.0f;
  }
}

QUILLO_CLONES void scale_rows(float* x, int64_t rows, int64_t width, const float* factor) {
  for (int64_t i = 0; i < rows; ++i)
    for (int64_t j = 0; j < width; ++j) x[i * width + j] *= factor[i];
}

QUILLO_CLONES void scale_all(float* x, int64_t n, float f) {
  for (int64_t i = 0; i < n; ++i) x[i] *= f;
}

// Per-thread buffers of one chunk of the delta rule.
struct DeltaScratch {
  std::vector<float> q, k, kb, r, x, a, decay, intra, state, o, inv, factor;
  std::vector<float> g;
  void fit(int64_t dk, int64_t dv) {
    const size_t c = size_t(kDeltaChunk);
    for (auto* b : {&q, &k, &kb}) b->assign(c * size_t(dk), 0.0f);
    o.assign(c * size_t(dv), 0.0f);
    r.assign(c * size_t(dv + dk), 0.0f);
    x.assign(c * size_t(dv + dk), 0.0f);
    for (auto* b : {&a, &decay, &intra}) b->assign(c * c, 0.0f);
    state.assign(size_t(dk * dv), 0.0f);
    inv.assign(8 * 64, 0.0f);
    g.assign(c, 0.0f);
    factor.assign(c, 0.0f);
  }
};

// (I + L)^-1 = (I - L)(I + L^2)(I + L^4) of one strictly lower 8x8 block (row stride ld), in the
// order of nilpotent_inverse.
void block_inverse(const float* l, int64_t ld, float* out) {
  float L[64], r[64], p[64], t[64];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) L[i * 8 + j] = l[i * ld + j];
  auto mul = [](const float* a, const float* b, float* c) {
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) {
        float s = 0.0f;
        for (int m = 0; m < 8; ++m) s += a[i * 8 + m] * b[m * 8 + j];
        c[i * 8 + j] = s;
      }
  };
  for (int i = 0; i < 64; ++i) r[i] = (i % 9 == 0 ? 1.0f : 0.0f) - L[i];
  mul(L, L, p);
  for (int i = 0; i < 64; i += 9) p[i] += 1.0f;
  mul(r, p, t);
  for (int i = 0; i < 64; i += 9) p[i] -= 1.0f;
  float p2[64];
  mul(p, p, p2);
  for (int i = 0; i < 64; i += 9) p2[i] += 1.0f;
  mul(t, p2, out);
}

// q, k (N, H, dk), v (N, H, dv), beta, g (N, H) of packed rows -> (N, H, dv): each segment's
// rows from a zero state.
at::Tensor delta_rule_segments(const at::Tensor& q_in, const at::Tensor& k_in, const at::Tensor& v_in,
                               const at::Tensor& beta_in, const at::Tensor& g_in, const std::vector<Segment>& segments) {
  auto q = q_in.contiguous(), k = k_in.contiguous(), v = v_in.contiguous();
  auto beta = beta_in.contiguous(), g = g_in.contiguous();
  const int64_t H = q.size(-2), dk = q.size(-1), dv = v.size(-1);
  auto out = at::empty(v.sizes(), q.options());
  const float *pq = q.data_ptr<float>(), *pk = k.data_ptr<float>(), *pv = v.data_ptr<float>();
  const float *pb = beta.data_ptr<float>(), *pg = g.data_ptr<float>();
  float* po = out.data_ptr<float>();
  tensor::parallel_tasks(int64_t(segments.size()) * H, [&](int64_t task) {
    const Segment& seg = segments[size_t(task / H)];
    const int64_t h = task % H, first = seg.start * H + h;
    kernels::DeltaSequence s;
    s.q = pq + first * dk;
    s.k = pk + first * dk;
    s.v = pv + first * dv;
    s.qk_stride = H * dk;
    s.v_stride = H * dv;
    s.beta = pb + first;
    s.g = pg + first;
    s.bg_stride = H;
    s.t = seg.length;
    s.dk = dk;
    s.dv = dv;
    s.out = po + first * dv;
    s.out_stride = H * dv;
    kernels::delta_rule_sequence(s);
  });
  return out;
}

}  // namespace

namespace kernels {

// One (batch row, head) pair, chunk after chunk, with the products of a chunk on per-thread
// buffers: the same steps as the batched form, without a tensor per step. A last partial chunk is
// computed on its own rows only: its later rows could change only later outputs (every matrix of
// a chunk is lower triangular), and the state after the last chunk is unused. A pass of a few
// rows runs the same function, so its rows round as they do in a longer batch.
void delta_rule_sequence(const DeltaSequence& p) {
  const int64_t T = p.t, dk = p.dk, dv = p.dv;
  const float scale = float(std::pow(double(dk), -0.5));
  constexpr int64_t C64 = kDeltaChunk;
  thread_local DeltaScratch s;
  if (s.state.size() != size_t(dk * dv) || s.r.size() != size_t(C64 * (dv + dk))) s.fit(dk, dv);
  std::fill(s.state.begin(), s.state.end(), 0.0f);
  float* S = s.state.data();
  for (int64_t r0 = 0; r0 < T; r0 += C64) {
    const int64_t c = std::min(C64, T - r0), cp = (c + 7) / 8 * 8;
    const bool first = r0 == 0, last = r0 + C64 >= T;
    const int64_t wr = first ? dv : dv + dk;  // W only meets a state, and the first state is 0
    float *Q = s.q.data(), *K = s.k.data(), *KB = s.kb.data(), *G = s.g.data(), *R = s.r.data();
    float gsum = 0.0f;
    for (int64_t i = 0; i < cp; ++i) {
      if (i >= c) {
        std::fill(K + i * dk, K + (i + 1) * dk, 0.0f);
        std::fill(KB + i * dk, KB + (i + 1) * dk, 0.0f);
        std::fill(R + i * wr, R + (i + 1) * wr, 0.0f);
        continue;
      }
      const int64_t row = r0 + i;
      gsum += p.g[row * p.bg_stride];
      G[i] = gsum;
      load_token(p.q + row * p.qk_stride, p.k + row * p.qk_stride, p.v + row * p.v_stride, p.beta[row * p.bg_stride],
                 scale, std::exp(gsum), !first, dk, dv, Q + i * dk, K + i * dk, KB + i * dk, R + i * wr);
    }
    float *A = s.a.data(), *D = s.decay.data(), *I = s.intra.data();
    decay_rows(G, c, D, C64);
    // A = (kb k^T) * decay, strictly lower.
    product(false, true, cp, cp, dk, 1.0f, KB, dk, K, dk, 0.0f, A, C64);
    mask_decay(A, D, C64, c, cp, true);
    // (I + A) X = R in blocks of 8: the diagonal blocks inverted, then block substitution.
    float* X = s.x.data();
    const int64_t blocks = cp / 8;
    for (int64_t bi = 0; bi < blocks; ++bi) block_inverse(A + 8 * bi * C64 + 8 * bi, C64, s.inv.data() + bi * 64);
    for (int64_t bi = 0; bi < blocks; ++bi) {
      float* rb = R + 8 * bi * wr;
      if (bi > 0) product(false, false, 8, wr, 8 * bi, -1.0f, A + 8 * bi * C64, C64, X, wr, 1.0f, rb, wr);
      short_product(8, wr, 8, s.inv.data() + bi * 64, 8, rb, wr, X + 8 * bi * wr, wr);
    }
    // intra = (q k^T) * decay, lower with the diagonal.
    product(false, true, c, c, dk, 1.0f, Q, dk, K, dk, 0.0f, I, C64);
    mask_decay(I, D, C64, c, c, false);
    // v_new = U - W S (S = 0 in the first chunk), kept in X's first dv columns; o = qg S + intra v_new.
    float* O = s.o.data();
    if (!first) {
      product(false, false, c, dv, dk, -1.0f, X + dv, wr, S, dv, 1.0f, X, wr);
      float* F = s.factor.data();
      for (int64_t i = 0; i < c; ++i) F[i] = std::exp(G[i]);
      scale_rows(Q, c, dk, F);
      product(false, false, c, dv, dk, 1.0f, Q, dk, S, dv, 0.0f, O, dv);
      product(false, false, c, dv, c, 1.0f, I, C64, X, wr, 1.0f, O, dv);
    } else {
      product(false, false, c, dv, c, 1.0f, I, C64, X, wr, 0.0f, O, dv);
    }
    for (int64_t i = 0; i < c; ++i) std::copy(O + i * dv, O + (i + 1) * dv, p.out + (r0 + i) * p.out_stride);
    if (last) break;
    // S <- S exp(G_last) + (k exp(G_last - G))^T v_new (the first state is zero).
    const float g_last = G[C64 - 1];
    float* F = s.factor.data();
    for (int64_t i = 0; i < C64; ++i) F[i] = std::exp(g_last - G[i]);
    scale_rows(K, C64, dk, F);
    if (!first) scale_all(S, dk * dv, std::exp(g_last));
    product(true, false, dk, dv, C64, 1.0f, K, dk, X, wr, first ? 0.0f : 1.0f, S, dv);
  }
}

}  // namespace kernels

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
  if (t % kDeltaChunk != 0) {
    // Appended piece by piece: g++ 12 misreads the inlined concatenation as out of bounds.
    std::string why = "the delta rule needs a multiple of ";
    why += std::to_string(kDeltaChunk);
    why += " tokens, got ";
    why += std::to_string(t);
    return Error(std::move(why));
  }
  return tensor::guard([&] {
    const int64_t b = q_in.size(0), h = q_in.size(2);
    auto o = delta_rule_segments(q_in.reshape({b * t, h, q_in.size(3)}), k_in.reshape({b * t, h, k_in.size(3)}),
                                 v_in.reshape({b * t, h, v_in.size(3)}), beta_in.reshape({b * t, h}),
                                 g_in.reshape({b * t, h}), uniform_segments(b, t));
    return o.view({b, t, h, v_in.size(3)});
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
    n.tap_rows = conv->select(1, 0).t().to(at::kFloat).contiguous();
    n.a_coeff = (-at::exp(*a_log)).view({1, 1, heads});
    n.dt_bias = dt_bias->view({1, 1, heads});
    return 0;
  });
  if (!derived) return std::move(derived).error();
  auto norm = RmsNormGated::load(d, store.at("norm"), float(cfg.rms_norm_eps));
  if (!norm) return std::move(norm).error();
  n.norm = std::move(*norm);
  n.qk_norm = L2Norm::create(d, store.device(), 1e-6f);
  // b and a first (every head reads them), then q, k, v and z head by head.
  HeadPlan& plan = n.few_plan;
  if (d == 0) return n;  // no heads
  plan.order = {{2, 0, heads}, {3, 0, heads}};
  for (int64_t h = 0; h < value_dim / d; ++h)
    for (auto block : {tensor::RowBlock{0, h * d, d}, tensor::RowBlock{0, key_dim + h * d, d},
                       tensor::RowBlock{0, 2 * key_dim + h * d, d}, tensor::RowBlock{1, h * d, d}})
      plan.order.push_back(block);
  plan.need.assign(size_t(value_dim / d), 4 * d + 2 * heads);
  plan.feeds = [heads = value_dim / d, key_dim, d](size_t wi, int64_t j0) -> std::pair<int64_t, int64_t> {
    if (wi >= 2) return {0, heads};
    const int64_t h = (wi == 0 ? j0 % key_dim : j0) / d;
    return {h, h + 1};
  };
  return n;
}

at::Tensor GatedDeltaNet::mix_few(const at::Tensor& x_in, const std::optional<at::Tensor>& keep,
                                  const MixThen* then) const {
  const int64_t b = x_in.size(0), l = x_in.size(1), hidden = x_in.size(2), rows = b * l, d = linear_head_dim,
                heads = value_dim / d, h_gates = linear_num_heads;
  TORCH_CHECK(key_dim == value_dim && heads == h_gates, "a linear-attention layer of ", key_dim / d, " key heads and ",
              heads, " value heads");
  auto x = x_in;
  if (keep) x = (x_in.reshape({rows, hidden}) * keep->reshape({rows, 1})).view({b, l, hidden});
  const auto dt = tensor::f32_contiguous(dt_bias), ac = tensor::f32_contiguous(a_coeff);  // (1, 1, H)
  auto y = at::empty({b, l, value_dim}, x_in.options());
  kernels::DeltaHead p;
  p.act = x_in.scalar_type() == at::kFloat ? kernels::Act::F32 : kernels::Act::BF16;
  p.t = l;
  p.channels = in_proj_qkv.weight.size(0);
  p.heads = h_gates;
  p.key_dim = key_dim;
  p.value_dim = value_dim;
  p.head = d;
  p.taps = tap_rows.data_ptr<float>();
  p.k = tap_rows.size(0);
  p.qk_eps = qk_norm.epsilon;
  p.dt_bias = dt.data_ptr<float>();
  p.a_coeff = ac.data_ptr<float>();
  p.norm_weight = norm.weight.data_ptr<float>();
  p.norm_eps = norm.epsilon;
  p.out = y.data_ptr();
  const FewRowHeads mixer(x, {&in_proj_qkv, &in_proj_z, &in_proj_b, &in_proj_a}, few_plan,
                          [&](int64_t h, const void* const* in) {
                            kernels::DeltaHead ph = p;
                            ph.qkv = in[0];
                            ph.z = in[1];
                            ph.b = in[2];
                            ph.a = in[3];
                            for (int64_t seq = 0; seq < b; ++seq) kernels::delta_head(ph, seq, h);
                          });
  mixer.start(y, then);
  return y;
}

Result<at::Tensor> GatedDeltaNet::forward(const at::Tensor& x_in, const std::optional<at::Tensor>& keep) const {
  const auto dtype = x_in.scalar_type();
  const int64_t b = x_in.size(0), l = x_in.size(1), hidden = x_in.size(2), rows = b * l;
  if (conv_taps.empty()) return Error("conv1d has no taps");
  if (dtype != at::kFloat && dtype != at::kBFloat16) return Error("linear attention computes in F32 or BF16");
  if (few_rows(b, l)) return tensor::guard([&] { return out_proj.forward(mix_few(x_in, keep)); });
  auto x = tensor::guard([&] {
    if (!keep) return x_in;
    const auto xf = x_in.reshape({rows, hidden}), kf = keep->reshape({rows, 1});
    return tensor::rows_of(rows, hidden, x_in.options(), [&](int64_t lo, int64_t hi) {
             return xf.narrow(0, lo, hi - lo) * kf.narrow(0, lo, hi - lo);
           }).view({b, l, hidden});
  });
  if (!x) return std::move(x).error();
  return forward_rows(*x, uniform_segments(b, l), {});
}

Result<at::Tensor> GatedDeltaNet::forward_packed(const at::Tensor& x, const std::vector<Segment>& segments) const {
  if (conv_taps.empty()) return Error("conv1d has no taps");
  const auto dtype = x.scalar_type();
  if (dtype != at::kFloat && dtype != at::kBFloat16) return Error("linear attention computes in F32 or BF16");
  std::vector<int64_t> position(size_t(x.size(0) * x.size(1)));
  for (const Segment& s : segments)
    for (int64_t i = 0; i < s.length; ++i) position[size_t(s.start + i)] = i;
  return forward_rows(x, segments, position);
}

Result<at::Tensor> GatedDeltaNet::forward_rows(const at::Tensor& x, const std::vector<Segment>& segments,
                                               const std::vector<int64_t>& position) const {
  struct Parts {
    at::Tensor q, k, v, beta, g, z;
  };
  const auto dtype = x.scalar_type();
  const int64_t b = x.size(0), l = x.size(1), h = linear_num_heads, d = linear_head_dim, rows = b * l;
  const auto act = dtype == at::kFloat ? kernels::Act::F32 : kernels::Act::BF16;
  auto parts = tensor::guard([&] {
    auto proj = forward_all(x, {&in_proj_qkv, &in_proj_z, &in_proj_b, &in_proj_a});
    const auto qkv = proj[0].contiguous();
    auto z = proj[1].contiguous();  // read by the gated norm as it is
    const auto f32 = x.options().dtype(at::kFloat);
    // beta and g as a pass of a few rows computes them, so that a row rounds alike in both.
    auto beta = at::empty({rows, h}, f32), g = at::empty({rows, h}, f32);
    {
      const auto pb = proj[2].contiguous(), pa = proj[3].contiguous();
      const auto dt = dt_bias.reshape({-1}).contiguous(), ac = a_coeff.reshape({-1}).contiguous();
      tensor::parallel_rows(rows, 64, [&](int64_t lo, int64_t hi) {
        const int64_t es = act == kernels::Act::F32 ? 4 : 2;
        kernels::beta_gate_rows(static_cast<const char*>(pb.data_ptr()) + lo * h * es,
                                static_cast<const char*>(pa.data_ptr()) + lo * h * es, act, hi - lo, h,
                                dt.data_ptr<float>(), ac.data_ptr<float>(), beta.data_ptr<float>() + lo * h,
                                g.data_ptr<float>() + lo * h);
      });
    }
    // The convolution, its SiLU, the split and the key/query normalisation in one pass per row.
    std::vector<at::Tensor> taps;
    for (const auto& tap : conv_taps) taps.push_back(tap.reshape({-1}).to(at::kFloat));
    const auto tap_rows = at::stack(taps).contiguous();
    auto q = at::empty({rows, h, d}, f32), k = at::empty({rows, h, d}, f32), v = at::empty({rows, value_dim / d, d}, f32);
    kernels::ConvSplit p;
    p.x = qkv.data_ptr();
    p.act = act;
    p.t = l;
    p.channels = qkv.size(2);
    p.taps = tap_rows.data_ptr<float>();
    p.k = tap_rows.size(0);
    p.key_dim = key_dim;
    p.value_dim = value_dim;
    p.head = d;
    p.eps = qk_norm.epsilon;
    p.q = q.data_ptr<float>();
    p.kk = k.data_ptr<float>();
    p.v = v.data_ptr<float>();
    p.position = position.empty() ? nullptr : position.data();
    tensor::parallel_rows(rows, 4, [&](int64_t lo, int64_t hi) { kernels::conv_split_rows(p, lo, hi); });
    return Parts{q, k, v, beta, g, z};
  });
  if (!parts) return std::move(parts).error();
  // Any length: a partial last chunk is computed on its own rows, as if extended by filler.
  auto o = tensor::guard([&] {
    return delta_rule_segments(parts->q, parts->k, parts->v, parts->beta, parts->g, segments); });
  if (!o) return std::move(o).error();
  return tensor::guard([&] {
    auto y = at::empty({b, l, value_dim}, x.options());
    kernels::GatedNorm p;
    p.o = o->data_ptr<float>();
    p.z = parts->z.data_ptr();
    p.z_act = act;
    p.weight = norm.weight.data_ptr<float>();
    p.heads = value_dim / d;
    p.head = d;
    p.eps = norm.epsilon;
    p.out = y.data_ptr();
    p.out_act = act;
    tensor::parallel_rows(rows, 4, [&](int64_t lo, int64_t hi) { kernels::gated_norm_rows(p, lo, hi); });
    return out_proj.forward(y);
  });
}

}  // namespace quillo::pplx
