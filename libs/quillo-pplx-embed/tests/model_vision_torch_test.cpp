// The vision tower and image embedding against the float64 numpy reference, stage by stage, on
// two tiny random models at every dtype and device; and the tower's own pieces.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>

#include "model/model.hpp"
#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "quillo/pplx/embedder.hpp"
#include "reference_runner.hpp"
#include "tensor/attention.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {
using safetensors::Dtype;
using testing::cosine;
using testing::rel_error;
using testing::TempDir;
using testing::Tensors;

using testing::CountingYield;

RgbImage random_image(uint32_t width, uint32_t height, uint64_t seed) {
  testing::Rng rng(seed);
  RgbImage img{width, height, {}};
  img.pixels.resize(size_t(width) * height * 3);
  // Smooth gradients with noise, so that resampling has edges and flat parts to work on.
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double v = 128 + 100 * std::sin(0.05 * x * (c + 1) + 0.03 * y) + 40 * rng.normal();
        img.pixels[(size_t(y) * width + x) * 3 + size_t(c)] = uint8_t(std::clamp(v, 0.0, 255.0));
      }
  return img;
}

// One tiny model folder (F32), an image on disk and the reference's view of it.
struct ImageFixture {
  TempDir dir;
  std::string model, image_path;
  RgbImage rgb;
  Tensors ref;

  ImageFixture(const testing::ModelDims& dims, uint32_t width, uint32_t height, uint64_t seed) {
    model = dir.file("model");
    EXPECT_TRUE(testing::write_model_folder(model, dims, Dtype::F32).ok());
    rgb = random_image(width, height, seed);
    image_path = dir.file("image.ppm");
    std::ofstream f(image_path, std::ios::binary);
    f << "P6\n" << width << " " << height << "\n255\n";
    f.write(reinterpret_cast<const char*>(rgb.pixels.data()), std::streamsize(rgb.pixels.size()));
    f.close();
    auto t = at::empty({int64_t(height), int64_t(width), 3}, at::kFloat);
    for (size_t i = 0; i < rgb.pixels.size(); ++i) t.data_ptr<float>()[i] = float(rgb.pixels[i]);
    ref = testing::run_reference("image", model, {{"rgb", t}, {"max_pixels", at::full({1}, 1310720.0f)}});
  }
};

testing::ModelDims full_first_dims() {
  auto d = testing::ModelDims::tiny();
  d.layer_types = {"full_attention", "linear_attention", "linear_attention", "linear_attention"};
  d.v_act = "gelu";
  d.v_positions = 64;  // 8 x 8
  return d;
}

// Variant 0: the tiny model, a 150 x 130 image (resized to 160 x 128: 4 bands of one merged row).
// Variant 1: full attention first, erf GELU, an 8 x 8 position table, a 170 x 300 image
// (resized to 160 x 288: 9 merged rows in 8 bands).
ImageFixture& fixture(int variant) {
  static std::unique_ptr<ImageFixture> f[2];
  if (!f[variant])
    f[variant] = variant == 0 ? std::make_unique<ImageFixture>(testing::ModelDims::tiny(), 150, 130, 11)
                              : std::make_unique<ImageFixture>(full_first_dims(), 170, 300, 12);
  return *f[variant];
}

// Whether a and b are equal or neighbouring 32-bit floats.
bool within_one_ulp(float a, float b) { return a == b || std::nextafter(a, b) == b; }

struct Row {
  int variant;
  DType dtype;
  Device device;
};

class ImageMatchesTheReference : public ::testing::TestWithParam<Row> {};

