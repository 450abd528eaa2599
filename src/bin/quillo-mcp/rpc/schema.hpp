#pragma once
// One field table per argument record drives three things: decoding a tool call's `arguments`
// into the record, the record's published JSON Schema (draft 2020-12) input document, and, for
// the UI records, the `params` object sent to the app.
//
// Use from the tool table and the tool routes:
//
//   const Json& schema = rpc::input_schema<tools::FindNotesRequest>();   // published inputSchema
//   Result<tools::FindNotesRequest> req =
//       rpc::decode_tool_arguments<tools::FindNotesRequest>(std::move(call_arguments));
//   if (!req) -> a failed tool result (isError) whose one text is req.error().message()
//
//   Json params = rpc::record_to_json(ui_record);                        // UI request `params`
//
// A record type R provides `static const rpc::RecordTable<R>& table()` (its name, optional
// record-level description and ordered fields) and `static Result<R> decode(Json&&)`.

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "rpc.hpp"

namespace quillo::mcp::rpc {

// JSON-RPC's error codes (rpc.hpp), as the decoders' errors carry them.
inline constexpr ErrorSpace kJsonRpcErrors{"JSON-RPC"};

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// ---------------------------------------------------------------------------------------------
// Enums (the UI enums): a definition name, a description and the value names in their fixed
// order. An enum type E takes part by declaring `const rpc::EnumInfo& enum_info(E)` in its own
// namespace (found by argument-dependent lookup); its enumerators are 0, 1, 2, ... in that order.

struct EnumInfo {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> values;
};

template <class E>
concept NamedEnum = std::is_enum_v<E> && requires(E e) {
  { enum_info(e) } -> std::same_as<const EnumInfo&>;
};

template <NamedEnum E>
std::string_view enum_name(E value) {
  return enum_info(value).values.at(static_cast<size_t>(value));
}

// ---------------------------------------------------------------------------------------------
// Field kinds and their decoded values.

enum class FieldKind {
  text,         // a JSON string
  count,        // integer 0 .. 2^64-1
  small_count,  // integer 0 .. 2^32-1
  flag,         // true or false
  choice,       // an enum value's name, or {"name": null}
};

// What one key's value decoded to, before it is stored in the record.
struct FieldValue {
  std::string text;
  uint64_t number = 0;
  bool flag = false;
  size_t choice = 0;
};

// The kind-level description of a field: everything the schema needs.
struct FieldDef {
  std::string_view key;
  FieldKind kind;
  bool required;
  std::string_view description;
  const EnumInfo* choice = nullptr;  // for FieldKind::choice
};

template <class R>
struct Field {
  FieldDef def;
  std::function<void(R&, FieldValue&&)> store;  // puts a decoded value into the record
  std::function<Json(const R&)> write;          // the field as a `params` value (null if absent)
};

template <class R>
struct RecordTable {
  std::string_view name;         // the record's type name, e.g. "FindNotesRequest"
  std::string_view description;  // record-level description, empty for all but one
  std::vector<Field<R>> fields;  // in declaration order
};

// field(key, &R::member, description): the member's type fixes the kind and whether the key is
// required (a plain member) or optional (std::optional).
namespace detail {
template <class T> struct FieldType;
template <> struct FieldType<std::string> {
  static constexpr FieldKind kind = FieldKind::text;
  static std::string take(FieldValue&& v) { return std::move(v.text); }
  static Json write(const std::string& v) { return v; }
};
template <> struct FieldType<uint64_t> {
  static constexpr FieldKind kind = FieldKind::count;
  static uint64_t take(FieldValue&& v) { return v.number; }
  static Json write(uint64_t v) { return v; }
};
template <> struct FieldType<uint32_t> {
  static constexpr FieldKind kind = FieldKind::small_count;
  static uint32_t take(FieldValue&& v) { return static_cast<uint32_t>(v.number); }
  static Json write(uint32_t v) { return v; }
};
template <> struct FieldType<bool> {
  static constexpr FieldKind kind = FieldKind::flag;
  static bool take(FieldValue&& v) { return v.flag; }
  static Json write(bool v) { return v; }
};
template <NamedEnum E> struct FieldType<E> {
  static constexpr FieldKind kind = FieldKind::choice;
  static E take(FieldValue&& v) { return static_cast<E>(v.choice); }
  static Json write(E v) { return std::string(enum_name(v)); }
};

template <class T> struct Optional { using type = T; static constexpr bool value = false; };
template <class T> struct Optional<std::optional<T>> { using type = T; static constexpr bool value = true; };

template <class T> const EnumInfo* info_of() {
  if constexpr (NamedEnum<T>) return &enum_info(T{});
  else return nullptr;
}
}  // namespace detail

template <class R, class M>
Field<R> field(std::string_view key, M R::*member, std::string_view description) {
  using Opt = detail::Optional<M>;
  using T = typename Opt::type;
  using FT = detail::FieldType<T>;
  Field<R> f;
  f.def = FieldDef{key, FT::kind, !Opt::value, description, detail::info_of<T>()};
  f.store = [member](R& r, FieldValue&& v) { r.*member = FT::take(std::move(v)); };
  f.write = [member](const R& r) -> Json {
    if constexpr (Opt::value) {
      const auto& o = r.*member;
      return o ? FT::write(*o) : Json(nullptr);
    } else {
      return FT::write(r.*member);
    }
  };
  return f;
}

template <class R>
concept Record = requires {
  { R::table() } -> std::same_as<const RecordTable<R>&>;
};

// ---------------------------------------------------------------------------------------------
// Decoding.

namespace detail {
// Decodes one present, matching key's value by its field's kind. On success fills `out` (strings
// are moved out of `value`); on failure returns the decoding message.
std::optional<std::string> decode_value(const FieldDef& def, Json& value, FieldValue& out);
// The type message for an `arguments` value that is not an object at all.
std::string not_an_object_message(const Json& value, std::string_view record_name);
}  // namespace detail

// Decodes a record from a JSON object (consumed). The error's message() is one decoding
// message, e.g. "missing field `query`" or "invalid type: string \"10\", expected u64".
// Keys are walked in the object's order (so a bad value wins over a missing key), matched byte
// for byte; unknown keys are skipped; an optional key holding null is not given. Expected texts:
// "a string", "u64" (count), "u32" (small count), "a boolean", "string or map" (choice), and
// "null" for the value inside a one-key choice object.
template <Record R>
Result<R> decode_record(Json&& args) {
  const RecordTable<R>& table = R::table();
  if (!args.is_object()) return Error(detail::not_an_object_message(args, table.name));
  R record{};
  std::vector<bool> seen(table.fields.size(), false);
  for (auto& [key, value] : args.items()) {
    for (size_t i = 0; i < table.fields.size(); ++i) {
      const Field<R>& f = table.fields[i];
      if (key != f.def.key) continue;
      seen[i] = true;
      if (value.is_null() && !f.def.required) break;  // optional null: not given
      FieldValue v;
      if (auto message = detail::decode_value(f.def, value, v)) return Error(std::move(*message));
      f.store(record, std::move(v));
      break;
    }
  }
  for (size_t i = 0; i < table.fields.size(); ++i) {
    const FieldDef& s = table.fields[i].def;
    if (s.required && !seen[i]) return Error("missing field `" + std::string(s.key) + "`");
  }
  return record;
}

// A tool call's `arguments` (absent and null are an empty object) into the record. The error's
// message() is the whole JSON-RPC message "failed to deserialize parameters: {}"; its code is
// kInvalidParams of kJsonRpcErrors, the JSON-RPC error it is, which the tool routes hand to the
// agent as a failed tool result rather than answer as one.
template <Record R>
Result<R> decode_tool_arguments(std::optional<Json> arguments) {
  Json args = arguments && !arguments->is_null() ? std::move(*arguments) : Json::object();
  Result<R> r = R::decode(std::move(args));
  if (!r) return Error("failed to deserialize parameters: " + r.error().message(), kJsonRpcErrors, kInvalidParams);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Schemas.

// Collects the named definitions of one root document, in order of first reference.
class SchemaGenerator {
 public:
  // {"$ref": "#/$defs/<name>"}; adds the enum's definition on its first reference.
  Json reference(const EnumInfo& e);
  const Json& definitions() const { return defs_; }
  bool has_definitions() const { return !defs_.empty(); }

 private:
  Json defs_ = Json::object();
};

// Allowing null: a schema with "if"/"allOf"/"anyOf"/"oneOf"/"$ref" is wrapped in
// {"anyOf": [schema, {"type": "null"}]}; otherwise "type" T becomes [T, "null"] in place.
Json make_nullable(Json schema);

// The property schema of one field, keys in the order added (see write_schema for the written
// order).
Json property_schema(const FieldDef& def, SchemaGenerator& gen);

// The object schema of a record from its fields (and record-level description, if any).
Json object_schema_from(const std::vector<FieldDef>& fields, std::string_view record_description,
                        SchemaGenerator& gen);

// Wraps an object schema into a root document: "title", "$schema" and the collected "$defs".
Json root_schema_from(Json object_schema, std::string_view title, const SchemaGenerator& gen);

// Reorders a schema object's keys (recursively through "properties" and "$defs") into the
// written order: $id, $schema, title, description, type, format, properties, every other key as
// added, then $defs and definitions.
Json write_schema(const Json& schema);

// From a written root: requires "type": "object", then removes "title" and then "description",
// each removal moving the last key into the removed key's place. Error:
// "Invalid input schema for `{type_name}`: {reason}".
Result<Json> publish_schema(const Json& written_root, std::string_view type_name);

template <Record R>
std::vector<FieldDef> field_defs() {
  std::vector<FieldDef> out;
  for (const auto& f : R::table().fields) out.push_back(f.def);
  return out;
}

// The record's object schema; may add definitions to `gen`.
template <Record R>
Json object_schema(SchemaGenerator& gen) {
  return object_schema_from(field_defs<R>(), R::table().description, gen);
}

// The record type's root schema document (keys in the order added), on a fresh generator.
template <Record R>
Json root_schema() {
  SchemaGenerator gen;
  Json object = object_schema<R>(gen);
  return root_schema_from(std::move(object), R::table().name, gen);
}

// The published `inputSchema` of every tool that takes R: built once per process on first use
// and shared. Throws std::runtime_error("Invalid input schema for `R`: ...") if the document is
// not an object schema, which stops start-up; the records here never do that.
template <Record R>
const Json& input_schema() {
  static const Json published = [] {
    Result<Json> r = publish_schema(write_schema(root_schema<R>()), R::table().name);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
  }();
  return published;
}

// ---------------------------------------------------------------------------------------------
// A record as a JSON object: every field in field order, absent optional fields as null, enum
// values as their names. This is the UI request's `params`.
template <Record R>
Json record_to_json(const R& record) {
  Json out = Json::object();
  for (const auto& f : R::table().fields) out[std::string(f.def.key)] = f.write(record);
  return out;
}

}  // namespace quillo::mcp::rpc
