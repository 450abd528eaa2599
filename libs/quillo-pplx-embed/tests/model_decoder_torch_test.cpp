// The delta rule, the text decoder and the text embedder, against the float64 numpy reference on
// the tiny random model, and against themselves (batching, filler, devices, yields).
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>

#include "model/model.hpp"
#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "safetensors_internal.hpp"
#include "reference_runner.hpp"
#include "quillo/pplx/embedder.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {

// The tiny model, or the same with its full-attention layer first.
testing::ModelDims tiny_dims(bool full_first) {
  auto dims = testing::ModelDims::tiny();
  // The full-attention layer moves from index 3 to index 0, so the linear layers run on its output
  // instead of feeding it.
  if (full_first) dims.layer_types = {"full_attention", "linear_attention", "linear_attention", "linear_attention"};
  return dims;
}
using safetensors::Dtype;
using testing::TempDir;
using testing::Tensors;
using testing::as_tensor;
using testing::cosine;
using testing::rel_error;
using testing::run_reference;

// ---- the delta rule --------------------------------------------------------------------------

struct DeltaInputs {
  // q and k have shape {b, t, h, dk}, v has {b, t, h, dv}, and beta and g have {b, t, h}. Copying
  // the struct copies tensor handles and not data, so two copies share storage until a field is
  // replaced.
  at::Tensor q, k, v, beta, g;
};

// q and k are scaled to unit length over their last dimension, so a query equal to a key has a dot
// product of 1. beta lies between 0 and 1, and g between -0.3 and 0. Braced initialisers run left
// to right, so a seed fixes which random draw goes to which field.
DeltaInputs delta_inputs(int64_t b, int64_t t, int64_t h, int64_t dk, int64_t dv, uint64_t seed) {
  at::manual_seed(seed);
  auto norm = [](at::Tensor x) { return x / x.norm(2, -1, true); };
  return {norm(at::randn({b, t, h, dk})), norm(at::randn({b, t, h, dk})), at::randn({b, t, h, dv}),
          at::sigmoid(at::randn({b, t, h})), -at::rand({b, t, h}) * 0.3};
}

TEST(DeltaRule, ChunkedFormEqualsTheRecurrence) {
  // One, two and three whole chunks of 64, so state is carried over no boundary, one boundary and
  // two. The length doubles as the seed.
  for (int64_t t : {64, 128, 192}) {
    const auto in = delta_inputs(2, t, 3, 16, 8, uint64_t(t));
    auto got = chunk_gated_delta_rule(in.q, in.k, in.v, in.beta, in.g);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->sizes(), (std::vector<int64_t>{2, t, 3, 8}));
    auto ref = run_reference("delta", "", {{"q", in.q}, {"k", in.k}, {"v", in.v}, {"beta", in.beta}, {"g", in.g}});
    EXPECT_LT(rel_error(*got, ref.at("o")), 1e-5) << "T = " << t;
  }
}

TEST(DeltaRule, RefusesPartialChunksAndIsCausal) {
  // One full chunk and a single token more, the smallest excess over 64.
  const auto in = delta_inputs(1, 65, 1, 8, 8, 1);
  auto bad = chunk_gated_delta_rule(in.q, in.k, in.v, in.beta, in.g);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "the delta rule needs a multiple of 64 tokens, got 65");

  // Changing tokens after position 69 leaves positions up to 69 alone.
  auto a = delta_inputs(1, 128, 2, 8, 8, 3), b = a;
  // The copy above shares storage with a, so v and k are cloned before they are edited in place.
  // Otherwise a would change as well and both runs would see the same input.
  b.v = a.v.clone();
  // narrow returns a view, so the fill writes through to b.v at positions 70 to 127. Position 70
  // lies inside the second chunk (64 to 127), so the test covers causality within a chunk and not
  // just between chunks.
  b.v.narrow(1, 70, 58).normal_();
  b.k = a.k.clone();
  b.k.narrow(1, 70, 58).mul_(-1);
  auto oa = *chunk_gated_delta_rule(a.q, a.k, a.v, a.beta, a.g);
  auto ob = *chunk_gated_delta_rule(b.q, b.k, b.v, b.beta, b.g);
  EXPECT_TRUE(at::allclose(oa.narrow(1, 0, 70), ob.narrow(1, 0, 70), 1e-5, 1e-6));
  // Shows that the edit reaches the output at all. Without this line, a rule that ignored k and v
  // would pass the check above.
  EXPECT_FALSE(at::allclose(oa.narrow(1, 70, 58), ob.narrow(1, 70, 58), 1e-5, 1e-6));
}

TEST(DeltaRule, SingleWriteIsReadBackAndNoWriteReadsZero) {
  const int64_t dk = 16;
  auto in = delta_inputs(1, 64, 1, dk, 4, 5);
  // g = 0 means that nothing stored decays, and beta = 0 means that nothing is stored, so the
  // first run must read exactly zero.
  in.g.zero_();
  in.beta.zero_();
  auto zero = *chunk_gated_delta_rule(in.q, in.k, in.v, in.beta, in.g);
  EXPECT_EQ(zero.abs().max().item<float>(), 0.0f);
  // One write at token 10 with strength 0.7; a later query equal to its key reads it.
  in.beta[0][10][0] = 0.7f;
  // Assigning to an indexed tensor writes into its storage. Query and key are now equal and of
  // unit length, so their product is 1 and the read returns the written value times its strength.
  in.q[0][50][0] = in.k[0][10][0];
  auto o = *chunk_gated_delta_rule(in.q, in.k, in.v, in.beta, in.g);
  // The read is divided by the square root of dk: with dk = 16 the factor is 0.7 / 4 = 0.175.
  // Nothing is lost over the 40 tokens in between because g is zero.
  auto want = in.v[0][10][0] * (0.7f / std::sqrt(float(dk)));
  EXPECT_TRUE(at::allclose(o[0][50][0], want, 1e-5, 1e-6));
}

