#pragma once
// Typed byte ranges of a markdown line, and the matchers that find where a construct ends inside
// one line: the closing backtick run of a code span, the "]" that matches a link label's "[", and
// the ")" that ends a link destination. Positions are byte offsets into the line; the matchers
// never fail, a construct without an end simply gives nothing.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillo::markdown {

namespace span {
struct Text {
  bool operator==(const Text&) const = default;
};
struct Bold {
  bool operator==(const Bold&) const = default;
};
struct Italic {
  bool operator==(const Italic&) const = default;
};
struct BoldItalic {
  bool operator==(const BoldItalic&) const = default;
};
struct Code {
  bool operator==(const Code&) const = default;
};
struct Strikethrough {
  bool operator==(const Strikethrough&) const = default;
};
struct Tag {
  bool operator==(const Tag&) const = default;
};
struct WikiLink {
  std::string target;
  std::optional<std::string> alias;
  bool operator==(const WikiLink&) const = default;
};
struct Link {
  std::string url;
  bool operator==(const Link&) const = default;
};
struct Image {
  std::string alt;
  std::string path;
  bool operator==(const Image&) const = default;
};
struct Url {
  std::string url;  // the address as written
  bool operator==(const Url&) const = default;
};
struct Syntax {
  bool operator==(const Syntax&) const = default;
};
}  // namespace span

// The variant index is the kind's numeric value (Text = 0 ... Syntax = 11).
using SpanKind = std::variant<span::Text, span::Bold, span::Italic, span::BoldItalic, span::Code,
                              span::Strikethrough, span::Tag, span::WikiLink, span::Link,
                              span::Image, span::Url, span::Syntax>;

struct Span {
  SpanKind kind;
  size_t start = 0;  // inclusive byte offset into the line
  size_t end = 0;    // exclusive
  bool operator==(const Span&) const = default;
};

template <class Kind>
bool is(const Span& s) {
  return std::holds_alternative<Kind>(s.kind);
}

// "Text", "WikiLink", ...
std::string_view span_kind_name(const SpanKind& kind);
// A readable form such as `WikiLink(target="a", alias="b")@2..9`, for diagnostics.
std::string to_string(const Span& span);

// Where the closing backtick run of a code span starts, keyed by the position of the opening run.
// Absent until a search fails; then built for the whole text at once and every later search is a
// lookup (a missing key means no closing run).
struct CodeSpanMemo {
  std::optional<std::unordered_map<size_t, size_t>> closes;
};

namespace detail {
// For every start position s of a scan that opens at s - 1: where its matching closer is, or
// `kNoMatch`. Built in one backward pass once plain scans have done more than linear work.
struct MatchIndex {
  static constexpr uint32_t kNoMatch = UINT32_MAX;
  std::vector<uint32_t> closer;
};
}  // namespace detail

// The memo one inline scan keeps for finding the ends of link labels (and link destinations).
struct BracketClosers {
  explicit BracketClosers(std::string_view text);

  bool has_close = false;  // the text holds a "]"
  size_t last_close = 0;   // index of its last "]"
  std::vector<bool> passed;          // "[" positions a label scan has passed
  std::map<size_t, size_t> closers;  // "[" position -> matching "]" position

  // Private to the matchers: the code-span memo of the label scans, and the linear-time
  // fallbacks that replace plain scans on pathological lines.
  CodeSpanMemo code_spans;
  size_t scan_work = 0;
  std::optional<detail::MatchIndex> bracket_index;
  std::optional<detail::MatchIndex> parenthesis_index;
};

// Start of the run of exactly as many backticks as the run at `position` holds, after it; runs of
// other lengths are passed over whole and backslashes play no part.
std::optional<size_t> code_span_close(std::string_view text, size_t position, CodeSpanMemo& memo);

// The "]" that matches the "[" at `position`. Backslashes skip a byte, code spans are passed
// over, nested brackets pair up, and a line feed ends the search.
std::optional<size_t> closing_bracket(std::string_view text, size_t position,
                                      BracketClosers& closers);

// The ")" that ends the destination opened by the "(" at `position`: nested parentheses pair up,
// backslashes skip a byte, "<...>" and quoted parts after whitespace are passed over, a line feed
// ends the search.
std::optional<size_t> closing_parenthesis(std::string_view text, size_t position);
// The same answer, memoised in `closers` so that many destinations on one line stay linear.
std::optional<size_t> closing_parenthesis(std::string_view text, size_t position,
                                          BracketClosers& closers);

namespace detail {
// Counts the elementary steps of the scans on this thread; tests use it to check that the work
// stays linear in the length of a line.
inline thread_local uint64_t scan_steps = 0;
}  // namespace detail

}  // namespace quillo::markdown
