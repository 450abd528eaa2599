/*
 * Finds where code spans, square brackets and parentheses close in a text, and names spans for
 * printing. Lookups begin as plain scans whose cost adds up in BracketClosers::scan_work. Once
 * that passes the scan budget, the next bracket or parenthesis lookup builds an index for every
 * starting point in one backward pass, and later lookups read it. Code spans switch sooner: their
 * first failed search builds a memo, which bracket matching shares. One BracketClosers serves one
 * text, and brackets must be asked for from left to right.
 */
#include "quillo/notes/markdown_spans.hpp"
#include "markdown_internal.hpp"

#include <algorithm>

#include "quillo/notes/unicode.hpp"

namespace quillo::markdown {
namespace {

constexpr uint32_t kNone = detail::MatchIndex::kNoMatch;

size_t run_length(std::string_view text, size_t pos, char c) {
  size_t i = pos;
  while (i < text.size() && text[i] == c) ++i;
  detail::scan_steps += i - pos;
  return i - pos;
}

// Plain scans may do this much work per line before the matchers switch to their indexes.
size_t scan_budget(std::string_view text) { return 2 * text.size() + 256; }

// Indexes store positions up to text.size() as 32-bit numbers, with kNone reserved for no match. A
// text too long for that stays with the plain scans.
bool indexable(std::string_view text) { return text.size() < kNone - 1; }

// Walks the runs backwards to pair each with the nearest later run of equal length. In "`a``b`"
// the runs start at 0, 2 and 5: 0 closes at 5, and so does 3, the second byte of the middle run.
// The run at 2 gets no entry, meaning no closer.
void build_code_span_memo(std::string_view text, CodeSpanMemo& memo) {
  struct Run {
    size_t start, length;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < text.size();) {
    ++detail::scan_steps;
    if (text[i] != '`') {
      ++i;
      continue;
    }
    size_t k = run_length(text, i, '`');
    runs.push_back({i, k});
    i += k;
  }
  std::unordered_map<size_t, size_t> closes;
  std::unordered_map<size_t, size_t> nearest;  // run length -> start of the nearest later run
  for (size_t r = runs.size(); r-- > 0;) {
    ++detail::scan_steps;
    const Run& run = runs[r];
    if (auto it = nearest.find(run.length); it != nearest.end()) closes[run.start] = it->second;
    // A scan that skipped an escaped first backtick arrives one byte into the run.
    if (run.length > 1) {
      if (auto it = nearest.find(run.length - 1); it != nearest.end()) closes[run.start + 1] = it->second;
    }
    nearest[run.length] = run.start;
  }
  memo.closes = std::move(closes);
}

// The skip path of a matcher visits positions v -> next(v); a "(" (or "[") raises the depth, a ")"
// lowers it, and the answer for a scan starting at s is the first closer that brings the depth
// below zero. With up(v) the first position after v where the depth, counted from v, first goes
// below zero, the answers of all starts follow from one backward pass: a closer's up is its
// successor, an opener's is up(up(next)), anything else inherits up(next). A line feed ends the
// scan, so an answer after the first line feed on the path is void.
enum class Event { None, Open, Close, Wall };

// Calls `next` once per position, from the last byte down to 0, and `next` may keep state that
// relies on this. In "(a)b)" up[1] is 3, just after the ")" at 2, so the "(" at 0 takes closer[3],
// which is 4: a scan starting on that "(" counts it as nested.
template <class Next>
detail::MatchIndex build_match_index(std::string_view text, Next next, char open, char close) {
  size_t n = text.size();
  std::vector<uint32_t> up(n + 1, kNone), closer(n + 1, kNone), wall(n + 1, kNone);
  for (size_t v = n; v-- > 0;) {
    ++detail::scan_steps;
    size_t p = std::min(next(v), n);
    const char c = text[v];
    const Event e = c == open ? Event::Open : c == close ? Event::Close : c == '\n' ? Event::Wall : Event::None;
    wall[v] = e == Event::Wall ? static_cast<uint32_t>(v) : wall[p];
    if (e == Event::Close) {
      up[v] = static_cast<uint32_t>(p);
      closer[v] = static_cast<uint32_t>(v);
    } else if (e == Event::Open) {
      uint32_t u = up[p];
      up[v] = u == kNone ? kNone : up[u];
      closer[v] = u == kNone ? kNone : closer[u];
    } else {
      up[v] = up[p];
      closer[v] = closer[p];
    }
  }
  for (size_t v = 0; v <= n; ++v) {
    // wall is the first line feed on the skip path, so one jumped over inside a code span or
    // "<...>" does not void the answer.
    if (closer[v] != kNone && wall[v] < closer[v]) closer[v] = kNone;
  }
  return detail::MatchIndex{std::move(closer)};
}

void build_bracket_index(std::string_view text, BracketClosers& closers) {
  if (!closers.code_spans.closes) build_code_span_memo(text, closers.code_spans);
  size_t backticks = 0;  // length of the backtick run starting at v
  auto next = [&](size_t v) -> size_t {
    char c = text[v];
    backticks = c == '`' ? backticks + 1 : 0;
    if (c == '\\') return v + 2;
    if (c == '`') {
      // backticks is what remains of the run from v on. The closing run has that same length, so
      // adding it to the closer's start steps past the whole span.
      auto it = closers.code_spans.closes->find(v);
      return it != closers.code_spans.closes->end() ? it->second + backticks : v + backticks;
    }
    return v + 1;
  };
  closers.bracket_index = build_match_index(text, next, '[', ']');
}

// Repeats the jumps of scan_parenthesis. The two must change together, or a line would be matched
// differently once its index is built. Backticks get no special treatment, unlike in the bracket
// index.
void build_parenthesis_index(std::string_view text, BracketClosers& closers) {
  size_t n = text.size();
  size_t next_gt = n, next_double = n, next_single = n;  // nearest such byte after v
  auto next = [&](size_t v) -> size_t {
    char c = text[v];
    size_t result = v + 1;
    if (c == '\\') {
      result = v + 2;
    } else if (c == '<') {
      result = next_gt < n ? next_gt + 1 : n;
    } else if (c == '"' || c == '\'') {
      size_t again = c == '"' ? next_double : next_single;
      if (v > 0 && unicode::is_ascii_whitespace(text[v - 1]) && again < n) result = again + 1;
    }
    // Updated only after `result` is set, so that at v these still name the nearest byte strictly
    // after v and a quote does not pair with itself.
    if (c == '>') next_gt = v;
    if (c == '"') next_double = v;
    if (c == '\'') next_single = v;
    return result;
  };
  closers.parenthesis_index = build_match_index(text, next, '(', ')');
}

std::optional<size_t> lookup(const detail::MatchIndex& index, size_t position) {
  size_t s = position + 1;
  if (s >= index.closer.size()) return std::nullopt;
  uint32_t c = index.closer[s];
  if (c == kNone) return std::nullopt;
  return c;
}

}  // namespace

// The names must stay in the order of SpanKind's alternatives, since index() picks the entry.
std::string_view span_kind_name(const SpanKind& kind) {
  static constexpr std::string_view names[] = {"Text", "Bold", "Italic", "BoldItalic", "Code",
                                               "Strikethrough", "Tag", "WikiLink", "Link",
                                               "Image", "Url", "Syntax"};
  return names[kind.index()];
}

std::string to_string(const Span& s) {
  std::string out(span_kind_name(s.kind));
  if (auto* w = std::get_if<span::WikiLink>(&s.kind)) {
    out += "(target=\"" + w->target + "\"";
    if (w->alias) out += ", alias=\"" + *w->alias + "\"";
    out += ")";
  } else if (auto* l = std::get_if<span::Link>(&s.kind)) {
    out += "(url=\"" + l->url + "\")";
  } else if (auto* i = std::get_if<span::Image>(&s.kind)) {
    out += "(alt=\"" + i->alt + "\", path=\"" + i->path + "\")";
  } else if (auto* u = std::get_if<span::Url>(&s.kind)) {
    out += "(url=\"" + u->url + "\")";
  }
  out += "@" + std::to_string(s.start) + ".." + std::to_string(s.end);
  return out;
}

BracketClosers::BracketClosers(std::string_view text) {
  size_t last = text.rfind(']');
  has_close = last != std::string_view::npos;
  last_close = has_close ? last : 0;
}

// Returns the start of the closing run, not its end: for "``a`b``" at 0 the single backtick at 3
// is skipped and the answer is 5. The memo knows just a run's first and second byte, so once it
// exists a position deeper in a run finds no match.
std::optional<size_t> code_span_close(std::string_view text, size_t position, CodeSpanMemo& memo) {
  if (position >= text.size() || text[position] != '`') return std::nullopt;
  if (memo.closes) {
    ++detail::scan_steps;
    auto it = memo.closes->find(position);
    if (it == memo.closes->end()) return std::nullopt;
    return it->second;
  }
  size_t k = run_length(text, position, '`');
  size_t q = position + k;
  while (q < text.size()) {
    ++detail::scan_steps;
    if (text[q] != '`') {
      ++q;
      continue;
    }
    size_t u = run_length(text, q, '`');
    if (u == k) return q;
    q += u;
  }
  // A failed scan has read to the end of the text. Building the memo now keeps a line full of
  // unmatched runs from repeating that for each one.
  build_code_span_memo(text, memo);
  return std::nullopt;
}

// One scan also settles the brackets nested inside: for "[a[b]c]" at 0 it records 4 for the "[" at
// 2 and returns 6, so a later call for 2 needs no scan.
std::optional<size_t> closing_bracket(std::string_view text, size_t position,
                                      BracketClosers& closers) {
  if (position >= text.size() || !closers.has_close || closers.last_close <= position) {
    return std::nullopt;
  }
  if (!closers.bracket_index && closers.scan_work > scan_budget(text) && indexable(text)) {
    build_bracket_index(text, closers);
  }
  if (closers.bracket_index) return lookup(*closers.bracket_index, position);

  // Drops the answers left of `position`. An earlier bracket asked for again would still be marked
  // as passed but have no entry, and so look unclosed; this is why calls must move rightwards.
  closers.closers.erase(closers.closers.begin(), closers.closers.lower_bound(position));
  if (closers.passed.empty()) closers.passed.assign(text.size(), false);
  // A passed bracket without an entry was still open when its scan ended, so it has no closer.
  if (closers.passed[position]) {
    ++detail::scan_steps;
    auto it = closers.closers.find(position);
    if (it == closers.closers.end()) return std::nullopt;
    return it->second;
  }
  std::vector<size_t> open{position};
  closers.passed[position] = true;
  size_t i = position + 1;
  while (i < text.size() && i <= closers.last_close) {
    ++detail::scan_steps;
    ++closers.scan_work;
    char c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '`') {
      size_t k = run_length(text, i, '`');
      auto close = code_span_close(text, i, closers.code_spans);
      size_t to = close ? *close + k : i + k;
      closers.scan_work += to - i;
      i = to;
    } else if (c == '[') {
      open.push_back(i);
      closers.passed[i] = true;
      ++i;
    } else if (c == ']') {
      // `position` sits at the bottom of the stack and popping it returns at once, so `open` is
      // never empty here.
      size_t top = open.back();
      open.pop_back();
      closers.closers[top] = i;
      if (top == position) return i;
      ++i;
    } else if (c == '\n') {
      return std::nullopt;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

namespace {

// `position` is the opening parenthesis, and depth counts those nested inside. In (a "b)" c) the
// quote at 3 follows a space and repeats at 6, so the ")" at 5 is skipped and 9 is returned.
std::optional<size_t> scan_parenthesis(std::string_view text, size_t position, size_t& work) {
  size_t depth = 0;
  size_t i = position + 1;
  size_t n = text.size();
  while (i < n) {
    ++detail::scan_steps;
    ++work;
    char c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\n') {
      return std::nullopt;
    } else if (c == '<') {
      size_t gt = text.find('>', i + 1);
      size_t seen = (gt == std::string_view::npos ? n : gt) - i;
      detail::scan_steps += seen;
      work += seen;
      if (gt == std::string_view::npos) return std::nullopt;
      i = gt + 1;
    } else if ((c == '"' || c == '\'') && i > 0 && unicode::is_ascii_whitespace(text[i - 1])) {
      // A quote after whitespace opens a title part only when it is repeated later.
      size_t again = text.find(c, i + 1);
      size_t seen = (again == std::string_view::npos ? n : again) - i;
      detail::scan_steps += seen;
      work += seen;
      i = again == std::string_view::npos ? i + 1 : again + 1;
    } else if (c == '(') {
      ++depth;
      ++i;
    } else if (c == ')') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> closing_parenthesis(std::string_view text, size_t position) {
  size_t work = 0;
  return scan_parenthesis(text, position, work);
}

// scan_work is shared with closing_bracket, so heavy bracket scanning can also move parentheses to
// their index.
std::optional<size_t> closing_parenthesis(std::string_view text, size_t position,
                                          BracketClosers& closers) {
  if (position >= text.size()) return std::nullopt;
  if (!closers.parenthesis_index && closers.scan_work > scan_budget(text) && indexable(text)) {
    build_parenthesis_index(text, closers);
  }
  if (closers.parenthesis_index) return lookup(*closers.parenthesis_index, position);
  return scan_parenthesis(text, position, closers.scan_work);
}

namespace detail {
void build_match_indexes(std::string_view text, BracketClosers& closers) {
  if (!indexable(text)) return;
  build_bracket_index(text, closers);
  build_parenthesis_index(text, closers);
}
}  // namespace detail

}  // namespace quillo::markdown
