#pragma once
// The bridge of the ui_* tools: a decoded record becomes the `params` of one UI request, and the
// app's answer becomes the tool's result, unchanged.

#include <chrono>
#include <string>

#include "rpc/rpc.hpp"
#include "ui_params.hpp"

namespace quillo::mcp::tools {

inline constexpr std::chrono::milliseconds kUiTimeout{5000};
inline constexpr std::chrono::milliseconds kUiReviewTimeout{30000};

// Runs the exchange; an app failure is a failed tool result, a run that ends abnormally -32603.
ToolOutcome ui_call_with_timeout(const std::string& method, Json params, std::chrono::milliseconds timeout);
inline ToolOutcome ui_call(const std::string& method, Json params) {
  return ui_call_with_timeout(method, std::move(params), kUiTimeout);
}

// A record as its `params`; -32603 "Could not encode UI parameters: {}" if it cannot be written.
template <class R>
std::variant<Json, RpcError> ui_params(R record) {
  try {
    return to_params(record);
  } catch (const std::exception& e) {
    return RpcError::internal(std::string("Could not encode UI parameters: ") + e.what());
  }
}

template <class R>
ToolOutcome ui_tool(const std::string& method, R record, std::chrono::milliseconds timeout = kUiTimeout) {
  auto params = ui_params(std::move(record));
  if (auto* err = std::get_if<RpcError>(&params)) return *err;
  return ui_call_with_timeout(method, std::move(std::get<Json>(params)), timeout);
}

}  // namespace quillo::mcp::tools
