/*
 * Checks single argument values against a field's kind, and builds the JSON Schema that describes
 * the same fields. When decoding, decode_value fills one FieldValue or returns message text, which
 * the small helpers before it word. When describing, a document passes through object_schema_from,
 * root_schema_from, write_schema and publish_schema in that order, each taking what the one before
 * returned. The first two must share one SchemaGenerator, because it gathers the enum definitions
 * that property schemas refer to. Key order is part of the result, so objects are put together key
 * by key.
 */
#include "schema.hpp"

#include "quillo/base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quillo::mcp::rpc {

namespace {

// Names used in the expected part of type and range messages.
constexpr std::string_view kU64 = "u64";
constexpr std::string_view kU32 = "u32";
constexpr std::string_view kEmptyValue = "null";


// The shortest digits that read back as the same double, written out without an exponent:
// 2^64 is 18446744073709552000.0, 1e-7 is 0.0000001. A whole number still reads as floating
// point: 2.0, not 2.
std::string float_text(double d) {
  char buf[64];
  // Infinity and NaN print as words with no exponent part, so the digit work below cannot apply to
  // them.
  if (!std::isfinite(d)) return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
  // Scientific form has one digit before the point, so the exponent alone tells where the decimal
  // point belongs. The view points into buf and is valid only as long as buf is.
  std::string_view sci(buf, std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
  std::string out;
  if (sci.front() == '-') {
    out = "-";
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so "+19" must become "19" or the exponent would
  // stay 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const long point = long(exponent) + 1;  // digits before the decimal point
  // 1e-7 has the digit 1 and exponent -7, so point is -6 and six zeros go before the 1. 0.5 has
  // point 0 and needs none.
  if (point <= 0) {
    out += "0." + std::string(size_t(-point), '0') + digits;
  } else if (size_t(point) >= digits.size()) {
    // 2^64 has 17 digits and exponent 19, so point is 20 and three zeros fill the gap. Zero is the
    // digit 0 with exponent 0 and gives 0.0.
    out += digits + std::string(size_t(point) - digits.size(), '0') + ".0";
  } else {
    // 12.5 has the digits 125 and point 2, which splits them into 12 and 5.
    out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
  }
  return out;
}

// How an offending value is named in a type message.
std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    // Read as unsigned because values above 2^63-1 do not fit the signed read used for the other
    // integer type.
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + ::quillo::json::quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: break;
  }
  return "value";
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const std::string& what, std::string_view expected) {
  return "invalid value: " + what + ", expected " + std::string(expected);
}

std::string unknown_variant(const std::string& name, const EnumInfo& e) {
  std::string list;
  if (e.values.size() == 1) {
    list = "`" + std::string(e.values[0]) + "`";
  } else if (e.values.size() == 2) {
    list = "`" + std::string(e.values[0]) + "` or `" + std::string(e.values[1]) + "`";
  } else {
    list = "one of ";
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (i) list += ", ";
      list += "`" + std::string(e.values[i]) + "`";
    }
  }
  return "unknown variant `" + name + "`, expected " + list;
}

// Compares byte for byte, so case matters. The index returned is later cast straight to the
// enumerator, which is why the order of e.values must match the enum.
std::optional<size_t> find_variant(const EnumInfo& e, const std::string& name) {
  for (size_t i = 0; i < e.values.size(); ++i)
    if (e.values[i] == name) return i;
  return std::nullopt;
}

// An integer value as unsigned, or the range message.
std::optional<std::string> take_integer(const Json& v, uint64_t max, std::string_view expected,
                                        uint64_t& out) {
  // The caller must have checked is_number_integer first; it holds for signed and unsigned storage
  // alike, and each is read in its own type here.
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return invalid_value("integer `" + std::to_string(n) + "`", expected);
    out = n;
    return std::nullopt;
  }
  int64_t n = v.get<int64_t>();
  // The sign is tested before the cast, since -1 would turn into 2^64-1 and pass the u64 limit.
  if (n < 0 || static_cast<uint64_t>(n) > max)
    return invalid_value("integer `" + std::to_string(n) + "`", expected);
  out = static_cast<uint64_t>(n);
  return std::nullopt;
}

}  // namespace

