#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include "model/layers.hpp"
#include "model/weights.hpp"
#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "safetensors_internal.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {
using safetensors::Dtype;
using testing::TempDir;


// A store over one file holding the given F32/F16/BF16 tensors.
struct OneFile {
  TempDir dir;
  std::string path = dir.file("w.safetensors");
  explicit OneFile(const std::vector<safetensors::TensorToWrite>& t) {
    EXPECT_TRUE(safetensors::write_file(path, t).ok());
  }
  WeightStore store(DType d, Device dev = Device::Cpu) {
    auto s = WeightStore::open({path}, d, dev);
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return std::move(*s);
  }
};

safetensors::TensorToWrite tensor(std::string name, Dtype d, std::vector<uint64_t> shape, std::vector<float> v) {
  return {std::move(name), d, std::move(shape), [v, d] { return testing::encode(v, d); }};
}

TEST(WeightStore, PrefixesJoinWithDots) {
  OneFile f({tensor("language_model.norm.weight", Dtype::F32, {2}, {1, 2}),
             tensor("language_model.layers.3.mlp.up_proj.weight", Dtype::F32, {1, 2}, {5, 6})});
  auto s = f.store(DType::F32);
  auto norm = s.at("language_model").at("norm");
  EXPECT_EQ(norm.full_name("weight"), "language_model.norm.weight");
  auto w = norm.get("weight", {2});
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_EQ(w->index({1}).item<float>(), 2.0f);
  auto up = s.at("language_model").at("layers.3").at("mlp").get("up_proj.weight", {1, 2});
  ASSERT_TRUE(up.ok());
  EXPECT_TRUE(s.at("language_model").contains("norm.weight"));
  EXPECT_FALSE(s.contains("norm.weight"));

  // Tensors own their storage: they outlive the store and its maps.
  at::Tensor kept;
  {
    auto own = f.store(DType::F32);
    kept = *own.get("language_model.norm.weight", {2});
  }
  EXPECT_EQ(kept.index({1}).item<float>(), 2.0f);
}

TEST(WeightStore, RefusesMissingTensorsWrongShapesAndIntegerWeights) {
  OneFile f({tensor("a.weight", Dtype::F32, {2, 3}, {1, 2, 3, 4, 5, 6}),
             {"ids", Dtype::I8, {2}, [] { return std::vector<uint8_t>{1, 2}; }}});
  auto s = f.store(DType::F16);
  struct Case {
    std::string name;
    std::vector<int64_t> shape;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"a.bias", {2}, "the weights have no tensor a.bias"},
      {"a.weight", {3, 2}, "tensor a.weight has shape [2, 3], expected [3, 2]"},
      {"a.weight", {2, 3, 1}, "tensor a.weight has shape [2, 3], expected [2, 3, 1]"},
      {"ids", {2}, "tensor ids is stored as I8"},
  };
  for (const auto& c : cases) {
    auto r = s.get(c.name, c.shape);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << r.error().to_string();
  }
}

TEST(WeightStore, RefusesDamagedFilesAndNamesShared) {
  TempDir dir;
  const std::string bad = dir.file("bad.safetensors");
  test_support::write_file(bad, std::string("\xff\xff\0\0\0\0\0\0{}", 10));
  auto r = WeightStore::open({bad}, DType::F32, Device::Cpu);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().to_string().find("past the end"), std::string::npos);

  OneFile a({tensor("x", Dtype::F32, {1}, {1})});
  OneFile b({tensor("x", Dtype::F32, {1}, {2})});
  auto both = WeightStore::open({a.path, b.path}, DType::F32, Device::Cpu);
  ASSERT_FALSE(both.ok());
  EXPECT_NE(both.error().to_string().find("tensor x is held by two files"), std::string::npos);
}

TEST(WeightStore, ReadsDataAtAnyAlignment) {
  // A header of 55 bytes puts the data at offset 63, off every element alignment.
  // (54 characters of JSON and one space of padding.)
  const std::string header = R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}} )";
  ASSERT_EQ(header.size(), 55u);
  std::string file(8, '\0');
  file[0] = char(header.size());
  const float v[2] = {1.5f, -2.25f};
  file += header + std::string(reinterpret_cast<const char*>(v), 8);
  TempDir dir;
  test_support::write_file(dir.file("odd.safetensors"), file);
  for (DType d : {DType::F32, DType::BF16}) {
    auto s = WeightStore::open({dir.file("odd.safetensors")}, d, Device::Cpu);
    ASSERT_TRUE(s.ok()) << s.error().to_string();
    auto x = s->get("x", {2});
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x->index({1}).item<float>(), -2.25f);
  }
}

