/*
 * Runs a read, change and write cycle on the starred list, with a wrapper for tools that turns a
 * failure into a line on standard error.
 */
#include "starred_update.hpp"

#include <quillo/notes/starred.hpp>
#include <quillo/notes/local_history.hpp>
#include <quillo/notes/note_store.hpp>

#include <cstdio>

namespace quillo::starred {

Result<bool> update_locked(const std::filesystem::path& vault, const Change& change) {
  auto text = starred::read(vault);
  if (!text) return std::move(text).error();
  // No new text means nothing to save: the result is a successful false, and the file stays
  // untouched.
  auto updated = change(*text);
  if (!updated) return false;
  auto written = notes::write_note_preserving_file_identity(starred::file_path(vault), *updated, vault);
  if (!written) return Error("Could not save the starred notes: " + written.error().to_string());
  return true;
}

}  // namespace quillo::starred

namespace quillo::mcp {

void update_starred_locked(const std::filesystem::path& vault, const starred::Change& change,
                           const char* tool) {
  auto updated = starred::update_locked(vault, change);
  // Tests for an error, not for the bool inside, so an unchanged list prints nothing.
  if (!updated)
    std::fprintf(stderr, "quillo-mcp: could not update the starred notes after %s: %s\n", tool,
                 updated.error().to_string().c_str());
}

}  // namespace quillo::mcp
