#pragma once
// Small file-system operations that std::filesystem lacks.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::fs {

// Renames `from` to `to` only when nothing exists at `to`; never replaces an existing entry.
// Errors carry errno values: std::errc::file_exists when `to` exists,
// std::errc::no_such_file_or_directory when `from` is gone. Both must be on one file system.
std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
// The same with each name taken relative to an open folder (or AT_FDCWD).
std::error_code rename_noreplace_at(int from_folder, const std::filesystem::path& from, int to_folder,
                                    const std::filesystem::path& to);

// Opens the folder `rel` below `root` (itself opened as given) one component at a time, never
// following a link: this is how a path is kept inside a root whatever links are planted in it.
// None when a component is a link or not a folder, or is missing and `create` is false (with
// `create`, missing folders are made, mode 0777 less the umask). `rel` must be relative and free
// of "." and ".." components.
Result<std::optional<UniqueFd>> open_folder_beneath(const std::filesystem::path& root,
                                                    const std::filesystem::path& rel, bool create);

// The rest of `path` when `base` is a leading part of it, compared component by component
// (empty components of either are ignored); none otherwise. Purely lexical.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

// Writes every byte to the descriptor (retrying short writes and interruptions).
Status write_all(int fd, std::string_view bytes);

// Writes every byte to the descriptor, then fsyncs it.
Status write_all_and_sync(int fd, std::string_view bytes);

// Reads the whole file at `path` into `out` (a folder fails with EISDIR).
std::error_code read_file(const std::filesystem::path& path, std::string& out);

// The whole file as text: the system's error, or "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace quillo::fs