TEST(WeightStore, ConvertsEveryStoredTypeToEveryModelType) {
  const std::vector<float> v = {1.0f, -0.333333343f, 1e-3f, 3.0e4f};
  struct Row {
    Dtype stored;
    DType model;
    at::ScalarType expect;
  };
  const std::vector<Row> rows = {
      {Dtype::F32, DType::F32, at::kFloat},   {Dtype::F32, DType::F16, at::kHalf},
      {Dtype::F32, DType::BF16, at::kBFloat16}, {Dtype::F16, DType::F32, at::kFloat},
      {Dtype::F16, DType::BF16, at::kBFloat16}, {Dtype::BF16, DType::F16, at::kHalf},
      {Dtype::BF16, DType::F32, at::kFloat},
  };
  for (const auto& r : rows) {
    OneFile f({tensor("w", r.stored, {4}, v)});
    for (Device dev : {Device::Cpu, Device::Metal}) {
      auto s = f.store(r.model, dev);
      auto w = s.get("w", {4});
      ASSERT_TRUE(w.ok()) << w.error().to_string();
      EXPECT_EQ(w->scalar_type(), r.expect);
      // Reference: the stored value rounded to the target type.
      auto want = at::tensor(v).to(r.stored == Dtype::F32 ? at::kFloat
                                   : r.stored == Dtype::F16 ? at::kHalf : at::kBFloat16)
                      .to(r.expect);
      EXPECT_TRUE(at::equal(*w, want)) << int(r.stored) << " -> " << dtype_name(r.model);
      // A per-read override to F32 is exact from every stored type.
      auto f32 = s.get("w", {4}, DType::F32);
      ASSERT_TRUE(f32.ok());
      EXPECT_EQ(f32->scalar_type(), at::kFloat);
    }
  }
}

// Tensors of several MiB take other roads: read and converted in pieces on the pool by our own
// kernels, or, when already of the wanted type, viewing the file's map in place. Both give the
// library's own rounding (ties, subnormals, NaN and values beyond the half range included), and a
// write to a viewed tensor changes neither the file nor a second store over it.
TEST(WeightStore, LargeTensorsConvertInPiecesOrViewTheMap) {
  const int64_t n = (int64_t(3) << 19) + 5;  // several pieces and a partial last one
  auto values = at::randn({n}) * 100;
  const float specials[] = {0.0f, -0.0f, 1e-40f, 65520.0f, 1e6f, std::nanf(""), 1.00390625f, 1.01171875f};
  for (size_t i = 0; i < std::size(specials); ++i) values[int64_t(i)] = specials[i];
  std::vector<float> v(values.data_ptr<float>(), values.data_ptr<float>() + n);
  for (Dtype stored : {Dtype::F32, Dtype::F16, Dtype::BF16}) {
    OneFile f({tensor("small", Dtype::F32, {3}, {1, 2, 3}), tensor("w", stored, {uint64_t(n)}, v)});
    const auto stored_type = stored == Dtype::F32 ? at::kFloat : stored == Dtype::F16 ? at::kHalf : at::kBFloat16;
    for (DType model : {DType::F32, DType::F16, DType::BF16}) {
      auto s = f.store(model);
      auto w = s.get("w", {n});
      ASSERT_TRUE(w.ok()) << w.error().to_string();
      const auto want = values.to(stored_type).to(tensor::storage_type(model));
      EXPECT_TRUE(at::equal(w->isnan(), want.isnan())) << int(stored) << " -> " << dtype_name(model);
      EXPECT_TRUE(at::equal(at::nan_to_num(*w), at::nan_to_num(want))) << int(stored) << " -> " << dtype_name(model);
    }
  }
  OneFile f({tensor("w", Dtype::F32, {uint64_t(n)}, v)});
  auto first = f.store(DType::F32).get("w", {n});
  ASSERT_TRUE(first.ok());
  first->fill_(7.0f);
  auto again = f.store(DType::F32).get("w", {n});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->index({100}).item<float>(), v[100]);
  EXPECT_EQ(first->index({100}).item<float>(), 7.0f);
}

