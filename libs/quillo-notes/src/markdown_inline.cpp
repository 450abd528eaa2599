#include "markdown_inline.hpp"

#include <array>

#include "markdown_images.hpp"
#include "quillo/notes/tag_syntax.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::markdown {
namespace {

constexpr size_t kNone = SIZE_MAX;

using unicode::is_ascii_punctuation;
using unicode::is_ascii_whitespace;

size_t run_length(std::string_view text, size_t pos, char c) {
  size_t i = pos;
  while (i < text.size() && text[i] == c) ++i;
  detail::scan_steps += i - pos;
  return i - pos;
}

bool starts_with_at(std::string_view text, size_t pos, std::string_view prefix) {
  return pos <= text.size() && text.substr(pos, prefix.size()) == prefix;
}

// Searches for the closing delimiter run of emphasis. The plain scan from a content start is
// memoised for the whole text after its first failure, so a line full of unmatched delimiters
// stays linear: the scan is a fixed walk over positions, and the answer from a position is the
// answer from the next position it walks to.
class EmphasisCloser {
 public:
  EmphasisCloser(std::string_view text, char delimiter, size_t width)
      : text_(text), delimiter_(delimiter), width_(width) {}

  size_t find(size_t from) {
    if (!memo_.empty()) {
      ++detail::scan_steps;
      return from < memo_.size() ? memo_[from] : kNone;
    }
    size_t p = from;
    while (p < text_.size()) {
      ++detail::scan_steps;
      if (size_t close = step(p); close != kNone) return close;
    }
    build();
    return kNone;
  }

 private:
  // One step of the walk at `p`: the closing position, or kNone after moving `p` on.
  size_t step(size_t& p) const {
    char c = text_[p];
    if (c == '\\' && p + 1 < text_.size() && is_ascii_punctuation(text_[p + 1])) {
      p += 2;
      return kNone;
    }
    if (c == delimiter_) {
      size_t u = run_length(text_, p, delimiter_);
      if (u >= width_ && p > 0 && !is_ascii_whitespace(text_[p - 1])) return p;
      p += u;
      return kNone;
    }
    ++p;
    return kNone;
  }

  void build() {
    size_t n = text_.size();
    memo_.assign(n + 1, kNone);
    size_t run = 0;  // length of the delimiter run starting at p
    for (size_t p = n; p-- > 0;) {
      ++detail::scan_steps;
      char c = text_[p];
      run = c == delimiter_ ? run + 1 : 0;
      if (c == '\\' && p + 1 < n && is_ascii_punctuation(text_[p + 1])) {
        memo_[p] = memo_[p + 2];
      } else if (c == delimiter_) {
        bool closes = run >= width_ && p > 0 && !is_ascii_whitespace(text_[p - 1]);
        memo_[p] = closes ? p : memo_[p + run];
      } else {
        memo_[p] = memo_[p + 1];
      }
    }
  }

  std::string_view text_;
  char delimiter_;
  size_t width_;
  std::vector<size_t> memo_;
};

class InlineScanner {
 public:
  InlineScanner(std::string_view text, size_t base, bool marks_only, std::vector<Span>& out)
      : text_(text), base_(base), marks_only_(marks_only), closers_(text),
        emphasis_{{{text, '*', 1}, {text, '*', 2}, {text, '*', 3}, {text, '_', 1}, {text, '_', 2},
                   {text, '_', 3}}},
        spans_(out) {
    size_t last = text.rfind("]]");
    last_double_close_ = last == std::string_view::npos ? kNone : last;
  }

  void run() {
    size_t n = text_.size();
    while (o_ < n) {
      ++detail::scan_steps;
      // Most bytes start nothing: pass over them in one go.
      if (passes(o_)) {
        size_t e = o_ + 1;
        while (e < n && passes(e)) ++e;
        detail::scan_steps += e - o_ - 1;
        o_ = e;
        continue;
      }
      if (!construct_at()) plain_at();
    }
    if (last_ < n) push(span::Text{}, last_, n);
  }

