/*
 * Runs the Tokenizer against recorded expectations: token ids with byte offsets, early stopping,
 * lookup by text, loading from a file and the exact messages for refused input. The expected
 * results sit in JSON files that are parsed once and shared by the tests through static
 * references. Tests ask variant() for a tokenizer by name; it builds the JSON text for that name,
 * loads it and keeps the result for later calls. The refusal test patches a copy of the tiny
 * tokenizer instead, because its loads are meant to fail. Successful results are compared as
 * parallel id and offset lists.
 */
#include "quillo/tokenizer/tokenizer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace {

using nlohmann::json;
using quillo::tokenizer::Encoding;
using quillo::tokenizer::Offsets;
using quillo::tokenizer::Tokenizer;

// Binary mode keeps the bytes exactly as stored. An unreadable file throws, so the test stops
// there rather than parsing an empty string.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string kQwen3 = std::string(QUILLO_TOKENIZER_FIXTURE);
const std::string kGolden = std::string(QUILLO_TEST_DIR) + "/golden/tokenizer-golden.json";
const std::string kTiny = std::string(QUILLO_TEST_DIR) + "/golden/tiny-tokenizer.json";

// Parsed on first use and kept for the whole run, so references into it, such as the case list,
// stay valid across tests.
const json& golden() {
  static const json g = json::parse(read_text(kGolden));
  return g;
}

const json& tiny_json() {
  static const json j = json::parse(read_text(kTiny));
  return j;
}

// The tokenizers the golden cases name: the shared file, its patched variants, the tiny one.
const Tokenizer& variant(const std::string& name) {
  // References returned from here outlive later calls, because inserting into a std::map does not
  // move its existing elements. A container that relocates its elements would break tests that
  // hold two tokenizers at once, as the lookup test does.
  static std::map<std::string, Tokenizer> cache;
  static const json base = json::parse(read_text(kQwen3));
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::string text;
  if (name == "tiny") {
    text = tiny_json().dump();
  } else {
    // Patching works on a copy, since base is shared by the later variants and must keep its
    // original contents.
    json patched = base;
    // The name must exist under "variants": operator[] on a const json does not create a missing
    // key. Keys inside "model" are replaced one by one, so the large vocabulary survives a patch
    // that changes one setting; other top-level keys are replaced whole.
    for (const auto& [key, value] : golden()["variants"][name].items()) {
      if (key == "model")
        for (const auto& [k, v] : value.items()) patched["model"][k] = v;
      else
        patched[key] = value;
    }
    text = patched.dump();
  }
  auto t = Tokenizer::from_json(text);
  if (!t.ok()) ADD_FAILURE() << name << ": " << t.error().to_string();
  return cache.emplace(name, std::move(t).value()).first->second;
}

// Prints each token as id@start-end, so id 64 over bytes 0 to 1 reads "64@0-1". The offsets list
// must be at least as long as the ids list.
std::string show(const Encoding& e) {
  std::string s;
  for (size_t i = 0; i < e.ids.size(); ++i)
    s += std::to_string(e.ids[i]) + "@" + std::to_string(e.offsets[i].start) + "-" +
         std::to_string(e.offsets[i].end) + " ";
  return s;
}

TEST(Tokenizer, MatchesReferenceIdsAndOffsets) {
  const json& cases = golden()["cases"];
  // Guards against a golden file that is empty or cut short, with which the loop below would pass
  // while checking little or nothing.
  ASSERT_GT(cases.size(), 50u);
  for (const json& c : cases) {
    const std::string text = c["text"].get<std::string>();
    // Dumping the text as JSON quotes it and escapes control characters, which keeps the trace on
    // one line; long texts are cut to 120 bytes.
    SCOPED_TRACE(c["variant"].get<std::string>() + ": " + json(text).dump().substr(0, 120));
    Encoding want;
    for (const json& id : c["ids"]) want.ids.push_back(id.get<uint32_t>());
    for (const json& o : c["offsets"]) want.offsets.push_back({o[0].get<size_t>(), o[1].get<size_t>()});
    auto got = variant(c["variant"].get<std::string>()).encode(text);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    // Ids and offsets share one expectation so that a mismatch in either prints both full
    // sequences together.
    EXPECT_TRUE(got->ids == want.ids && got->offsets == want.offsets)
        << "got  " << show(*got) << "\nwant " << show(want);
  }
}