TEST_P(ImageMatchesTheReference, StageByStage) {
  const Row row = GetParam();
  auto& f = fixture(row.variant);
  ASSERT_FALSE(f.ref.empty());
  auto e = Embedder::load(f.model, row.device, row.dtype);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  const bool exact = row.dtype == DType::F32;
  auto close = [&](const at::Tensor& got, const at::Tensor& want, const char* what) {
    if (exact)
      EXPECT_LT(rel_error(got, want), 1e-4) << what;
    else
      EXPECT_GE(cosine(got, want), 0.995) << what;
  };

  // Preparation: size, grid, patches (bit for bit up to one ulp) and the prompt.
  auto prepared = e->prepare_rgb(f.rgb);
  ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
  EXPECT_EQ(prepared->height, uint32_t(f.ref.at("size")[0].item<double>()));
  EXPECT_EQ(prepared->width, uint32_t(f.ref.at("size")[1].item<double>()));
  EXPECT_EQ(prepared->grid_h, uint32_t(f.ref.at("grid")[1].item<double>()));
  EXPECT_EQ(prepared->grid_w, uint32_t(f.ref.at("grid")[2].item<double>()));
  const auto& want_patches = f.ref.at("patches");
  ASSERT_EQ(int64_t(prepared->patches.size()), want_patches.numel());
  const double* wp = want_patches.data_ptr<double>();
  size_t off = 0;
  for (size_t i = 0; i < prepared->patches.size(); ++i) off += !within_one_ulp(prepared->patches[i], float(wp[i]));
  EXPECT_EQ(off, 0u) << "patch values more than one ulp from the reference";
  const auto& seq = prepared->prompt.sequence;
  const auto& ids = f.ref.at("ids");
  const auto& pos = f.ref.at("positions");
  ASSERT_EQ(int64_t(seq.size()), ids.numel());
  for (size_t i = 0; i < seq.size(); ++i) {
    const int64_t j = int64_t(i);
    ASSERT_EQ(seq.ids[i], uint32_t(ids[j].item<double>())) << i;
    ASSERT_EQ(seq.t[i], float(pos[0][j].item<double>())) << i;
    ASSERT_EQ(seq.h[i], float(pos[1][j].item<double>())) << i;
    ASSERT_EQ(seq.w[i], float(pos[2][j].item<double>())) << i;
  }
  const auto& spans = f.ref.at("spans");
  ASSERT_EQ(int64_t(prepared->prompt.band_spans.size()), spans.size(0));
  for (int64_t k = 0; k < spans.size(0); ++k) {
    EXPECT_EQ(prepared->prompt.band_spans[size_t(k)].first, size_t(spans[k][0].item<double>()));
    EXPECT_EQ(prepared->prompt.band_spans[size_t(k)].second, size_t(spans[k][1].item<double>()));
  }

  // The tower's merged tokens.
  NoYield none;
  const int64_t n = int64_t(prepared->grid_h) * prepared->grid_w;
  auto patches = at::from_blob(prepared->patches.data(), {n, int64_t(prepared->patches.size()) / n}, at::kFloat)
                     .to(tensor::storage_type(row.dtype));
  auto merged = e->model().visual.forward(patches, prepared->grid_thw(), none);
  ASSERT_TRUE(merged.ok()) << merged.error().to_string();
  close(*merged, f.ref.at("merged"), "merged tokens");

  // Band vectors, with one yield per vision block and per decoder layer.
  CountingYield yields;
  auto bands = e->project_prepared_image(*prepared, yields);
  ASSERT_TRUE(bands.ok()) << bands.error().to_string();
  EXPECT_EQ(size_t(yields.calls),
            e->config().vision_config.depth + e->config().text_config.layer_types.size());
  ASSERT_EQ(int64_t(bands->size()), f.ref.at("bands").size(0));
  close(testing::as_tensor(*bands), f.ref.at("bands"), "band vectors");

  // The pooled vector before snapping (weighted here as the image vector weights them), and the
  // snapped unit-length vector from the file.
  size_t total = 0;
  for (const auto& [a, b] : prepared->prompt.band_spans) total += b - a;
  auto raw = at::zeros({1024}, at::kDouble);
  for (size_t k = 0; k < bands->size(); ++k) {
    const auto [a, b] = prepared->prompt.band_spans[k];
    raw += testing::as_tensor({(*bands)[k]})[0].to(at::kDouble) * (double(b - a) / double(total));
  }
  close(raw, f.ref.at("pooled_raw"), "pooled vector");
  auto pooled = e->embed_image_pooled(f.image_path, none);
  ASSERT_TRUE(pooled.ok()) << pooled.error().to_string();
  ASSERT_EQ(pooled->size(), 1024u);
  auto snapped = testing::as_tensor({*pooled})[0];
  EXPECT_NEAR(snapped.norm().item<double>(), 1.0, 1e-5);
  EXPECT_GE(cosine(snapped, f.ref.at("pooled")), exact ? 0.9999 : 0.995);
  auto again = pool_bands(*bands, prepared->prompt.band_spans);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *pooled);  // the file path and the prepared path agree
}

