/*
 * Prepares the starred list's rewrite for a move or deletion and reports its failure. The returned
 * function keeps references to vault and read_failure, so both must outlive it.
 */
#include "starred_update.hpp"
#include "tool_support.hpp"

#include <quillo/notes/starred.hpp>

namespace quillo::mcp::tools {

note_store::ListRewriteFor starred_rewrite(const quillo::fs::RootFolder& vault, StarredChange change,
                                           Status& read_failure) {
  return [&vault, change = std::move(change), &read_failure]() -> std::optional<note_store::ListRewrite> {
    auto text = starred::read(vault);
    if (!text) {
      read_failure = std::move(text).error();
      return std::nullopt;
    }
    // Here read_failure stays untouched, which tells "no entry affected" apart from a failed read.
    auto updated = change(*text);
    if (!updated) return std::nullopt;
    return note_store::ListRewrite{starred::file_path(std::filesystem::path()), std::move(*text), std::move(*updated)};
  };
}

void warn_starred(const Status& failure, const char* tool) {
  if (!failure)
    warn(std::string("could not update the starred notes after ") + tool + ": " + failure.error().to_string());
}

}  // namespace quillo::mcp::tools
