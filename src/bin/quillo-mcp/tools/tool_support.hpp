#pragma once
// Small pieces the note-changing tools share.

#include <quillo/base/error.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace quillo::mcp::tools {

// One line "quillo-mcp: {message}" on standard error, written at once.
void warn(const std::string& message);

// The version id of a snapshot: its file name as text; nothing when the path has none.
std::optional<std::string> snapshot_id(const std::filesystem::path& snapshot);

}  // namespace quillo::mcp::tools