 private:
  // Tags and wikilinks: all that a scan for marks keeps.
  static bool is_mark(const SpanKind& kind) {
    return std::holds_alternative<span::Tag>(kind) || std::holds_alternative<span::WikiLink>(kind);
  }

  void keep(Span&& s) {
    if (!marks_only_ || is_mark(s.kind)) spans_.push_back(std::move(s));
  }

  void push(SpanKind kind, size_t start, size_t end) { keep({std::move(kind), base_ + start, base_ + end}); }

  // Emits the pending text before `o_`, then the construct's spans; moves on to `end`.
  void emit(std::vector<Span> construct, size_t end) {
    if (last_ < o_) push(span::Text{}, last_, o_);
    for (auto& s : construct) keep(std::move(s));
    o_ = last_ = end;
  }
  template <class... Spans>
  void emit_spans(size_t end, Spans&&... construct) {
    if (last_ < o_) push(span::Text{}, last_, o_);
    (keep(std::move(construct)), ...);
    o_ = last_ = end;
  }

  // Tries the constructs that start at `o_`; true when one was taken or bytes were skipped.
  bool construct_at() {
    char c = text_[o_];
    switch (c) {
      case '\\':
        if (o_ + 1 < text_.size() && is_ascii_punctuation(text_[o_ + 1])) {
          o_ += 2;
          return true;
        }
        return false;
      case '`':
        return code_span();
      case '~':
        return strikethrough();
      case '!':
        return image();
      case '*':
      case '_':
        return emphasis(c);
      case '[':
        return wikilink() || link();
      default:
        return false;
    }
  }

  bool code_span() {
    size_t k = run_length(text_, o_, '`');
    auto close = code_span_close(text_, o_, code_spans_);
    if (!close) {
      o_ += k;
      return true;
    }
    emit_spans(*close + k, Span{span::Syntax{}, base_ + o_, base_ + o_ + k},
               Span{span::Code{}, base_ + o_ + k, base_ + *close}, Span{span::Syntax{}, base_ + *close, base_ + *close + k});
    return true;
  }

  // The next "~~" at or after `from` that is not preceded by an odd number of backslashes. A
  // failed search fails for every later start too, which keeps repeated attempts linear.
  size_t strike_close(size_t from) {
    if (from >= strike_fails_from_) return kNone;
    size_t p = from;
    while (p + 1 < text_.size()) {
      ++detail::scan_steps;
      if (text_[p] == '~' && text_[p + 1] == '~') {
        size_t backslashes = 0;
        while (backslashes < p && text_[p - 1 - backslashes] == '\\') ++backslashes;
        detail::scan_steps += backslashes;
        if (backslashes % 2 == 0) return p;
      }
      ++p;
    }
    strike_fails_from_ = from;
    return kNone;
  }

  bool strikethrough() {
    if (o_ + 1 >= text_.size() || text_[o_ + 1] != '~') return false;
    size_t p = strike_close(o_ + 2);
    if (p == kNone) return false;
    emit_spans(p + 2, Span{span::Syntax{}, base_ + o_, base_ + o_ + 2}, Span{span::Strikethrough{}, base_ + o_ + 2, base_ + p},
               Span{span::Syntax{}, base_ + p, base_ + p + 2});
    return true;
  }

  bool image() {
    if (starts_with_at(text_, o_ + 1, "[[")) {
      if (last_double_close_ == kNone || last_double_close_ < o_ + 3) return false;
      auto embed = parse_obsidian_image_embed(text_, o_, base_);
      if (!embed) return false;
      emit(std::move(embed->spans), embed->end);
      return true;
    }
    if (o_ + 1 < text_.size() && text_[o_ + 1] == '[') {
      auto img = parse_markdown_image_with_path_resolver(text_, o_, base_,
                                                         markdown_inline_image_path, closers_);
      if (!img) return false;
      emit(std::move(img->spans), img->end);
      return true;
    }
    return false;
  }

