// The query-model export: a tiny model exported and read back with our own reader, the row
// codes, every refusal, and what an export leaves in its folder when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "model_folder.hpp"
#include "quillo/test_support/temp.hpp"
#include "model_test_support.hpp"
#include "query_export_internal.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx {
namespace {
namespace fs = std::filesystem;
namespace sf = safetensors;
using sf::Dtype;
using testing::TempDir;

const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kMain = "model-00001-of-00001.safetensors";
constexpr const char* kHead = "contextual_head.safetensors";

// Opening failure yields an empty string rather than an error, so the comparisons below check the
// folder's names as well as its contents.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Needs an F32 tensor: it takes four bytes for each element whatever the dtype says. Copying
// avoids reading floats from a mapped address that may not be aligned for them.
std::vector<float> floats_of(const sf::MappedFile& f, const sf::TensorInfo& t) {
  std::vector<float> v(sf::element_count(t));
  std::memcpy(v.data(), f.data(t), v.size() * 4);
  return v;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// One tiny model folder, generated once; cases copy it and change what they need.
const std::string& tiny_model() {
  // Both statics are set up on the first call and live until the program ends, so the returned
  // path stays valid for every case. The lambda uses EXPECT because ASSERT needs a function that
  // returns void.
  static TempDir dir;
  static const bool written = [] {
    auto s = testing::write_model_folder(dir.path(), testing::ModelDims::tiny());
    EXPECT_TRUE(s.ok()) << s.error().to_string();
    return true;
  }();
  (void)written;
  return dir.path();
}

TEST(QueryExport, WritesTheTinyModelAndReadsBack) {
  TempDir tmp;
  const fs::path out = fs::path(tmp.path()) / "a" / "b" / "export";  // parents are created
  auto summary = export_query_model(tiny_model(), out, kRevision);
  ASSERT_TRUE(summary.ok()) << summary.error().to_string();

  // The comparison covers the whole set of names, so a temporary file left beside the three
  // results would fail here too.
  EXPECT_EQ(entries(out), (std::set<std::string>{"config.json", "query-model.safetensors", "tokenizer.json"}));
  EXPECT_EQ(slurp(out / "config.json"), slurp(fs::path(tiny_model()) / "config.json"));
  EXPECT_EQ(slurp(out / "tokenizer.json"), slurp(fs::path(tiny_model()) / "tokenizer.json"));

  auto src = sf::MappedFile::open((fs::path(tiny_model()) / kMain).string());
  auto head = sf::MappedFile::open((fs::path(tiny_model()) / kHead).string());
  auto got = sf::MappedFile::open((out / "query-model.safetensors").string());
  ASSERT_TRUE(src.ok() && head.ok());
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  EXPECT_EQ(got->header().metadata, (std::map<std::string, std::string>{
                                        {"format", "quillo-query-model"}, {"version", "1"}, {"source_revision", kRevision}}));

  // Three linear-attention layers and one full-attention layer: 3 x 8 + 7 + 1 matrices.
  const auto config = Config::load(tiny_model());
  ASSERT_TRUE(config.ok());
  const auto matrices = quantized_matrices(config->text_config.layer_types);
  ASSERT_EQ(matrices.size(), 32u);
  const std::set<std::string> quantized(matrices.begin(), matrices.end());

  // The expected names are derived from the source header: a quantized matrix turns into a pair,
  // .int8 and .scale, any other language_model. tensor keeps its name, and what remains must be
  // visual. and is left out of the export.
  std::set<std::string> expected;
  uint64_t f16 = 0;
  for (const auto& t : src->header().tensors) {
    // This test has to come first, because the quantized names also begin with language_model. and
    // would otherwise be counted as F16 tensors.
    if (quantized.count(t.name)) {
      expected.insert(t.name + ".int8");
      expected.insert(t.name + ".scale");
    } else if (t.name.rfind("language_model.", 0) == 0) {
      expected.insert(t.name);
      ++f16;
    } else {
      EXPECT_EQ(t.name.rfind("visual.", 0), 0u) << t.name;
    }
  }
  // The projection comes from the head file, so the loop over the main file's tensors cannot add
  // it.
  expected.insert("contextual_projection.weight");
  std::set<std::string> names;
  for (const auto& t : got->header().tensors) names.insert(t.name);
  EXPECT_EQ(names, expected);

  EXPECT_EQ(summary->int8_matrices, 32u);
  EXPECT_EQ(summary->f16_tensors, f16);
  EXPECT_EQ(summary->f32_tensors, 1u);
  EXPECT_EQ(summary->weight_bytes, fs::file_size(out / "query-model.safetensors"));

  for (const auto& name : matrices) {
    SCOPED_TRACE(name);
    const sf::TensorInfo* s = src->find(name);
    const sf::TensorInfo* codes = got->find(name + ".int8");
    const sf::TensorInfo* scales = got->find(name + ".scale");
    ASSERT_TRUE(s && codes && scales);
    EXPECT_EQ(codes->dtype, Dtype::I8);
    EXPECT_EQ(codes->shape, s->shape);
    EXPECT_EQ(scales->dtype, Dtype::F32);
    EXPECT_EQ(scales->shape, (std::vector<uint64_t>{s->shape[0]}));
    const auto x = floats_of(*src, *s);
    const auto scale = floats_of(*got, *scales);
    const auto* q = reinterpret_cast<const int8_t*>(got->data(*codes));
    const uint64_t rows = s->shape[0], cols = s->shape[1];
    for (uint64_t r = 0; r < rows; ++r) {
      float m = 0;
      for (uint64_t j = 0; j < cols; ++j) m = std::max(m, std::fabs(x[r * cols + j]));
      // Exact equality is intended: the scale is the row's largest magnitude divided by 127 in
      // float arithmetic, and the same division is repeated here.
      ASSERT_EQ(scale[r], m / 127.0f);
      for (uint64_t j = 0; j < cols; ++j) {
        // Codes are symmetric around zero, so -128 must not occur even though int8 can hold it.
        ASSERT_GE(q[r * cols + j], -127);
        // Rounding to the nearest code leaves an error of at most half a step; the factor 1 + 1e-5
        // allows for float rounding. With scale 1/127, 0.25 becomes 31.75, then code 32, which
        // decodes to about 0.25197: off by 0.00197, below the half step of 0.00394. A row of zeros
        // passes as 0 <= 0.
        ASSERT_LE(std::fabs(q[r * cols + j] * scale[r] - x[r * cols + j]), scale[r] * 0.5f * (1 + 1e-5f))
            << "row " << r << " col " << j;
      }
    }
  }

  for (const auto& t : src->header().tensors) {
    // Leaves just the tensors that the export converts to F16; the matrices were checked above and
    // the other prefixes are not exported.
    if (quantized.count(t.name) || t.name.rfind("language_model.", 0) != 0) continue;
    SCOPED_TRACE(t.name);
    const sf::TensorInfo* h = got->find(t.name);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dtype, Dtype::F16);
    EXPECT_EQ(h->shape, t.shape);
    auto x = floats_of(*src, t);
    // from_blob borrows the memory of x without owning it, so x has to stay alive until the
    // conversion to half has made its own copy.
    const at::Tensor ref = at::from_blob(x.data(), {int64_t(x.size())}, at::kFloat).to(at::kHalf).contiguous();
    // Checked with ASSERT because the comparison below reads this many bytes from the mapped
    // tensor.
    ASSERT_EQ(h->end - h->begin, x.size() * 2);
    EXPECT_EQ(std::memcmp(got->data(*h), ref.data_ptr(), x.size() * 2), 0);
  }

  const sf::TensorInfo* p = got->find("contextual_projection.weight");
  const sf::TensorInfo* hp = head->find("contextual_projection.weight");
  ASSERT_TRUE(p && hp);
  EXPECT_EQ(p->dtype, Dtype::F32);
  EXPECT_EQ(p->shape, hp->shape);
  // The projection is not converted: its bytes must equal those in the head file.
  EXPECT_EQ(std::memcmp(got->data(*p), head->data(*hp), hp->end - hp->begin), 0);
}

TEST(QueryExport, HalfConversionOverflowsToInfinityAndMatchesTheTensorLibrary) {
  // The values sit on the edges of half precision. 65504 is the largest finite half; 65519 still
  // rounds down to it, while 65520 lies halfway to 65536 and becomes infinity. 1 + 1/2048 and 1 +
  // 3/2048 are ties that go to the even neighbour, 1 and 1 + 2/1024. 3e-8 is just over half of the
  // smallest subnormal and rounds up to it.
  std::vector<float> v = {0.0f, -0.0f, 1.0f, 65504.0f, 65519.0f, 65520.0f, 1e6f, -1e6f, 6e-8f, 3e-8f,
                          1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 1e-5f, -2.75e-6f, INFINITY};
  const at::Tensor ref = at::from_blob(v.data(), {int64_t(v.size())}, at::kFloat).to(at::kHalf).contiguous();
  const auto* r = static_cast<const uint16_t*>(ref.data_ptr());
  // Bit patterns are compared, not values, so 0.0 and -0.0 count as different results.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(sf::f32_to_f16(v[i]), r[i]) << v[i];
  // 0x7c00 and 0xfc00 are plus and minus infinity in half precision; these two checks hold the
  // overflow rule without relying on the tensor library.
  EXPECT_EQ(sf::f32_to_f16(1e6f), 0x7c00);
  EXPECT_EQ(sf::f32_to_f16(-1e6f), 0xfc00);
}

// One input row with the exact scale and the codes, one for each value, that it must give.
struct RowCase {
  std::vector<float> row;
  float scale;
  std::vector<int8_t> codes;
};

TEST(QueryExport, RowCodes) {
  const float nan = std::nanf("");
  const std::vector<RowCase> cases = {
      {{1.0f, -0.5f, 0.25f}, 1.0f / 127, {127, -64, 32}},  // -63.5 and 31.75 round away from zero
      {{0, 0, 0, 0}, 0, {0, 0, 0, 0}},
      {{127, 2.5f, -2.5f, 0.5f}, 1, {127, 3, -3, 1}},      // halves away from zero
      {{nan, 2, -1}, 2.0f / 127, {0, 127, -64}},           // NaN is ignored by the maximum, coded 0
      {{-4, 1e-30f}, 4.0f / 127, {-127, 0}},
  };
  for (const auto& c : cases) {
    // No expected code is 99, so an element that quantize_row fails to write shows up as a
    // difference.
    std::vector<int8_t> codes(c.row.size(), 99);
    EXPECT_EQ(quantize_row(c.row.data(), c.row.size(), codes.data()), c.scale);
    EXPECT_EQ(codes, c.codes);
    // row_scales takes raw bytes and the number of columns. Passing a single row makes a matrix of
    // one row, so the result is one F32 value of four bytes, which must agree with what
    // quantize_row returned.
    std::vector<uint8_t> bytes(c.row.size() * 4);
    std::memcpy(bytes.data(), c.row.data(), bytes.size());
    const auto s = row_scales(bytes.data(), bytes.size(), c.row.size());
    float got;
    ASSERT_EQ(s.size(), 4u);
    std::memcpy(&got, s.data(), 4);
    EXPECT_EQ(got, c.scale);
  }
  EXPECT_EQ(1.0f / 127, 0.0078740157f);
}

// The codes and scales as the format states them, one value after another.
float reference_codes(const std::vector<float>& row, std::vector<int8_t>& codes) {
  float m = 0;
  // A comparison with NaN is false, so NaN never replaces the maximum; a row of nothing but NaN
  // ends with m = 0.
  for (float x : row) m = std::fabs(x) > m ? std::fabs(x) : m;
  const float scale = m / 127.0f;
  codes.assign(row.size(), 0);
  // Returns before the division, which would be 0 / 0 for a row of zeros. The codes are already
  // all 0 by then.
  if (scale == 0) return scale;
  for (size_t j = 0; j < row.size(); ++j) {
    const float q = row[j] / scale;
    // NaN is handled before the cast, since converting it to an integer is undefined. It can also
    // arise from the division: in a row holding an infinity the scale is infinite, so finite
    // values give 0 and infinite ones give NaN, and every code is 0. std::round takes halves away
    // from zero.
    codes[j] = std::isnan(q) ? 0 : int8_t(std::clamp(std::round(q), -127.0f, 127.0f));
  }
  return scale;
}

// Long rows go through the lanes four values at a time: every position of a lane and the tail
// must give the codes and the scale of the plain loop, for halves, NaNs, infinities, signed zeros
// and tiny values alike.
TEST(QueryExport, LongRowCodesMatchThePlainLoop) {
  const float nan = std::nanf(""), inf = INFINITY;
  // The fixed seed makes the random rows repeat from run to run, so a failing row number can be
  // looked up again.
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> rows;
  // The lengths cover rows that fill the lanes exactly, such as 8 and 64, and rows that leave a
  // tail: 5 = 4 + 1 and 1027 = 256 x 4 + 3.
  for (size_t n : {5u, 8u, 13u, 64u, 1027u}) {
    std::vector<float> r(n);
    for (auto& x : r) x = normal(rng);
    rows.push_back(r);
  }
  // Exact halves of the scale 1 (the maximum 127 sits in every lane position in turn).
  for (size_t at = 0; at < 9; ++at) {
    // With the scale at exactly 1, each quotient is the value itself, so 2.5 must give 3 and -2.5
    // must give -3. 0.49999997 must give 0; adding 0.5 and truncating would yield 1, because the
    // float sum rounds up to 1.
    std::vector<float> r = {2.5f, -2.5f, 0.5f, -0.5f, 1.5f, -1.5f, 126.5f, -126.5f, 0.49999997f, -0.0f, 3.0f};
    // Positions 0 to 7 cover two full groups of four and position 8 is the first of the tail. The
    // sign alternates, so a maximum taken without the absolute value would be caught.
    r[at] = at % 2 ? -127.0f : 127.0f;
    rows.push_back(r);
  }
  // NaN falls in several lane positions, and the maximum, 6, is the single value in the tail, so
  // the scale is right only if the tail takes part in it.
  rows.push_back({nan, 1, 2, 3, nan, -4, 5, nan, 6});
  rows.push_back({inf, 1, -2, 3, 0, -inf, 7, 8});
  rows.push_back({1e-30f, -1e-38f, 1e-45f, 0, -0.0f, 2e-30f, 0, 0, 1e-31f});
  rows.push_back(std::vector<float>(12, 0.0f));
  rows.push_back(std::vector<float>(12, nan));
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<int8_t> want, got(rows[i].size(), 99);
    const float scale = reference_codes(rows[i], want);
    const float got_scale = quantize_row(rows[i].data(), rows[i].size(), got.data());
    // Comparing the bytes is stricter than ==, which would accept -0.0 for 0.0.
    EXPECT_EQ(std::memcmp(&got_scale, &scale, 4), 0) << "row " << i;
    EXPECT_EQ(got, want) << "row " << i;
    // The scales of a matrix of these rows, read from unaligned bytes.
    std::vector<uint8_t> bytes(1 + 3 * rows[i].size() * 4);
    // The rows start at byte 1 rather than 0, so no float is aligned if the buffer itself is. For
    // a row of 5 values the three copies begin at bytes 1, 21 and 41.
    for (int k = 0; k < 3; ++k) std::memcpy(bytes.data() + 1 + k * rows[i].size() * 4, rows[i].data(), rows[i].size() * 4);
    const auto s = row_scales(bytes.data() + 1, bytes.size() - 1, rows[i].size());
    ASSERT_EQ(s.size(), 12u);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(s.data() + 4 * k, &scale, 4), 0) << "row " << i;
  }
}

