/*
 * Copies a Value tree into nlohmann's ordered_json by recursion, one level per container. Object
 * members stay in source order, and a repeated key keeps its first place but takes its last value.
 */
#include "quillo/base/json_convert.hpp"

namespace quillo::json {

nlohmann::ordered_json to_ordered_json(const Value& v) {
  using J = nlohmann::ordered_json;
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Integer:
      // Kept signed; the unsigned branch carries values past INT64_MAX unchanged.
      if (v.is_negative()) return J(v.as_negative());
      return J(v.as_unsigned());
    case Value::Kind::Float: return J(v.as_double());
    case Value::Kind::String: return J(v.text());
    case Value::Kind::Array: {
      J out = J::array();
      for (const Value& item : v.items()) out.push_back(to_ordered_json(item));
      return out;
    }
    case Value::Kind::Object: {
      J out = J::object();
      for (const Member& m : v.members()) out[m.key] = to_ordered_json(m.value);
      return out;
    }
  }
  return nullptr;
}

}  // namespace quillo::json
