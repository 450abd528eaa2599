/*
 * Parses JSON text into a Value tree whose values and keys know their line and column, then reads
 * such values into typed fields with errors that give the place. parse and parse_bytes feed
 * nlohmann's SAX parser through TrackingIterator, which publishes the read position; TreeBuilder
 * uses it at each event to find where a token starts and ends, and Cursor turns those offsets into
 * positions. Events must arrive in text order, since each token is looked for from the end of the
 * one before. read_record and read_variant check a finished value against expected names and stop
 * at the first error.
 */
#include "quillo/base/json_reader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <nlohmann/json.hpp>

#include "quillo/base/utf8.hpp"

namespace quillo::json {

namespace {

constexpr size_t kMaxDepth = kMaxNesting;

// An input iterator that publishes how far the lexer has read, so that every SAX event can be
// given the position of its token (nlohmann reports positions only for errors).
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator() = default;
  // Copies share the one pointer behind `read`, so progress shows whichever copy the parser
  // advances.
  TrackingIterator(const char* p, const char** read) : p_(p), read_(read) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    ++p_;
    // The lexer takes a byte and then steps, so the published pointer lies just past the last byte
    // taken.
    if (read_) *read_ = p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const TrackingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_ = nullptr;
  const char** read_ = nullptr;
};

// Turns byte offsets into line and column, moving forward only (events come in order).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  // Position after reading `offset` bytes: the column counts characters, not bytes.
  Position at(size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < offset_) {  // never expected; recount from the start
      offset_ = 0;
      pos_ = Position{};
    }
    // With a 7 at offset 4 of "{", newline, two spaces, 7, at(5) resets the column to 0 at the
    // newline and then counts two spaces and the digit: column 3.
    for (; offset_ < offset; ++offset_) {
      unsigned char c = static_cast<unsigned char>(text_[offset_]);
      if (c == '\n') {
        ++pos_.line;
        // Zero, not one: the next character counted brings the column to 1. UTF-8 continuation
        // bytes (10xxxxxx) add nothing below, so a two-byte letter is one column.
        pos_.column = 0;
      } else if ((c & 0xC0) != 0x80) {
        ++pos_.column;
      }
    }
    return pos_;
  }

 private:
  std::string_view text_;
  size_t offset_ = 0;
  Position pos_;
};

std::string error_text(std::string_view message, Position at) {
  std::string s(message);
  s += " at line ";
  s += std::to_string(at.line);
  s += " column ";
  s += std::to_string(at.column);
  return s;
}

// nlohmann's exception text without its id prefix and its own position.
std::string plain_message(const nlohmann::json::exception& ex) {
  std::string s = ex.what();
  if (s.size() > 1 && s[0] == '[') {
    size_t close = s.find("] ");
    if (close != std::string::npos) s.erase(0, close + 2);
  }
  if (s.rfind("parse error", 0) == 0) {
    size_t colon = s.find(": ");
    if (colon != std::string::npos) s.erase(0, colon + 2);
  }
  return s;
}

}  // namespace

