#pragma once
// Small file-system operations that std::filesystem lacks.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::fs {

// Renames `from` to `to` only when nothing exists at `to`; never replaces an existing entry.
// Errors carry their errno: EEXIST when `to` exists, ENOENT when `from` is gone. Both must be on
// one file system.
Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with each name taken relative to an open folder (or AT_FDCWD).
Status rename_noreplace_at(int from_folder, const std::filesystem::path& from, int to_folder,
                           const std::filesystem::path& to);

// Opens the folder `rel` below the open folder `start` one component at a time, never following
// a link: whatever links are planted below `start`, or swapped in meanwhile, nothing outside it is
// opened. With `create`, missing folders are made with that mode (less the umask). On failure the
// descriptor is invalid and errno says why: ELOOP for a link (on every platform), ENOTDIR for
// another kind of file, ENOENT for a missing folder, EINVAL when `rel` is absolute or has a "."
// or ".." component. An empty `rel` opens `start` again.
UniqueFd open_folder_at(int start, const std::filesystem::path& rel,
                        std::optional<mode_t> create = std::nullopt);

// An open folder: each file in it is reached by its single name from the descriptor, so nothing
// on the way to the folder is looked up again. A name is one component: ".." and a name with a
// "/" or a NUL fail with EINVAL ("." is the folder itself, "" names nothing: ENOENT). Errors
// carry their errno.
class Folder {
 public:
  Folder() = default;
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  // The folder at `path` as given (links followed; "" is the current folder), for files the
  // caller names outside any vault. With `create`, missing folders are made first (mode 0777
  // less the umask).
  static Result<Folder> open_path(const std::filesystem::path& path, bool create = false);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // The folder `rel` below this one, walked as open_folder_at walks it.
  Result<Folder> folder(const std::filesystem::path& rel,
                        std::optional<mode_t> create = std::nullopt) const;

  // The status of the folder itself.
  Result<struct stat> stat() const;
  // The status of the entry `name`; a link there is followed only with `follow`.
  Result<struct stat> stat(std::string_view name, bool follow) const;
  // Opens the entry `name` with `flags` (O_CLOEXEC added; O_NOFOLLOW is the caller's choice),
  // creating it with `mode` (less the umask) when `flags` say so.
  Result<UniqueFd> open(std::string_view name, int flags, mode_t mode = 0666) const;
  // The bytes, or the text as read_text gives it, of the file `name`, opened with `flags` added
  // to O_RDONLY.
  Result<std::string> read_file(std::string_view name, int flags = O_NOFOLLOW) const;
  Result<std::string> read_text(std::string_view name, int flags = O_NOFOLLOW) const;
  // Removes the entry `name` (a link there, not its target); never a folder.
  Status unlink(std::string_view name) const;
  // Gives the file `name` the second name `to_name` in `to` (a link there is linked itself);
  // never replaces an entry: EEXIST when `to_name` exists.
  Status link(std::string_view name, const Folder& to, std::string_view to_name) const;
  // Moves the entry `name` to `to_name` in `to`, replacing a file there.
  Status rename(std::string_view name, const Folder& to, std::string_view to_name) const;
  // The same, never replacing: EEXIST when `to_name` exists (rename_noreplace_at).
  Status rename_noreplace(std::string_view name, const Folder& to, std::string_view to_name) const;
  // fsync of the folder.
  Status sync() const;
  // The names of its entries, without "." and "..", in the order the system lists them.
  Result<std::vector<std::string>> list() const;
  // The same with each entry's kind as the listing tells it (the entry itself: a link is a
  // link), so that a walk needs no status of each file; an entry whose kind the listing leaves
  // open is looked up, and one gone meanwhile is left out.
  enum class Kind { file, folder, link, other };
  struct Entry {
    std::string name;
    Kind kind;
  };
  Result<std::vector<Entry>> list_entries() const;

 private:
  UniqueFd fd_;
};

// A folder opened once, below which every path is reached with open_folder_at: the one way into
// a vault. Every read, stat, open, rename and removal below it goes through here; links are
// followed only by the object itself, and only as far as they stay inside.
//
// Paths are vault-relative, or absolute below the root (an absolute path whose own links lead
// below the root counts too). A path that leads outside fails with ELOOP's text.
class RootFolder {
 public:
  // Opens the folder where resolve_folder says `root` leads (links in the root's own path are
  // the caller's).
  static Result<RootFolder> open(const std::filesystem::path& root);
  // Opens the folder at `root` as given, refusing a link there (ELOOP) and anything that is not a
  // folder (ENOTDIR); path() is `root` as given.
  static Result<RootFolder> open_exact(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }  // canonical, unless open_exact
  int fd() const { return fd_.get(); }

  // open_folder_at from the root.
  UniqueFd open_folder(const std::filesystem::path& rel,
                       std::optional<mode_t> create = std::nullopt) const {
    return open_folder_at(fd_.get(), rel, create);
  }

  // open_folder as a Folder: a link on the way fails with ELOOP, a "." or ".." with EINVAL,
  // anything else with the system error.
  Result<Folder> folder(const std::filesystem::path& rel,
                        std::optional<mode_t> create = std::nullopt) const;

