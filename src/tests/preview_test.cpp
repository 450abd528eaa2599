/*
 * Checks that preview trimming collapses whitespace, counts characters and marks a cut with "...".
 * A table and a long Cyrillic line pin chosen results, then random lines compare the library's two
 * entry points with a simple reference written here. The reference decides one character at a
 * time, so its rule can be read directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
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
  // Each letter takes two bytes in UTF-8, so a limit applied to bytes would cut after 50 letters
  // instead of 100.
  for (int i = 0; i < 101; ++i) line += "\u0416";
  for (int i = 0; i < 100; ++i) want += "\u0416";
  EXPECT_EQ(trim_preview(line, 100), want + "...");
  EXPECT_EQ(trim_preview(want, 100), want);
}

// The plain form of the rule, character by character, to compare the faster one with.
std::string plain_trim_preview(std::string_view line, size_t limit) {
  std::string out;
  size_t count = 0;
  bool any_word = false, pending_space = false;
  for (size_t i = 0; i < line.size();) {
    size_t start = i;
    char32_t cp = quillo::utf8::next(line, i);
    if (quillo::unicode::is_whitespace(cp)) {
      if (any_word) pending_space = true;
      continue;
    }
    // A space is held back until another word starts, so trailing whitespace uses up no room. With
    // "hello world" and limit 6, the space is the sixth character, then "w" meets the full count
    // and the result is "hello ...".
    if (pending_space) {
      if (count >= limit) return out + "...";
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    if (count >= limit) return out + "...";
    out.append(line.substr(start, i - start));
    ++count;
    any_word = true;
  }
  return any_word ? out : "(blank line)";
}

TEST(TrimPreview, AgreesWithTheCharacterByCharacterRule) {
  const std::vector<std::string> pieces = {"a", "bc", " ", "  ", "\t", "\r", "\u00A0", "\u3000", "\u0416", "\xff", "\xe2\x82",
                                           "\U0001F600", ".", "x y"};
  // The fixed seed repeats the same lines on every run. The pieces include broken UTF-8, and
  // limits run from 0 to 29.
  std::mt19937_64 rng(5);
  for (int round = 0; round < 5000; ++round) {
    std::string line;
    for (size_t k = rng() % 40; k > 0; --k) line += pieces[rng() % pieces.size()];
    const size_t limit = rng() % 30;
    // Starting from "head" shows that appending keeps the text already there.
    std::string appended = "head";
    quillo::preview::append_trim_preview(appended, line, limit);
    ASSERT_EQ(trim_preview(line, limit), plain_trim_preview(line, limit)) << line << " " << limit;
    ASSERT_EQ(appended, "head" + plain_trim_preview(line, limit)) << line;
  }
}
