#pragma once
// File helpers shared by the note store and local history. Failures carry the system error's
// own message.

#include <filesystem>
#include <string>
#include <string_view>

#include "quillo/base/error.hpp"

namespace quillo::note_store::detail {

// Writes every byte over the file from offset 0, then cuts it to their length, then fsyncs it.
// The file is never shorter than the shorter of its old and new texts, so a reader or a crash
// in the middle never finds it empty.
Status overwrite_and_sync(int fd, std::string_view bytes);

// Opens the path with `flags` (O_CLOEXEC added; mode 0666 less the umask when it creates) and
// fsyncs it: O_WRONLY | O_CREAT | O_EXCL makes a new empty file that is on disk.
Status open_and_sync(const std::filesystem::path& path, int flags);

// Opens a folder read-only and fsyncs it.
Status sync_folder(const std::filesystem::path& folder);

// Creates the folder and its missing parents (mode 0777 less the umask).
Status create_folders(const std::filesystem::path& folder);

// The canonical form of the path, or of as much of it as exists followed by the rest.
Result<std::filesystem::path> weakly_canonical(const std::filesystem::path& path);

// Fails unless `path`, with its existing links resolved, lies inside the canonical vault.
Status require_inside_vault(const std::filesystem::path& path, const std::filesystem::path& vault);

std::string path_text(const std::filesystem::path& path);

}  // namespace quillo::note_store::detail