// The list runs layer by layer, attention before mlp, with the token table last. A
// linear-attention layer gives 5 + 3 names and a full-attention layer 4 + 3, so the layers here
// start at 0, 8 and 16 and the table is at 23: 8 + 8 + 7 + 1 = 24.
TEST(QueryExport, MatrixListFollowsTheLayers) {
  const auto names = quantized_matrices({LayerType::LinearAttention, LayerType::LinearAttention, LayerType::FullAttention});
  ASSERT_EQ(names.size(), 24u);
  EXPECT_EQ(names[0], "language_model.layers.0.linear_attn.in_proj_qkv.weight");
  EXPECT_EQ(names[4], "language_model.layers.0.linear_attn.out_proj.weight");
  EXPECT_EQ(names[5], "language_model.layers.0.mlp.gate_proj.weight");
  EXPECT_EQ(names[7], "language_model.layers.0.mlp.down_proj.weight");
  EXPECT_EQ(names[16], "language_model.layers.2.self_attn.q_proj.weight");
  EXPECT_EQ(names[19], "language_model.layers.2.self_attn.o_proj.weight");
  EXPECT_EQ(names[22], "language_model.layers.2.mlp.down_proj.weight");
  EXPECT_EQ(names[23], "language_model.embed_tokens.weight");
}