INSTANTIATE_TEST_SUITE_P(
    VariantsDtypesDevices, ImageMatchesTheReference,
    ::testing::Values(Row{0, DType::F32, Device::Cpu}, Row{0, DType::F32, Device::Metal}, Row{0, DType::F16, Device::Cpu},
                      Row{0, DType::F16, Device::Metal}, Row{0, DType::BF16, Device::Cpu}, Row{0, DType::BF16, Device::Metal},
                      Row{1, DType::F32, Device::Cpu}, Row{1, DType::F32, Device::Metal}, Row{1, DType::F16, Device::Cpu},
                      Row{1, DType::F16, Device::Metal}, Row{1, DType::BF16, Device::Cpu},
                      Row{1, DType::BF16, Device::Metal}));

TEST(VisionTower, RotaryHalvesSwapWithinAMergeBlock) {
  auto& f = fixture(0);
  auto e = Embedder::load(f.model, Device::Cpu, DType::F32);
  ASSERT_TRUE(e.ok());
  const auto& v = e->model().visual;
  auto angles = v.rot_pos_emb({1, 2, 2});  // merge-block order: (0,0), (0,1), (1,0), (1,1)
  const int64_t nf = v.inv_freq.size(1);
  ASSERT_EQ(angles.sizes(), (std::vector<int64_t>{4, 2 * nf}));
  EXPECT_TRUE(at::equal(angles[1].narrow(0, 0, nf), angles[2].narrow(0, nf, nf)));
  EXPECT_TRUE(at::equal(angles[1].narrow(0, nf, nf), angles[2].narrow(0, 0, nf)));
  EXPECT_FALSE(at::equal(angles[1], angles[2]));
  EXPECT_EQ(angles[0].abs().max().item<float>(), 0.0f);
  EXPECT_EQ(VisionModel::build_cu_seqlens({1, 4, 6}), (std::vector<int64_t>{0, 24}));
  auto x = at::arange(4, at::kFloat);
  EXPECT_TRUE(at::equal(vision::rotate_half(x), at::tensor({-2.0f, -3.0f, 0.0f, 1.0f})));
}

TEST(VisionTower, PositionTableInterpolation) {
  auto& f = fixture(0);
  auto e = Embedder::load(f.model, Device::Cpu, DType::F32);
  ASSERT_TRUE(e.ok());
  const auto& v = e->model().visual;
  ASSERT_EQ(v.side, 4);
  // A 4 x 4 grid lands on the table's own rows (whole coordinates), in merge-block order.
  auto pos = v.fast_pos_embed_interpolate({1, 4, 4});
  const int order[16][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3},
                            {2, 0}, {2, 1}, {3, 0}, {3, 1}, {2, 2}, {2, 3}, {3, 2}, {3, 3}};
  for (int p = 0; p < 16; ++p)
    EXPECT_TRUE(at::allclose(pos[p], v.pos_embed[order[p][0] * 4 + order[p][1]], 1e-6, 1e-7)) << p;
  // 96 rows over a 4-row table: the last coordinate is clamped to the last table row.
  auto tall = v.fast_pos_embed_interpolate({1, 96, 2});
  EXPECT_TRUE(at::allclose(tall[96 * 2 - 2], v.pos_embed[3 * 4 + 0], 1e-5, 1e-6));
}

