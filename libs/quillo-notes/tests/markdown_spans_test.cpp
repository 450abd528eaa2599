#include <gtest/gtest.h>

#include "../src/markdown_internal.hpp"

#include "quillo/notes/markdown_spans.hpp"

namespace {

using namespace quillo::markdown;

TEST(Matchers, CodeSpanClose) {
  CodeSpanMemo memo;
  std::string_view text = "`a` ``b`c`` ``d`";
  EXPECT_EQ(code_span_close(text, 0, memo), 2u);
  EXPECT_EQ(code_span_close(text, 4, memo), 9u);
  EXPECT_FALSE(memo.closes);
  EXPECT_FALSE(code_span_close(text, 12, memo));  // two backticks, a letter, one backtick
  ASSERT_TRUE(memo.closes);                        // built by the failed search
  EXPECT_EQ(code_span_close(text, 0, memo), 2u);
  EXPECT_EQ(code_span_close(text, 4, memo), 9u);
  EXPECT_EQ(code_span_close(text, 2, memo), 7u);  // runs of other lengths are passed over
  EXPECT_FALSE(code_span_close(text, 1, memo));   // not a backtick

  // After an escaped first backtick the scan arrives one byte into the run.
  CodeSpanMemo escaped;
  std::string_view esc = "\\``x` ``";
  EXPECT_FALSE(code_span_close(esc, 5, escaped));
  EXPECT_EQ(code_span_close(esc, 2, escaped), 4u);
  EXPECT_EQ(code_span_close(esc, 1, escaped), 6u);
}

TEST(Matchers, ClosingBracket) {
  std::string_view nested = "[a [b] c](x)";
  BracketClosers closers(nested);
  EXPECT_EQ(closing_bracket(nested, 0, closers), 8u);
  EXPECT_TRUE(closers.passed[3]);
  EXPECT_EQ(closers.closers.at(3), 5u);
  EXPECT_EQ(closing_bracket(nested, 3, closers), 5u);  // answered from the memo
  EXPECT_EQ(closers.closers.count(0), 0u);             // entries before the position are dropped

  std::string_view broken = "[a\nb]";
  BracketClosers b(broken);
  EXPECT_FALSE(closing_bracket(broken, 0, b));

  std::string_view code = "[a `]` \\] b] c";
  BracketClosers c(code);
  EXPECT_EQ(closing_bracket(code, 0, c), 11u);

  std::string_view none = "[a [b c";
  BracketClosers n(none);
  EXPECT_FALSE(n.has_close);
  EXPECT_FALSE(closing_bracket(none, 0, n));

  std::string_view unmatched = "[[a] b";
  BracketClosers u(unmatched);
  EXPECT_FALSE(closing_bracket(unmatched, 0, u));
  EXPECT_EQ(closing_bracket(unmatched, 1, u), 3u);
}

TEST(Matchers, ClosingParenthesis) {
  struct Case {
    const char* text;
    std::optional<size_t> close;
  } cases[] = {
      {"(a (b) c) d)", 8},
      {"(<a)b> c) d", 8},
      {"(a \"x)\" b)", 9},
      {"(a\"x)\" b)", 4},   // a quote glued to a word opens nothing
      {"(a 'x) b)", 5},     // a quote that is never repeated opens nothing
      {"(a \\) b)", 7},
      {"(a\nb)", std::nullopt},
      {"(a (b)", std::nullopt},
      {"(a <b)", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closing_parenthesis(c.text, 0), c.close) << c.text;
    BracketClosers closers(c.text);
    detail::build_match_indexes(c.text, closers);
    EXPECT_EQ(closing_parenthesis(c.text, 0, closers), c.close) << c.text;
  }
}

}  // namespace