// A copy of the tiny model whose main or head file is rewritten through `change`, which gets the
// file's tensors (F32 values) and may edit the list.
struct Edited {
  // Declared first because the initializers of folder and out use its path, and members are
  // initialized in order of declaration. Only folder gets created here; out is left for the export
  // to make.
  TempDir dir;
  fs::path folder = fs::path(dir.path()) / "model";
  fs::path out = fs::path(dir.path()) / "out";
  using Change = std::function<void(std::vector<sf::TensorToWrite>&)>;

  // A null change leaves the copied file as it is, so Edited m(nullptr) is a plain copy of the
  // model.
  Edited(const Change& main_change, const Change& head_change = nullptr) {
    fs::copy(tiny_model(), folder, fs::copy_options::recursive);
    rewrite(kMain, main_change);
    rewrite(kHead, head_change);
  }
  // A separate void method, because ASSERT cannot be used in a constructor. It reads the tensors
  // from the shared tiny model and writes to the copy, so the file being mapped is never the one
  // being overwritten.
  void rewrite(const char* file, const Change& change) {
    if (!change) return;
    auto f = sf::MappedFile::open((fs::path(tiny_model()) / file).string());
    ASSERT_TRUE(f.ok());
    std::vector<sf::TensorToWrite> t;
    for (const auto& info : f->header().tensors) {
      std::vector<uint8_t> bytes(f->data(info), f->data(info) + (info.end - info.begin));
      // The lambda holds its own copy of the bytes, so a change can replace shape, dtype or bytes
      // independently of the mapping.
      t.push_back({info.name, info.dtype, info.shape, [bytes] { return bytes; }});
    }
    change(t);
    ASSERT_TRUE(sf::write_file((folder / file).string(), t).ok());
  }
};

