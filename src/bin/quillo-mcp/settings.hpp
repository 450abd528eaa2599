#pragma once
// The two settings the server reads: the MCP switch and the vault the app opened last.

#include <optional>
#include <string>

namespace quillo::mcp {

// Reads config.json afresh; any failure reads as off.
bool mcp_switch_on();
// The vault the app opened last, as stored (unchecked).
std::optional<std::string> recent_vault_path();

}  // namespace quillo::mcp
