#pragma once
// The two result builders of every tool body.

#include "rpc.hpp"

#include <string>
#include <string_view>

namespace quillo::mcp::rpc {

// Pretty-printed JSON (two-space indent, insertion order, raw UTF-8, no final line feed) as one
// text item; -32603 "Could not serialize result: {}" when the value cannot be written.
ToolOutcome json_result(const Json& value);

// A failed tool result holding one message.
ToolResult tool_error(std::string_view message);

// One text content item.
Json text_content(std::string text);

}  // namespace quillo::mcp::rpc

namespace quillo::mcp {
using rpc::json_result;
using rpc::text_content;
using rpc::tool_error;
}  // namespace quillo::mcp