namespace detail {

// Writes only the FieldValue member that belongs to the field's kind, so the field's store
// function must read that same one. Nothing is converted: the string "10" or the number 1.0 is
// refused for a count. The wrong JSON type gives "invalid type", while an integer out of range
// gives "invalid value".
std::optional<std::string> decode_value(const FieldDef& def, Json& value, FieldValue& out) {
  switch (def.kind) {
    case FieldKind::text:
      if (!value.is_string()) return invalid_type(value, "a string");
      out.text = std::move(value.get_ref<std::string&>());
      return std::nullopt;
    case FieldKind::count:
      if (!value.is_number_integer()) return invalid_type(value, kU64);
      return take_integer(value, std::numeric_limits<uint64_t>::max(), kU64, out.number);
    case FieldKind::small_count:
      if (!value.is_number_integer()) return invalid_type(value, kU32);
      // This limit makes the later narrowing to uint32_t lossless: 4294967295 passes and
      // 4294967296 is refused.
      return take_integer(value, std::numeric_limits<uint32_t>::max(), kU32, out.number);
    case FieldKind::flag:
      if (!value.is_boolean()) return invalid_type(value, "a boolean");
      out.flag = value.get<bool>();
      return std::nullopt;
    case FieldKind::choice: {
      // A choice field must carry its EnumInfo, as the pointer is followed unchecked; field() sets
      // it for enum members.
      const EnumInfo& e = *def.choice;
      if (value.is_string()) {
        const std::string& name = value.get_ref<const std::string&>();
        auto index = find_variant(e, name);
        if (!index) return unknown_variant(name, e);
        out.choice = *index;
        return std::nullopt;
      }
      if (value.is_object()) {
        // An empty object is refused here too, so begin() below has an entry to point at.
        if (value.size() != 1) return invalid_value("map", "map with a single key");
        auto it = value.begin();
        auto index = find_variant(e, it.key());
        if (!index) return unknown_variant(it.key(), e);
        // The name is checked before the value inside, so an unknown name is what gets reported
        // when both are wrong.
        if (!it.value().is_null()) return invalid_type(it.value(), kEmptyValue);
        out.choice = *index;
        return std::nullopt;
      }
      return invalid_type(value, "string or map");
    }
  }
  // Each case above returns, so this is reached only when kind holds none of the listed
  // enumerators.
  return std::string("unsupported field kind");
}

std::string not_an_object_message(const Json& value, std::string_view record_name) {
  return invalid_type(value, "struct " + std::string(record_name));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------

Json SchemaGenerator::reference(const EnumInfo& e) {
  std::string name(e.name);
  // Definitions are keyed by name alone: a second enum with the same name would get a reference to
  // the first one's values.
  if (!defs_.contains(name)) {
    Json def = Json::object();
    def["type"] = "string";
    Json values = Json::array();
    for (auto v : e.values) values.push_back(std::string(v));
    def["enum"] = std::move(values);
    if (!e.description.empty()) def["description"] = std::string(e.description);
    defs_[name] = std::move(def);
  }
  Json ref = Json::object();
  ref["$ref"] = "#/$defs/" + name;
  return ref;
}

Json make_nullable(Json schema) {
  // A reference carries no "type" that could be widened, so null has to become a second branch.
  // Returning at once also keeps the moved-from schema from being used again.
  for (const char* k : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    if (schema.contains(k)) {
      Json wrapped = Json::object();
      wrapped["anyOf"] = Json::array({std::move(schema), Json{{"type", "null"}}});
      return wrapped;
    }
  }
  auto it = schema.find("type");
  if (it == schema.end()) return schema;
  if (it->is_string()) {
    // "integer" becomes ["integer", "null"]; a type that already is or lists "null" is left alone,
    // so a second pass changes nothing.
    if (*it != "null") *it = Json::array({*it, "null"});
  } else if (it->is_array()) {
    bool has_null = false;
    for (const auto& t : *it) has_null = has_null || t == "null";
    if (!has_null) it->push_back("null");
  }
  return schema;
}

Json property_schema(const FieldDef& def, SchemaGenerator& gen) {
  Json s = Json::object();
  switch (def.kind) {
    case FieldKind::text:
      s["type"] = "string";
      break;
    case FieldKind::count:
      s["type"] = "integer";
      s["format"] = "uint";
      s["minimum"] = 0;
      break;
    case FieldKind::small_count:
      s["type"] = "integer";
      s["format"] = "uint32";
      s["minimum"] = 0;
      break;
    case FieldKind::flag:
      s["type"] = "boolean";
      break;
    case FieldKind::choice:
      s = gen.reference(*def.choice);
      break;
  }
  // Null is allowed before the description and default are added, so that for an optional choice
  // they sit beside "anyOf" and not inside its first branch.
  if (!def.required) s = make_nullable(std::move(s));
  if (!def.description.empty()) s["description"] = std::string(def.description);
  if (!def.required) s["default"] = nullptr;
  return s;
}

Json object_schema_from(const std::vector<FieldDef>& fields, std::string_view record_description,
                        SchemaGenerator& gen) {
  Json s = Json::object();
  s["type"] = "object";
  for (const FieldDef& f : fields) {
    Json prop = property_schema(f, gen);
    // "properties" and "required" are created on first need, so a record without fields gives just
    // "type" and any description, with no empty containers.
    if (!s.contains("properties")) s["properties"] = Json::object();
    s["properties"][std::string(f.key)] = std::move(prop);
    if (f.required) {
      if (!s.contains("required")) s["required"] = Json::array();
      s["required"].push_back(std::string(f.key));
    }
  }
  if (!record_description.empty()) s["description"] = std::string(record_description);
  return s;
}

Json root_schema_from(Json object_schema, std::string_view title, const SchemaGenerator& gen) {
  if (!object_schema.contains("title")) object_schema["title"] = std::string(title);
  object_schema["$schema"] = std::string(kSchemaDialect);
  // The definitions are copied at this moment, so the property schemas must have been built with
  // this generator beforehand.
  if (gen.has_definitions()) object_schema["$defs"] = gen.definitions();
  return object_schema;
}

// Copies in three passes: the leading keys in list order, then unlisted keys such as "required",
// "enum" or "anyOf" as they come, then the definitions. A schema that is not an object, such as
// true, is returned as is.
Json write_schema(const Json& schema) {
  if (!schema.is_object()) return schema;
  static const std::vector<std::string> first = {"$id",         "$schema", "title",     "description",
                                                 "type",        "format",  "properties"};
  static const std::vector<std::string> last = {"$defs", "definitions"};
  auto is_listed = [](const std::vector<std::string>& list, const std::string& k) {
    for (const auto& x : list)
      if (x == k) return true;
    return false;
  };
  auto written_value = [](const std::string& key, const Json& v) -> Json {
    // These members map names to schemas, so the names keep their order and only each schema under
    // them is reordered. A field that happens to be called "type" is therefore not moved to the
    // front. Other nested values, "anyOf" branches included, are copied unchanged.
    if ((key == "properties" || key == "$defs" || key == "definitions") && v.is_object()) {
      Json out = Json::object();
      for (const auto& [k, sub] : v.items()) out[k] = write_schema(sub);
      return out;
    }
    return v;
  };
  Json out = Json::object();
  for (const auto& k : first)
    if (auto it = schema.find(k); it != schema.end()) out[k] = written_value(k, *it);
  for (const auto& [k, v] : schema.items())
    if (!is_listed(first, k) && !is_listed(last, k)) out[k] = written_value(k, v);
  for (const auto& k : last)
    if (auto it = schema.find(k); it != schema.end()) out[k] = written_value(k, *it);
  return out;
}

namespace {
// Removes `key`, moving the last key into its place (a swap-remove of the member list).
Json swap_remove(const Json& object, const std::string& key) {
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [k, v] : object.items()) members.emplace_back(k, v);
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != key) continue;
    // The last member needs no replacement, and the test keeps it from being moved onto itself. If
    // the key is absent, the loop ends and the members come back in their old order.
    if (i + 1 != members.size()) members[i] = std::move(members.back());
    members.pop_back();
    break;
  }
  Json out = Json::object();
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}
}  // namespace

Result<Json> publish_schema(const Json& written_root, std::string_view type_name) {
  auto fail = [&](const std::string& why) {
    return Error("Invalid input schema for `" + std::string(type_name) + "`: " + why);
  };
  if (!written_root.is_object()) return fail("the schema is not an object");
  auto t = written_root.find("type");
  if (t == written_root.end()) return fail("the schema has no \"type\"");
  // The type must be exactly the string "object"; a list such as ["object", "null"] is refused and
  // shown in the message.
  if (*t != "object") return fail("the schema's \"type\" is " + t->dump() + ", not \"object\"");
  // The order of the two removals shows in the result. From $schema, title, description, type,
  // properties, required, $defs, the first leaves $schema, $defs, description, type, properties,
  // required, and the second leaves $schema, $defs, required, type, properties.
  Json out = swap_remove(written_root, "title");
  out = swap_remove(out, "description");
  return out;
}

}  // namespace quillo::mcp::rpc
