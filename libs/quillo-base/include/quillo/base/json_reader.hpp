#pragma once
// Strict JSON record reader.
//
// nlohmann's DOM keeps only the last of two equal keys, skips a byte-order mark and loses the
// difference between 1 and 1.0, so documents are parsed through its SAX interface into a Value
// tree of our own that keeps key order, repeated keys, the exact kind of every number and the
// position of every value. Records are then read from that tree with the rules below:
//   - a record is an object (unknown keys skipped, a known key given twice is an error naming
//     it, absent keys keep their defaults unless required) or an array of its values in field
//     order (shorter leaves defaults, longer is an error);
//   - null is accepted only by std::optional fields;
//   - integers are range-checked, floats never read as integers;
//   - enumerations are "Name" or {"Name": null};
//   - free maps take the later of two equal keys.
// Every error names the line and column of the value at fault.
//
// Reading a type: `Status read_json(const json::Value&, T&)`. Overloads for bool, text,
// integers, floats, std::optional, std::vector, std::map/std::unordered_map with text keys and
// Value are here; a record or enumeration defines its own read_json next to the type (found by
// argument-dependent lookup) using read_record / read_enum.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/base/enum_names.hpp"
#include "quillo/base/error.hpp"

namespace quillo::json {

// 1-based line; column counts the characters of that line up to and including the one meant.
struct Position {
  size_t line = 1;
  size_t column = 0;
};

struct Member;

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