// A file cut short after the store read its header: the read fails naming the tensor and the file
// (a tensor that would view the map is read too, rather than faulting later).
TEST(WeightStore, ReadFailureNamesTheTensorAndTheFile) {
  std::vector<float> v(size_t(1) << 19, 0.5f);  // 2 MiB: several pieces on the pool
  OneFile f({tensor("small", Dtype::F32, {2}, {1, 2}), tensor("w", Dtype::F32, {v.size()}, v)});
  for (DType d : {DType::F32, DType::BF16}) {
    auto s = f.store(d);
    std::filesystem::resize_file(f.path, std::filesystem::file_size(f.path) - 4096);
    auto small = s.get("small", {2});
    ASSERT_TRUE(small.ok()) << small.error().to_string();
    auto w = s.get("w", {int64_t(v.size())});
    ASSERT_FALSE(w.ok());
    const std::string text = w.error().to_string();
    EXPECT_NE(text.find("tensor w"), std::string::npos) << text;
    EXPECT_NE(text.find("reading " + f.path), std::string::npos) << text;
    EXPECT_NE(text.find("the file ends early"), std::string::npos) << text;
    ASSERT_TRUE(safetensors::write_file(f.path, {tensor("small", Dtype::F32, {2}, {1, 2}),
                                                 tensor("w", Dtype::F32, {v.size()}, v)}).ok());
  }
}

// Reading ahead converts every tensor at the store's dtype in one job: each read takes the same
// tensor it would have read alone (bit for bit), a read at another type or a second read goes to
// the file, and a failed read ahead leaves the error to the read of that tensor.
TEST(WeightStore, ReadAheadGivesWhatEachReadWouldGive) {
  std::vector<float> big(size_t(3) << 18), small = {1.0f, -0.333333343f, 1e-3f, 3.0e4f};
  for (size_t i = 0; i < big.size(); ++i) big[i] = float(i % 977) * 0.37f - 100.0f;
  OneFile f({tensor("a", Dtype::F32, {4}, small), tensor("b", Dtype::F32, {uint64_t(big.size())}, big),
             tensor("c", Dtype::F16, {4}, small), {"ids", Dtype::I8, {2}, [] { return std::vector<uint8_t>{1, 2}; }}});
  const int64_t n = int64_t(big.size());
  for (DType d : {DType::F32, DType::BF16, DType::F16}) {
    auto alone = f.store(d);
    auto ahead = f.store(d);
    ahead.read_ahead();
    for (auto [name, shape] : {std::pair{"a", std::vector<int64_t>{4}}, std::pair{"b", std::vector<int64_t>{n}},
                               std::pair{"c", std::vector<int64_t>{4}}}) {
      auto want = alone.get(name, shape);
      auto got = ahead.get(name, shape);
      ASSERT_TRUE(want.ok() && got.ok()) << name;
      EXPECT_EQ(got->scalar_type(), want->scalar_type());
      EXPECT_TRUE(at::equal(*got, *want)) << name << " " << dtype_name(d);
      auto again = ahead.get(name, shape);
      ASSERT_TRUE(again.ok());
      EXPECT_TRUE(at::equal(*again, *want)) << name << " " << dtype_name(d);
    }
    auto exact = ahead.get("a", {4}, DType::F32);
    ASSERT_TRUE(exact.ok());
    EXPECT_EQ(exact->index({1}).item<float>(), small[1]);
    EXPECT_FALSE(ahead.get("ids", {2}).ok());
  }
  auto cut = f.store(DType::BF16);
  std::filesystem::resize_file(f.path, std::filesystem::file_size(f.path) - 64);
  cut.read_ahead();
  auto a = cut.get("a", {4});
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  auto b = cut.get("b", {n});
  ASSERT_FALSE(b.ok());
  EXPECT_NE(b.error().to_string().find("tensor b"), std::string::npos) << b.error().to_string();
}

