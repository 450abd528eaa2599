/*
 * One table runs lossy and is_valid over the same inputs, so the repaired text and the verdict on
 * validity are checked together. A second test pins how context is stacked on an Error and on a
 * failed Result, the newest first.
 */
#include <gtest/gtest.h>

#include "quillo/base/error.hpp"
#include "quillo/base/utf8.hpp"

namespace {

TEST(Utf8, LossyReplacesMaximalSubparts) {
  // A hex escape takes in every hex digit that follows, so literals are split before letters such
  // as "e" and "b"; "\x9Fe" would be read as one escape too large for a char.
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"gr\xC3\xB6\xC3\x9F" "e", "gr\xC3\xB6\xC3\x9F" "e", true},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
      {"\xE0\xA4", "\xEF\xBF\xBD", false},             // truncated three-byte sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD", false},  // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      // Longer ASCII runs around the faults: at a word's start, inside one, in the tail.
      {"abcdefgh\xFFijklmnopq", "abcdefgh\xEF\xBF\xBDijklmnopq", false},
      {"abcdefghijk\xC3\xB6lmnopqrstuvw", "abcdefghijk\xC3\xB6lmnopqrstuvw", true},
      {"abcdefghijklmnopqrs\xE0\xA4", "abcdefghijklmnopqrs\xEF\xBF\xBD", false},
      {"abcdefghijklmnop", "abcdefghijklmnop", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillo::utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(quillo::utf8::is_valid(c.in), c.valid) << c.in;
  }
}

TEST(Error, ChainJoinsWithColons) {
  quillo::Error e = quillo::Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.to_string(), "outer: middle: inner");
  quillo::Result<int> r = quillo::Error("bad");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(std::move(r).context("reading x").error().to_string(), "reading x: bad");
}

}  // namespace
