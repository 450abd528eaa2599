#pragma once
// Small file-system operations that std::filesystem lacks.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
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

// The most a vault read takes whole, the system's file limit: a larger file, which a sparse one
// can claim to be at no cost to whoever made it, fails with EFBIG instead of being allocated.
inline constexpr size_t kReadLimit = size_t{256} << 20;
// No bound on the size of a file opened with open_regular.
inline constexpr uint64_t kAnySize = UINT64_MAX;

// A regular file open for reading, with the status its descriptor gave when it was opened.
struct RegularFile {
  UniqueFd fd;
  struct stat status;
};

// Whether a walk below a root may be left to the kernel, one call for a whole path where it can
// keep the walk below the root (openat2 on Linux), or goes folder by folder as on every system
// without it (macOS among them). Process-wide and on by default; a kernel without openat2 is
// asked once. Tests turn it off to run the walk those systems take.
void set_kernel_walks(bool on);

// How a path below a vault's root meets the links on its way.
enum class Links {
  inside,    // followed as far as they stay inside the root, one at the end too
  not_last,  // the same on the way, but the entry itself is what the path names: a link there
             // is not followed (opened: refused with ELOOP)
  none,      // not one followed, as the vault walk sees the vault: a link anywhere on the way
             // fails with ELOOP; a ".." component, or an absolute path not lexically below the
             // root, with EINVAL
};

// An open folder: each file in it is reached by its single name from the descriptor, so nothing
// on the way to the folder is looked up again. A name is one component: ".." and a name with a
// "/" or a NUL fail with EINVAL ("." is the folder itself, "" names nothing: ENOENT). Errors
// carry their errno.
class Folder {
 public:
  Folder() = default;
  // A folder the caller opened (O_DIRECTORY).
  explicit Folder(UniqueFd fd) : fd_(std::move(fd)) {}
  // The folder at `path` as given (links followed; "" is the current folder), for files the
  // caller names outside any vault. With `create`, missing folders are made first (mode 0777
  // less the umask).
  static Result<Folder> open_path(const std::filesystem::path& path, bool create = false);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // The folder `rel` below this one, opened one component at a time and never through a link:
  // whatever links are planted below, or swapped in meanwhile, nothing outside is opened. With
  // `create`, missing folders are made with that mode (less the umask). A link fails with ELOOP,
  // another kind of file with ENOTDIR, an absolute `rel` or a "." or ".." component with EINVAL;
  // an empty `rel` opens this folder again.
  Result<Folder> folder(const std::filesystem::path& rel, std::optional<mode_t> create = std::nullopt) const;

  // The status of the folder itself.
  Result<struct stat> stat() const;
  // The status of the entry `name`; a link there is followed only with `follow`.
  Result<struct stat> stat(std::string_view name, bool follow) const;
#if defined(__linux__)
  // statx of the entry `name` itself (a link there is not followed), asking for `mask`.
  Result<struct statx> statx(std::string_view name, unsigned mask) const;
#endif
  // Opens the entry `name` with `flags` (O_CLOEXEC added; O_NOFOLLOW is the caller's choice),
  // creating it with `mode` (less the umask) when `flags` say so.
  Result<UniqueFd> open(std::string_view name, int flags, mode_t mode = 0666) const;
  // Opens the entry `name` for reading, with `flags` added (O_NOFOLLOW by default), as a regular
  // file of at most `limit` bytes: the open never waits, so a FIFO or a device cannot hold the
  // caller, and the type and size are those of the opened descriptor. A folder fails with EISDIR,
  // anything else with EINVAL, a file over `limit` with EFBIG.
  Result<RegularFile> open_regular(std::string_view name, uint64_t limit = kReadLimit, int flags = O_NOFOLLOW) const;
  // The bytes, or the text as read_text gives it, of the file `name` opened as open_regular
  // opens it within kReadLimit.
  Result<std::string> read_file(std::string_view name, int flags = O_NOFOLLOW) const;
  Result<std::string> read_text(std::string_view name, int flags = O_NOFOLLOW) const;
  // Removes the entry `name` (a link there, not its target); never a folder.
  Status unlink(std::string_view name) const;
  // Gives the file `name` the second name `to_name` in `to` (a link there is linked itself);
  // never replaces an entry: EEXIST when `to_name` exists.
  Status link(std::string_view name, const Folder& to, std::string_view to_name) const;
  // Moves the entry `name` to `to_name` in `to`, replacing a file there.
  Status rename(std::string_view name, const Folder& to, std::string_view to_name) const;
  // The same, never replacing: EEXIST when `to_name` exists.
  Status rename_noreplace(std::string_view name, const Folder& to, std::string_view to_name) const;
  // fsync of the folder.
  Status sync() const;
  // The names of its entries, without "." and "..", in the order the system lists them.
  Result<std::vector<std::string>> list() const;
  // The same one by one, each with its type as the listing tells it (a DT_ value; DT_UNKNOWN
  // where the file system does not say).
  Status list(const std::function<void(std::string_view name, unsigned char type)>& each) const;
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

// A folder opened once, below which every path is reached from its descriptor: the one way into
// a vault. Every read, stat, open, rename and removal below it goes through here; links are
// followed only by the object itself, and only as far as they stay inside.
//
// Paths are vault-relative, or absolute below the root (an absolute path whose own links lead
// below the root counts too; with Links::none, only a path lexically below the root as opened
// or as given). A path that leads outside fails with ELOOP's text (EINVAL under Links::none).
class RootFolder {
 public:
  // Opens the folder where resolve_folder says `root` leads (links in the root's own path are
  // the caller's).
  static Result<RootFolder> open(const std::filesystem::path& root);
  // Opens the folder at `root` as given, refusing a link there (ELOOP) and anything that is not a
  // folder (ENOTDIR); path() is `root` as given.
  static Result<RootFolder> open_exact(const std::filesystem::path& root);

