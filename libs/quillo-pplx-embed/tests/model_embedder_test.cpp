// The embedder's loading, token ids, batching and snapping, through its public interface.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <filesystem>
#include <fstream>

#include "model_folder.hpp"
#include "quillo/test_support/temp.hpp"
#include "model_test_support.hpp"
#include "quillo/pplx/embedder.hpp"

namespace quillo::pplx {
namespace {
using testing::TempDir;

void write_json(const std::string& path, const nlohmann::ordered_json& j) { test_support::write_file(path, j.dump(1)); }

using testing::CountingYield;

struct Tiny {
  TempDir dir;
  std::optional<Embedder> e;
  Tiny() {
    EXPECT_TRUE(testing::write_model_folder(dir.path(), testing::ModelDims::tiny()).ok());
    auto l = Embedder::load(dir.path(), Device::Cpu, DType::F32);
    EXPECT_TRUE(l.ok()) << l.error().to_string();
    if (l.ok()) e.emplace(std::move(*l));
  }
};

Tiny& tiny() {
  static Tiny t;
  return t;
}

float dist(const std::vector<float>& a, const std::vector<float>& b) {
  float m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(Embedder, LoadsTheSpecialIds) {
  const Embedder& e = *tiny().e;
  const auto& tok = e.tokenizer();
  // The ids an image's prompt is made of; the query's and the document's prefixes are the first
  // ids of their token lists (below). The padding id is filler that no output depends on.
  const ImagePromptIds ids = e.image_prompt_ids();
  EXPECT_EQ(ids.document_prefix, *tok.token_to_id(testing::kDocumentPrefix));
  EXPECT_EQ(ids.boundary, *tok.token_to_id(testing::kBoundaryMarker));
  EXPECT_EQ(ids.vision_start, *tok.token_to_id(testing::kVisionStart));
  EXPECT_EQ(ids.image, *tok.token_to_id(testing::kImagePad));
  EXPECT_EQ(e.image_token_id(), *tok.token_to_id(testing::kImagePad));
  EXPECT_EQ(ids.vision_end, *tok.token_to_id(testing::kVisionEnd));
  EXPECT_EQ(e.max_image_pixels(), 1310720u);
  EXPECT_EQ(e.device(), Device::Cpu);
  EXPECT_EQ(e.dtype(), DType::F32);
}

TEST(Embedder, QueryAndDocumentIds) {
  const Embedder& e = *tiny().e;
  // Digits are one token each.
  const std::string digits(3000, '7');
  auto q = e.query_ids(digits);
  ASSERT_TRUE(q.ok());
  ASSERT_EQ(q->size(), 2048u);
  EXPECT_EQ((*q)[0], *e.tokenizer().token_to_id(testing::kQueryPrefix));
  EXPECT_EQ((*q)[2047], *e.tokenizer().token_to_id("7"));

  auto d = e.document_ids(digits);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->ids.size(), 2048u);
  EXPECT_EQ(d->ids[0], *e.tokenizer().token_to_id(testing::kDocumentPrefix));
  EXPECT_EQ(d->span_start, 1u);
  EXPECT_EQ(d->span_end, 2048u);

  auto shortdoc = e.document_ids("the notes");
  ASSERT_TRUE(shortdoc.ok());
  EXPECT_EQ(shortdoc->span_start, 1u);
  EXPECT_EQ(shortdoc->span_end, shortdoc->ids.size());

  auto empty = e.document_ids("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->ids, std::vector<uint32_t>{*e.tokenizer().token_to_id(testing::kDocumentPrefix)});
  EXPECT_EQ(empty->span_start, 0u);
  EXPECT_EQ(empty->span_end, 0u);
}

TEST(Embedder, TokenStraddlingThePrefixBelongsToTheText) {
  // A document prefix "o" merges with the text's first letter into the token "on".
  TempDir dir;
  const auto dims = testing::ModelDims::tiny();
  ASSERT_TRUE(testing::write_model_folder(dir.path(), dims).ok());
  auto cfg = testing::config_json(dims);
  cfg["document_prefix"] = "o";
  write_json(dir.file("config.json"), cfg);
  auto e = Embedder::load(dir.path(), Device::Cpu, DType::F32);
  ASSERT_TRUE(e.ok()) << e.error().to_string();
  auto d = e->document_ids("n notes");
  ASSERT_TRUE(d.ok());
  ASSERT_EQ(d->ids.size(), 2u);
  EXPECT_EQ(d->ids[0], *e->tokenizer().token_to_id("on"));
  EXPECT_EQ(d->span_start, 0u);
  EXPECT_EQ(d->span_end, 2u);
}

TEST(Embedder, BatchesShortestFirstAndAnswersInInputOrder) {
  const Embedder& e = *tiny().e;
  auto input = [&](std::vector<uint32_t> ids) { return TextInput{ids, 0, ids.size()}; };
  const std::vector<TextInput> in = {input({*e.tokenizer().token_to_id(testing::kQueryPrefix), 70, 71, 72, 73}), input({*e.tokenizer().token_to_id(testing::kQueryPrefix), 80, 81}),
                                     input({*e.tokenizer().token_to_id(testing::kQueryPrefix), 90, 91, 92, 93})};
  CountingYield y;
  auto batched = e.project_texts(in, 2, y);
  ASSERT_TRUE(batched.ok()) << batched.error().to_string();
  const size_t layers = e.config().text_config.layer_types.size();
  EXPECT_EQ(size_t(y.calls), 2 * layers);  // {second, first} and {third}
  ASSERT_EQ(batched->size(), 3u);
  for (size_t i = 0; i < in.size(); ++i) {
    NoYield none;
    auto alone = e.project_texts({in[i]}, 8, none);
    ASSERT_TRUE(alone.ok());
    ASSERT_EQ((*batched)[i].size(), 1024u);
    EXPECT_LT(dist((*batched)[i], (*alone)[0]), 1e-5f) << i;
  }

  NoYield none;
  auto zero = e.project_texts({}, 0, none);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error().to_string(), "batch_size must be at least 1");
  CountingYield idle;
  auto nothing = e.embed_queries({}, 8, idle);
  ASSERT_TRUE(nothing.ok());
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(idle.calls, 0);
}

// A request of 64 documents of mixed lengths, embedded as the helper does (batches of 8, shortest
// first), against each text embedded alone, in every dtype on both devices. BF16 products round
// alike wherever a row sits in them: the raw and the snapped values are the same bits. F32 sums
// (F16 weights compute in F32 here) may differ in the last place with a row's place in a
// product's tile: the raw values agree to a relative error below 1e-6, and a snapped code can
// then move by at most one step (one that sits on a rounding boundary).
TEST(Embedder, MixedLengthsInBatchesGiveEachTextsValuesAlone) {
  TempDir dir;
  ASSERT_TRUE(testing::write_model_folder(dir.path(), testing::ModelDims::tiny()).ok());
  testing::Rng rng(48);
  const std::vector<std::string> words = {"apple", "river", "stone", "light", "window", "cloud", "x", "Quillo"};
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    // A third of a few words, the rest of up to a hundred.
    const int n = rng.uniform() < 0.3 ? 1 + int(rng.uniform() * 6) : 8 + int(rng.uniform() * 90);
    std::string t;
    for (int w = 0; w < n; ++w) t += (w ? " " : "") + words[size_t(rng.uniform() * double(words.size())) % words.size()];
    texts.push_back(std::move(t));
  }
  auto relative = [](const std::vector<float>& a, const std::vector<float>& b) {
    double d = 0, n = 0;
    for (size_t k = 0; k < a.size(); ++k) {
      d += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
      n += double(b[k]) * b[k];
    }
    return std::sqrt(d / n);
  };
  auto code = [](float x) { return std::nearbyint(std::tanh(x) * 127.0f); };
  for (DType dtype : {DType::F32, DType::F16, DType::BF16})
    for (Device device : {Device::Cpu, Device::Metal}) {
      SCOPED_TRACE(std::string(dtype_name(dtype)) + " on " + std::string(device_name(device)));
      auto e = Embedder::load(dir.path(), device, dtype);
      ASSERT_TRUE(e.ok()) << e.error().to_string();
      NoYield none;
      auto raw = e->project_documents(texts, 8, none);
      auto snapped = e->embed_documents(texts, 8, none);
      ASSERT_TRUE(raw.ok() && snapped.ok());
      for (size_t i = 0; i < texts.size(); ++i) {
        auto raw_alone = e->project_documents({texts[i]}, 8, none);
        ASSERT_TRUE(raw_alone.ok());
        const auto &a = (*raw)[i], &b = (*raw_alone)[0];
        ASSERT_EQ(a.size(), 1024u);
        if (dtype == DType::BF16) {
          EXPECT_EQ(a, b) << "text " << i;
          EXPECT_EQ((*snapped)[i], quantize(b)) << "text " << i;
          continue;
        }
        EXPECT_LT(relative(a, b), 1e-6) << "text " << i;
        for (size_t k = 0; k < a.size(); ++k) ASSERT_LE(std::abs(code(a[k]) - code(b[k])), 1.0f) << "text " << i;
      }
    }
}

TEST(Embedder, EmptyDocumentEmbedsToZeroAndOthersToUnitLength) {
  const Embedder& e = *tiny().e;
  NoYield none;
  auto raw = e.project_documents({"", "the notes"}, 8, none);
  auto snapped = e.embed_documents({"", "the notes"}, 8, none);
  ASSERT_TRUE(raw.ok() && snapped.ok());
  EXPECT_EQ((*raw)[0], std::vector<float>(1024, 0.0f));
  EXPECT_EQ((*snapped)[0], std::vector<float>(1024, 0.0f));
  double n = 0;
  for (float x : (*snapped)[1]) n += double(x) * x;
  EXPECT_NEAR(n, 1.0, 1e-5);
  EXPECT_EQ((*snapped)[1], quantize((*raw)[1]));
}

TEST(Quantize, SnapsToTheGridAndScalesToUnitLength) {
  EXPECT_EQ(quantize({0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(quantize({0.0039f, -0.0039f, 0.001f}), (std::vector<float>(3, 0.0f)));
  // An x whose tanh(x) x 127 is exactly 2.5 snaps to 2 (ties to even).
  float x = std::atanh(2.5f / 127.0f);
  for (int i = 0; i < 200 && std::tanh(x) * 127.0f != 2.5f; ++i)
    x = std::nextafter(x, std::tanh(x) * 127.0f < 2.5f ? 1.0f : 0.0f);
  ASSERT_EQ(std::tanh(x) * 127.0f, 2.5f);
  EXPECT_EQ(quantize({x, 0.0f}), (std::vector<float>{1.0f, 0.0f}));
  const float d = std::sqrt(2.0f * 2.0f + 127.0f * 127.0f);
  EXPECT_EQ(quantize({x, 10.0f}), (std::vector<float>{2.0f / d, 127.0f / d}));  // 2 and 127
  auto u = quantize({0.3f, -2.0f, 0.05f});
  double n = 0;
  for (float v : u) n += double(v) * v;
  EXPECT_NEAR(n, 1.0, 1e-6);
  EXPECT_LT(u[1], 0.0f);
}

TEST(Embedder, LoadFailures) {
  const auto dims = testing::ModelDims::tiny();
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> damage;
    std::string message;  // the whole text, or its first line when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"width", [&](const TempDir& d) {
         auto small = dims;
         small.embedding_dim = 768;
         ASSERT_TRUE(testing::write_model_folder(d.path(), small).ok());
       }, "the model embeds into 768 dimensions, expected 1024"},
      {"no end of text", [&](const TempDir& d) {
         auto tok = testing::tokenizer_json(dims);
         auto& added = tok["added_tokens"];
         for (size_t i = 0; i < added.size(); ++i)
           if (added[i]["content"] == testing::kEndOfText) added.erase(i);
         write_json(d.file("tokenizer.json"), tok);
       }, "the tokenizer has no token \"<|endoftext|>\""},
      {"no processor", [&](const TempDir& d) { std::filesystem::remove(d.file("processor_config.json")); },
       "reading "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(testing::write_model_folder(dir.path(), dims).ok());
    c.damage(dir);
    auto e = Embedder::load(dir.path(), Device::Cpu, DType::F32);
    ASSERT_FALSE(e.ok()) << c.name;
    if (c.message.back() == ' ')
      EXPECT_EQ(e.error().message().rfind(c.message, 0), 0u) << c.name << ": " << e.error().to_string();
    else
      EXPECT_EQ(e.error().to_string(), c.message) << c.name;
  }
  TempDir dir;
  ASSERT_TRUE(testing::write_model_folder(dir.path(), dims).ok());
  std::filesystem::remove(dir.file("contextual_head.safetensors"));
  auto e = Embedder::load(dir.path(), Device::Cpu, DType::F32);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "mapping " + dir.file("contextual_head.safetensors"));
}

}  // namespace
}  // namespace quillo::pplx
