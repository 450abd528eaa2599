#pragma once
// What the file layer's pieces share: the flags of every read, the walk one folder at a time, the
// check of an opened file, and the rename that never replaces.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "quillo/base/fs.hpp"

namespace quillo::fs::detail {

inline constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// ELOOP when `name` is a link, ENOTDIR otherwise: Linux says ENOTDIR for a link to a folder
// opened with O_NOFOLLOW | O_DIRECTORY, so a link is told from a file the same everywhere.
int tell_link(int folder, const char* name);
// `from` in `from_dir` moved to `to` in `to_dir` only when nothing is there (EEXIST otherwise).
Status rename_noreplace_at(int from_dir, const std::filesystem::path& from, int to_dir,
                           const std::filesystem::path& to);
// The folder `rel` below the open folder `start`, one component at a time, never following a
// link (Folder::folder tells the errors, which come in errno).
UniqueFd open_folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create = std::nullopt);
// The folder `rel` below `start` as open_folder_at opens it, with its error; `located`: `rel`
// came from RootFolder::locate, and a "." or ".." in it means a link on the way.
Result<Folder> folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create, bool located);
// The file the caller opened without waiting, when its descriptor shows a regular file of at most
// `limit` bytes: a folder fails with EISDIR, a FIFO, device or socket with EINVAL, and one over
// `limit` with EFBIG.
Result<RegularFile> checked_regular(UniqueFd fd, uint64_t limit);
// The whole of the regular file in `opened`, within kReadLimit.
Result<std::string> read_whole(Result<RegularFile> opened);
// The text, or "stream did not contain valid UTF-8".
Result<std::string> checked_text(Result<std::string> text);

}  // namespace quillo::fs::detail