  const std::filesystem::path& path() const { return path_; }  // canonical, unless open_exact
  // The root's descriptor, for calls made in batches (an io_uring) that reach files below it as
  // open_file does: when such a call cannot, open_file decides.
  int fd() const { return root_.fd(); }

  // The folder `path` leads to. With `create`, missing folders are made with that mode (less
  // the umask) as the walk comes to them. A link met and not followed, or a folder outside the
  // root, fails with ELOOP's text; "." and ".." with EINVAL under Links::none; anything else with
  // the system error.
  Result<Folder> folder(const std::filesystem::path& path, std::optional<mode_t> create = std::nullopt,
                        Links links = Links::none) const;

  // Where `path` leads below the root once every link on it is followed (also a link whose
  // target does not exist yet), relative to the root; the part that does not exist is appended
  // as written, lexically normalised. None when it leads outside the root, or through more than
  // 40 links.
  Result<std::optional<std::filesystem::path>> locate(const std::filesystem::path& path) const;

  // The status of what `path` leads to (under Links::none, of the entry itself).
  Result<struct stat> stat(const std::filesystem::path& path, Links links = Links::inside) const;
  // The status of the entry `path` names itself: a link there is not followed.
  Result<struct stat> lstat(const std::filesystem::path& path) const { return stat(path, Links::not_last); }
  // Opens the file `path` leads to with `flags` (O_CLOEXEC added; a file made has mode 0666
  // less the umask). Where the kernel can keep the walk below the root, one system call.
  Result<UniqueFd> open_file(const std::filesystem::path& path, int flags = O_RDONLY,
                             Links links = Links::inside) const;
  // Opens the file `path` leads to for reading as Folder::open_regular does.
  Result<RegularFile> open_regular(const std::filesystem::path& path, Links links = Links::inside,
                                   uint64_t limit = kReadLimit) const;
  // The bytes, or the text as read_text gives it, of the regular file `path` leads to, read as
  // Folder::read_file reads.
  Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::inside) const;
  Result<std::string> read_text(const std::filesystem::path& path, Links links = Links::inside) const;
  // Moves the entry `from` names to `to`, replacing what `to` names (links there are moved or
  // replaced, not followed).
  Status rename(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // The same, never replacing what `to` names: EEXIST.
  Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // Removes the entry `path` names (a link there is removed, not followed); never a folder.
  Status remove(const std::filesystem::path& path) const;

 private:
  RootFolder(std::filesystem::path path, std::filesystem::path given, UniqueFd fd)
      : path_(std::move(path)), given_(std::move(given)), root_(std::move(fd)) {}
  // The folder of `path` and its last name, links met as `links` says; an empty name for the
  // root itself.
  Result<std::pair<Folder, std::string>> entry(const std::filesystem::path& path, Links links) const;
  // `path` relative to the root without a look at the disk: relative as it is, or absolute
  // lexically below the root as opened or as given.
  std::optional<std::filesystem::path> lexically_inside(const std::filesystem::path& path) const;
  std::filesystem::path path_;
  std::filesystem::path given_;  // the root as the caller named it, lexically normal
  Folder root_;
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
// Writes every byte at `offset` on, whatever the descriptor's own offset (retrying short writes
// and interruptions).
Status write_full_at(int fd, std::string_view bytes, uint64_t offset);
// Fills `into` from `offset` on (retrying short reads and interruptions): the bytes read, fewer
// only where the file ends.
Result<size_t> read_full_at(int fd, std::span<char> into, uint64_t offset);
// Whether the open file is a regular one holding exactly `bytes` (read from offset 0, whatever
// the descriptor's own offset).
Result<bool> holds_exactly(int fd, std::string_view bytes);

// Writes every byte to the descriptor, then fsyncs it.
Status write_all_and_sync(int fd, std::string_view bytes);
// fsync of an open file.
Status sync(int fd);

// The status of what `path` leads to, or without `follow` of the entry it names itself; for
// paths outside any vault.
Result<struct stat> stat_path(const std::filesystem::path& path, bool follow = true);

// The bytes of the whole file at `path`, for files outside any vault (links followed), read as
// the vault reads: the open never waits, only a regular file is read (a folder fails with
// EISDIR, anything else with EINVAL), and one over kReadLimit fails with EFBIG, unread.
Result<std::string> read_file(const std::filesystem::path& path);
// Reads `fd` to its end (retrying interruptions), a file of at most `limit` bytes: a longer one fails with EFBIG, found from its
// size when it is a regular file, else once limit + 1 bytes are read. Nothing larger than
// limit + 1 bytes is read or allocated, whatever the file claims.
Result<std::string> read_all(int fd, size_t limit);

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

}  // namespace quillo::fs
