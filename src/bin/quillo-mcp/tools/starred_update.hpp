#pragma once
// Rewriting the vault's starred-notes list after a move or delete. The caller holds the vault
// write lock; nothing here takes a lock of its own.

#include <quillo/base/fs.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillo::mcp::tools {

// A change to the list's text: the new text, or nothing when no entry is affected.
using StarredChange = std::function<std::optional<std::string>(const std::string&)>;

// Applies `change` to the list and saves it in place when it changed. A failure is reported on
// standard error and never fails the tool.
// The list is written through the tool's open vault.
void update_starred_locked(const quillo::fs::RootFolder& vault, const StarredChange& change, const char* tool);

}  // namespace quillo::mcp::tools