TEST(DeltaRule, BlockSolverSolvesTheUnitLowerSystem) {
  at::manual_seed(9);
  // tril(-1) keeps only the entries below the diagonal, so the identity plus a is unit lower
  // triangular. The factor 0.1 keeps the solution from growing through 64 rows of substitution,
  // which would swamp the tolerances.
  auto a = at::randn({3, 64, 64}) * 0.1 * at::ones({64, 64}).tril(-1);
  auto r = at::randn({3, 64, 5});
  auto masks = ChunkMasks::create(at::Device(at::kCPU));
  ASSERT_TRUE(masks.ok());
  auto x = solve_unit_lower(a, r, masks->eye8);
  // The solver is given a without its unit diagonal, so the identity is added back before
  // multiplying to recover the right-hand side.
  auto lhs = at::bmm(at::eye(64).expand({3, 64, 64}) + a, x);
  EXPECT_TRUE(at::allclose(lhs, r, 1e-4, 1e-5));
  // The 8x8 inverse is exact for nilpotent blocks.
  auto l = at::randn({4, 8, 8}).tril(-1);
  // The eighth power of a strictly lower 8x8 block is zero, so the inverse is the finite series I
  // - l + l^2 - ... - l^7. As above, the argument leaves out the unit diagonal.
  auto inv = nilpotent_inverse(l, masks->eye8);
  EXPECT_TRUE(at::allclose(at::bmm(at::eye(8) + l, inv), at::eye(8).expand({4, 8, 8}), 1e-4, 1e-4));
  // The two masks treat the diagonal differently. future_bias blocks columns after the row and
  // leaves the row's own token open, while strict_lower keeps earlier columns and drops the row's
  // own.
  EXPECT_EQ(masks->future_bias[0][1].item<float>(), -INFINITY);
  EXPECT_EQ(masks->future_bias[1][1].item<float>(), 0.0f);
  EXPECT_EQ(masks->strict_lower[1][0].item<float>(), 1.0f);
  EXPECT_EQ(masks->strict_lower[1][1].item<float>(), 0.0f);
}

TEST(DeltaRule, ConvolutionTapsRunOldestFirst) {
  // Taps w0 = 1, w1 = 10, w2 = 100: out[t] = SiLU(x[t-2] + 10 x[t-1] + 100 x[t]).
  std::vector<at::Tensor> taps = {at::full({1, 1, 1}, 1.0f), at::full({1, 1, 1}, 10.0f), at::full({1, 1, 1}, 100.0f)};
  auto x = at::tensor({0.01f, 0.02f, 0.03f}).view({1, 3, 1});
  auto y = causal_conv_silu(taps, x);
  ASSERT_TRUE(y.ok());
  // Tokens before the start count as zero. Position 0 gives 100 x 0.01 = 1, position 1 gives 10 x
  // 0.01 + 100 x 0.02 = 2.1, and position 2 gives 0.01 + 0.2 + 3 = 3.21. With the taps reversed,
  // position 0 would give 0.01.
  auto want = at::silu(at::tensor({1.0f, 2.1f, 3.21f})).view({1, 3, 1});
  EXPECT_TRUE(at::allclose(*y, want, 1e-5, 1e-6));
  // One tap is a per-channel scale and SiLU.
  auto one = causal_conv_silu({at::full({1, 1, 1}, 3.0f)}, x);
  EXPECT_TRUE(at::allclose(*one, at::silu(x * 3), 1e-6, 1e-7));
  auto none = causal_conv_silu({}, x);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "conv1d has no taps");
}

// ---- positions, rotary tables, attention pieces ----------------------------------------------

