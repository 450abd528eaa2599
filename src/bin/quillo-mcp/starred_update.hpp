#pragma once
// Rewriting the vault's starred-notes list after a move or delete. The caller holds the vault
// write lock; nothing here takes a lock of its own.

#include <quillo/base/error.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillo::starred {

// A change to the list's text: the new text, or nothing when no entry is affected.
using Change = std::function<std::optional<std::string>(const std::string&)>;

// Applies `change` to the list and saves it in place when it changed. True when written;
// "Could not read the starred notes: {}" or "Could not save the starred notes: {}" on failure.
Result<bool> update_locked(const std::filesystem::path& vault, const Change& change);

}  // namespace quillo::starred

namespace quillo::mcp {

// update_locked for a tool: a failure is reported on standard error and never fails the tool.
void update_starred_locked(const std::filesystem::path& vault, const starred::Change& change,
                           const char* tool);

}  // namespace quillo::mcp