// Builds the Value tree from SAX events.
class TreeBuilder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // `read` is the address of the pointer that the iterators move, and `replaced`, when not null,
  // lists in ascending order the offsets of bytes that parse_bytes overwrote.
  TreeBuilder(std::string_view text, const char** read, const std::vector<size_t>* replaced)
      : text_(text), read_(read), cursor_(text), replaced_(replaced) {}

  bool null() { return add(of_kind(Value::Kind::Null), consumed()); }
  bool boolean(bool b) {
    Value v = of_kind(Value::Kind::Bool);
    v.bool_ = b;
    return add(std::move(v), consumed());
  }
  bool number_integer(number_integer_t n) {
    Value v = of_kind(Value::Kind::Integer);
    // Only a value below zero goes to int_; the rest go to uint_, so -0 becomes a plain 0.
    if (n < 0) {
      v.negative_ = true;
      v.int_ = n;
    } else {
      v.uint_ = static_cast<uint64_t>(n);
    }
    return add(std::move(v), number_end());
  }
  bool number_unsigned(number_unsigned_t n) {
    Value v = of_kind(Value::Kind::Integer);
    v.uint_ = n;
    return add(std::move(v), number_end());
  }
  // The literal is kept beside the double so that describe can show the number as it was written.
  // An integer too large for 64 bits also arrives here, because nlohmann falls back to a double.
  bool number_float(number_float_t f, const string_t& literal) {
    Value v = of_kind(Value::Kind::Float);
    v.float_ = f;
    v.text_ = literal;
    return add(std::move(v), number_end());
  }
  bool string(string_t& s) {
    Value v = of_kind(Value::Kind::String);
    size_t end = consumed();
    // Must run before add, which moves last_end_ and with it the result of token_start.
    v.text_utf8_ = !replaced_in(token_start(), end);
    v.text_ = std::move(s);
    return add(std::move(v), end);
  }
  bool binary(binary_t&) { return fail("binary values are not JSON", consumed()); }

  bool start_object(std::size_t) { return open(Value::Kind::Object); }
  bool key(string_t& k) {
    size_t start = token_start();
    size_t end = consumed();
    Member m;
    m.key = std::move(k);
    m.key_is_utf8 = !replaced_in(start, end);
    // The position is that of the key's opening quote.
    m.position = cursor_.at(start + 1);
    // The member goes in with an empty value, which the next scalar or container event fills
    // through members_.back(). Repeated keys are kept as separate members; read_record is what
    // refuses them.
    stack_.back()->members_.push_back(std::move(m));
    last_end_ = end;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::Kind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // The first error is the one reported.
    if (!error_) {
      size_t at = consumed();
      // The lexer quotes what it last read, which may hold invalid UTF-8.
      error_ = Error(error_text(utf8::lossy(plain_message(ex)), cursor_.at(at)));
    }
    return false;
  }

  Result<Value> finish(bool ok) {
    // A run can stop without an error of its own or a complete root; that counts as input that
    // ended too early. The root is moved out, so this can be called only once.
    if (!ok || error_ || !done_) {
      if (error_) return *error_;
      return Error(error_text("EOF while parsing a value", cursor_.at(text_.size())));
    }
    return std::move(root_);
  }

 private:
  static Value of_kind(Value::Kind kind) {
    Value v;
    v.kind_ = kind;
    return v;
  }

  // Valid because the parsed body is a prefix of text_ and starts at the same address.
  size_t consumed() const { return static_cast<size_t>(*read_ - text_.data()); }

  // The lexer reads one character past a number unless the number ends the input.
  size_t number_end() const {
    // A JSON number ends in a digit, so any other last byte is the lexer's lookahead. In "[12,3]"
    // the lexer has read 4 bytes when 12 is reported, the last being the comma, so the number ends
    // at 3; for a bare "12" the end stays 2.
    size_t n = consumed();
    if (n > 0 && n <= text_.size()) {
      char last = text_[n - 1];
      if (!(last >= '0' && last <= '9')) return n - 1;
    }
    return n;
  }

  // Only whitespace and separators lie between the end of one token and the next.
  size_t token_start() const {
    // In {"a": 1} the key ends at offset 4; skipping the colon and the space gives 6, where the 1
    // stands. Brackets need no skipping, since open and close move last_end_ past them.
    size_t i = last_end_;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == ':') {
        ++i;
        continue;
      }
      break;
    }
    return i;
  }

  bool replaced_in(size_t start, size_t end) const {
    if (!replaced_ || replaced_->empty()) return false;
    // Finds the first replaced offset not before `start`; the token is affected if that lies
    // before `end`, which is exclusive.
    auto it = std::lower_bound(replaced_->begin(), replaced_->end(), start);
    return it != replaced_->end() && *it < end;
  }

  bool fail(std::string_view message, size_t at) {
    if (!error_) error_ = Error(error_text(message, cursor_.at(at)));
    return false;
  }

  // Places a finished scalar (or a closed container) into its parent.
  bool add(Value v, size_t end) {
    size_t start = token_start();
    // start + 1 bytes reach through the token's first character and `end` bytes through its last,
    // so both positions are inclusive. For 12 at the start of a later line they are columns 1 and
    // 2.
    v.begin_ = cursor_.at(start + 1);
    v.end_ = cursor_.at(end);
    last_end_ = end;
    return place(std::move(v));
  }

  bool place(Value v) {
    // With no container open, the value is the whole document.
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value* parent = stack_.back();
    if (parent->kind_ == Value::Kind::Array)
      parent->items_.push_back(std::move(v));
    else
      parent->members_.back().value = std::move(v);
    return true;
  }

  bool open(Value::Kind kind) {
    size_t start = token_start();
    size_t end = consumed();
    // The stack holds the containers already open, so kMaxDepth levels are accepted and the next
    // opening fails. This also bounds functions that recurse over a parsed tree, such as
    // to_ordered_json.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded", end);
    Value v = of_kind(kind);
    v.begin_ = cursor_.at(start + 1);
    last_end_ = end;
    // Open containers live in their parent (or the root) so the stack holds stable pointers:
    // a parent's vector does not grow while a child is open.
    if (stack_.empty()) {
      root_ = std::move(v);
      stack_.push_back(&root_);
    } else {
      Value* parent = stack_.back();
      Value* slot;
      if (parent->kind_ == Value::Kind::Array) {
        parent->items_.push_back(std::move(v));
        slot = &parent->items_.back();
      } else {
        parent->members_.back().value = std::move(v);
        slot = &parent->members_.back().value;
      }
      stack_.push_back(slot);
    }
    return true;
  }

  // The container already sits in its parent, so closing it only sets its end through the stack
  // pointer. Parsing is done once the outermost one closes.
  bool close() {
    size_t end = consumed();
    Value* v = stack_.back();
    v->end_ = cursor_.at(end);
    last_end_ = end;
    stack_.pop_back();
    if (stack_.empty()) done_ = true;
    return true;
  }

  std::string_view text_;
  const char** read_;
  Cursor cursor_;
  const std::vector<size_t>* replaced_;
  size_t last_end_ = 0;
  std::vector<Value*> stack_;
  Value root_;
  bool done_ = false;
  std::optional<Error> error_;
};