TEST(Rotary, AxisRuleAndPadding) {
  const std::array<uint64_t, 3> sec = {11, 11, 10};
  for (int64_t i = 0; i < 32; ++i) {
    // The axes take turns over the 32 columns. Axis 0 gets 0, 3, ..., 30 (11 columns), axis 1 gets
    // 1, 4, ..., 31 (11), and axis 2 gets 2, 5, ..., 29 (10), which matches the sections. The
    // bound 30 is three times the last section.
    const int want = i % 3 == 1 ? 1 : i % 3 == 2 && i < 30 ? 2 : 0;
    EXPECT_EQ(rope_axis(i, sec), want) << i;
  }
  // Padding repeats the last position: ten tokens hold 0 to 9, and slots 10 to 63 hold 9. An empty
  // set has no last position to repeat and is filled with 0.
  auto p = Positions::text(10).padded_to(64);
  ASSERT_EQ(p.t.size(), 64u);
  EXPECT_EQ(p.t[9], 9.0f);
  EXPECT_EQ(p.h[63], 9.0f);
  EXPECT_EQ(Positions{}.padded_to(3).w, (std::vector<float>{0, 0, 0}));

  // For text (t = h = w) the multi-axis table is the ordinary rotary table.
  RotaryParameters rope{64, 1e7, sec};
  auto [cos, sin] = cos_sin(Positions::text(5), rope, at::Device(at::kCPU), at::kFloat);
  EXPECT_EQ(cos.sizes(), (std::vector<int64_t>{5, 32}));
  // Columns 0, 1 and 2 take one from each axis, and 31 is the last column.
  for (int64_t i : {0, 1, 2, 31}) {
    // Column i turns by 1e7^(-2i/64) per position. Column 0 turns by 1, so at position 3 its angle
    // is 3 radians.
    const double inv = 1.0 / std::pow(1e7, 2.0 * double(i) / 64.0);
    EXPECT_NEAR(cos[3][i].item<float>(), std::cos(3 * inv), 1e-6);
    EXPECT_NEAR(sin[3][i].item<float>(), std::sin(3 * inv), 1e-6);
  }
  // A partial rotation leaves the values past rot unchanged.
  auto x = at::randn({1, 2, 5, 16});
  // Rotating 4 of the 16 values takes two pairs, so two columns of the table are passed. Its five
  // rows match the five positions of x.
  auto y = Attention::apply_rope(16, 4, x, cos.narrow(1, 0, 2), sin.narrow(1, 0, 2));
  EXPECT_TRUE(at::equal(y.narrow(-1, 4, 12), x.narrow(-1, 4, 12)));
  EXPECT_FALSE(at::allclose(y.narrow(-1, 0, 4), x.narrow(-1, 0, 4)));
}

TEST(Attention, FusedAttentionEqualsTheMaterialisedOne) {
  at::manual_seed(4);
  // 300 positions cross both block sizes; 8 query heads share 2 key/value heads.
  const int64_t b = 2, nh = 8, nkv = 2, l = 300, hd = 16;
  auto q = at::randn({b, nh, l, hd}), k = at::randn({b, nkv, l, hd}), v = at::randn({b, nkv, l, hd});
  auto kr = repeat_kv(k, 4), vr = repeat_kv(v, 4);
  // The copies of a key/value head sit next to each other: query heads 0 to 3 use head 0, and
  // heads 4 to 7 use head 1. Interleaved copies would pair queries with the wrong keys.
  EXPECT_TRUE(at::equal(kr[0][3], k[0][0]));
  EXPECT_TRUE(at::equal(kr[0][4], k[0][1]));
  // A factor of 1 hands back the same tensor without a copy, so a caller must not edit the result
  // in place.
  EXPECT_TRUE(repeat_kv(k, 1).is_same(k));
  std::vector<float> bias(size_t(b * l), 0.0f);
  // The buffer is flat, so the offset l skips the first row. Entries 550 to 599 are masked, and
  // row 0 attends to its full 300 positions.
  for (int64_t j = 250; j < l; ++j) bias[size_t(l + j)] = -INFINITY;  // row 1 holds 250 tokens
  auto mask = at::tensor(bias).view({b, 1, 1, l});
  const float scale = 0.25f;
  for (float softcap : {1.0f, 5.0f}) {
    for (bool masked : {false, true}) {
      // The order of these three steps matters. The mask must follow the soft cap, because tanh
      // would turn -infinity into -softcap, a finite score that still gives a masked key some
      // weight. A cap of 1 stands for no cap.
      auto s = at::matmul(q, kr.transpose(2, 3)) * scale;
      if (softcap != 1.0f) s = at::tanh(s / softcap) * softcap;
      if (masked) s = s + mask;
      auto want = at::matmul(at::softmax(s, -1), vr);
      std::optional<at::Tensor> m;
      if (masked) m = mask.expand({b, nh, l, l});
      auto got = fused_attention(q, k, v, m, scale, softcap);
      EXPECT_LT(rel_error(got, want), 1e-5) << softcap << masked;
    }
  }
}

// A row's attention must not depend on the rows batched with it: padding to a longer row (and
// keys masked for every query) may not change one bit, or a 16-bit model rounds the difference
// into a moved vector.
TEST(Attention, FusedAttentionOfARowIsTheSameAloneAndNextToALongerRow) {
  at::manual_seed(5);
  // 182 is a length that does not fill its last chunk. It rounds up to 192 = 3 x 64 when the row
  // runs alone, and is padded to 2048 = 32 x 64 in the batch.
  const int64_t real = 182, alone = 192, padded = 2048;
  for (auto [nh, nkv, hd] : {std::array<int64_t, 3>{4, 2, 16}, {8, 2, 256}}) {
    SCOPED_TRACE(std::to_string(nh) + " heads of " + std::to_string(hd));
    const float scale = float(1.0 / std::sqrt(double(hd)));
    auto q = at::randn({2, nh, padded, hd}), k = at::randn({2, nkv, padded, hd}), v = at::randn({2, nkv, padded, hd});
    auto bias2 = at::zeros({2, 1, 1, padded});
    // Only row 0 is masked past its real tokens. Row 1 plays the longer neighbour and uses its
    // full length.
    bias2[0].narrow(2, real, padded - real).fill_(-INFINITY);
    // The single-row inputs are views of the batch's own tensors, so both calls get the same
    // values at the first 192 positions and a difference can come only from the computation.
    auto bias1 = bias2.narrow(0, 0, 1).narrow(3, 0, alone);
    auto q1 = q.narrow(0, 0, 1).narrow(2, 0, alone), k1 = k.narrow(0, 0, 1).narrow(2, 0, alone),
         v1 = v.narrow(0, 0, 1).narrow(2, 0, alone);
    for (auto dtype : {at::kFloat, at::kBFloat16}) {
      auto one = fused_attention(q1.to(dtype), k1.to(dtype), v1.to(dtype), bias1.to(dtype).expand({1, nh, alone, alone}),
                                 scale, 1.0f);
      auto two = fused_attention(q.to(dtype), k.to(dtype), v.to(dtype), bias2.to(dtype).expand({2, nh, padded, padded}),
                                 scale, 1.0f);
      // The comparison stops at the 182 real positions, since what padding queries produce has no
      // meaning.
      EXPECT_TRUE(at::equal(one[0].narrow(1, 0, real), two[0].narrow(1, 0, real))) << dtype;
    }
  }
}

