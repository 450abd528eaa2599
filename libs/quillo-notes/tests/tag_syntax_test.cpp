/*
 * Fixes the tag grammar with two tables. The first gives raw input and the tag normalize_tag must
 * produce, or nullopt when it must refuse; the second gives texts is_valid_tag must accept or
 * refuse as they stand.
 */
#include <gtest/gtest.h>

#include "quillo/notes/tag_syntax.hpp"

namespace {

using quillo::tag_syntax::is_valid_tag;
using quillo::tag_syntax::normalize_tag;

TEST(TagSyntax, NormalizeTag) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"  #Project/Alpha ", "project/alpha"},
      {"##Later", "later"},
      {"#", std::nullopt},
      {"", std::nullopt},
      {"#tag/", std::nullopt},
      {"# tag", std::nullopt},
      {"#Größe", "größe"},       // only ASCII letters are lowered
      {"ÜBER", "Über"},          // the non-ASCII capital keeps its case
      {"\u3000#Work\u00a0", "work"},  // Unicode whitespace is trimmed
      {"2024", "2024"},
      {"a-b_c/D", "a-b_c/d"},
      {"a//b", std::nullopt},
      {"a b", std::nullopt},
      {"a.b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tag(c.in), c.out) << c.in;
}

TEST(TagSyntax, IsValidTag) {
  for (const char* ok : {"2024", "ünïcödé", "a-b_c/d", "日本/東京", "x²", "Ⅻ"}) {
    EXPECT_TRUE(is_valid_tag(ok)) << ok;
  }
  // Covers a byte that is not valid UTF-8 (0xFF) and a combining accent (U+0301), refused although
  // the precomposed accented letters above pass.
  for (const char* bad : {"", "/a", "a/", "a//b", "a b", "#a", "a\xFF", "a\u0301"}) {
    EXPECT_FALSE(is_valid_tag(bad)) << bad;
  }
}

}  // namespace
