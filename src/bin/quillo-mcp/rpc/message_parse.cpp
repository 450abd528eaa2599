/*
 * Parses JSON text in one forward pass with a recursive descent over a single cursor, building the
 * value in place. The entry point makes a reader for one text; it reads one value, then accepts
 * nothing but whitespace up to the end. Each step returns false on input it declines, and callers
 * pass that straight up, so a half-built value is dropped and no error position is kept. Recursion
 * follows the nesting of arrays and objects with no depth count here, so it relies on the caller's
 * limit.
 */
#include "message_parse.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "quillo/base/utf8.hpp"

namespace quillo::mcp::rpc {
namespace {

// Reading stops at the first thing declined; `ok` stays false from there.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<Json> document() {
    if (p_ < end_ && static_cast<unsigned char>(*p_) == 0xEF) return std::nullopt;  // a mark nlohmann skips
    Json v;
    if (!value(v)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return v;
  }

 private:
  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length is compared first, since the text need not end in a NUL and a cut-off "tru" must
    // not be read past its end.
    if (size_t(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out) {
    skip_space();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out);
      case '[': return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = Json(std::move(s));
        return true;
      }
      // The value is set before the word is checked; on a mismatch the false result makes the
      // caller discard it.
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool object(Json& out) {
    ++p_;
    out = Json::object();
    auto& members = out.get_ref<Json::object_t&>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      if (p_ == end_ || *p_ != '"' || !string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      Json v;
      if (!value(v)) return false;
      // emplace keeps the first value, where nlohmann's parser keeps the later: {"a":1,"a":2}
      // would give 1 instead of 2.
      if (!members.emplace(std::move(key), std::move(v)).second) return false;  // a repeated key
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(Json& out) {
    ++p_;
    out = Json::array();
    auto& items = out.get_ref<Json::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      Json v;
      // After a comma a value must follow: in [1,] the bracket reaches number(), which finds no
      // digits and declines.
      if (!value(v)) return false;
      items.push_back(std::move(v));
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // At the opening quote. Finds the closing one first, so the text is sized once.
  bool string(std::string& out) {
    const char* const begin = ++p_;
    const char* q = begin;
    while (q < end_ && *q != '"') {
      // Steps over the escaped byte too, so \" does not end the string. Each backslash before q
      // thus has its partner before q, which keeps p_[1] below in range.
      if (*q == '\\' && ++q == end_) return false;
      ++q;
    }
    if (q == end_) return false;
    out.reserve(size_t(q - begin));
    while (p_ < q) {
      const char* run = p_;
      while (p_ < q && static_cast<unsigned char>(*p_) >= 0x20 && *p_ != '\\') ++p_;
      out.append(run, size_t(p_ - run));
      if (p_ == q) break;
      if (*p_ != '\\') return false;  // a control character
      char c;
      switch (p_[1]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        default: return false;  // \u and anything else
      }
      out.push_back(c);
      p_ += 2;
    }
    p_ = q + 1;
    return utf8::is_valid(out);
  }

  // Integers of up to 18 digits, which no type overflows.
  bool number(Json& out) {
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    const char* const digits = p_;
    std::uint64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') v = v * 10 + std::uint64_t(*p_++ - '0');
    const size_t n = size_t(p_ - digits);
    // Declines a lone minus, any other byte that starts no value, and leading zeros such as 007. A
    // longer run may have wrapped v, but its count rejects it.
    if (n == 0 || n > 18 || (n > 1 && *digits == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    // Negatives are stored signed and the rest unsigned, as nlohmann's parser does: -5 is an
    // int64_t, 5 a uint64_t.
    if (negative)
      out = Json(-static_cast<std::int64_t>(v));
    else
      out = Json(v);
    return true;
  }

  const char* p_;
  const char* const end_;
};

}  // namespace

std::optional<Json> parse_plain_json(std::string_view text) { return PlainReader(text).document(); }

}  // namespace quillo::mcp::rpc
