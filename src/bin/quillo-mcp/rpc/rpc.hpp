#pragma once
// JSON-RPC values shared by the engine, the dispatch and the tool bodies. rpc/ is the generic
// part of the program: the stdio engine, these values, the result builders and the input schema
// builder; it knows nothing of vaults or tools.

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace quillo::mcp::rpc {

using Json = nlohmann::ordered_json;

// JSON-RPC's error codes that this server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A JSON-RPC error; this server never sets `data`.
struct RpcError {
  int code = 0;
  std::string message;

  static RpcError invalid_request(std::string m) { return {kInvalidRequest, std::move(m)}; }
  static RpcError method_not_found(std::string m) { return {kMethodNotFound, std::move(m)}; }
  static RpcError invalid_params(std::string m) { return {kInvalidParams, std::move(m)}; }
  static RpcError internal(std::string m) { return {kInternalError, std::move(m)}; }

  Json to_json() const {
    Json e = Json::object();
    e["code"] = code;
    e["message"] = message;
    return e;
  }
};

// The answer to one request: a result value or an error.
using Reply = std::variant<Json, RpcError>;

inline bool is_error(const Reply& r) { return std::holds_alternative<RpcError>(r); }

// An MCP tool result (CallToolResult): content items and the error flag.
struct ToolResult {
  Json content = Json::array();
  bool is_error = false;

  Json to_json() const& {
    Json r = Json::object();
    r["content"] = content;
    r["isError"] = is_error;
    return r;
  }
  // The same, taking the content rather than copying it (a listing's text runs to many KB).
  Json to_json() && {
    Json r = Json::object();
    // Room for both keys first: growing the object copies the entries already in it.
    r.get_ptr<Json::object_t*>()->reserve(2);
    r["content"] = std::move(content);
    r["isError"] = is_error;
    return r;
  }
};

// What a tool call ends in: a tool result or a JSON-RPC error.
using ToolOutcome = std::variant<ToolResult, RpcError>;

// Compact one-line form of a message; strings that are not valid UTF-8 are written lossily
// rather than dropping the whole answer.
std::string dump_line(const Json& value);

}  // namespace quillo::mcp::rpc

namespace quillo::mcp {
// The rest of the program speaks in these values.
using rpc::Json;
using rpc::Reply;
using rpc::RpcError;
using rpc::ToolOutcome;
using rpc::ToolResult;
}  // namespace quillo::mcp