// The reference library normalises with Unicode 9.0 tables: a mark assigned later is, for it, an
// unassigned character (class 0, never decomposed or composed), while marks of Unicode 9.0 itself
// are still reordered and composed. Ids and offsets from the reference on the Qwen3 file.
TEST(Tokenizer, MarksNewerThanItsUnicodeTablesActAsUnassigned) {
  struct Case {
    // The last case splits its literal before "b" because a hex escape takes every hex digit that
    // follows, and b is one.
    const char* text;
    std::vector<uint32_t> ids;
    std::vector<Offsets> offsets;
  };
  // Offsets are byte ranges in the input, and tokens that split one character all carry its whole
  // range: U+1AC1 takes three bytes, so its three tokens each have {0, 3}. Reordered marks take
  // ranges by position. In the x U+08D4 U+0323 case the tokens 136 and 96 of U+0323 come first and
  // get {1, 4}, although that mark was at bytes 4 to 6. A composed letter keeps only the range of
  // its base letter, as 20229 does with {0, 1}.
  const Case cases[] = {
      {"\xE1\xAB\x81\xCC\xA3", {157, 104, 223, 136, 96}, {{0, 3}, {0, 3}, {0, 3}, {3, 5}, {3, 5}}},  // U+1AC1 U+0323
      {"a\xE1\xB7\xBA\xCC\x81", {64, 157, 115, 118, 53839}, {{0, 1}, {1, 4}, {1, 4}, {1, 4}, {4, 6}}},  // a U+1DFA U+0301
      {"e\xE1\xAB\x80\xCC\x81", {68, 157, 104, 222, 53839}, {{0, 1}, {1, 4}, {1, 4}, {1, 4}, {4, 6}}},  // e U+1AC0 U+0301
      {"a\xF0\x91\xBD\x82\xCC\xA3", {64, 128240, 121, 224, 136, 96}, {{0, 1}, {1, 5}, {1, 5}, {1, 5}, {5, 7}, {5, 7}}},  // a U+11F42 U+0323
      {"a\xF0\x91\xB5\x82\xCC\xA3", {64, 128240, 113, 224, 136, 96}, {{0, 1}, {1, 5}, {1, 5}, {1, 5}, {5, 7}, {5, 7}}},  // a U+11D42 U+0323
      {"\xF0\x91\xA4\xB5\xF0\x91\xA4\xB0", {128240, 97, 113, 128240, 97, 108}, {{0, 4}, {0, 4}, {0, 4}, {4, 8}, {4, 8}, {4, 8}}},  // U+11935 U+11930
      {"\xF0\x91\xA4\xB8", {128240, 97, 116}, {{0, 4}, {0, 4}, {0, 4}}},  // U+11938
      {"x\xE0\xA3\x94\xCC\xA3", {87, 136, 96, 156, 96, 242}, {{0, 1}, {1, 4}, {1, 4}, {4, 6}, {4, 6}, {4, 6}}},  // x U+08D4 U+0323
      {"a\xCC\x81\xE0\xA3\x94\xCC\xA3", {20229, 53839, 156, 96, 242}, {{0, 1}, {3, 6}, {6, 8}, {6, 8}, {6, 8}}},  // a U+0301 U+08D4 U+0323
      {"\xF0\x9E\xA5\x84\xCC\xA3", {136, 96, 172, 252, 98, 226}, {{0, 4}, {0, 4}, {4, 6}, {4, 6}, {4, 6}, {4, 6}}},  // U+1E944 U+0323
      {"e\xCC\x81\xCC\xA3 a\xCC\xA3\xCC\x81", {124635, 53839, 220, 20229, 53839}, {{0, 1}, {3, 5}, {5, 6}, {6, 7}, {9, 11}}},  // e U+0301 U+0323   a U+0323 U+0301
      {"\xE1\xAB\x81\xCC\xA3" "b \xE1\xB7\xBA", {157, 104, 223, 136, 96, 65, 86089, 115, 118}, {{0, 3}, {0, 3}, {0, 3}, {3, 5}, {3, 5}, {5, 6}, {6, 10}, {7, 10}, {7, 10}}},  // U+1AC1 U+0323 b   U+1DFA
  };
  const Tokenizer& t = variant("base");
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.text).dump());
    auto got = t.encode(c.text);
    ASSERT_TRUE(got.ok()) << got.error().to_string();
    EXPECT_EQ(got->ids, c.ids);
    EXPECT_EQ(got->offsets, c.offsets);
  }
}

