// The building blocks on the tiny random model, against the float64 numpy reference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

#include "model/layers.hpp"
#include "model/weights.hpp"
#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "safetensors_internal.hpp"
#include "quillo/pplx/config.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {
using safetensors::Dtype;
using testing::TempDir;

// Failures are recorded with EXPECT because ASSERT needs a function returning void. A missing name
// therefore yields an undefined tensor, and the caller carries on. The bytes are copied into
// memory the tensor owns, so the result outlives the mapped file.
at::Tensor read_f64(const safetensors::MappedFile& f, const std::string& name) {
  const auto* t = f.find(name);
  EXPECT_NE(t, nullptr) << name;
  if (!t) return {};
  std::vector<int64_t> shape(t->shape.begin(), t->shape.end());
  auto out = at::empty(shape, at::kDouble);
  EXPECT_EQ(t->dtype, Dtype::F64);
  std::memcpy(out.data_ptr(), f.data(*t), t->end - t->begin);
  return out;
}

// `rel` is the length of the difference over the length of the wanted tensor, and `cos` is the
// cosine between the two. They catch different errors: a result exactly twice the wanted one has
// rel 1 but cos 1 as well, so cos alone says nothing about scale.
struct Agreement {
  double rel, cos;
};
// Both sides are flattened, so only the element order counts. For got (1, 1) and want (1, 0), the
// difference has length 1, giving rel 1 and cos 1 / 1.414 = 0.707. An all-zero `want` gives NaN,
// which fails either bound in the test.
Agreement agree(const at::Tensor& got, const at::Tensor& want) {
  auto g = got.to(at::kDouble).flatten();
  auto w = want.flatten();
  const double dn = (g - w).norm().item<double>(), wn = w.norm().item<double>();
  const double cos = (g * w).sum().item<double>() / (g.norm().item<double>() * wn);
  return {dn / wn, cos};
}

// One model folder, its inputs and the reference outputs of every block.
class Reference {
 public:
  // The steps depend on each other: the model folder and the input file must both exist before the
  // script runs, and its output is read only afterwards. A constructor cannot use ASSERT, so a
  // failed step is recorded and the rest still runs.
  explicit Reference(Dtype stored) {
    EXPECT_TRUE(testing::write_model_folder(dir_.path(), testing::ModelDims::tiny(), stored).ok());
    // The fixed seed gives each stored dtype the same inputs. All four inputs draw from this one
    // stream, so adding or reordering a draw changes the values of those after it.
    testing::Rng rng(7);
    auto normal = [&](std::vector<int64_t> shape) {
      int64_t n = 1;
      for (auto s : shape) n *= s;
      std::vector<float> v(n);
      for (auto& x : v) x = float(rng.normal());
      return std::pair{shape, v};
    };
    // The last dimensions are tied to ModelDims::tiny(): 64 is its hidden size, and 16 is both its
    // head_dim and its linear_head_dim. That is why `h` can feed the q_norm as well as the linear
    // attention norms.
    inputs_["x"] = normal({2, 5, 64});
    inputs_["h"] = normal({2, 5, 2, 16});
    inputs_["z"] = normal({2, 5, 2, 16});
    auto s = normal({3, 8});
    // These eight values replace the first row of the 3 x 8 softplus input, and the other two rows
    // stay random. At 100 a plain log(1 + exp(x)) would overflow F32, as exp(100) is about 2.7e43
    // and the largest float about 3.4e38.
    const float edges[] = {-100, -20, -1, 0, 1, 20, 100, -1e-3f};
    std::copy(std::begin(edges), std::end(edges), s.second.begin());
    inputs_["s"] = s;
    std::vector<safetensors::TensorToWrite> w;
    for (const auto& [name, t] : inputs_) {
      std::vector<uint64_t> shape(t.first.begin(), t.first.end());
      w.push_back({name, Dtype::F32, shape, [v = t.second] { return testing::encode(v, Dtype::F32); }});
    }
    EXPECT_TRUE(safetensors::write_file(dir_.file("inputs.safetensors"), w).ok());
    const std::string cmd = std::string(QUILLO_PYTHON) + " " + QUILLO_TEST_DIR "/reference/model_reference.py blocks " +
                            dir_.path() + " " + dir_.file("inputs.safetensors") + " " + dir_.file("ref.safetensors");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto f = safetensors::MappedFile::open(dir_.file("ref.safetensors"));
    EXPECT_TRUE(f.ok()) << (f.ok() ? "" : f.error().to_string());
    if (f.ok())
      for (const auto& t : f->header().tensors) ref_[t.name] = read_f64(*f, t.name);
  }

