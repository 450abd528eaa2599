#include "starred_update.hpp"
#include "tool_support.hpp"

#include <quillo/notes/starred.hpp>
#include <quillo/note_store/note_store.hpp>

namespace quillo::mcp::tools {
namespace {

// Applies `change` to the list and saves it in place when it changed. True when written;
// "Could not read the starred notes: {}" or "Could not save the starred notes: {}" on failure.
Result<bool> update_locked(const quillo::fs::RootFolder& vault, const StarredChange& change) {
  auto text = starred::read(vault);
  if (!text) return std::move(text).error();
  auto updated = change(*text);
  if (!updated) return false;
  auto written = note_store::write_note_preserving_file_identity(starred::file_path(vault.path()), *updated, vault);
  if (!written) return Error("Could not save the starred notes: " + written.error().to_string());
  return true;
}

}  // namespace

void update_starred_locked(const quillo::fs::RootFolder& vault, const StarredChange& change,
                           const char* tool) {
  auto updated = update_locked(vault, change);
  if (!updated)
    warn(std::string("could not update the starred notes after ") + tool + ": " + updated.error().to_string());
}

}  // namespace quillo::mcp::tools