// The pointer goes into the vector, so it must be used before anything is added or erased. On an
// unknown name the test is marked as failed and the first tensor is returned, which gives callers
// something to dereference; the list must not be empty.
sf::TensorToWrite* find(std::vector<sf::TensorToWrite>& t, const std::string& name) {
  for (auto& x : t)
    if (x.name == name) return &x;
  ADD_FAILURE() << "no tensor " << name;
  return &t.front();
}

// Swaps the content for zeros of two bytes each and keeps the shape, so dtype and size still
// agree: 128 x 64 gives 16384 bytes. The file then reads normally and it is the dtype that gets
// refused.
void as_half(sf::TensorToWrite& t, Dtype d) {
  uint64_t n = 1;
  for (auto s : t.shape) n *= s;
  t.dtype = d;
  t.bytes = [n] { return std::vector<uint8_t>(n * 2, 0); };
}

TEST(QueryExport, RefusesEveryBadInputBeforeWritingAnything) {
  const std::string gate = "language_model.layers.0.mlp.gate_proj.weight";
  // A null main or head leaves that file unchanged; message is the complete error text expected.
  struct Case {
    const char* what;
    Edited::Change main, head;
    std::string message;
  };
  // The edits keep shape, dtype and byte count consistent, since a malformed file would fail in
  // the reader instead. The 1-D case, for instance, flattens 128 x 64 to 8192 over the same bytes.
  const std::vector<Case> cases = {
      {"F16 matrix", [&](auto& t) { as_half(*find(t, gate), Dtype::F16); }, nullptr, gate + " is F16, expected F32"},
      {"1-D matrix", [&](auto& t) { find(t, gate)->shape = {128 * 64}; }, nullptr,
       gate + " has shape [8192], expected 2 dims"},
      {"empty matrix", [&](auto& t) {
         auto* g = find(t, gate);
         g->shape = {0, 64};
         g->bytes = [] { return std::vector<uint8_t>{}; };
       }, nullptr, gate + " is empty"},
      {"missing matrix", [&](auto& t) { t.erase(t.begin() + (find(t, gate) - t.data())); }, nullptr,
       "the model has no " + gate},
      {"missing token table", [&](auto& t) { t.erase(t.begin() + (find(t, "language_model.embed_tokens.weight") - t.data())); },
       nullptr, "the model has no language_model.embed_tokens.weight"},
      {"BF16 norm", [&](auto& t) { as_half(*find(t, "language_model.norm.weight"), Dtype::BF16); }, nullptr,
       "language_model.norm.weight is BF16, expected F32"},
      {"unexpected prefix", [&](auto& t) { t.push_back({"lm_head.weight", Dtype::F32, {1}, [] { return std::vector<uint8_t>(4); }}); },
       nullptr, "unexpected tensor lm_head.weight in model-00001-of-00001.safetensors"},
      {"missing projection", nullptr, [](auto& t) { t.front().name = "other.weight"; },
       "contextual_head.safetensors has no contextual_projection.weight"},
      {"BF16 projection", nullptr, [](auto& t) { as_half(t.front(), Dtype::BF16); },
       "contextual_projection.weight is BF16, expected F32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Edited m(c.main, c.head);
    auto r = export_query_model(m.folder, m.out, kRevision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    // The output folder must not even exist, which shows that the checks on both files come before
    // the first directory is created.
    EXPECT_FALSE(fs::exists(m.out));
  }
}

// Each block breaks one thing in a fresh copy. message() gives just the step that failed, while
// to_string() adds the underlying cause after a colon.
TEST(QueryExport, FileFailuresNameTheFile) {
  {
    Edited m(nullptr);
    test_support::write_file(m.folder / kMain, "not a safetensors file");
    auto r = export_query_model(m.folder, m.out, kRevision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading model-00001-of-00001.safetensors");
    EXPECT_TRUE(r.error().to_string().starts_with("reading model-00001-of-00001.safetensors: ")) << r.error().to_string();
  }
  {
    Edited m(nullptr);
    fs::remove(m.folder / kHead);
    auto r = export_query_model(m.folder, m.out, kRevision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "opening " + (m.folder / kHead).string());
  }
  {
    Edited m(nullptr);
    // A regular file stands where a parent folder is needed, so creating the folder below it must
    // fail.
    test_support::write_file(m.out, "a file where the folder should be");
    const fs::path below = m.out / "export";
    auto r = export_query_model(m.folder, below, kRevision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating " + below.string());
  }
  {
    Edited m(nullptr);
    fs::remove(m.folder / "config.json");
    auto r = export_query_model(m.folder, m.out, kRevision);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading " + (m.folder / "config.json").string());
  }
}

// A FIFO in a copied file's place (no writer will come) fails the export at once: the copy never
// waits at its open.
TEST(QueryExport, AFifoInTheModelFolderFailsWithoutWaiting) {
  Edited m(nullptr);
  const fs::path fifo = m.folder / "tokenizer.json";
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The export runs on its own thread so that the test can time its wait. The future returned by
  // async blocks in its destructor until that thread ends, so giving up at the time limit would
  // not be enough to finish the test.
  auto run = std::async(std::launch::async, [&] { return export_query_model(m.folder, m.out, kRevision); });
  if (run.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the export waited at the FIFO";
    // A writer ends the wait, so that the test can end.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  auto r = run.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("copying tokenizer.json to ", 0), 0u) << r.error().message();
  // The system error code has to survive beneath the message about the copy.
  EXPECT_TRUE(r.error().is(EINVAL)) << r.error().to_string();
}

TEST(QueryExport, AFailureBeforeTheRenamesLeavesTheEarlierExportWhole) {
  Edited m(nullptr);
  ASSERT_TRUE(export_query_model(m.folder, m.out, kRevision).ok());
  std::map<std::string, std::string> before;
  // Names and contents are both recorded, so the comparison after the failure notices changed,
  // missing and added files alike.
  for (const auto& n : entries(m.out)) before[n] = slurp(m.out / n);

  // Another model (other weights) whose tokenizer cannot be read: the weights and config.json
  // are complete under temporary names when the copy of tokenizer.json fails.
  TempDir other;
  ASSERT_TRUE(testing::write_model_folder(other.path(), testing::ModelDims::tiny(), Dtype::F32, 7).ok());
  fs::remove(fs::path(other.path()) / "tokenizer.json");
  // A directory at this path exists under the right name but cannot be copied as a file.
  fs::create_directory(fs::path(other.path()) / "tokenizer.json");
  // The revision differs in its first character and keeps its length, so the weight file's
  // metadata would differ from the earlier export as well as its weights.
  auto r = export_query_model(other.path(), m.out, "f" + kRevision.substr(1));
  ASSERT_FALSE(r.ok());
  // Only the start and the end of the temporary name are checked, leaving open what stands between
  // them.
  const std::string prefix = "copying tokenizer.json to " + (m.out / "tokenizer.json.").string();
  EXPECT_EQ(r.error().message().rfind(prefix, 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - 4), ".tmp");

  std::map<std::string, std::string> after;
  for (const auto& n : entries(m.out)) after[n] = slurp(m.out / n);
  EXPECT_EQ(after, before);  // final files untouched, and no temporary file left behind

  // The same model with its tokenizer back exports, replacing every file.
  fs::remove(fs::path(other.path()) / "tokenizer.json");
  fs::copy_file(fs::path(tiny_model()) / "tokenizer.json", fs::path(other.path()) / "tokenizer.json");
  ASSERT_TRUE(export_query_model(other.path(), m.out, kRevision).ok());
  EXPECT_NE(slurp(m.out / "query-model.safetensors"), before["query-model.safetensors"]);
  EXPECT_EQ(entries(m.out).size(), 3u);
}

TEST(QueryExport, PlantedLinksAndLeftoversAtTemporaryNamesAreNeitherFollowedNorInTheWay) {
  Edited m(nullptr);
  fs::create_directories(m.out);
  // The links planted below point to this file outside the output folder, so its text changes if
  // the export ever writes through one of them.
  const fs::path victim = fs::path(m.dir.path()) / "victim.txt";
  test_support::write_file(victim, "keep me");
  for (const char* n : {"query-model.safetensors.tmp", "config.json.tmp", "tokenizer.json.tmp"})
    fs::create_symlink(victim, m.out / n);
  test_support::write_file(m.out / "query-model.safetensors.0123456789abcdef.tmp", "left by an earlier export");
  fs::create_symlink(victim, m.out / "config.json.fedcba9876543210.tmp");

  auto r = export_query_model(m.folder, m.out, kRevision);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(slurp(victim), "keep me");
  for (const char* n : {"query-model.safetensors.tmp", "config.json.tmp", "tokenizer.json.tmp", "config.json.fedcba9876543210.tmp"})
    EXPECT_TRUE(fs::is_symlink(m.out / n)) << n;
  EXPECT_EQ(slurp(m.out / "query-model.safetensors.0123456789abcdef.tmp"), "left by an earlier export");
  // Three exported files plus the five planted entries: four links and one leftover file.
  EXPECT_EQ(entries(m.out).size(), 8u);
  EXPECT_TRUE(sf::MappedFile::open((m.out / "query-model.safetensors").string()).ok());

  // Final names that are links are replaced by the renames, never written through.
  fs::remove(m.out / "config.json");
  fs::create_symlink(victim, m.out / "config.json");
  ASSERT_TRUE(export_query_model(m.folder, m.out, kRevision).ok());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(m.out / "config.json"));
}

TEST(QueryExport, TwoExportsIntoOneFolderDoNotMixTheirFiles) {
  Edited m(nullptr);
  TempDir other;
  ASSERT_TRUE(testing::write_model_folder(other.path(), testing::ModelDims::tiny(), Dtype::F32, 9).ok());
  // Results start as errors, so a thread that never assigned its own would fail the checks below.
  Result<ExportSummary> a = Error("not run"), b = Error("not run");
  std::thread t1([&] { a = export_query_model(m.folder, m.out, kRevision); });
  std::thread t2([&] { b = export_query_model(other.path(), m.out, kRevision); });
  // Both joins must come before a and b are read, because the threads write them through
  // references.
  t1.join();
  t2.join();
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(entries(m.out).size(), 3u);
  auto f = sf::MappedFile::open((m.out / "query-model.safetensors").string());
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  // Either export may finish last. Both models have the tiny dimensions and the same revision, so
  // their weight files are equally long and the size from a fits whichever file won.
  EXPECT_EQ(fs::file_size(m.out / "query-model.safetensors"), a->weight_bytes);
}

}  // namespace
}  // namespace quillo::pplx
