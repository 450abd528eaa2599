#include "ui_tools.hpp"

#include "results.hpp"
#include "ui_call.hpp"

namespace quillo::tools {

ToolOutcome ui_call_with_timeout(const std::string& method, Json params, std::chrono::milliseconds timeout) {
  // Each request already runs on its own thread, so the blocking exchange holds up no one else.
  ui::CallOutcome outcome;
  try {
    outcome = ui::call(method, std::move(params), timeout);
  } catch (const std::exception& e) {
    return mcp::RpcError::internal(std::string("UI request could not be run: ") + e.what());
  }
  if (auto* text = std::get_if<std::string>(&outcome)) return mcp::tool_error(*text);
  return mcp::json_result(std::get<Json>(outcome));
}

}  // namespace quillo::tools