namespace {

Result<Value> parse_impl(std::string_view text, const std::vector<size_t>* replaced) {
  // nlohmann would skip a byte-order mark and stop at a NUL byte as if the input ended there.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0)
    return Error(error_text("expected value", Position{1, 1}));
  size_t nul = text.find('\0');
  // The part before the NUL is parsed first, so an error there is reported in preference to the
  // NUL itself.
  std::string_view body = nul == std::string_view::npos ? text : text.substr(0, nul);

  // Starts at the first byte, so that an empty body counts as nothing read. The iterators and the
  // builder share this variable, so it has to outlive the parse and finish.
  const char* read = body.data();
  TreeBuilder builder(text, &read, replaced);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(TrackingIterator(body.data(), &read),
                                   TrackingIterator(body.data() + body.size(), &read), &builder,
                                   nlohmann::json::input_format_t::json, /*strict=*/true,
                                   /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    // A thrown exception keeps only its message; no position is added here.
    return Error(plain_message(ex));
  }
  Result<Value> result = builder.finish(ok);
  // The text before the NUL was a complete value, so the NUL is reported as trailing input, at its
  // own position.
  if (result && nul != std::string_view::npos) {
    Cursor c(text);
    return Error(error_text("trailing characters", c.at(nul + 1)));
  }
  return result;
}

}  // namespace

// Without a list of replaced bytes, invalid UTF-8 inside a string is a parse error from nlohmann's
// lexer, where parse_bytes would accept the string and flag it.
Result<Value> parse(std::string_view text) { return parse_impl(text, nullptr); }

namespace {
// Hands each byte outside strings to `on` until it returns true; whether it did.
template <class On>
bool any_outside_strings(std::string_view text, On&& on) {
  // A plain scan that checks no syntax: brackets and commas inside strings are passed over, and an
  // unclosed string hides the rest of the text.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped byte cannot end the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (on(c)) return true;
  }
  return false;
}
}  // namespace

bool nesting_exceeds(std::string_view text, size_t limit) {
  size_t depth = 0;
  return any_outside_strings(text, [&](char c) {
    // With a limit of 1, "[[1]]" gives true at the second bracket, when the depth reaches 2.
    if (c == '[' || c == '{') return ++depth > limit;
    // A stray closing bracket at depth 0 is ignored, as the unsigned depth would otherwise wrap.
    // The two kinds of bracket are not matched with each other.
    if ((c == ']' || c == '}') && depth) --depth;
    return false;
  });
}

bool values_exceed(std::string_view text, size_t limit) {
  // Every value but the first follows a "," or a ":" or opens a container's first item, so
  // those, the openings and one more bound the count.
  size_t count = 1;
  // Matters only for a limit of 0.
  if (count > limit) return true;
  return any_outside_strings(text, [&](char c) {
    return (c == '[' || c == '{' || c == ',' || c == ':') && ++count > limit;
  });
}

