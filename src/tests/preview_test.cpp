#include <gtest/gtest.h>

#include "quillo/preview/preview.hpp"

using quillo::preview::trim_preview;

TEST(TrimPreview, Table) {
  struct Case {
    std::string line;
    size_t limit;
    std::string want;
  } cases[] = {
      {"   ", 100, "(blank line)"},
      {"", 100, "(blank line)"},
      {"  a\tb  c ", 100, "a b c"},
      {"hello world", 6, "hello ..."},
      {"abcdefgh", 6, "abcdef..."},
      {"abcdef", 6, "abcdef"},
      {"ab  cd", 5, "ab cd"},
      {"x", 0, "..."},
      {"a\u00A0b\u3000c", 100, "a b c"},  // Unicode spaces separate words
  };
  for (const auto& c : cases) EXPECT_EQ(trim_preview(c.line, c.limit), c.want) << c.line;
}

TEST(TrimPreview, CountsCharactersNotBytes) {
  std::string line, want;
  for (int i = 0; i < 101; ++i) line += "\u0416";
  for (int i = 0; i < 100; ++i) want += "\u0416";
  EXPECT_EQ(trim_preview(line, 100), want + "...");
  EXPECT_EQ(trim_preview(want, 100), want);
}
