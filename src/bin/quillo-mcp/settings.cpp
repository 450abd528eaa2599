/*
 * Forwards both settings to the config library, keeping no copy between calls.
 */
#include "settings.hpp"

#include <quillo/config/config.hpp>

namespace quillo::mcp {

bool mcp_switch_on() { return config::mcp_enabled(); }

std::optional<std::string> recent_vault_path() { return config::get_recent_vault_path(); }

}  // namespace quillo::mcp