  bool emphasis(char delimiter) {
    size_t m = run_length(text_, o_, delimiter);
    for (size_t n = std::min<size_t>(m, 3); n >= 1; --n) {
      size_t c = o_ + n;
      if (c >= text_.size() || is_ascii_whitespace(text_[c])) continue;
      size_t p = emphasis_[(delimiter == '_' ? 3 : 0) + n - 1].find(c);
      if (p == kNone) continue;
      SpanKind kind = n == 1 ? SpanKind{span::Italic{}}
                      : n == 2 ? SpanKind{span::Bold{}}
                               : SpanKind{span::BoldItalic{}};
      emit_spans(p + n, Span{span::Syntax{}, base_ + o_, base_ + c}, Span{std::move(kind), base_ + c, base_ + p},
                 Span{span::Syntax{}, base_ + p, base_ + p + n});
      return true;
    }
    return false;
  }

  bool wikilink() {
    if (o_ + 1 >= text_.size() || text_[o_ + 1] != '[') return false;
    if (last_double_close_ == kNone || last_double_close_ < o_ + 2 || o_ + 3 >= text_.size()) {
      return false;
    }
    size_t close = text_.find("]]", o_ + 2);
    detail::scan_steps += close - o_;
    if (close == o_ + 2) return false;  // "[[]]" is tried as a link
    auto target = wiki_link_target_and_alias(text_.substr(o_ + 2, close - (o_ + 2)));
    emit_spans(close + 2, Span{span::Syntax{}, base_ + o_, base_ + o_ + 2},
               Span{span::WikiLink{std::move(target.target), std::move(target.alias)}, base_ + o_ + 2, base_ + close},
               Span{span::Syntax{}, base_ + close, base_ + close + 2});
    return true;
  }

  bool link() {
    auto q = closing_bracket(text_, o_, closers_);
    if (!q || *q <= o_ + 1) return false;
    if (*q + 1 >= text_.size() || text_[*q + 1] != '(') return false;
    auto r = closing_parenthesis(text_, *q + 1, closers_);
    if (!r) return false;
    std::string_view inner = unicode::trim(text_.substr(*q + 2, *r - (*q + 2)));
    if (inner.empty()) return false;
    std::string url;
    if (inner.front() == '<') {
      auto destination = markdown_image_destination(inner);
      if (!destination) return false;
      url = std::move(*destination);
    } else {
      // The destination ends at the first whitespace that no backslash escapes; a title after it
      // is ignored.
      size_t end = 0;
      while (end < inner.size()) {
        unicode::Decoded d = unicode::decode(inner, end);
        if (d.valid && unicode::is_whitespace(d.code_point) && !(end > 0 && inner[end - 1] == '\\')) {
          break;
        }
        end += d.length;
      }
      detail::scan_steps += end;
      url = unescape_markdown_destination(inner.substr(0, end));
      if (url.empty()) return false;
    }
    emit_spans(*r + 1, Span{span::Syntax{}, base_ + o_, base_ + o_ + 1}, Span{span::Link{std::move(url)}, base_ + o_ + 1, base_ + *q},
               Span{span::Syntax{}, base_ + *q, base_ + *r + 1});
    return true;
  }

  // An ASCII byte that no construct, web address or tag starts with: `construct_at`, `url` and
  // `tag` all decline it and `plain_at` moves one byte on.
  static bool plain_byte(char c) {
    static constexpr auto table = [] {
      std::array<bool, 256> t{};
      for (int b = 0; b < 0x80; ++b) t[b] = true;
      for (unsigned char b : std::string_view("\\`~!*_[h#")) t[b] = false;
      return t;
    }();
    return table[static_cast<unsigned char>(c)];
  }

  // Whether the byte at `p` starts nothing: a plain byte, or an "h" that starts no "http" (the
  // only thing an "h" can start is a web address; English text is full of them).
  bool passes(size_t p) const {
    const char c = text_[p];
    return plain_byte(c) || (c == 'h' && text_.compare(p, 4, "http") != 0);
  }

  // Web address, tag, or one plain character.
  void plain_at() {
    if (url()) return;
    if (tag()) return;
    o_ += std::max<size_t>(1, unicode::char_length(text_, o_));
  }

