#pragma once
// QuilloMcp: the one MCP handler object. It holds the access gate, the tools' context (the vault
// state behind its lock) and the routes built from the tool table, and answers every request
// after the handshake.

#include "access.hpp"
#include "rpc/engine.hpp"
#include "rpc/rpc.hpp"
#include "state.hpp"
#include "tools/context.hpp"
#include "tools/table.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillo::mcp {

inline constexpr const char* kServerName = "quillo-mcp";
extern const char* const kInstructions;

// The protocol version answered to a requested one.
std::string negotiate_protocol_version(const Json& requested);

class QuilloMcp : public rpc::RequestHandler {
 public:
  QuilloMcp(std::unique_ptr<VaultState> state, Access access);

  Json initialize(const Json& params) override;
  Reply handle_request(const std::string& method, Json params) override;

  // tools/call once the task check has passed: gate, route, decode, body.
  ToolOutcome call_tool(const std::string& name, std::optional<Json> arguments);
  // Every tool, sorted by name bytes, in one page.
  Json list_tools() const;
  std::optional<Json> get_tool(const std::string& name) const;

  // What the tool bodies share (the vault state behind its lock).
  tools::Context& context() { return context_; }

 private:
  struct Route {
    Json tool;  // the listed record: name, description, inputSchema[, annotations]
    const tools::Tool* row;
  };

  Access access_;
  tools::Context context_;
  std::map<std::string, Route> routes_;
  std::mutex peer_m_;
  Json peer_;  // the client's initialize parameters
};

}  // namespace quillo::mcp