Result<Value> parse_bytes(std::string_view bytes) {
  // Valid input, the usual case, needs neither a copy nor a list.
  if (utf8::is_valid(bytes)) return parse_impl(bytes, nullptr);
  // Replace each invalid byte with '?', which is plain text inside a string and a syntax error
  // outside one, and remember where, so strings holding one are flagged.
  std::string copy(bytes);
  // One byte replaces one byte, so offsets and positions stay those of the input, and the list
  // grows in ascending order, as the binary search in replaced_in needs. A string of a, 0xFF and b
  // at the start of the input records offset 2, lies in [0, 5), and is flagged with the text a?b.
  std::vector<size_t> replaced;
  size_t i = 0;
  while (i < copy.size()) {
    unsigned char c = static_cast<unsigned char>(copy[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // A length of 0 means that no valid sequence starts here; only this one byte is replaced, and
    // the scan resumes at the next.
    size_t len = utf8::valid_prefix_sequence_length(std::string_view(copy).substr(i));
    if (len == 0) {
      copy[i] = '?';
      replaced.push_back(i);
      ++i;
    } else {
      i += len;
    }
  }
  return parse_impl(copy, &replaced);
}

double Value::as_double() const {
  switch (kind_) {
    case Kind::Float:
      return float_;
    case Kind::Integer:
      // Integers beyond 2^53 may be rounded.
      return negative_ ? static_cast<double>(int_) : static_cast<double>(uint_);
    default:
      // Zero is no sign of failure, so callers test is_number first, as the read_json overloads
      // do.
      return 0;
  }
}

const Value* Value::find(std::string_view key) const {
  // The first of several equal keys wins, unlike in to_ordered_json. The pointer leads into this
  // value and lasts only as long as its members stay unchanged.
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// ---- Error texts -----------------------------------------------------------------------------

Error error_at(std::string_view message, Position at) { return Error(error_text(message, at)); }

std::string quoted(std::string_view s) {
  std::string out = "\"";
  // Taken as unsigned, so that bytes of multi-byte characters are not negative and mistaken for
  // control characters below; they pass through as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          // Byte 0x1B, for example, is written as a backslash followed by u{1b}.
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      return "null";
    case Value::Kind::Bool:
      return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::Integer:
      return "integer `" +
             (v.is_negative() ? std::to_string(v.as_negative()) : std::to_string(v.as_unsigned())) +
             "`";
    case Value::Kind::Float:
      return "floating point `" + v.text() + "`";
    case Value::Kind::String:
      // The full qualification turns off argument-dependent lookup, which for a std::string could
      // also find std::quoted.
      return "string " + ::quillo::json::quoted(v.text());
    case Value::Kind::Array:
      return "sequence";
    case Value::Kind::Object:
      return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  std::string m = "invalid type: " + describe(v) + ", expected ";
  m += expected;
  // Points at the value's first character, whereas invalid_value and invalid_length point at its
  // last.
  return error_at(m, v.begin());
}

Error invalid_value(const Value& v, std::string_view expected) {
  std::string m = "invalid value: " + describe(v) + ", expected ";
  m += expected;
  return error_at(m, v.end());
}

Error invalid_length(const Value& v, size_t n, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(n) + ", expected ";
  m += expected;
  return error_at(m, v.end());
}

std::string one_of(const std::vector<std::string_view>& names) {
  auto tick = [](std::string_view n) {
    std::string t;
    t.reserve(n.size() + 2);
    t += '`';
    t += n;
    t += '`';
    return t;
  };
  if (names.empty()) return "nothing";
  if (names.size() == 1) return tick(names[0]);
  if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
  // Three or more names are joined by commas alone, with no "or" before the last.
  std::string s = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += ", ";
    s += tick(names[i]);
  }
  return s;
}

std::string one_of(std::initializer_list<std::string_view> names) {
  return one_of(std::vector<std::string_view>(names));
}

Error untagged_mismatch(const Value& v, std::string_view enum_name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += enum_name;
  return error_at(m, v.end());
}

// ---- Reading values --------------------------------------------------------------------------

Status check_text(const Value& v) {
  // The text itself looks normal, with '?' where bytes were invalid, so only the flag tells that
  // it is not what the input held.
  if (!v.text_is_utf8()) return error_at("invalid unicode code point", v.end());
  return {};
}

Status read_json(const Value& v, bool& out) {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  out = v.as_bool();
  return {};
}

Status read_json(const Value& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  // The output is assigned only after both checks, so a failure leaves it as it was.
  QUILLO_TRY(check_text(v));
  out = v.text();
  return {};
}

Status read_json(const Value& v, float& out) {
  // Integers are accepted as well as floating point numbers.
  if (!v.is_number()) return invalid_type(v, "f32");
  out = static_cast<float>(v.as_double());
  return {};
}

Status read_json(const Value& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.as_double();
  return {};
}

Status read_json(const Value& v, Value& out) {
  // Takes a value of any kind without the UTF-8 check, so strings inside the copy may still be
  // flagged.
  out = v;
  return {};
}

// ---- Records ---------------------------------------------------------------------------------

Status read_record(const Value& v, std::string_view expected, std::initializer_list<Field> fields,
                   RecordRules rules) {
  // The order of `fields` matters: it gives each field's place in the array form and decides which
  // missing field is reported first.
  const size_t n = fields.size();
  if (v.is_object()) {
    std::vector<bool> seen(n, false);
    for (const Member& m : v.members()) {
      // Checked before the lookup, so even a key that would be skipped as unknown has to be valid.
      if (!m.key_is_utf8) return error_at("invalid unicode code point", m.position);
      size_t i = 0;
      for (; i < n; ++i)
        if ((fields.begin() + i)->name == m.key) break;
      if (i == n) {
        if (rules.deny_unknown) {
          std::vector<std::string_view> names;
          for (const Field& f : fields) names.push_back(f.name);
          return error_at("unknown field `" + m.key + "`, expected " + one_of(names),
                          m.position);
        }
        continue;  // skipped whatever it holds
      }
      // Only known fields are tracked, so repeated unknown keys pass when unknown ones are
      // allowed.
      if (seen[i]) return error_at("duplicate field `" + m.key + "`", m.position);
      seen[i] = true;
      // Fields are read in the order of the text, so after an error the earlier ones may already
      // have been written.
      QUILLO_TRY((fields.begin() + i)->read(m.value));
    }
    // Runs after all members are read, so a bad value is reported before a missing field.
    for (size_t i = 0; i < n; ++i) {
      const Field& f = *(fields.begin() + i);
      if (f.required && !seen[i])
        return error_at("missing field `" + std::string(f.name) + "`", v.end());
    }
    return {};
  }
  if (v.is_array() && rules.allow_array) {
    const auto& items = v.items();
    // Tested before anything is read, so a surplus item leaves every field untouched.
    if (items.size() > n) return invalid_length(v, items.size(), "fewer elements in array");
    for (size_t i = 0; i < items.size(); ++i) QUILLO_TRY((fields.begin() + i)->read(items[i]));
    // Only optional fields may be left off the end. With three fields and two items, the third
    // decides: optional passes, required gives "invalid length 2".
    for (size_t i = items.size(); i < n; ++i) {
      if ((fields.begin() + i)->required)
        return invalid_length(v, items.size(),
                              std::string(expected) + " with " + std::to_string(n) + " elements");
    }
    return {};
  }
  return invalid_type(v, expected);
}

// ---- Enumerations ----------------------------------------------------------------------------

Result<size_t> read_variant(const Value& v, const std::vector<std::string_view>& names) {
  // Shared by both forms; the caller supplies the position, the end of a plain string or the
  // opening quote of a key.
  auto find = [&](const std::string& name, Position at, bool utf8) -> Result<size_t> {
    if (!utf8) return error_at("invalid unicode code point", at);
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return error_at("unknown variant `" + name + "`, expected " + one_of(names), at);
  };
  if (v.is_string()) return find(v.text(), v.end(), v.text_is_utf8());
  if (v.is_object()) {
    // The other accepted form is an object with the variant's name as its only key and null as its
    // value.
    if (v.members().size() != 1)
      return invalid_length(v, v.members().size(), "a map with a single key");
    const Member& m = v.members().front();
    Result<size_t> index = find(m.key, m.position, m.key_is_utf8);
    // An unknown name is reported before the value beside it is looked at.
    if (!index) return index;
    if (!m.value.is_null()) return invalid_type(m.value, "unit variant");
    return index;
  }
  return invalid_type(v, "variant identifier");
}

}  // namespace quillo::json
