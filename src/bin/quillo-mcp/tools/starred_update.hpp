#pragma once
// Rewriting the vault's starred-notes list after a move or delete. The caller holds the vault
// write lock; nothing here takes a lock of its own.

#include <quillo/base/error.hpp>
#include <quillo/base/fs.hpp>
#include <quillo/note_store/note_store.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillo::mcp::tools {

// A change to the list's text: the new text, or nothing when no entry is affected.
using StarredChange = std::function<std::optional<std::string>(const std::string&)>;

// The list's rewrite that `change` makes of the list as it is when the move or deletion asks for
// it (with its other steps): none when no entry is affected, or when the list cannot be read,
// which `read_failure` then holds ("Could not read the starred notes: {}").
note_store::ListRewriteFor starred_rewrite(const quillo::fs::RootFolder& vault, StarredChange change,
                                           Status& read_failure);

// Reports a failure to read or save the list on standard error; it never fails the tool.
void warn_starred(const Status& failure, const char* tool);

}  // namespace quillo::mcp::tools