// The encoder may stop once it has enough tokens, but the tokens it returns must not depend on the
// limit. Each shortened result is compared with the start of the full one.
TEST(Tokenizer, StoppingEarlyGivesThePrefixOfTheFullEncoding) {
  const Tokenizer& t = variant("base");
  for (const json& c : golden()["cases"]) {
    // Only long texts are used, so that the limits 1, 7 and 255 all fall well inside the encoding.
    if (c["variant"] != "base" || c["ids"].size() < 300) continue;
    const std::string text = c["text"].get<std::string>();
    auto full = t.encode(text);
    ASSERT_TRUE(full.ok());
    // The last three limits sit around the end: with 400 ids they are 399, 400 and 405, and the
    // expected sizes are 399, 400 and 400.
    for (size_t limit : {size_t{1}, size_t{7}, size_t{255}, full->ids.size() - 1, full->ids.size(),
                         full->ids.size() + 5}) {
      auto part = t.encode(text, limit);
      ASSERT_TRUE(part.ok());
      size_t n = std::min(limit, full->ids.size());
      ASSERT_EQ(part->ids.size(), n);
      // std::equal with three iterators reads as many elements from full as part holds, so the
      // size assertion above has to come first.
      EXPECT_TRUE(std::equal(part->ids.begin(), part->ids.end(), full->ids.begin()));
      EXPECT_TRUE(std::equal(part->offsets.begin(), part->offsets.end(), full->offsets.begin()));
    }
    // Zero is a real limit that yields no tokens; it does not mean unlimited.
    EXPECT_TRUE(t.encode(text, 0)->ids.empty());
  }
}

TEST(Tokenizer, LooksUpTokensByText) {
  const Tokenizer& t = variant("base");
  EXPECT_EQ(t.token_to_id("<|endoftext|>"), 151643u);
  EXPECT_EQ(t.token_to_id("<|vision_start|>"), 151652u);
  // Lookup takes the vocabulary's own spelling. Byte-level vocabularies write a space as U+0120,
  // the bytes C4 A0, so this is the token for " the".
  EXPECT_EQ(t.token_to_id("\xC4\xA0the"), 279u);  // "Ġthe"
  EXPECT_EQ(t.token_to_id("<|no such token|>"), std::nullopt);
  const Tokenizer& tiny = variant("tiny");
  EXPECT_TRUE(tiny.token_to_id("<|doc|>").has_value());
  // The two added tokens have consecutive ids in the tiny file; reordering them there breaks this
  // check.
  EXPECT_EQ(tiny.token_to_id("<|boundary|>"), *tiny.token_to_id("<|doc|>") + 1);
}

TEST(Tokenizer, LoadsFromAFile) {
  auto t = Tokenizer::from_file(kTiny);
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  auto e = t->encode("Hello world");
  ASSERT_TRUE(e.ok());
  // The space belongs to the second token, so its range starts at 5 and not at 6.
  EXPECT_EQ(e->offsets, (std::vector<Offsets>{{0, 5}, {5, 11}}));

  auto missing = Tokenizer::from_file(std::string(QUILLO_TEST_DIR) + "/golden/no-such-file.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("No such file"), std::string::npos);
  // A directory exists but has no contents to read, so it must give its own error and not pass as
  // an empty file or a missing one.
  auto folder = Tokenizer::from_file(QUILLO_TEST_DIR);
  ASSERT_FALSE(folder.ok());
  EXPECT_NE(folder.error().to_string().find("Is a directory"), std::string::npos);
}

TEST(Tokenizer, RefusesInvalidText) {
  // C3 opens a two-byte UTF-8 sequence, and "(" is not a continuation byte. The whole text is
  // refused, including the valid "ab" before it.
  auto e = variant("tiny").encode("ab\xC3(");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "the text is not valid UTF-8");
}