  const std::string& folder() const { return dir_.path(); }
  // The values are kept as F32 and converted on each call. With a BF16 `as` the block sees rounded
  // inputs while the script read the F32 ones, which is part of the difference the looser bound
  // has to absorb.
  at::Tensor input(const std::string& name, at::ScalarType as) const {
    const auto& [shape, v] = inputs_.at(name);
    return at::tensor(v).view(shape).to(as);
  }
  // An unknown name throws from the map, which also happens for each block if the script produced
  // no output.
  const at::Tensor& ref(const std::string& name) const { return ref_.at(name); }

 private:
  TempDir dir_;
  std::map<std::string, std::pair<std::vector<int64_t>, std::vector<float>>> inputs_;
  std::map<std::string, at::Tensor> ref_;
};

// Mind the spelling: `Dtype` is the format in the SafeTensors file, `DType` the one the weights
// are loaded as. The two may differ within a row.
struct Row {
  Dtype stored;
  DType model;
  Device device;
};

class BlocksMatchTheReference : public ::testing::TestWithParam<Row> {};

TEST_P(BlocksMatchTheReference, AtEveryDtype) {
  const Row row = GetParam();
  // The map is static so that rows run in the same process share the folder and the script's
  // output. The eight rows need only three script runs: four rows use F32 files, two F16 and two
  // BF16.
  static std::map<Dtype, std::unique_ptr<Reference>> refs;  // one folder per stored dtype
  auto& ref = refs[row.stored];
  if (!ref) ref = std::make_unique<Reference>(row.stored);

  auto cfg = Config::load(ref->folder());
  ASSERT_TRUE(cfg.ok()) << cfg.error().to_string();
  const auto& tc = cfg->text_config;
  const float eps = float(tc.rms_norm_eps);
  const int64_t H = tc.hidden_size, I = tc.intermediate_size, hd = tc.head_dim, d = tc.linear_key_head_dim;
  auto store = WeightStore::open({ref->folder() + "/model-00001-of-00001.safetensors"}, row.model, row.device);
  ASSERT_TRUE(store.ok()) << store.error().to_string();
  const auto lm = store->at("language_model");
  // Layers 0 to 2 of the tiny model use linear attention and layer 3 full attention, so the gated
  // norm has to come from an early layer and the q_norm from the last.
  const auto layer0 = lm.at("layers.0");
  const auto full = lm.at("layers.3");

  auto linear = Linear::load(H, I, layer0.at("mlp").at("gate_proj"));
  auto norm = RmsNorm::load(H, layer0.at("input_layernorm"), eps);
  auto final_norm = RmsNorm::load(H, lm.at("norm"), eps);
  auto mlp = Mlp::load(H, I, layer0.at("mlp"));
  auto gated = RmsNormGated::load(d, layer0.at("linear_attn").at("norm"), eps);
  auto q_norm = RmsNorm::load(hd, full.at("self_attn").at("q_norm"), eps);
  // Checked together before anything below dereferences a loaded block.
  ASSERT_TRUE(linear.ok() && norm.ok() && final_norm.ok() && mlp.ok() && gated.ok() && q_norm.ok());
  const auto l2 = L2Norm::create(d, row.device, 1e-6f);

  // Weights keep the model dtype; f16 ones are computed in F32, bf16 natively.
  EXPECT_EQ(linear->weight.scalar_type(), tensor::storage_type(row.model));
  // The gated norm stays in F32 whatever the model dtype, so `h` and `z` are passed to it in F32
  // below, while `x` follows the compute type.
  EXPECT_EQ(gated->weight.scalar_type(), at::kFloat);
  const auto act = tensor::compute_type(row.model);
  const auto x = ref->input("x", act);
  const auto h = ref->input("h", at::kFloat);
  const auto z = ref->input("z", at::kFloat);

  // Each key must equal the tensor name the script writes for that block, since it is used to look
  // up the reference.
  std::map<std::string, at::Tensor> got = {
      {"linear", linear->forward(x)},
      {"rms_norm", norm->forward(x)},
      {"final_norm", final_norm->forward(x)},
      {"mlp", mlp->forward(x)},
      {"softplus", pplx::softplus(ref->input("s", act))},
      {"l2_norm", l2.forward(h)},
      {"gated_norm", gated->forward(h, z)},
      {"q_norm", q_norm->forward(ref->input("h", act))},
  };
  // The model dtype alone picks the bound, not the stored one. The script is given the same
  // folder, so rounding from an F16 or BF16 file is already in the weights both sides start from,
  // and widening them to F32 loses nothing.
  const bool exact = row.model == DType::F32;
  for (const auto& [name, y] : got) {
    EXPECT_EQ(y.scalar_type(), name == "l2_norm" || name == "gated_norm" ? at::kFloat : act) << name;
    const auto a = agree(y, ref->ref(name));
    if (exact)
      EXPECT_LE(a.rel, 1e-4) << name;
    else
      EXPECT_GE(a.cos, 0.995) << name;
  }
}

