#pragma once
// The per-vault sync state folder shared with the app, and files in it.

#include <filesystem>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::filesystem {

// The vault's state folder, <app folder>/sync/<sha256 of the canonical vault path>, created
// when missing; its own mode is set to 0700 on every call. Nothing is cached.
Result<std::filesystem::path> state_directory(const std::filesystem::path& vault);

struct StateFile {
  quillo::fs::UniqueFd file;
  std::filesystem::path path;
};

// Opens <state folder>/<name> for reading and writing, creating it with mode 0600 when missing.
// A not-found failure (folder or vault gone meanwhile) is retried, nine attempts in all.
Result<StateFile> state_file(const std::filesystem::path& vault, std::string_view name);

}  // namespace quillo::filesystem