// Each case makes one change to a tokenizer that otherwise loads, so the message must come from
// that change. Settings that would alter the output have to be refused at load time, not ignored.
TEST(Tokenizer, RefusesWhatItCannotRun) {
  struct Case {
    const char* what;
    json patch;  // merged into the tiny tokenizer (a "model" object merges key by key)
    const char* message;
  };
  // In these initializer lists, a list made up only of pairs that start with a string becomes a
  // JSON object, and other lists become arrays. That is why a list of steps needs one more level
  // of braces than a single step.
  const Case cases[] = {
      {"model type", {{"model", {{"type", "WordPiece"}}}}, "unsupported model type \"WordPiece\""},
      {"normalizer", {{"normalizer", {{"type", "NFKC"}}}}, "unsupported normalizer type \"NFKC\""},
      {"nested normalizer",
       {{"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFC"}}, {{"type", "Lowercase"}}}}}}},
       "unsupported normalizer type \"Lowercase\""},
      {"pre-tokenizer", {{"pre_tokenizer", {{"type", "Whitespace"}}}},
       "unsupported pre-tokenizer type \"Whitespace\""},
      {"normalizer list", {{"normalizer", {{"type", "Sequence"}}}},
       "normalizer Sequence needs a list \"normalizers\""},
      {"pre-tokenizer list", {{"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", 1}}}},
       "pre-tokenizer Sequence needs a list \"pretokenizers\""},
      {"post-processor list", {{"post_processor", {{"type", "Sequence"}}}}, "post-processor Sequence needs a list \"processors\""},
      {"nested post-processor",
       {{"post_processor", {{"type", "Sequence"}, {"processors", {{{"type", "RobertaProcessing"}}}}}}},
       "post-processor RobertaProcessing with trim_offsets is not supported"},
      {"truncation", {{"truncation", {{"max_length", 512}}}}, "truncation is not supported"},
      {"padding", {{"padding", {{"strategy", "BatchLongest"}}}}, "padding is not supported"},
      {"dropout", {{"model", {{"dropout", 0.1}}}}, "BPE dropout is not supported"},
      {"byte fallback", {{"model", {{"byte_fallback", true}}}}, "BPE byte_fallback is not supported"},
      {"subword prefix", {{"model", {{"continuing_subword_prefix", "##"}}}},
       "BPE continuing_subword_prefix is not supported"},
      {"merge outside vocabulary", {{"model", {{"merges", {"a zz"}}}}},
       "merge \"a zz\" uses a token outside the vocabulary"},
      {"merge shape", {{"model", {{"merges", {"ab"}}}}}, "merge \"ab\" is not two tokens"},
      {"unknown token", {{"model", {{"unk_token", "<unk>"}}}},
       "the unknown token \"<unk>\" is not in the vocabulary"},
      {"bad regex",
       {{"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"Regex", "(a"}}}, {"behavior", "Isolated"}, {"invert", false}}}},
       "pre-tokenizer Split: invalid pattern \"(a\": end pattern with unmatched parenthesis"},
      {"behaviour",
       {{"pre_tokenizer",
         {{"type", "Split"}, {"pattern", {{"String", "a"}}}, {"behavior", "Sideways"}, {"invert", false}}}},
       "pre-tokenizer Split: unknown behavior \"Sideways\""},
      {"missing field", {{"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}}},
       "pre-tokenizer ByteLevel: missing field \"trim_offsets\""},
      {"trimming post-processor",
       {{"post_processor", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}}}},
       "post-processor ByteLevel with trim_offsets is not supported"},
      {"added token without id", {{"added_tokens", {{{"content", "<x>"}}}}},
       "added token {\"content\":\"<x>\"} has no valid \"id\""},
      {"added token without flags", {{"added_tokens", {{{"id", 300}, {"content", "<x>"}}}}},
       "added token \"<x>\": missing field \"single_word\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for every case keeps one patch from leaking into the next.
    json j = tiny_json();
    for (const auto& [key, value] : c.patch.items()) {
      // Merging inside "model" lets a patch such as dropout 0.1 leave the vocabulary and merges in
      // place; replacing the object would trigger a different error first.
      if (key == "model")
        for (const auto& [k, v] : value.items()) j["model"][k] = v;
      else
        j[key] = value;
    }
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), c.message);
  }
  auto bad = Tokenizer::from_json("{\"model\": ");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 only tests whether the message starts with the prefix. The rest is the
  // parser's wording and is left unchecked.
  EXPECT_EQ(bad.error().to_string().rfind("invalid JSON: ", 0), 0u);
}

TEST(Tokenizer, UnknownCharactersUseTheUnknownToken) {
  // A character-level vocabulary without the byte-level pre-tokenizer.
  json j = {{"model",
             {{"type", "BPE"},
              {"unk_token", "?"},
              {"vocab", {{"a", 0}, {"b", 1}, {"ab", 2}, {"?", 3}}},
              {"merges", {"a b"}}}}};
  for (bool fuse : {false, true}) {
    j["model"]["fuse_unk"] = fuse;
    auto t = Tokenizer::from_json(j.dump());
    ASSERT_TRUE(t.ok()) << t.error().to_string();
    auto e = t->encode("abxyb");
    ASSERT_TRUE(e.ok());
    // In "abxyb" the first two characters merge into id 2, and x and y are both unknown. Fused,
    // they become a single id 3 over bytes 2 to 4; otherwise each gives its own id 3. The final b
    // is id 1 in both runs.
    if (fuse) {
      EXPECT_EQ(e->ids, (std::vector<uint32_t>{2, 3, 1}));
      EXPECT_EQ(e->offsets, (std::vector<Offsets>{{0, 2}, {2, 4}, {4, 5}}));
    } else {
      EXPECT_EQ(e->ids, (std::vector<uint32_t>{2, 3, 3, 1}));
    }
  }
}

}  // namespace