TEST(VisionTower, BlockedAttentionEqualsTheUnblockedForm) {
  at::manual_seed(3);
  auto q = at::randn({3, 301, 16}), k = at::randn({3, 301, 16}), v = at::randn({3, 301, 16});
  auto whole = vision::attend_in_row_blocks(q, k, v, 0.25, 301);
  auto plain = at::matmul(at::softmax(at::matmul(q, k.transpose(1, 2)) * 0.25, -1), v);
  EXPECT_LT(rel_error(whole, plain), 1e-6);
  // Each row's softmax sees all of its keys whatever the blocking; only the matrix library's
  // summation order may differ between block shapes.
  for (int64_t rows : {1, 7, 64, 300}) {
    auto blocked = vision::attend_in_row_blocks(q, k, v, 0.25, rows);
    EXPECT_LT((blocked - whole).abs().max().item<float>(), 1e-6f) << rows << " rows per block";
  }
}

TEST(VisionTower, AttentionKernelEqualsThePlainForm) {
  at::manual_seed(4);
  for (int64_t hd : {16, 32, 48, 64}) {
    if (!tensor::attend_f32_supported(hd)) GTEST_SKIP() << "no AVX-512 here";
    // Keys of several blocks and a partial one; a segment narrowed out of a longer sequence.
    for (int64_t n : {1, 7, 301}) {
      auto q = at::randn({3, n + 5, hd}) * 2, k = at::randn({3, n + 5, hd}) * 2, v = at::randn({3, n + 5, hd});
      auto part = [&](const at::Tensor& t) { return t.narrow(1, 5, n); };
      auto kt = k.transpose(1, 2).contiguous();
      const double scale = 1.0 / std::sqrt(double(hd));
      auto got = vision::attend_heads(part(q), kt.narrow(2, 5, n), part(v), scale);
      auto plain = at::matmul(at::softmax(at::matmul(part(q), part(k).transpose(1, 2)) * scale, -1), part(v));
      EXPECT_LT(rel_error(got, plain.transpose(0, 1).reshape({n, 3 * hd})), 1e-5) << hd << " x " << n;
    }
  }
}

TEST(VisionTower, MergerAndCountChecks) {
  auto& f = fixture(0);
  auto e = Embedder::load(f.model, Device::Cpu, DType::F32);
  ASSERT_TRUE(e.ok());
  auto bad = e->model().visual.merger.forward(at::zeros({6, 32}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "sequence length 6 is not divisible by the spatial merge unit 4");
  auto prepared = e->prepare_rgb(f.rgb);
  ASSERT_TRUE(prepared.ok());
  auto fewer = *prepared;
  fewer.prompt.band_spans.pop_back();
  NoYield none;
  auto r = e->project_prepared_image(fewer, none);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the vision tower produced 20 embeddings for 15 placeholder tokens");
  auto missing = e->embed_image_pooled(f.dir.file("none.png"), none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + f.dir.file("none.png"));
}

TEST(VisionTower, PositionTableMustBeASquare) {
  for (uint64_t count : {2300u, 2304u}) {
    TempDir dir;
    auto dims = testing::ModelDims::tiny();
    dims.v_positions = count;
    ASSERT_TRUE(testing::write_model_folder(dir.path(), dims).ok());
    auto cfg = Config::load(dir.path());
    ASSERT_TRUE(cfg.ok());
    auto m = Model::load(dir.path(), *cfg, Device::Cpu, DType::F32);
    if (count == 2300) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().to_string(), "building the vision tower: num_position_embeddings 2300 is not a perfect square");
    } else {
      ASSERT_TRUE(m.ok()) << m.error().to_string();
      EXPECT_EQ(m->visual.side, 48);
      EXPECT_EQ(m->visual.blocks.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace quillo::pplx