// ---- the decoder and the embedder on the tiny model ------------------------------------------

// One tiny model folder (F32) and the reference's view of a few texts.
struct TextFixture {
  TempDir dir;
  std::vector<TextInput> inputs;
  Tensors ref;

  // The embedder serves only to turn the texts into ids here. The same ids, lengths and spans then
  // go to the reference in input order, so row r of ref belongs to inputs[r]. The checks are
  // EXPECTs because an ASSERT expands to a return statement, which gtest does not support in a
  // constructor.
  TextFixture() {
    EXPECT_TRUE(testing::write_model_folder(dir.path(), testing::ModelDims::tiny(), Dtype::F32).ok());
    auto e = Embedder::load(dir.path(), Device::Cpu, DType::F32);
    EXPECT_TRUE(e.ok()) << e.error().to_string();
    std::string long_doc;
    for (int i = 0; i < 14; ++i) long_doc += "the notes of caffe search " + std::to_string(i) + ". ";
    for (const char* q : {"search the notes", "ca"}) {
      auto ids = e->query_ids(q);
      EXPECT_TRUE(ids.ok());
      // A query is pooled over all its ids, so its span runs from 0 to its size. document_ids
      // supplies the span for a document itself.
      inputs.push_back({*ids, 0, ids->size()});
    }
    for (const std::string& d : {std::string("Cafe notes and search in it"), long_doc}) {
      auto in = e->document_ids(d);
      EXPECT_TRUE(in.ok());
      inputs.push_back(*in);
    }
    const int64_t t = int64_t(longest());
    auto ids = at::zeros({int64_t(inputs.size()), t}, at::kLong);
    // Lengths and spans are passed as floats, which hold counts of this size exactly.
    auto lengths = at::zeros({int64_t(inputs.size())}), spans = at::zeros({int64_t(inputs.size()), 2});
    for (size_t r = 0; r < inputs.size(); ++r) {
      for (size_t j = 0; j < inputs[r].ids.size(); ++j) ids[int64_t(r)][int64_t(j)] = int64_t(inputs[r].ids[j]);
      lengths[int64_t(r)] = float(inputs[r].ids.size());
      spans[int64_t(r)][0] = float(inputs[r].span_start);
      spans[int64_t(r)][1] = float(inputs[r].span_end);
    }
    ref = run_reference("text", dir.path(), {{"ids", ids}, {"lengths", lengths}, {"spans", spans}});
  }
  size_t longest() const {
    size_t t = 0;
    for (const auto& in : inputs) t = std::max(t, in.ids.size());
    return t;
  }
  // The inputs as one batch in input order, padded with `pad`.
  std::pair<at::Tensor, std::vector<int64_t>> batch(uint32_t pad) const {
    // Pads to the longest input and not to a multiple of 64, so rounding up to whole chunks is
    // left to the decoder.
    const int64_t t = int64_t(longest());
    auto ids = at::full({int64_t(inputs.size()), t}, int64_t(pad), at::kLong);
    std::vector<int64_t> lengths;
    for (size_t r = 0; r < inputs.size(); ++r) {
      for (size_t j = 0; j < inputs[r].ids.size(); ++j) ids[int64_t(r)][int64_t(j)] = int64_t(inputs[r].ids[j]);
      lengths.push_back(int64_t(inputs[r].ids.size()));
    }
    return {ids, lengths};
  }
};

TextFixture& fixture() {
  // Built on first use and shared by the tests in this process, so these texts go through the
  // reference just once. Tests must leave it unchanged, and the folder stays in place until the
  // program exits.
  static TextFixture f;
  return f;
}

struct Row {
  DType dtype;
  Device device;
};

class TextMatchesTheReference : public ::testing::TestWithParam<Row> {};

