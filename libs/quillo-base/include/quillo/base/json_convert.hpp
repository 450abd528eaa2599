#pragma once
// A strictly read JSON value as an order-keeping nlohmann value, for passing on what a peer sent.

#include <nlohmann/json.hpp>

#include "quillo/base/json_reader.hpp"

namespace quillo::json {

// Keys keep their order; of two equal keys in one object the later wins. Floats keep the value
// of their literal.
nlohmann::ordered_json to_ordered_json(const Value& v);

}  // namespace quillo::json