  Value() = default;

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_number() const { return kind_ == Kind::Integer || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  bool as_bool() const { return bool_; }
  // Integers: negative ones are held as int64, the others as uint64.
  bool is_negative() const { return kind_ == Kind::Integer && negative_; }
  int64_t as_negative() const { return int_; }
  uint64_t as_unsigned() const { return uint_; }
  // Any number as a double (integers converted).
  double as_double() const;
  // String content; for a float, its literal as written.
  const std::string& text() const { return text_; }
  // False only for a string read from bytes that were not valid UTF-8 (see parse_bytes); such a
  // string's text has those bytes replaced and must not be read into a record.
  bool text_is_utf8() const { return text_utf8_; }

  const std::vector<Value>& items() const { return items_; }
  // Object members in document order, repeated keys included.
  const std::vector<Member>& members() const { return members_; }
  // The first member named `key` of an object; null when there is none or this is no object.
  const Value* find(std::string_view key) const;

  // Where the value begins and where it ends.
  Position begin() const { return begin_; }
  Position end() const { return end_; }

 private:
  friend class TreeBuilder;
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  bool negative_ = false;
  bool text_utf8_ = true;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position begin_, end_;
};

struct Member {
  std::string key;
  bool key_is_utf8 = true;
  Position position;  // of the key
  Value value;
};

// How deep arrays and objects may nest in anything read from outside.
inline constexpr size_t kMaxNesting = 128;

// Parses one strict RFC 8259 document: no byte-order mark, no comments, no trailing commas,
// nothing but whitespace after the value; an empty document is an error. Strings must be valid
// UTF-8. Nesting deeper than kMaxNesting levels is refused.
Result<Value> parse(std::string_view text);

// Whether `text` opens more than `limit` arrays and objects inside one another, counted in one
// pass without recursion (brackets inside strings do not count). For a document that another
// parser reads: as long as it parses, its depth is never more than this count, so a document
// that passes cannot overflow a recursive copy or dump.
bool nesting_exceeds(std::string_view text, size_t limit = kMaxNesting);
// Whether `text` may hold more than `limit` values (keys counted), counted as nesting_exceeds
// counts: a document that passes builds a tree of at most that many nodes.
bool values_exceed(std::string_view text, size_t limit);

// Like parse, for raw bytes: invalid UTF-8 inside a string is kept (flagged, see
// Value::text_is_utf8 and Member::key_is_utf8) so that only strings read into a record must be
// valid; invalid bytes outside strings are syntax errors.
Result<Value> parse_bytes(std::string_view bytes);

// ---- Error texts -----------------------------------------------------------------------------

// "<message> at line L column C".
Error error_at(std::string_view message, Position at);
// How a value is named in messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(v)>, expected <expected>" at the value.
Error invalid_type(const Value& v, std::string_view expected);
// "invalid value: <describe(v)>, expected <expected>" at the value.
Error invalid_value(const Value& v, std::string_view expected);
// "invalid length <n>, expected <expected>" at the value.
Error invalid_length(const Value& v, size_t n, std::string_view expected);
// `s` in double quotes with the escapes that messages show: \" \\ \n \r \t \0 and \u{x}.
std::string quoted(std::string_view s);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" as the reader lists accepted names.
std::string one_of(std::initializer_list<std::string_view> names);
std::string one_of(const std::vector<std::string_view>& names);
// "data did not match any variant of untagged enum <name>" at the value.
Error untagged_mismatch(const Value& v, std::string_view enum_name);

// ---- Reading values --------------------------------------------------------------------------

Status read_json(const Value& v, bool& out);
Status read_json(const Value& v, std::string& out);
Status read_json(const Value& v, float& out);   // any number
Status read_json(const Value& v, double& out);  // any number
Status read_json(const Value& v, Value& out);   // the value as it is

// Only strings read into a record are checked for UTF-8 (see parse_bytes).
Status check_text(const Value& v);

namespace detail {
template <class T>
constexpr const char* int_name() {
  if constexpr (std::is_same_v<T, int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, int32_t>) return "i32";
  else if constexpr (std::is_same_v<T, int64_t>) return "i64";
  else if constexpr (std::is_same_v<T, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>) return "u64";
  else if constexpr (std::is_signed_v<T>) return "a signed integer";
  else return "an unsigned integer";
}
}  // namespace detail

// Integers: a JSON integer within the range of T; a float (even 2.0) is a type error.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
Status read_json(const Value& v, T& out) {
  const char* name = detail::int_name<T>();
  if (!v.is_integer()) return invalid_type(v, name);
  if (v.is_negative()) {
    if constexpr (std::is_signed_v<T>) {
      if (v.as_negative() >= static_cast<int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(v.as_negative());
        return {};
      }
    }
    return invalid_value(v, name);
  }
  if (v.as_unsigned() > static_cast<uint64_t>(std::numeric_limits<T>::max()))
    return invalid_value(v, name);
  out = static_cast<T>(v.as_unsigned());
  return {};
}

// Null reads as not set; anything else as T.
template <class T>
Status read_json(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  Status st = read_json(v, inner);
  if (!st) return st;
  out = std::move(inner);
  return {};
}

template <class T>
Status read_json(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> list;
  list.reserve(v.items().size());
  for (const Value& item : v.items()) {
    T element{};
    Status st = read_json(item, element);
    if (!st) return st;
    list.push_back(std::move(element));
  }
  out = std::move(list);
  return {};
}

// A fixed-size array: exactly N elements.
template <class T, size_t N>
Status read_json(const Value& v, std::array<T, N>& out) {
  if (!v.is_array()) return invalid_type(v, "an array of length " + std::to_string(N));
  if (v.items().size() != N)
    return invalid_length(v, v.items().size(), "an array of length " + std::to_string(N));
  std::array<T, N> arr{};
  for (size_t i = 0; i < N; ++i) {
    Status st = read_json(v.items()[i], arr[i]);
    if (!st) return st;
  }
  out = std::move(arr);
  return {};
}

// A pair, written as a two-element array.
template <class A, class B>
Status read_json(const Value& v, std::pair<A, B>& out) {
  if (!v.is_array()) return invalid_type(v, "a tuple of size 2");
  if (v.items().size() != 2) return invalid_length(v, v.items().size(), "a tuple of size 2");
  std::pair<A, B> p{};
  Status st = read_json(v.items()[0], p.first);
  if (!st) return st;
  st = read_json(v.items()[1], p.second);
  if (!st) return st;
  out = std::move(p);
  return {};
}

namespace detail {
template <class Map>
Status read_map(const Value& v, Map& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  Map map;
  for (const Member& m : v.members()) {
    if (!m.key_is_utf8) return error_at("invalid unicode code point", m.position);
    typename Map::mapped_type element{};
    Status st = read_json(m.value, element);
    if (!st) return st;
    map.insert_or_assign(m.key, std::move(element));  // the later of two equal keys wins
  }
  out = std::move(map);
  return {};
}
}  // namespace detail

template <class T>
Status read_json(const Value& v, std::map<std::string, T>& out) {
  return detail::read_map(v, out);
}
template <class T>
Status read_json(const Value& v, std::unordered_map<std::string, T>& out) {
  return detail::read_map(v, out);
}

// Reads `v` into `out` with whatever read_json fits T (ours or one beside T).
template <class T>
Status read(const Value& v, T& out) {
  return read_json(v, out);
}

// ---- Records ---------------------------------------------------------------------------------

// One key of a record: its name, whether it must be present, and how its value is read.
struct Field {
  std::string_view name;
  bool required = false;
  std::function<Status(const Value&)> read;
};

// A field read into `target` with read_json; absent leaves `target` as it is (its default).
template <class T>
Field field(std::string_view name, T& target) {
  return Field{name, false, [&target](const Value& v) { return read_json(v, target); }};
}
// A field that must be present ("missing field `name`" otherwise).
template <class T>
Field required(std::string_view name, T& target) {
  return Field{name, true, [&target](const Value& v) { return read_json(v, target); }};
}
// A field with its own reader.
inline Field field_with(std::string_view name, std::function<Status(const Value&)> reader,
                        bool is_required = false) {
  return Field{name, is_required, std::move(reader)};
}

struct RecordRules {
  bool allow_array = true;    // the record may be written as an array in field order
  bool deny_unknown = false;  // an unknown key is an error instead of being skipped
};

// Reads a record named `expected` in messages (e.g. "struct Config") from an object or, unless
// the rules forbid it, from an array. On failure the targets may hold part of the record: read
// into a fresh value and drop it on error.
Status read_record(const Value& v, std::string_view expected, std::initializer_list<Field> fields,
                   RecordRules rules = {});

// Runs read(fresh) on a fresh T, which then replaces `out` only if it succeeded: a record that
// fails to read leaves `out` as it was.
template <class T, class Read>
Status read_whole(T& out, Read&& read) {
  T fresh{};
  Status st = read(fresh);
  if (!st) return st;
  out = std::move(fresh);
  return {};
}

// ---- Enumerations ----------------------------------------------------------------------------

// Index of the name that `v` gives, as "Name" or {"Name": null}; "unknown variant `x`,
// expected ..." names the value and the valid names.
Result<size_t> read_variant(const Value& v, const std::vector<std::string_view>& names);

namespace detail {
template <class E>
Status read_enum(const Value& v, E& out, const EnumName<E>* variants, size_t count) {
  std::vector<std::string_view> names;
  names.reserve(count);
  for (size_t i = 0; i < count; ++i) names.push_back(variants[i].first);
  Result<size_t> index = read_variant(v, names);
  if (!index) return std::move(index).error();
  out = variants[*index].second;
  return {};
}
}  // namespace detail

template <class E>
Status read_enum(const Value& v, E& out, std::initializer_list<EnumName<E>> variants) {
  return detail::read_enum(v, out, variants.begin(), variants.size());
}
// From a table that also names the values for output (enum_names.hpp).
template <class E, size_t N>
Status read_enum(const Value& v, E& out, const EnumName<E> (&variants)[N]) {
  return detail::read_enum(v, out, variants, N);
}

// ---- Whole documents -------------------------------------------------------------------------

namespace detail {
template <class T>
Result<T> read_document(Result<Value> doc) {
  if (!doc) return std::move(doc).error();
  T out{};
  Status st = read_json(*doc, out);
  if (!st) return std::move(st).error();
  return out;
}
}  // namespace detail

template <class T>
Result<T> from_text(std::string_view text) {
  return detail::read_document<T>(parse(text));
}

template <class T>
Result<T> from_bytes(std::string_view bytes) {
  return detail::read_document<T>(parse_bytes(bytes));
}

}  // namespace quillo::json