TEST_P(TextMatchesTheReference, DecoderAndEmbedder) {
  auto& f = fixture();
  ASSERT_GT(f.longest(), 64u);  // the long document crosses a chunk and pads to 128
  const Row row = GetParam();
  auto e = Embedder::load(f.dir.path(), row.device, row.dtype);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  // Only F32 is held to a relative error against the float64 reference. The 16-bit types round too
  // coarsely for that and are compared by direction.
  const bool exact = row.dtype == DType::F32;

  NoYield none;
  auto [ids, lengths] = f.batch(*e->tokenizer().token_to_id(testing::kEndOfText));
  auto hidden = e->model().text.hidden(ids, lengths, none);
  ASSERT_TRUE(hidden.ok()) << hidden.error().to_string();
  EXPECT_EQ(hidden->scalar_type(), e->model().text.activation_type());
  for (size_t r = 0; r < f.inputs.size(); ++r) {
    const int64_t n = lengths[r];
    // Positions from n on hold filler, so they are cut off on both sides before comparing.
    auto got = (*hidden)[int64_t(r)].narrow(0, 0, n);
    auto want = f.ref.at("hidden")[int64_t(r)].narrow(0, 0, n);
    if (exact)
      EXPECT_LT(rel_error(got, want), 1e-4) << "row " << r;
    else
      EXPECT_GE(cosine(got, want), 0.995) << "row " << r;
  }

  // A batch size of 2 cannot take the four inputs in one pass. The reference rows are in input
  // order, so the vectors have to come back in that order however they were grouped.
  auto projected = e->project_texts(f.inputs, 2, none);
  ASSERT_TRUE(projected.ok()) << projected.error().to_string();
  Vectors snapped;
  for (const auto& v : *projected) snapped.push_back(quantize(v));
  for (size_t r = 0; r < f.inputs.size(); ++r) {
    auto p = as_tensor({(*projected)[r]}), s = as_tensor({snapped[r]});
    auto want_p = f.ref.at("projected")[int64_t(r)], want_s = f.ref.at("quantized")[int64_t(r)];
    if (exact) {
      EXPECT_LT(rel_error(p[0], want_p), 1e-4) << "row " << r;
      // A cosine is used even at F32, because quantizing can turn a tiny difference near a
      // rounding boundary into a whole step.
      EXPECT_GE(cosine(s[0], want_s), 0.9999) << "row " << r;
    } else {
      EXPECT_GE(cosine(p[0], want_p), 0.995) << "row " << r;
      EXPECT_GE(cosine(s[0], want_s), 0.995) << "row " << r;
    }
    // Quantized vectors have unit length in each dtype, so a dot product of two of them is their
    // cosine.
    EXPECT_NEAR(s.norm().item<double>(), 1.0, 1e-5);
  }
}

INSTANTIATE_TEST_SUITE_P(Dtypes, TextMatchesTheReference,
                         ::testing::Values(Row{DType::F32, Device::Cpu}, Row{DType::F32, Device::Metal},
                                           Row{DType::F16, Device::Cpu}, Row{DType::F16, Device::Metal},
                                           Row{DType::BF16, Device::Cpu}, Row{DType::BF16, Device::Metal}));

// Both tiny variants (the second with full attention first) at 16 bits on both devices: short
// texts (whole words and fragments cut anywhere, as documents and as queries) clear the
// verification thresholds with margin, and on the fused path a query's vector does not move
// when it is batched next to a query of 2048 ids.
TEST(TextAt16Bits, BothVariantsClearTheThresholdAndIgnoreTheirBatch) {
  for (bool full_first : {false, true}) {
    SCOPED_TRACE(full_first ? "full attention first" : "tiny");
    TempDir dir;
    ASSERT_TRUE(testing::write_model_folder(dir.path(), tiny_dims(full_first), Dtype::F32).ok());
    auto f32 = Embedder::load(dir.path(), Device::Cpu, DType::F32);
    ASSERT_TRUE(f32.ok());
    std::vector<std::string> texts = {"s and lists", "Headings and lists", "notes", "a", "hing"};
    const std::string note = "# Headings and lists\n\nNotes are kept as markdown files. Search lists and notes.";
    // Windows of 4 and 11 characters start every 5 characters and so cut words at arbitrary
    // places. The loop bound keeps each piece at full length, and since the note is plain ASCII a
    // cut cannot split a character.
    for (size_t len : {4, 11})
      for (size_t at = 0; at + len <= note.size(); at += 5) texts.push_back(note.substr(at, len));
    std::vector<TextInput> docs;
    for (const auto& t : texts) {
      // Each text is stored twice, first as a document and then as a query. Row r therefore
      // belongs to texts[r / 2], and odd rows are queries, which the failure messages below rely
      // on.
      docs.push_back(*f32->document_ids(t));
      auto q = *f32->query_ids(t);
      docs.push_back({q, 0, q.size()});
    }
    // The width is fixed at 16 ids. The assertion in the loop guards the indexed writes, so a
    // longer text stops the test instead of running past the row.
    auto ids = at::zeros({int64_t(docs.size()), 16}, at::kLong);
    auto lengths = at::zeros({int64_t(docs.size())}), spans = at::zeros({int64_t(docs.size()), 2});
    for (size_t r = 0; r < docs.size(); ++r) {
      ASSERT_LE(docs[r].ids.size(), 16u);
      for (size_t j = 0; j < docs[r].ids.size(); ++j) ids[int64_t(r)][int64_t(j)] = int64_t(docs[r].ids[j]);
      lengths[int64_t(r)] = float(docs[r].ids.size());
      spans[int64_t(r)][0] = float(docs[r].span_start);
      spans[int64_t(r)][1] = float(docs[r].span_end);
    }
    auto ref = run_reference("text", dir.path(), {{"ids", ids}, {"lengths", lengths}, {"spans", spans}});
    // Each name gives the least number of ids. The texts grow by a whole word or phrase at a time,
    // so they may end a little above it.
    std::string q8, q182, q2048;
    while (f32->query_ids(q8)->size() < 8) q8 += "notes ";
    while (f32->query_ids(q182)->size() < 182) q182 += "notes ";
    while (f32->query_ids(q2048)->size() < 2048) q2048 += "search lists and notes ";
    for (DType dtype : {DType::BF16, DType::F16})
      for (Device device : {Device::Cpu, Device::Metal}) {
        SCOPED_TRACE(std::string(dtype_name(dtype)) + " on " + std::string(device_name(device)));
        auto e = Embedder::load(dir.path(), device, dtype);
        ASSERT_TRUE(e.ok());
        NoYield none;
        auto p = e->project_texts(docs, 8, none);
        ASSERT_TRUE(p.ok()) << p.error().to_string();
        for (size_t r = 0; r < docs.size(); ++r) {
          const std::string what = (r % 2 ? "query " : "document ") + ::testing::PrintToString(texts[r / 2]);
          // The projected vector has the tighter bound. Quantizing adds rounding steps of its own,
          // so its cosine is allowed to fall further.
          EXPECT_GE(cosine(as_tensor({(*p)[r]})[0], ref.at("projected")[int64_t(r)]), 0.999) << what;
          EXPECT_GE(cosine(as_tensor({quantize((*p)[r])})[0], ref.at("quantized")[int64_t(r)]), 0.995) << what;
        }
        {
          // Two queries of the same length (a pass of a few rows of two sequences, without
          // masks) give each query's vector alone.
          const size_t n = f32->query_ids(q8)->size();
          // Looks for a different text with exactly n ids. Each candidate word is repeated until
          // the text has at least n, and it is kept only if it lands on n. With unequal lengths
          // one row would be padded, and the pass would no longer run without masks.
          std::string other;
          for (const char* word : {"a ", "search ", "s", "note ", "lists "}) {
            std::string text;
            while (f32->query_ids(text)->size() < n) text += word;
            if (f32->query_ids(text)->size() == n && text != q8) {
              other = text;
              break;
            }
          }
          ASSERT_FALSE(other.empty());
          auto alone = e->project_queries({q8}, 8, none);
          auto pair = e->project_queries({other, q8}, 8, none);
          ASSERT_TRUE(alone.ok() && pair.ok());
          // q8 is the second entry of the pair and the only entry alone, hence the indices 1 and
          // 0. The floats are compared for equality, without a tolerance.
          EXPECT_EQ((*pair)[1], (*alone)[0]);
        }
        if (dtype == DType::BF16) {
          // A short query alone (a pass of a few rows) and batched beside a long one (a pass of
          // many rows) round at the same places.
          auto short_alone = e->project_queries({q8}, 8, none);
          auto short_batched = e->project_queries({q182, q8}, 8, none);
          ASSERT_TRUE(short_alone.ok() && short_batched.ok());
          EXPECT_EQ((*short_alone)[0], (*short_batched)[1]);
        }
        // Skips to the next device, so a check that should hold for every dtype and device has to
        // stand above this line.
        if (device != Device::Metal || dtype != DType::BF16) continue;  // slow at 2048 ids
        auto alone = e->project_queries({q182}, 8, none);
        auto batched = e->project_queries({q2048, q182}, 8, none);
        ASSERT_TRUE(alone.ok() && batched.ok());
        EXPECT_EQ((*alone)[0], (*batched)[1]);
      }
  }
}