  bool url() {
    size_t scheme;
    if (text_[o_] != 'h') return false;
    if (starts_with_at(text_, o_, "https://")) {
      scheme = 8;
    } else if (starts_with_at(text_, o_, "http://")) {
      scheme = 7;
    } else {
      return false;
    }
    if (o_ > 0 && unicode::is_ascii_alphanumeric(text_[o_ - 1])) return false;
    size_t e = o_;
    long parens = 0, brackets = 0;  // closers minus openers passed
    while (e < text_.size()) {
      ++detail::scan_steps;
      char c = text_[e];
      if (c == '"' || c == '<' || c == '>' || c == '`') break;
      unicode::Decoded d = unicode::decode(text_, e);
      if (d.valid && unicode::is_whitespace(d.code_point)) break;
      if (c == '(') --parens;
      if (c == ')') ++parens;
      if (c == '[') --brackets;
      if (c == ']') ++brackets;
      e += d.length;
    }
    while (e > o_) {
      char c = text_[e - 1];
      if (c == '!' || c == ',' || c == '.' || c == ':' || c == ';' || c == '?') {
        --e;
      } else if (c == ')' && parens > 0) {
        --e;
        --parens;
      } else if (c == ']' && brackets > 0) {
        --e;
        --brackets;
      } else {
        break;
      }
    }
    if (e <= o_ + scheme) return false;
    // A scan for marks drops the address: it need not be copied.
    emit_spans(e, Span{span::Url{marks_only_ ? std::string() : std::string(text_.substr(o_, e - o_))}, base_ + o_, base_ + e});
    return true;
  }

  // A tag takes the whole run of characters that tags admit (letters and digits in the Unicode
  // sense, "-", "_", "/"), so "#Größe" is the same tag in a body as in front matter.
  bool tag() {
    if (text_[o_] != '#') return false;
    if (o_ > 0) {
      char before = text_[o_ - 1];
      if (unicode::is_ascii_alphanumeric(before) || before == '-' || before == '/' || before == '_') {
        return false;
      }
    }
    size_t e = o_ + 1;
    while (e < text_.size()) {
      ++detail::scan_steps;
      char c = text_[e];
      if (c == '-' || c == '/' || c == '_') {
        ++e;
        continue;
      }
      unicode::Decoded d = unicode::decode(text_, e);
      if (!d.valid || !unicode::is_alphanumeric(d.code_point)) break;
      e += d.length;
    }
    if (e == o_ + 1 || !tag_syntax::is_valid_tag(text_.substr(o_ + 1, e - o_ - 1))) return false;
    emit_spans(e, Span{span::Tag{}, base_ + o_, base_ + e});
    return true;
  }

  std::string_view text_;
  size_t base_;
  bool marks_only_;
  size_t o_ = 0;
  size_t last_ = 0;
  size_t last_double_close_ = kNone;
  size_t strike_fails_from_ = kNone;
  BracketClosers closers_;
  CodeSpanMemo code_spans_;
  std::array<EmphasisCloser, 6> emphasis_;
  std::vector<Span>& spans_;  // appended to
};

}  // namespace

std::vector<Span> parse_inline_spans(std::string_view text, size_t base) {
  std::vector<Span> out;
  if (!text.empty()) InlineScanner(text, base, false, out).run();
  return out;
}

std::vector<Span> parse_inline_marks(std::string_view text, size_t base) {
  std::vector<Span> out;
  append_inline_marks(text, base, out);
  return out;
}

void append_inline_marks(std::string_view text, size_t base, std::vector<Span>& out) {
  if (!text.empty()) InlineScanner(text, base, true, out).run();
}

WikiLinkTarget wiki_link_target_and_alias(std::string_view inner) {
  std::string_view text = unicode::trim(inner);
  size_t bar = text.find('|');
  WikiLinkTarget out;
  out.target = std::string(unicode::trim(text.substr(0, bar)));
  if (bar != std::string_view::npos) {
    std::string_view alias = unicode::trim(text.substr(bar + 1));
    if (!alias.empty()) out.alias = std::string(alias);
  }
  return out;
}

}  // namespace quillo::markdown