// Each stored dtype is loaded both as itself and as F32, and F32 files also as F16 and BF16. The
// tests are numbered by position, so inserting a row in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Dtypes, BlocksMatchTheReference,
                         ::testing::Values(Row{Dtype::F32, DType::F32, Device::Cpu},
                                           Row{Dtype::F32, DType::F32, Device::Metal},
                                           Row{Dtype::F32, DType::F16, Device::Cpu},
                                           Row{Dtype::F32, DType::BF16, Device::Metal},
                                           Row{Dtype::F16, DType::F16, Device::Metal},
                                           Row{Dtype::F16, DType::F32, Device::Cpu},
                                           Row{Dtype::BF16, DType::BF16, Device::Cpu},
                                           Row{Dtype::BF16, DType::F32, Device::Cpu}));

TEST(TinyModel, FolderIsSmallDeterministicAndComplete) {
  TempDir a, b;
  const auto dims = testing::ModelDims::tiny();
  ASSERT_TRUE(testing::write_model_folder(a.path(), dims).ok());
  ASSERT_TRUE(testing::write_model_folder(b.path(), dims).ok());
  const std::string main = "/model-00001-of-00001.safetensors";
  const auto size = std::filesystem::file_size(a.path() + main);
  // 2u << 20 is 2097152 bytes, or 2 MiB.
  EXPECT_LT(size, 2u << 20);
  std::ifstream fa(a.path() + main, std::ios::binary), fb(b.path() + main, std::ios::binary);
  EXPECT_TRUE(std::equal(std::istreambuf_iterator<char>(fa), {}, std::istreambuf_iterator<char>(fb)));

  // Every tensor the runtime reads is there with its shape, under the file's own dtype.
  auto store = WeightStore::open({a.path() + main}, DType::F32, Device::Cpu);
  ASSERT_TRUE(store.ok());
  // The generator's own list drives the check, so a tensor added there is covered without a change
  // here. Shapes are converted from unsigned to the signed sizes that the store takes.
  for (const auto& [name, shape] : testing::main_tensor_shapes(dims)) {
    std::vector<int64_t> s(shape.begin(), shape.end());
    EXPECT_TRUE(store->get(name, s).ok()) << name;
  }
  auto head = WeightStore::open({a.path() + "/contextual_head.safetensors"}, DType::F32, Device::Cpu);
  ASSERT_TRUE(head.ok());
  // Output size first: embedding_dim 1024 rows by hidden 64 columns.
  EXPECT_TRUE(head->get("contextual_projection.weight", {1024, 64}).ok());
  EXPECT_TRUE(Config::load(a.path()).ok());
  EXPECT_TRUE(ImagePreprocessing::load(a.path()).ok());
  EXPECT_TRUE(std::filesystem::exists(a.path() + "/tokenizer.json"));
}

}  // namespace
}  // namespace quillo::pplx
