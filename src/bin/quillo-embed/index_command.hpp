#pragma once
// `index` builds a vault's Smart Search index and waits for the pass; `search` queries it and
// times the queries.

#include <filesystem>
#include <optional>

#include "options.hpp"

namespace quillo::embed_cli::index {

// The given vault, or the one the app opened last, made canonical; it must be a folder.
Result<std::filesystem::path> resolve_vault(const std::optional<std::string>& given);

Result<bool> run(const Args& args);

}  // namespace quillo::embed_cli::index