using testing::CountingYield;

TEST(TextModel, RowsFillerDevicesAndYields) {
  auto& f = fixture();
  auto cpu = Embedder::load(f.dir.path(), Device::Cpu, DType::F32);
  auto metal = Embedder::load(f.dir.path(), Device::Metal, DType::F32);
  ASSERT_TRUE(cpu.ok() && metal.ok());
  const auto& text = cpu->model().text;
  NoYield none;

  // Batched rows equal rows run alone, and filler ids never matter.
  auto [ids, lengths] = f.batch(*cpu->tokenizer().token_to_id(testing::kEndOfText));
  auto [ids2, lengths2] = f.batch(7);
  auto batched = *text.hidden(ids, lengths, none);
  auto other_filler = *text.hidden(ids2, lengths2, none);
  for (size_t r = 0; r < f.inputs.size(); ++r) {
    const int64_t n = lengths[r];
    // Cutting the row to n tokens removes the caller's filler. The decoder still has to fill the
    // last chunk itself, since the delta rule accepts only multiples of 64.
    auto alone = text.hidden(ids.narrow(0, int64_t(r), 1).narrow(1, 0, n), {n}, none);
    ASSERT_TRUE(alone.ok());
    EXPECT_TRUE(at::allclose(batched[int64_t(r)].narrow(0, 0, n), (*alone)[0], 1e-4, 1e-5)) << r;
    // The tolerance is tighter than for the row alone because both batches have the same shape and
    // differ only in their filler ids.
    EXPECT_TRUE(at::allclose(batched[int64_t(r)].narrow(0, 0, n), other_filler[int64_t(r)].narrow(0, 0, n), 1e-5, 1e-6));
  }
  // A full chunk needs no masks; its output equals the same row padded inside a larger batch.
  auto row64 = at::randint(0, 300, {1, 64}, at::kLong);
  auto solo = *text.hidden(row64, {64}, none);
  // The second row becomes ten ids of 3 followed by zeros and is declared 10 tokens long, so this
  // batch needs masks although its first row fills a whole chunk. The edit lands in a new tensor,
  // leaving row64 as solo saw it.
  auto two = at::cat({row64, at::zeros({1, 64}, at::kLong)}).narrow(0, 0, 2).clone();
  two[1].narrow(0, 0, 10).fill_(3);
  auto pair = *text.hidden(two, {64, 10}, none);
  EXPECT_TRUE(at::allclose(pair[0], solo[0], 1e-4, 1e-5));

  // The metal stand-in (fused attention) equals the CPU path, with and without a bias.
  auto on_metal = metal->model().text.hidden(ids, lengths, none);
  ASSERT_TRUE(on_metal.ok());
  for (size_t r = 0; r < f.inputs.size(); ++r) {
    const int64_t n = lengths[r];
    EXPECT_TRUE(at::allclose((*on_metal)[int64_t(r)].narrow(0, 0, n), batched[int64_t(r)].narrow(0, 0, n), 1e-4, 1e-5));
  }
  EXPECT_TRUE(at::allclose(*metal->model().text.hidden(row64, {64}, none), solo, 1e-4, 1e-5));

  // One yield per layer; a query embedded inside a yield (the second) equals the plain result.
  CountingYield y;
  std::optional<Vectors> inner;
  // Runs a query on the same embedder in the middle of the document's pass. State kept in the
  // model between layers would be overwritten here and show in one of the two results. If the
  // query fails, inner stays empty and the has_value check below reports it.
  y.at_call = [&](int calls) {
    if (calls != 2) return;
    // The nested pass gets a yield object of its own. Passing y would add the query's layers to
    // the count and call this function again from inside itself.
    NoYield none;
    auto v = cpu->embed_queries({"search the notes"}, 8, none);
    if (v.ok()) inner = *v;
  };
  auto outer = cpu->embed_documents({"Cafe notes and search in it"}, 8, y);
  ASSERT_TRUE(outer.ok());
  EXPECT_EQ(y.calls, int(text.layers().size()));
  ASSERT_TRUE(inner.has_value());
  auto plain = cpu->embed_queries({"search the notes"}, 8, none);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*inner, *plain);
  // The document's vector must also be what it is without the query run in the middle of it.
  auto again = cpu->embed_documents({"Cafe notes and search in it"}, 8, none);
  EXPECT_EQ(*again, *outer);
}