  // Where `path` leads below the root once every link on it is followed (also a link whose
  // target does not exist yet), relative to the root; the part that does not exist is appended
  // as written, lexically normalised. None when it leads outside the root, or through more than
  // 40 links.
  Result<std::optional<std::filesystem::path>> locate(const std::filesystem::path& path) const;

  // The folder holding `path`: its parent located, then opened with open_folder. A folder
  // outside the root, or a link met on the walk, fails with ELOOP's text; anything else with the
  // system error.
  Result<UniqueFd> open_parent_of(const std::filesystem::path& path,
                                  std::optional<mode_t> create = std::nullopt) const;

  // open_parent_of as a Folder.
  Result<Folder> parent_folder(const std::filesystem::path& path,
                               std::optional<mode_t> create = std::nullopt) const;

  // The status of what `path` leads to (links inside followed).
  Result<struct stat> stat(const std::filesystem::path& path) const;
  // The status of the entry `path` names itself: a link there is not followed.
  Result<struct stat> lstat(const std::filesystem::path& path) const;
  // Opens the file `path` leads to with `flags` (O_NOFOLLOW and O_CLOEXEC are added).
  Result<UniqueFd> open_file(const std::filesystem::path& path, int flags = O_RDONLY) const;
  // The bytes of the file `path` leads to (a folder fails with EISDIR).
  Result<std::string> read_file(const std::filesystem::path& path) const;
  // The text of the file `path` leads to, as read_text gives it.
  Result<std::string> read_text(const std::filesystem::path& path) const;
  // rename_noreplace of the entries themselves (links there are moved, not followed).
  Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes the entry `path` names (a link there is removed, not followed); never a folder.
  Status remove(const std::filesystem::path& path) const;

 private:
  RootFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  // The folder of the located `path` and its last name; an empty name for the root itself.
  Result<std::pair<UniqueFd, std::string>> entry(const std::filesystem::path& path, bool follow) const;
  std::filesystem::path path_;
  UniqueFd fd_;
};

// True when `path` is `base` or lies below it, compared component by component (empty
// components of either are ignored; a leading "/" is a component). Purely lexical.
bool is_within(std::string_view path, std::string_view base);

// The rest of `path` when `base` is a leading part of it, compared component by component
// (empty components of either are ignored); none otherwise. Purely lexical.
std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& base);

// Writes every byte to the descriptor (retrying short writes and interruptions).
Status write_all(int fd, std::string_view bytes);

// Writes every byte to the descriptor, then fsyncs it.
Status write_all_and_sync(int fd, std::string_view bytes);

// The status of what `path` leads to, or without `follow` of the entry it names itself; for
// paths outside any vault.
Result<struct stat> stat_path(const std::filesystem::path& path, bool follow = true);

// The bytes of the whole file at `path` (a folder fails with EISDIR).
Result<std::string> read_file(const std::filesystem::path& path);
// Reads `fd` to its end (retrying interruptions).
Result<std::string> read_all(int fd);
// The same for a file of at most `limit` bytes: a longer one fails with EFBIG, found from its
// size when it is a regular file, else once limit + 1 bytes are read. Nothing larger than
// limit + 1 bytes is read or allocated, whatever the file claims.
Result<std::string> read_all(int fd, size_t limit);
// The same with `path` taken relative to an open folder (or AT_FDCWD), opened with `flags` added
// to O_RDONLY (O_NOFOLLOW: a link is refused with ELOOP).
Result<std::string> read_file_at(int folder, const std::filesystem::path& path, int flags = 0);
// read_text of read_file_at.
Result<std::string> read_text_at(int folder, const std::filesystem::path& path, int flags = 0);

// The whole file as text: the system's error, or "stream did not contain valid UTF-8".
Result<std::string> read_text(const std::filesystem::path& path);

// ---- Paths given by the user, and a vault's entries opened as they are.

// Where a folder given by the user leads: `path` with every link on it followed, as realpath(3)
// tells it (a relative path against the current folder, no "~" expansion, an empty path missing:
// ENOENT), and whether a folder is there. The one place a vault's own path is resolved.
struct ResolvedFolder {
  std::filesystem::path path;
  bool is_folder = false;
};
Result<ResolvedFolder> resolve_folder(const std::filesystem::path& path);

// Opens the entry `path` names below the vault with `flags` (O_NOFOLLOW and O_CLOEXEC are added):
// the links on its way are followed as far as they stay inside, a link there is refused (ELOOP).
Result<UniqueFd> open_entry(const RootFolder& vault, const std::filesystem::path& path, int flags = O_RDONLY);

// Renames the entry `from` names to `to`, replacing what `to` names (links there are moved or
// replaced, not followed); the folders on the way are reached as the vault reaches them.
Status rename_entry(const RootFolder& vault, const std::filesystem::path& from, const std::filesystem::path& to);

// RootFolder::open_file for a pass that opens many of the vault's files (a search reads every
// note): the same file, the same links followed, reached in one system call where the kernel
// can keep the walk below the root, and as open_file reaches it elsewhere. `rel` is relative to
// the root.
Result<UniqueFd> open_file_beneath(const RootFolder& vault, const std::filesystem::path& rel, int flags = O_RDONLY);

}  // namespace quillo::fs
