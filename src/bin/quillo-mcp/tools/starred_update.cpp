#include "starred_update.hpp"
#include "tool_support.hpp"

#include <quillo/notes/starred.hpp>

namespace quillo::mcp::tools {

Result<std::optional<note_store::ListRewrite>> starred_rewrite(const quillo::fs::RootFolder& vault,
                                                                const StarredChange& change) {
  auto text = starred::read(vault);
  if (!text) return std::move(text).error();
  auto updated = change(*text);
  if (!updated) return std::optional<note_store::ListRewrite>();
  return std::optional<note_store::ListRewrite>(
      note_store::ListRewrite{starred::file_path(std::filesystem::path()), std::move(*text), std::move(*updated)});
}

void warn_starred(const Status& failure, const char* tool) {
  if (!failure)
    warn(std::string("could not update the starred notes after ") + tool + ": " + failure.error().to_string());
}

}  // namespace quillo::mcp::tools