// Rows of random, mixed lengths (short and long, inside and across chunks of 64) give the values
// each row has alone, in every dtype, on both devices and in both layer orders; so do the
// embedder's vectors of the same texts. BF16 products round alike wherever a row sits in them, so
// there the values are the same bits; F32 sums may differ in the last place with a row's place in
// a product's tile.
TEST(TextModel, RowsOfMixedLengthsGiveTheirValuesAlone) {
  for (bool full_first : {false, true}) {
    SCOPED_TRACE(full_first ? "full attention first" : "tiny");
    TempDir dir;
    const auto dims = tiny_dims(full_first);
    ASSERT_TRUE(testing::write_model_folder(dir.path(), dims, Dtype::F32).ok());
    // Seeded anew for each layer order, so both variants get the same lengths and ids.
    testing::Rng rng(17);
    for (int trial = 0; trial < 3; ++trial) {
      // Some rows of a few tokens, most longer; the longest sets the batch's length.
      std::vector<int64_t> lengths;
      for (int r = 0; r < 6; ++r) {
        const double u = rng.uniform();
        // For draws in [0, 1), three rows in ten on average get 1 to 20 tokens and the rest 20 to
        // 199, which spans one to four chunks.
        lengths.push_back(u < 0.3 ? 1 + int64_t(rng.uniform() * 20) : 20 + int64_t(rng.uniform() * 180));
      }
      // Adds a row of 64, 128 or 192 tokens, so each batch has one that ends exactly on a chunk
      // boundary. A random row may still be longer and set the batch's length.
      lengths.push_back(64 * (1 + trial));
      const int64_t t = *std::max_element(lengths.begin(), lengths.end());
      auto ids = at::full({int64_t(lengths.size()), t}, 5, at::kLong);
      std::vector<TextInput> inputs;
      for (size_t r = 0; r < lengths.size(); ++r) {
        TextInput in;
        for (int64_t j = 0; j < lengths[r]; ++j) {
          // The product is truncated, so for a draw below 1 the id stays under vocab - 1 and
          // inside the token table.
          const auto id = uint32_t(rng.uniform() * double(dims.vocab - 1));
          ids[int64_t(r)][j] = int64_t(id);
          in.ids.push_back(id);
        }
        // The span covers the whole row, so a changed value at any token can reach the pooled
        // vector.
        in.span_start = 0;
        in.span_end = in.ids.size();
        inputs.push_back(std::move(in));
      }
      for (DType dtype : {DType::F32, DType::BF16, DType::F16})
        for (Device device : {Device::Cpu, Device::Metal}) {
          SCOPED_TRACE(std::string(dtype_name(dtype)) + " on " + std::string(device_name(device)) + ", trial " +
                       std::to_string(trial));
          auto e = Embedder::load(dir.path(), device, dtype);
          ASSERT_TRUE(e.ok()) << e.error().to_string();
          const auto& text = e->model().text;
          NoYield none;
          auto batched = text.hidden(ids, lengths, none);
          ASSERT_TRUE(batched.ok()) << batched.error().to_string();
          for (size_t r = 0; r < lengths.size(); ++r) {
            const int64_t n = lengths[r];
            auto alone = text.hidden(ids.narrow(0, int64_t(r), 1).narrow(1, 0, n), {n}, none);
            ASSERT_TRUE(alone.ok());
            const auto got = (*batched)[int64_t(r)].narrow(0, 0, n);
            if (dtype == DType::BF16)
              EXPECT_TRUE(at::equal(got, (*alone)[0])) << "row " << r << " of " << n;
            else
              EXPECT_LT(rel_error(got, (*alone)[0]), 1e-6) << "row " << r << " of " << n;
          }
          // The batch size equals the number of inputs, which leaves room for all rows in one
          // pass. The runs below take one text each.
          auto together = e->project_texts(inputs, inputs.size(), none);
          ASSERT_TRUE(together.ok()) << together.error().to_string();
          for (size_t r = 0; r < inputs.size(); ++r) {
            auto alone = e->project_texts({inputs[r]}, 1, none);
            ASSERT_TRUE(alone.ok());
            if (dtype == DType::BF16) {
              EXPECT_EQ((*together)[r], (*alone)[0]) << "text " << r;
            } else {
              EXPECT_LT(rel_error(as_tensor({(*together)[r]}), as_tensor({(*alone)[0]})), 1e-6) << "text " << r;
            }
          }
        }
    }
  }
}