TEST(Blocks, RmsNormOffsetsFromOne) {
  OneFile f({tensor("zero.weight", Dtype::F32, {4}, {0, 0, 0, 0}),
             tensor("small.weight", Dtype::F32, {4}, {-0.99999f, 0, 0, 0})});
  auto s = f.store(DType::F32);
  auto plain = RmsNorm::load(4, s.at("zero"), 1e-6f);
  ASSERT_TRUE(plain.ok());
  auto x = at::tensor({1.0f, 2.0f, 3.0f, 4.0f}).view({1, 1, 4});
  auto y = plain->forward(x);
  auto want = x / std::sqrt((1.0 + 4 + 9 + 16) / 4 + 1e-6);
  EXPECT_TRUE(at::allclose(y, want, 1e-6, 1e-7));

  // The offset is added in F32 and the sum rounded to f16 once: about 1.0014e-5, not 0.
  auto half = RmsNorm::load(4, f.store(DType::F16).at("small"), 1e-6f);
  ASSERT_TRUE(half.ok());
  EXPECT_EQ(half->weight.scalar_type(), at::kHalf);
  EXPECT_NEAR(half->weight.index({0}).item<float>(), 1.0014e-5f, 1e-8f);
  EXPECT_EQ(half->weight.index({1}).item<float>(), 1.0f);
}

TEST(Blocks, L2NormAndSoftplusEdgeCases) {
  auto l2 = L2Norm::create(2, Device::Cpu, 1e-6f);
  EXPECT_EQ(l2.weight.scalar_type(), at::kFloat);
  auto y = l2.forward(at::tensor({3.0f, 4.0f, 0.0f, 0.0f}).view({2, 2}));
  EXPECT_NEAR(y.index({0, 0}).item<float>(), 0.6f, 1e-6f);
  EXPECT_NEAR(y.index({0, 1}).item<float>(), 0.8f, 1e-6f);
  EXPECT_EQ(y.index({1, 0}).item<float>(), 0.0f);
  EXPECT_EQ(y.index({1, 1}).item<float>(), 0.0f);

  auto sp = pplx::softplus(at::tensor({0.0f, 100.0f, -100.0f, 1e30f, -1e30f}));
  EXPECT_NEAR(sp.index({0}).item<float>(), std::log(2.0f), 1e-7f);
  EXPECT_EQ(sp.index({1}).item<float>(), 100.0f);
  EXPECT_EQ(sp.index({2}).item<float>(), 0.0f);
  EXPECT_EQ(sp.index({3}).item<float>(), 1e30f);
  EXPECT_EQ(sp.index({4}).item<float>(), 0.0f);
  EXPECT_EQ(pplx::softplus(at::tensor({-100.0f}).to(at::kBFloat16)).item<float>(), 0.0f);
}

