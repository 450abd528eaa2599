#pragma once
// Small file-system operations that std::filesystem lacks.

#include <filesystem>
#include <string>
#include <system_error>

#include "quillo/base/error.hpp"

namespace quillo::fs {

// Renames `from` to `to` only when nothing exists at `to`; never replaces an existing entry.
// Errors carry errno values: std::errc::file_exists when `to` exists,
// std::errc::no_such_file_or_directory when `from` is gone. Both must be on one file system.
std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// Reads the whole file at `path` into `out` (a folder fails with EISDIR).
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// The whole file as text: the system's error, or "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace quillo::fs