TEST(TextModel, RefusesBadCountsLengthsAndIds) {
  auto& f = fixture();
  auto e = Embedder::load(f.dir.path(), Device::Cpu, DType::F32);
  ASSERT_TRUE(e.ok());
  const auto& text = e->model().text;
  NoYield none;
  auto ids = at::ones({2, 5}, at::kLong);
  // The whole message is compared. A length must lie between 1 and the number of columns, and the
  // row named is the one at fault: {5, 0} gets past row 0 and fails at row 1. Ids run from 0 to
  // 319, so 320 is the first one refused.
  struct Case {
    at::Tensor ids;
    std::vector<int64_t> lengths;
    std::string message;
  } cases[] = {
      {ids, {5}, "batch of 2 rows and 5 tokens got 1 lengths and 5 positions"},
      {ids, {5, 0}, "row 1 has length 0, outside 1..5"},
      {ids, {6, 5}, "row 0 has length 6, outside 1..5"},
      {at::full({1, 3}, int64_t(320), at::kLong), {3}, "token id 320 is outside the 320 token table"},
  };
  for (const auto& c : cases) {
    auto r = text.hidden(c.ids, c.lengths, none);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().to_string(), c.message);
  }
  // forward takes embedded tokens and explicit positions, so their counts can disagree: 3
  // positions for 4 tokens. With hidden() above, the position count matched the number of columns.
  auto x = at::zeros({1, 4, 64});
  auto r = text.forward(x, {4}, Positions::text(3), none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "batch of 1 rows and 4 tokens got 1 lengths and 3 positions");

  // Pooling spans outside their batch.
  auto pooled = e->model().projection.pool_and_project(at::zeros({2, 4, 64}), {{1, 2, 5}});
  ASSERT_FALSE(pooled.ok());
  EXPECT_EQ(pooled.error().to_string(), "pooling span 2..5 of row 1 is outside a 2x4 batch");
  // A span is a row, a start and an end that is not included, so {0, 0, 4} is the whole row of
  // four tokens. {0, 2, 2} holds no token and gives a vector of 1024 zeros instead of an error or
  // NaN.
  auto empty = e->model().projection.pool_and_project(at::ones({1, 4, 64}), {{0, 2, 2}, {0, 0, 4}});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)[0], std::vector<float>(1024, 0.0f));
}

TEST(ModelLoad, RefusesNonFiniteGates) {
  for (const std::string name : {"A_log", "dt_bias"}) {
    // Each name gets a new folder, because the loop body overwrites the weights file with a
    // damaged one.
    TempDir dir;
    ASSERT_TRUE(testing::write_model_folder(dir.path(), testing::ModelDims::tiny(), Dtype::F32).ok());
    auto cfg = Config::load(dir.path());
    ASSERT_TRUE(cfg.ok());
    // The same file with one gate value made infinite.
    const std::string main_file = dir.file("model-00001-of-00001.safetensors");
    const std::string target = "language_model.layers.1.linear_attn." + name;
    // Collects copies of the tensor bytes. The block below ends the mapping's lifetime before the
    // same path is written, so the writer does not replace a file that is still being read.
    std::vector<safetensors::TensorToWrite> tensors;
    {
      auto f = safetensors::MappedFile::open(main_file);
      ASSERT_TRUE(f.ok());
      for (const auto& t : f->header().tensors) {
        std::vector<uint8_t> bytes(f->data(t), f->data(t) + (t.end - t.begin));
        if (t.name == target) {
          // The two names cover two kinds of value that are not finite: an infinity for A_log and
          // a NaN for dt_bias.
          const float inf = name == "A_log" ? INFINITY : -NAN;
          // Byte offset 4 is the second F32 value, so a check that looked only at the first would
          // miss it. memcpy avoids treating the byte buffer as an array of floats.
          std::memcpy(bytes.data() + 4, &inf, 4);
        }
        // The lambda owns its copy of the bytes, because the loop's own vector is gone by the time
        // write_file can ask for them.
        tensors.push_back(safetensors::TensorToWrite{t.name, t.dtype, t.shape, [bytes] { return bytes; }});
      }
    }
    ASSERT_TRUE(safetensors::write_file(main_file, tensors).ok());
    auto m = Model::load(dir.path(), *cfg, Device::Cpu, DType::F32);
    ASSERT_FALSE(m.ok());
    // The error names the stage and the full tensor name, so loading stops at the damaged weight
    // and does not yield a model that computes NaN.
    EXPECT_EQ(m.error().to_string(), "building the text decoder: tensor " + target + " holds a value that is not finite");
  }
}

}  // namespace
}  // namespace quillo::pplx