TEST(Blocks, MlpOfZeroIsZeroAndLinearNeedsThreeDims) {
  std::vector<float> w(6);
  for (size_t i = 0; i < w.size(); ++i) w[i] = 0.1f * float(i + 1);
  OneFile f({tensor("mlp.gate_proj.weight", Dtype::F32, {3, 2}, w),
             tensor("mlp.up_proj.weight", Dtype::F32, {3, 2}, w),
             tensor("mlp.down_proj.weight", Dtype::F32, {2, 3}, w)});
  auto mlp = Mlp::load(2, 3, f.store(DType::F32).at("mlp"));
  ASSERT_TRUE(mlp.ok()) << mlp.error().to_string();
  EXPECT_TRUE(at::equal(mlp->forward(at::zeros({2, 3, 2})), at::zeros({2, 3, 2})));

  auto flat = tensor::guard([&] { return mlp->gate_proj.forward(at::zeros({3, 2})); });
  ASSERT_FALSE(flat.ok());
  EXPECT_NE(flat.error().to_string().find("(batch, tokens, features)"), std::string::npos);
  auto wide = tensor::guard([&] { return mlp->gate_proj.forward(at::zeros({1, 3, 5})); });
  ASSERT_FALSE(wide.ok());

  auto bad = Mlp::load(2, 4, f.store(DType::F32).at("mlp"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().to_string().find("mlp.gate_proj.weight"), std::string::npos);
}

TEST(Tensor, BatchedMatmulMatchesTheLibrary) {
  at::manual_seed(3);
  for (auto [n, m, k, p] : {std::array<int64_t, 4>{1, 5, 7, 3}, {37, 64, 64, 16}, {3, 200, 150, 130},
                             {4, 0, 3, 2}, {2, 3, 0, 2}}) {
    auto a = at::randn({n, m, k});
    auto b = at::randn({n, k, p});
    auto got = tensor::batched_matmul_f32(a, b);
    auto want = at::bmm(a.to(at::kDouble), b.to(at::kDouble)).to(at::kFloat);
    EXPECT_TRUE(at::allclose(got, want, 1e-4, 1e-4)) << n << "x" << m << "x" << k << "x" << p;
  }
  // Views are read in place: transposed, sliced, broadcast over the batch, or copied when odd.
  auto t = at::randn({40, 4, 3}).transpose(1, 2);
  auto kt = at::randn({40, 5, 4}).transpose(1, 2);
  auto wide = at::randn({40, 4, 9}).narrow(2, 2, 5);
  auto shared = at::randn({1, 4, 5}).expand({40, 4, 5});
  auto strided = at::randn({40, 4, 10}).slice(2, 0, 10, 2);
  for (const auto& b : {kt, wide, shared, strided})
    EXPECT_TRUE(at::allclose(tensor::batched_matmul_f32(t, b), at::bmm(t, b), 1e-5, 1e-5));
  EXPECT_FALSE(tensor::guard([&] { return tensor::batched_matmul_f32(at::zeros({2, 3, 4}), at::zeros({2, 5, 1})); }).ok());
}

// BF16 products, through oneDNN's BF16 kernels where the processor has them and through operands
// widened to F32 (forced where it has them): they match a float64 product of the same values, with
// operands transposed or not, rows wider than the part used, alpha and beta, and leave C past its
// n columns as it was. Many rows at BF16 (gemm_rows, partial tiles, a bias, F32 weights rounded to
// BF16 first) round those sums once.
TEST(Tensor, Bf16ProductsMatchTheirValuesInF32) {
  struct Widened {
    explicit Widened(bool on) { tensor::force_widened_bf16_products(on); }
    ~Widened() { tensor::force_widened_bf16_products(false); }
  };
  struct Product {
    bool ta, tb;
    int64_t m, n, k, pad;
    float alpha, beta;
  };
  const auto bits = [](const at::Tensor& t) { return reinterpret_cast<const uint16_t*>(t.data_ptr()); };
  at::manual_seed(11);
  for (bool forced : {false, true}) {
    Widened scope(forced);
    for (auto p : {Product{false, false, 1, 1, 1, 0, 1.0f, 0.0f}, {false, true, 37, 19, 64, 0, 0.125f, 0.0f},
                   {true, false, 5, 130, 33, 7, 1.0f, 1.0f}, {true, true, 64, 3, 257, 3, -2.0f, 0.5f}}) {
      SCOPED_TRACE(::testing::Message() << (forced ? "widened " : "") << p.m << "x" << p.n << "x" << p.k << " ta "
                                        << p.ta << " tb " << p.tb);
      // The operands as stored, each row `pad` elements longer than the part used.
      auto a = at::randn({p.ta ? p.k : p.m, (p.ta ? p.m : p.k) + p.pad}).to(at::kBFloat16);
      auto b = at::randn({p.tb ? p.n : p.k, (p.tb ? p.k : p.n) + p.pad}).to(at::kBFloat16);
      auto c = at::randn({p.m, p.n + p.pad});
      auto op = [](const at::Tensor& t, int64_t cols, bool trans) {
        auto u = t.narrow(1, 0, cols).to(at::kDouble);
        return trans ? u.t() : u;
      };
      auto want = at::mm(op(a, p.ta ? p.m : p.k, p.ta), op(b, p.tb ? p.k : p.n, p.tb)) * double(p.alpha) +
                  c.narrow(1, 0, p.n).to(at::kDouble) * double(p.beta);
      auto got = c.clone();
      tensor::bf16_product(p.ta, p.tb, p.m, p.n, p.k, p.alpha, bits(a), a.size(1), bits(b), b.size(1), p.beta,
                           got.data_ptr<float>(), got.size(1));
      EXPECT_TRUE(at::allclose(got.narrow(1, 0, p.n).to(at::kDouble), want, 1e-5, 1e-4));
      EXPECT_TRUE(at::equal(got.narrow(1, p.n, p.pad), c.narrow(1, p.n, p.pad)));
    }
    auto x = at::ones({2, 4}, at::kBFloat16);
    float out[4];
    EXPECT_THROW(tensor::bf16_product(false, false, 2, 2, 4, 1.0f, bits(x), 3, bits(x), 2, 0.0f, out, 2), c10::Error);

    for (auto [m, n, k, wt] : {std::tuple{int64_t(1), int64_t(5), int64_t(1), at::kBFloat16},
                               {70, 130, 33, at::kBFloat16}, {600, 300, 257, at::kFloat}, {3, 4, 0, at::kBFloat16}}) {
      SCOPED_TRACE(::testing::Message() << (forced ? "widened " : "") << m << " rows of " << k << " by " << n << " "
                                        << wt);
      auto x = at::randn({m, k}).to(at::kBFloat16);
      auto w = at::randn({n, k}).to(wt);
      auto bias = at::randn({n}).to(at::kBFloat16);
      auto got = tensor::gemm_rows(x, w, bias);
      ASSERT_EQ(got.scalar_type(), at::kBFloat16);
      auto want = at::mm(x.to(at::kDouble), w.to(at::kBFloat16).to(at::kDouble).t()) + bias.to(at::kDouble);
      // Rounded once: within half a unit in the last place (2^-8 of the value) and the sums' order.
      EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, 1.0 / 256, 1e-3));
    }
  }
}

