/*
 * Wraps text or serialized JSON as single-item tool results, and measures escaped strings without
 * writing them.
 */
#include "results.hpp"


namespace quillo::mcp::rpc {

Json text_content(std::string text) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  return item;
}

ToolOutcome json_result(const Json& value) {
  std::string text;
  try {
    // dump throws on invalid UTF-8, which becomes the error below.
    text = value.dump(2);
  } catch (const std::exception& ex) {
    return RpcError::internal(std::string("Could not serialize result: ") + ex.what());
  }
  ToolResult r;
  r.content.push_back(text_content(std::move(text)));
  return r;
}


size_t json_string_size(std::string_view text) {
  // Starts at 2 for the quotes: a"b gives 2 + 1 + 2 + 1 = 6.
  size_t n = 2;
  for (unsigned char c : text) n += detail::kEscape.width[c];
  return n;
}

ToolResult tool_error(std::string_view message) {
  ToolResult r;
  r.content.push_back(text_content(std::string(message)));
  r.is_error = true;
  return r;
}

}  // namespace quillo::mcp::rpc
