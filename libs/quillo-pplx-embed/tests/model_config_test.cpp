/*
 * Loads the model configuration and the image preprocessing settings from JSON files in a
 * temporary folder, then checks the values read or the error given. The tables of cases take a
 * generated valid document, change it, write it out and load it again, so a failing label points
 * at one change. For the model configuration the error text tells the stages apart: "reading
 * <path>" for a file that cannot be read as text, "parsing <path>" for JSON that does not fit the
 * records, and a bare message for a value that fails a check. The loaders take the folder rather
 * than the file, so a test must write under the exact name they look for.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "quillo/pplx/config.hpp"

namespace quillo::pplx {
namespace {
using J = nlohmann::ordered_json;
using testing::TempDir;

void write(const std::string& path, const std::string& text) { test_support::write_file(path, text); }

// Returns a fresh document by value, so a case can edit its own without touching another. The
// ordered JSON type dumps keys in insertion order.
J base_config() { return testing::config_json(testing::ModelDims::tiny()); }

// Reuses one path in the folder: a loop over cases relies on each write replacing the text of the
// case before.
Result<Config> load_text(const TempDir& dir, const std::string& text) {
  write(dir.file("config.json"), text);
  return Config::load(dir.path());
}

TEST(ModelConfig, LoadsTheGeneratedConfig) {
  TempDir dir;
  auto c = load_text(dir, base_config().dump());
  // An ASSERT rather than an EXPECT, because the lines below read through the result and need it
  // to hold a config.
  ASSERT_TRUE(c.ok()) << c.error().to_string();
  EXPECT_EQ(c->text_config.hidden_size, 64u);
  // The size is settled first, since index 3 below would be out of range with fewer than four
  // entries.
  ASSERT_EQ(c->text_config.layer_types.size(), 4u);
  EXPECT_EQ(c->text_config.layer_types[3], LayerType::FullAttention);
  EXPECT_EQ(c->text_config.rope_parameters.mrope_section, (std::vector<uint64_t>{2, 1, 1}));
  // Half of this width is 4, the sum of the sections 2, 1 and 1 above: one section entry stands
  // for a pair of rotated values.
  EXPECT_EQ(c->text_config.rotary_dim(), 8u);
  EXPECT_EQ(c->vision_config.hidden_act, Activation::GeluPytorchTanh);
  EXPECT_EQ(c->query_prefix, testing::kQueryPrefix);
  EXPECT_EQ(c->embedding_dim, 1024u);
  EXPECT_EQ(c->image_token_id, base_config()["image_token_id"].get<uint32_t>());
}

// Each mutation of a valid config and the check message it must give (first failure wins).
TEST(ModelConfig, ChecksRunInOrderWithTheirTexts) {
  using Mutation = std::function<void(J&)>;
  struct Case {
    const char* what;
    Mutation mutate;
    std::string message;  // empty: loads
  };
  // The explicit J& return type matters in these three helpers. Without it the lambda would return
  // a copy, the edit would land there, and the case would load an unchanged config.
  auto text = [](J& c) -> J& { return c["text_config"]; };
  auto rope = [](J& c) -> J& { return c["text_config"]["rope_parameters"]; };
  auto vision = [](J& c) -> J& { return c["vision_config"]; };
  // Sets both factors of the rotary dim, which is head_dim times partial_rotary_factor. The inner
  // lambda copies hd and f because it runs long after head() has returned, when references to the
  // parameters would dangle.
  auto head = [&](uint64_t hd, double f) {
    return [=](J& c) {
      c["text_config"]["head_dim"] = hd;
      c["text_config"]["rope_parameters"]["partial_rotary_factor"] = f;
    };
  };
  // The head() rows work through the rotary rule. 256 x 0.25 = 64 loads, 100 x 0.25 = 25 is odd
  // and refused, and 256 x 1.5 = 384 is wider than the head. 100 x 1.001 = 100.1 loads because the
  // fraction is dropped, giving 100. A product too large for 64 bits is reported as the largest
  // uint64 value. The rows capture the helpers above by reference, so the table must stay in this
  // scope.
  const std::vector<Case> cases = {
      {"25 types for 24 layers", [&](J& c) {
         // Count and list are replaced together, so the lengths differ by exactly one.
         text(c)["num_hidden_layers"] = 24;
         J types = J::array();
         for (int i = 0; i < 25; ++i) types.push_back("linear_attention");
         text(c)["layer_types"] = types;
       }, "layer_types has 25 entries for 24 layers"},
      {"no output gate", [&](J& c) { text(c)["attn_output_gate"] = false; }, "only attn_output_gate = true is supported"},
      {"causal", [&](J& c) { text(c)["is_causal"] = true; },
       "only bidirectional full attention (is_causal = false) is supported"},
      {"not interleaved", [&](J& c) { rope(c)["mrope_interleaved"] = false; },
       "only interleaved M-RoPE with three sections is supported"},
      {"two sections", [&](J& c) { rope(c)["mrope_section"] = {2, 2}; },
       "only interleaved M-RoPE with three sections is supported"},
      {"key/value heads differ", [&](J& c) { text(c)["linear_num_key_heads"] = 4; },
       "linear attention needs equal key and value head counts"},
      {"key/value dims differ", [&](J& c) { text(c)["linear_value_head_dim"] = 32; },
       "linear attention needs equal key and value head dims"},
      {"heads not a multiple", [&](J& c) { text(c)["num_attention_heads"] = 5; },
       "attention heads must be a multiple of key/value heads"},
      {"0 of 0 heads", [&](J& c) {
         // Zero counts as a multiple of zero, so this row loads, while 16 over 0 in the next row
         // is refused. A plain remainder cannot express this rule, because dividing by zero is
         // undefined.
         text(c)["num_attention_heads"] = 0;
         text(c)["num_key_value_heads"] = 0;
       }, ""},
      {"16 of 0 heads", [&](J& c) {
         text(c)["num_attention_heads"] = 16;
         text(c)["num_key_value_heads"] = 0;
       }, "attention heads must be a multiple of key/value heads"},
      {"256 x 0.25", head(256, 0.25), ""},
      {"100 x 0.25", head(100, 0.25), "invalid rotary dim 25"},
      {"256 x 1.5", head(256, 1.5), "invalid rotary dim 384"},
      {"100 x 1.001", head(100, 1.001), ""},
      {"negative factor", head(16, -1.0), ""},
      {"huge factor", head(16, 1e300), "invalid rotary dim 18446744073709551615"},
      {"deepstack", [&](J& c) { vision(c)["deepstack_visual_indexes"] = {3}; },
       "DeepStack vision mergers are not supported"},
      {"vision width", [&](J& c) { vision(c)["out_hidden_size"] = 65; },
       "the vision tower must output the text hidden size"},
      {"two faults", [&](J& c) {
         // Either edit is refused on its own. The attention check comes before the vision check,
         // so its message is the one returned, and swapping the two checks would fail this row.
         text(c)["is_causal"] = true;
         vision(c)["deepstack_visual_indexes"] = {1};
       }, "only bidirectional full attention (is_causal = false) is supported"},
      // Sizes that would divide by zero (or break the vision tower) later.
      {"vocab 0", [&](J& c) { text(c)["vocab_size"] = 0; }, "vocab_size must be at least 1"},
      {"head_dim 0", head(0, 0.5), "head_dim must be at least 1"},
      {"linear dim 0", [&](J& c) {
         // Both dims go to zero together. With the key dim alone at zero the two would differ, and
         // the equal-dims check could answer instead of this one.
         text(c)["linear_key_head_dim"] = 0;
         text(c)["linear_value_head_dim"] = 0;
       }, "linear_key_head_dim must be at least 1"},
      {"conv kernel 0", [&](J& c) { text(c)["linear_conv_kernel_dim"] = 0; }, "linear_conv_kernel_dim must be at least 1"},
      {"vision heads 0", [&](J& c) { vision(c)["num_heads"] = 0; }, "vision num_heads must be at least 1"},
      {"vision heads 3", [&](J& c) { vision(c)["num_heads"] = 3; },
       "vision hidden_size 32 is not a multiple of num_heads 3"},
      {"vision head dim 2", [&](J& c) { vision(c)["num_heads"] = 16; }, "vision head dim 2 is not a multiple of 4"},
      {"positions 0", [&](J& c) { vision(c)["num_position_embeddings"] = 0; },
       "num_position_embeddings must be at least 1"},
      {"temporal 1", [&](J& c) { vision(c)["temporal_patch_size"] = 1; }, "only temporal_patch_size = 2 is supported"},
      {"patch 0", [&](J& c) { vision(c)["patch_size"] = 0; }, "vision patch_size must be at least 1"},
      {"merge 0", [&](J& c) { vision(c)["spatial_merge_size"] = 0; }, "vision spatial_merge_size must be at least 1"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    J cfg = base_config();
    c.mutate(cfg);
    auto r = load_text(dir, cfg.dump());
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a config.
      EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.what;
    // A failed check carries its message alone, without a cause.
    EXPECT_EQ(r.error().to_string(), c.message) << c.what;
  }
}

TEST(ModelConfig, ParseErrorsNameTheFileAndTheCause) {
  // Holds the whole file text instead of an edit, because a repeated key or trailing characters
  // cannot be expressed in a JSON object in memory.
  struct Case {
    const char* what;
    std::string text;
    std::string cause;  // a fragment of the cause under "parsing <path>"
  };
  // Applies the edit at once and returns the text, so the documents are built with the table and
  // not in the loop below.
  auto edit = [](std::function<void(J&)> f) {
    J c = base_config();
    f(c);
    return c.dump();
  };
  const std::string ok = base_config().dump();
  std::string dup = ok;
  // Puts a second copy just before the first. The key has to be present: find would otherwise
  // return npos, and insert throws for a position past the end.
  dup.insert(dup.find("\"embedding_dim\""), "\"embedding_dim\":1024,");
  std::string dup_inner = ok;
  // The opening quote in the search text is needed, as head_dim on its own would also match inside
  // linear_key_head_dim.
  dup_inner.insert(dup_inner.find("\"head_dim\"") , "\"head_dim\":16,");
  // Wrong kind and wrong range are told apart. 24.0 is dumped with its decimal point and is an
  // invalid type although it is whole, while -1 is an integer and so an invalid value. 4294967296
  // is 2^32, one more than a 32-bit token id can hold.
  const std::vector<Case> cases = {
      {"duplicate key", dup, "duplicate field `embedding_dim`"},
      {"duplicate inner key", dup_inner, "duplicate field `head_dim`"},
      {"missing key", edit([](J& c) { c["text_config"].erase("head_dim"); }), "missing field `head_dim`"},
      {"missing record", edit([](J& c) { c.erase("vision_config"); }), "missing field `vision_config`"},
      {"bad layer kind", edit([](J& c) { c["text_config"]["layer_types"][1] = "sliding_attention"; }),
       "unknown variant `sliding_attention`"},
      {"bad activation", edit([](J& c) { c["vision_config"]["hidden_act"] = "mish"; }), "unknown variant `mish`"},
      {"trailing text", ok + " x", "line"},
      {"record of wrong type", edit([](J& c) { c["text_config"] = 5; }), "expected struct TextConfig"},
      {"rope of wrong type", edit([](J& c) { c["text_config"]["rope_parameters"] = "x"; }),
       "expected struct RopeParameters"},
      {"vision of wrong type", edit([](J& c) { c["vision_config"] = true; }), "expected struct VisionConfig"},
      {"top of wrong type", "\"config\"", "expected struct Config"},
      {"count as float", edit([](J& c) { c["text_config"]["num_hidden_layers"] = 24.0; }), "invalid type"},
      {"negative count", edit([](J& c) { c["text_config"]["hidden_size"] = -1; }), "invalid value"},
      {"token id too large", edit([](J& c) { c["image_token_id"] = 4294967296ull; }), "invalid value"},
      {"null", edit([](J& c) { c["embedding_dim"] = nullptr; }), "invalid type: null"},
      {"bool as text", edit([](J& c) { c["text_config"]["is_causal"] = "false"; }), "invalid type"},
  };
  TempDir dir;
  const std::string path = dir.file("config.json");
  for (const auto& c : cases) {
    auto r = load_text(dir, c.text);
    ASSERT_FALSE(r.ok()) << c.what;
    // message() gives the outer context alone, and to_string() adds a colon and the cause. Both
    // are checked, so the path stays in front and the cause is not lost.
    EXPECT_EQ(r.error().message(), "parsing " + path) << c.what;
    EXPECT_TRUE(r.error().to_string().starts_with("parsing " + path + ": ")) << c.what << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.cause), std::string::npos) << c.what << ": " << r.error().to_string();
  }
}

TEST(ModelConfig, ExtraKeysAreIgnoredAndLargeCountsAccepted) {
  J c = base_config();
  // The unknown keys sit at three levels and hold a nested object, a null and a string, so
  // skipping them must work for values of different shapes.
  c["extra"] = {{"anything", {1, 2, nullptr}}};
  c["text_config"]["unknown_knob"] = nullptr;
  c["vision_config"]["spatial_patch_size"] = "x";
  // This is 2^64 - 1. It has to be read as an integer, since passing through a double would round
  // it up to 2^64.
  c["embedding_dim"] = 18446744073709551615ull;
  TempDir dir;
  auto r = load_text(dir, c.dump());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->embedding_dim, 18446744073709551615ull);
}

TEST(ModelConfig, ReadingErrors) {
  TempDir dir;
  // The folder is still empty here, so the failure comes from opening the file.
  auto missing = Config::load(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "reading " + dir.file("config.json"));
  EXPECT_TRUE(missing.error().to_string().starts_with("reading " + dir.file("config.json") + ": "));

  // The byte 0xff cannot occur in UTF-8. The error says "reading" and not "parsing", so the
  // encoding is checked before the JSON is parsed.
  write(dir.file("config.json"), "{\"a\":\"\xff\"}");
  auto bad = Config::load(dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "reading " + dir.file("config.json"));

  // The folder now has a config.json but no processor_config.json, and the error must name the
  // second file.
  auto no_processor = ImagePreprocessing::load(dir.path());
  ASSERT_FALSE(no_processor.ok());
  EXPECT_EQ(no_processor.error().message(), "reading " + dir.file("processor_config.json"));
}

TEST(ModelConfig, ImagePreprocessing) {
  TempDir dir;
  const auto dims = testing::ModelDims::tiny();
  write(dir.file("processor_config.json"), testing::processor_json(dims).dump());
  auto p = ImagePreprocessing::load(dir.path());
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  // 0.5 is exact in binary and can be compared with ==, whereas 1/255 is not and gets a comparison
  // with a few units of rounding.
  EXPECT_EQ(p->image_mean[2], 0.5f);
  EXPECT_FLOAT_EQ(p->rescale_factor, 1.0f / 255);
  EXPECT_EQ(p->patch_size, 16u);
  EXPECT_EQ(p->merge_size, 2u);
  EXPECT_EQ(p->temporal_patch_size, 2u);

  // The expected text is a fragment searched for anywhere in the error, because the rows mix parse
  // errors, which carry a path, with failed checks.
  struct Case {
    const char* what;
    std::function<void(J&)> mutate;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {"two means", [](J& j) { j["image_processor"]["image_mean"] = {0.5, 0.5}; }, "invalid length 2"},
      {"missing std", [](J& j) { j["image_processor"].erase("image_std"); }, "missing field `image_std`"},
      {"not a record", [](J& j) { j["image_processor"] = 1; }, "expected struct ImagePreprocessing"},
      {"patch 0", [](J& j) { j["image_processor"]["patch_size"] = 0; }, "image patch_size must be at least 1"},
      {"merge 0", [](J& j) { j["image_processor"]["merge_size"] = 0; }, "image merge_size must be at least 1"},
  };
  for (const auto& c : cases) {
    J j = testing::processor_json(dims);
    c.mutate(j);
    write(dir.file("processor_config.json"), j.dump());
    auto r = ImagePreprocessing::load(dir.path());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << c.what << ": " << r.error().to_string();
  }
  // Valid JSON of the wrong shape at the top level must fail too. The wording is left open here.
  write(dir.file("processor_config.json"), "[]");
  auto top = ImagePreprocessing::load(dir.path());
  ASSERT_FALSE(top.ok());
}

}  // namespace
}  // namespace quillo::pplx