// Every stored weight type, row counts and widths around the kernels' steps (tails of the 16 and
// 32 column steps, partial tiles of rows): the products match a float64 product of the same
// values, several weights in one call match one call each, and a row gives bit for bit the same
// result alone as among others. Run with the processor's own kernels and again with the AVX2
// tiles wherever it has them, so that both are checked on an AVX-512 machine too.
void few_row_products_match_and_ignore_their_neighbours() {
  at::manual_seed(5);
  for (int64_t k : {1, 15, 33, 100, 1024})
    for (int64_t n : {1, 6, 37})
      for (auto [xt, wt] : {std::pair{at::kFloat, at::kFloat}, {at::kFloat, at::kHalf}, {at::kFloat, at::kBFloat16},
                            {at::kBFloat16, at::kBFloat16}}) {
        const int64_t m = 13;
        auto x = at::randn({m, k}).to(xt);
        auto w = at::randn({n, k}).to(wt);
        auto w2 = at::randn({n + 3, k}).to(wt);
        SCOPED_TRACE(::testing::Message() << k << " columns, " << n << " weight rows, " << xt << " x " << wt);
        auto got = tensor::few_rows_linears(x, {&w, &w2});
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].scalar_type(), xt);
        const double tol = xt == at::kBFloat16 ? 1e-2 : 1e-4;
        for (auto [y, ww] : {std::pair{got[0], &w}, {got[1], &w2}}) {
          auto want = at::mm(x.to(at::kDouble), ww->to(at::kDouble).t());
          EXPECT_TRUE(at::allclose(y.to(at::kDouble), want, tol, tol * std::sqrt(double(k))));
        }
        EXPECT_TRUE(at::equal(tensor::few_rows_linear(x, w2), got[1]));
        for (int64_t r : {0, 5, 12}) {
          EXPECT_TRUE(at::equal(tensor::few_rows_linear(x.narrow(0, r, 1), w)[0], got[0][r])) << "row " << r;
          EXPECT_TRUE(at::equal(tensor::few_rows_linear(x.narrow(0, 0, r + 1), w)[r], got[0][r])) << "row " << r;
        }
      }
  // Every row count a few-row product takes (1..32: partial tiles of x rows) over widths that end
  // inside a vector step and weight counts that end inside a tile: each row alone matches the
  // batch bit for bit, and the batch matches a float64 product.
  for (int64_t k : {31, 47, 2050})
    for (auto [xt, wt] : {std::pair{at::kFloat, at::kFloat}, {at::kFloat, at::kHalf}, {at::kBFloat16, at::kBFloat16}}) {
      auto x = at::randn({32, k}).to(xt);
      auto w = at::randn({70, k}).to(wt);
      const double tol = xt == at::kBFloat16 ? 1e-2 : 1e-4;
      std::vector<at::Tensor> alone;
      for (int64_t r = 0; r < 32; ++r) alone.push_back(tensor::few_rows_linear(x.narrow(0, r, 1), w)[0]);
      for (int64_t m = 1; m <= 32; ++m) {
        SCOPED_TRACE(::testing::Message() << m << " rows, " << k << " columns, " << xt << " x " << wt);
        auto got = tensor::few_rows_linear(x.narrow(0, 0, m), w);
        auto want = at::mm(x.narrow(0, 0, m).to(at::kDouble), w.to(at::kDouble).t());
        EXPECT_TRUE(at::allclose(got.to(at::kDouble), want, tol, tol * std::sqrt(double(k))));
        for (int64_t r = 0; r < m; ++r) ASSERT_TRUE(at::equal(alone[size_t(r)], got[r])) << "row " << r;
      }
    }
  // With an epilogue every panel is handed over once, on the pool, as the F32 sums that the
  // plain call rounds to the type of x.
  for (auto [xt, wt] : {std::pair{at::kFloat, at::kHalf}, {at::kBFloat16, at::kBFloat16}}) {
    auto x = at::randn({7, 100}).to(xt);
    auto w = at::randn({70, 100}).to(wt);
    auto w2 = at::randn({5, 100}).to(wt);
    std::mutex mutex;
    std::vector<std::vector<int>> seen = {std::vector<int>(70), std::vector<int>(5)};
    auto sums = tensor::few_rows_linears(x, {&w, &w2}, [&](size_t wi, int64_t j0, int64_t rows, const float* y,
                                                           int64_t ldy) {
      std::lock_guard l(mutex);
      EXPECT_EQ(ldy, wi == 0 ? 70 : 5);
      for (int64_t j = j0; j < j0 + rows; ++j) ++seen[wi][size_t(j)];
      (void)y;
    });
    for (const auto& s : seen) EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int c) { return c == 1; }));
    auto plain = tensor::few_rows_linears(x, {&w, &w2});
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(sums[i].scalar_type(), at::kFloat);
      EXPECT_TRUE(at::equal(sums[i].to(xt), plain[i])) << xt;
    }
    // Taken in a caller's order of blocks (uneven, out of order, weights interleaved): every
    // column once, within its block, and the same sums; blocks that do not tile are refused.
    const std::vector<tensor::RowBlock> order = {{0, 64, 6}, {1, 0, 5}, {0, 0, 40}, {0, 40, 24}};
    std::vector<std::vector<int>> seen2 = {std::vector<int>(70), std::vector<int>(5)};
    auto ordered = tensor::few_rows_linears(
        x, {&w, &w2},
        [&](size_t wi, int64_t j0, int64_t rows, const float*, int64_t) {
          std::lock_guard l(mutex);
          const bool inside = std::any_of(order.begin(), order.end(), [&](const tensor::RowBlock& b) {
            return b.wi == wi && j0 >= b.j0 && j0 + rows <= b.j0 + b.rows;
          });
          EXPECT_TRUE(inside) << wi << " " << j0 << " " << rows;
          for (int64_t j = j0; j < j0 + rows; ++j) ++seen2[wi][size_t(j)];
        },
        order);
    for (const auto& s : seen2) EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](int c) { return c == 1; }));
    for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(at::equal(ordered[i], sums[i])) << xt;
    for (const auto& bad : {std::vector<tensor::RowBlock>{{0, 0, 70}},
                            std::vector<tensor::RowBlock>{{0, 0, 40}, {0, 30, 40}, {1, 0, 5}},
                            std::vector<tensor::RowBlock>{{0, 0, 71}, {1, 0, 5}}})
      EXPECT_THROW(tensor::few_rows_linears(x, {&w, &w2}, {}, bad), c10::Error);
  }
  // Results rounded to BF16 by the products round as the library converts: ties to even, either
  // sign, the largest values and infinities.
  {
    const float third = 1.0f + 3.0f / 256.0f, tie = 1.0f + 1.0f / 256.0f;
    auto w = at::tensor({tie, third, -tie, -third, 3.0e38f, -3.39e38f, INFINITY, -INFINITY, 0.0f}).reshape({9, 1});
    auto got = tensor::few_rows_linear(at::ones({1, 1}, at::kBFloat16), w);
    EXPECT_TRUE(at::equal(got, w.t().to(at::kBFloat16)));
  }
  // The fused normalisation of a few rows equals the library's form to rounding.
  for (int64_t d : {1, 17, 1024})
    for (auto t : {at::kFloat, at::kBFloat16}) {
      auto x = (at::randn({3, 5, d}) * 4).to(t);
      auto w = at::randn({d}).to(t);
      auto got = tensor::rms_norm_rows(x, w, 1e-6f);
      EXPECT_EQ(got.scalar_type(), t);
      EXPECT_TRUE(at::allclose(got.to(at::kFloat), rms_norm(x, w, 1e-6f).to(at::kFloat), t == at::kFloat ? 1e-5 : 1e-2,
                               1e-5))
          << d << " " << t;
    }
  EXPECT_FALSE(tensor::guard([&] { return tensor::few_rows_linear(at::zeros({2, 3}), at::zeros({4, 5})); }).ok());
  EXPECT_EQ(tensor::few_rows_linear(at::zeros({2, 0}), at::zeros({4, 0})).sum().item<float>(), 0.0f);
}

