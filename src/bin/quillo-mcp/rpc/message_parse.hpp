#pragma once
// A quick reader for the plain JSON most messages are, giving exactly the value nlohmann's
// parser gives. It declines (nullopt) anything it does not read itself: \u escapes, fractions,
// exponents, long integers, repeated keys, a byte-order mark, invalid text. The caller then
// parses with nlohmann, which gives the same value or its own error.

#include <optional>
#include <string_view>

#include "rpc.hpp"

namespace quillo::mcp::rpc {

// The caller has already refused nesting deeper than quillo::json::kMaxNesting.
std::optional<Json> parse_plain_json(std::string_view text);

}  // namespace quillo::mcp::rpc
