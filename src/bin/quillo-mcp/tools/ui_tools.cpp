#include "ui_tools.hpp"

#include "rpc/results.hpp"
#include "ui_call.hpp"

namespace quillo::mcp::tools {

ToolOutcome ui_call_with_timeout(const std::string& method, Json params, std::chrono::milliseconds timeout) {
  // Each request already runs on its own thread, so the blocking exchange holds up no one else.
  std::optional<Result<Json>> outcome;
  try {
    outcome.emplace(call_app(method, std::move(params), timeout));
  } catch (const std::exception& e) {
    return RpcError::internal(std::string("UI request could not be run: ") + e.what());
  }
  if (!*outcome) return tool_error(outcome->error().message());
  return json_result(**outcome);
}

}  // namespace quillo::mcp::tools