TEST(Tensor, FewRowProductsMatchAndIgnoreTheirNeighbours) {
  few_row_products_match_and_ignore_their_neighbours();
  struct Avx2 {
    const bool has = tensor::force_avx2_few_rows(true);
    ~Avx2() { tensor::force_avx2_few_rows(false); }
  } avx2;
  if (!avx2.has) GTEST_SKIP() << "no AVX2 here";
  SCOPED_TRACE("AVX2 tiles");
  few_row_products_match_and_ignore_their_neighbours();
}

// The prologue of a job runs before every task of it, also on one thread and inside a task; a
// failing prologue fails the job instead of leaving its tasks waiting; a body without a job is refused.
TEST(Tensor, PrologueTasksRunBeforeTheJobThatFollows) {
  const int all = tensor::full_threads();
  for (int threads : {1, std::max(all, 2)}) {
    SCOPED_TRACE(threads);
    tensor::set_compute_threads(threads);
    for (int64_t parts : {1, 3, 8}) {
      std::vector<int> ready(size_t(parts), 0);
      std::vector<int> seen(64, 0);
      tensor::with_prologue(
          parts, [&](int64_t i) { ready[size_t(i)] = 1; },
          [&] {
            tensor::parallel_tasks(64, [&](int64_t i) {
              seen[size_t(i)] = int(std::count(ready.begin(), ready.end(), 1));
            });
          });
      EXPECT_EQ(std::count(seen.begin(), seen.end(), int(parts)), 64) << parts;
    }
  }
  tensor::set_compute_threads(all);
  std::atomic<int> ran{0};
  EXPECT_THROW(tensor::with_prologue(
                   2, [](int64_t i) { if (i == 1) throw std::runtime_error("prologue"); },
                   [&] { tensor::parallel_tasks(16, [&](int64_t) { ++ran; }); }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THROW(tensor::with_prologue(2, [](int64_t) {}, [] {}), c10::Error);
}

// The phases of one job run in order: every task of a phase sees all tasks of the phases before
// it done (an empty phase included), on one thread and on all; a failing task fails the job and
// the tasks after it do nothing.
TEST(Tensor, PhasesOfAJobRunInOrder) {
  const int all = tensor::full_threads();
  for (int threads : {1, std::max(all, 2)}) {
    SCOPED_TRACE(threads);
    tensor::set_compute_threads(threads);
    const std::vector<int64_t> sizes = {3, 0, 40, 1, 17};
    std::vector<std::atomic<int>> done(sizes.size());
    std::atomic<int> wrong{0};
    std::vector<std::function<void(int64_t)>> runs;
    for (size_t p = 0; p < sizes.size(); ++p)
      runs.push_back([&, p](int64_t) {
        for (size_t q = 0; q < p; ++q)
          if (done[q].load() != sizes[q]) ++wrong;
        ++done[p];
      });
    std::vector<tensor::Phase> phases;
    for (size_t p = 0; p < sizes.size(); ++p) phases.push_back({sizes[p], &runs[p]});
    tensor::parallel_phases(phases);
    EXPECT_EQ(wrong.load(), 0);
    for (size_t p = 0; p < sizes.size(); ++p) EXPECT_EQ(done[p].load(), sizes[p]);
  }
  tensor::set_compute_threads(all);
  std::atomic<int> later{0};
  const std::function<void(int64_t)> fail = [](int64_t i) {
    if (i == 2) throw std::runtime_error("phase");
  };
  const std::function<void(int64_t)> count = [&](int64_t) { ++later; };
  EXPECT_THROW(tensor::parallel_phases({{4, &fail}, {16, &count}}), std::runtime_error);
  EXPECT_EQ(later.load(), 0);
}

TEST(Device, NamesRoundTrip) {
  for (auto d : {Device::Cpu, Device::Metal}) EXPECT_EQ(parse_device(device_name(d)), d);
  for (auto t : {DType::F32, DType::F16, DType::BF16}) EXPECT_EQ(parse_dtype(dtype_name(t)), t);
  EXPECT_FALSE(parse_device("cuda"));
  EXPECT_EQ(tensor::compute_type(DType::F16), at::kFloat);
  EXPECT_EQ(tensor::compute_type(DType::BF16), at::kBFloat16);
}

}  // namespace
}  // namespace quillo::pplx
