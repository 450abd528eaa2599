/*
 * Turns spans into strings that tests can compare, and checks that a parsed line's spans cover it
 * as its kind requires. `covers` chooses from the kind where coverage must begin and passes the
 * spans to `tiles`, which walks them in order with one running position. Both return an
 * AssertionResult, so a failed expectation prints the reason.
 */
#pragma once
// Test helpers: spans written as "Kind[payload]:covered text", and the tiling checks.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quillo/notes/markdown.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::markdown::testing {

// A WikiLink to "x" with alias "y" over the text "x|y" becomes "WikiLink[x|y]:x|y". Kinds that
// match none of the branches get no brackets.
inline std::string describe(std::string_view line, const Span& s) {
  std::string out(span_kind_name(s.kind));
  if (auto* w = std::get_if<span::WikiLink>(&s.kind)) {
    out += "[" + w->target + (w->alias ? "|" + *w->alias : "") + "]";
  } else if (auto* l = std::get_if<span::Link>(&s.kind)) {
    out += "[" + l->url + "]";
  } else if (auto* i = std::get_if<span::Image>(&s.kind)) {
    out += "[" + i->alt + "|" + i->path + "]";
  } else if (auto* u = std::get_if<span::Url>(&s.kind)) {
    out += "[" + u->url + "]";
  }
  out += ":";
  // Checked before cutting, because `substr` throws on a start past the end, quietly shortens a
  // length that is too long, and would get a wrapped length if the start came after the end.
  if (s.start <= s.end && s.end <= line.size()) {
    out += line.substr(s.start, s.end - s.start);
  } else {
    out += "<out of range " + std::to_string(s.start) + ".." + std::to_string(s.end) + ">";
  }
  return out;
}

inline std::vector<std::string> describe(std::string_view line, const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(describe(line, s));
  return out;
}

// The spans join without gap or overlap from `from` to `to`, and every boundary is the start of a
// character of `line`.
inline ::testing::AssertionResult tiles(std::string_view line, const std::vector<Span>& spans,
                                        size_t from, size_t to) {
  size_t pos = from;
  for (const auto& s : spans) {
    // A gap and an overlap both show up as a start that differs from the previous end.
    if (s.start != pos || s.end < s.start) {
      return ::testing::AssertionFailure()
             << "span " << to_string(s) << " does not continue at " << pos;
    }
    for (size_t b : {s.start, s.end}) {
      // In UTF-8 a byte of the form 10xxxxxx continues a character, so no boundary may point at
      // one. A boundary at the line's end has no byte to test.
      if (b < line.size() && (static_cast<unsigned char>(line[b]) & 0xC0) == 0x80) {
        return ::testing::AssertionFailure() << "span " << to_string(s) << " splits a character";
      }
    }
    // Other kinds may be empty: "****" has a Bold span from 2 to 2 between its markers.
    if ((is<span::Text>(s) || is<span::Syntax>(s) || is<span::Tag>(s) || is<span::Url>(s) ||
         is<span::Image>(s)) &&
        s.start == s.end) {
      return ::testing::AssertionFailure() << "empty span " << to_string(s);
    }
    pos = s.end;
  }
  // With no spans the position is still `from`, so an empty paragraph passes and uncovered text
  // fails.
  if (pos != to) return ::testing::AssertionFailure() << "spans end at " << pos << ", not " << to;
  return ::testing::AssertionSuccess();
}

// The coverage rule of the line's kind.
inline ::testing::AssertionResult covers(std::string_view line, const ParsedLine& parsed) {
  // The number of leading bytes that are blank, 2 for "  ## Sub".
  size_t indent = line.size() - unicode::trim_start(line).size();
  switch (parsed.kind.value) {
    case LineKind::Paragraph:
    case LineKind::TableRow:
    case LineKind::ImageLine:
      return tiles(line, parsed.spans, 0, line.size());
    case LineKind::Heading:
    case LineKind::Blockquote:
    case LineKind::BulletItem:
    case LineKind::OrderedItem:
    case LineKind::TaskOpen:
    case LineKind::TaskDone:
      // These kinds begin with their marker, and the indentation before it stays outside the
      // spans.
      if (parsed.spans.empty() || !is<span::Syntax>(parsed.spans.front())) {
        return ::testing::AssertionFailure() << "no marker span";
      }
      return tiles(line, parsed.spans, indent, line.size());
    default:
      // The remaining kinds, such as code, fences and rules, have one span that includes the
      // indentation. An empty line, possible inside a fence, must have none.
      if (line.empty()) {
        return parsed.spans.empty() ? ::testing::AssertionSuccess()
                                    : ::testing::AssertionFailure() << "span on an empty line";
      }
      if (parsed.spans.size() != 1) return ::testing::AssertionFailure() << "not one span";
      return tiles(line, parsed.spans, 0, line.size());
  }
}

}  // namespace quillo::markdown::testing
