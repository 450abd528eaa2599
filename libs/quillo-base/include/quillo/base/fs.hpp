#pragma once
// Small file-system operations that std::filesystem lacks.

#include <sys/types.h>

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

// Opens the folder `rel` below the open folder `start` one component at a time, never following
// a link: whatever links are planted below `start`, or swapped in meanwhile, nothing outside it is
// opened. With `create`, missing folders are made with that mode (less the umask). On failure the
// descriptor is invalid and errno says why: ELOOP for a link (on every platform), ENOTDIR for
// another kind of file, ENOENT for a missing folder, EINVAL when `rel` is absolute or has a "."
// or ".." component. An empty `rel` opens `start` again.
UniqueFd open_folder_at(int start, const std::filesystem::path& rel,
                        std::optional<mode_t> create = std::nullopt);

// A folder opened once, below which every path is reached with open_folder_at: the one way the
// note store, local history and the tools stay inside a vault.
class RootFolder {
 public:
  // Opens the folder at its canonical path (links in the root's own path are the caller's).
  static Result<RootFolder> open(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }  // canonical
  int fd() const { return fd_.get(); }

  // open_folder_at from the root.
  UniqueFd open_folder(const std::filesystem::path& rel,
                       std::optional<mode_t> create = std::nullopt) const {
    return open_folder_at(fd_.get(), rel, create);
  }

  // Where `path` lies below the root once the links of its existing part are resolved: that
  // canonical form, with the part that does not exist yet appended as written (lexically
  // normalised), relative to the root. None when it lies outside the root.
  Result<std::optional<std::filesystem::path>> locate(const std::filesystem::path& path) const;

  // The folder holding `path` (a path below the root): located, then opened with open_folder. A
  // folder outside the root, or a link met on the walk, fails with ELOOP's text; anything else
  // with the system error.
  Result<UniqueFd> open_parent_of(const std::filesystem::path& path,
                                  std::optional<mode_t> create = std::nullopt) const;

  // The text of the file at `path` (below the root), as read_text gives it: located with its
  // own links resolved too, as far as they stay inside, then read from its folder without
  // following a link. Leading outside fails with ELOOP's text.
  Result<std::string> read_text(const std::filesystem::path& path) const;

 private:
  RootFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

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
// Reads `fd` to its end into `out` (retrying interruptions); `out` is empty after a failure.
std::error_code read_all(int fd, std::string& out);
// The same for a file of at most `limit` bytes: a longer one fails with EFBIG, found from its
// size when it is a regular file, else once limit + 1 bytes are read. Nothing larger than
// limit + 1 bytes is read or allocated, whatever the file claims.
std::error_code read_all(int fd, std::string& out, size_t limit);
// The same with `path` taken relative to an open folder (or AT_FDCWD), opened with `flags` added
// to O_RDONLY (O_NOFOLLOW: a link is refused with ELOOP).
std::error_code read_file_at(int folder, const std::filesystem::path& path, std::string& out,
                             int flags = 0);
// read_text of read_file_at.
Result<std::string> read_text_at(int folder, const std::filesystem::path& path, int flags = 0);

// The whole file as text: the system's error, or "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);

}  // namespace quillo::fs
