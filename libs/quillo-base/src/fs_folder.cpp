// Folder: the entries of one open folder, each reached by its single name from the descriptor;
// and the walk one folder at a time that every path below a root ends in.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include "fs_internal.hpp"
#include "quillo/base/fs.hpp"

namespace quillo::fs {

namespace {

// Returns 0, or the errno of the atomic no-replace rename; ENOSYS/EINVAL when the platform or
// the file system has none.
int atomic_rename_noreplace(int from_dir, const char* from, int to_dir, const char* to) {
#if defined(__APPLE__)
  if (renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  return errno;
#elif defined(__linux__) && defined(SYS_renameat2)
  // Called through syscall(): glibc 2.28+ has renameat2(), but not every libc does.
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, from_dir, from, to_dir, to, kNoReplace) == 0) return 0;
  return errno;
#else
  (void)from_dir;
  (void)from;
  (void)to_dir;
  (void)to;
  return ENOSYS;
#endif
}

// The name as a C string when it names nothing outside the folder ("" and "." are left to the
// system: nothing, and the folder itself).
Result<std::string> single_name(std::string_view name) {
  if (name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return os_error(EINVAL);
  return std::string(name);
}

// Both names of a move or link between two folders, each checked as single_name does.
Result<std::pair<std::string, std::string>> single_names(std::string_view from, std::string_view to) {
  auto a = single_name(from);
  if (!a) return std::move(a).error();
  auto b = single_name(to);
  if (!b) return std::move(b).error();
  return std::pair(std::move(*a), std::move(*b));
}

}  // namespace

namespace detail {

int tell_link(int folder, const char* name) {
  struct stat st;
  return ::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
}

Status rename_noreplace_at(int from_dir, const std::filesystem::path& from, int to_dir,
                           const std::filesystem::path& to) {
  const char* f = from.c_str();
  const char* t = to.c_str();
  int e = atomic_rename_noreplace(from_dir, f, to_dir, t);
  if (e == 0) return {};
  if (e != ENOSYS && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) return os_error(e);
  // No atomic form here: a hard link fails when `to` exists, then the old name goes. A folder
  // cannot be linked; for it the error stands.
  if (::linkat(from_dir, f, to_dir, t, 0) != 0) return os_error(errno);
  if (::unlinkat(from_dir, f, 0) != 0) {
    int ue = errno;
    ::unlinkat(to_dir, t, 0);
    return os_error(ue);
  }
  return {};
}

UniqueFd open_folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create) {
  UniqueFd current;
  auto at = [&] { return current.valid() ? current.get() : start; };
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name == "/") {
      errno = EINVAL;
      return UniqueFd();
    }
    for (int tries = 0;; ++tries) {
      UniqueFd next(::openat(at(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.valid()) {
        current = std::move(next);
        break;
      }
      int err = errno;
      if (err == ENOTDIR || err == ELOOP) err = tell_link(at(), name.c_str());
      if (err == ENOENT && create && tries == 0) {
        // Made here or by someone else meanwhile: open it again either way, once.
        if (::mkdirat(at(), name.c_str(), *create) == 0 || errno == EEXIST) continue;
        err = errno;
      }
      errno = err;
      return UniqueFd();
    }
  }
  if (!current.valid()) current = UniqueFd(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  return current;
}

Result<Folder> folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create,
                         bool located) {
  UniqueFd fd = open_folder_at(start, rel, create);
  if (!fd.valid()) return os_error(located && errno == EINVAL ? ELOOP : errno);
  return Folder(std::move(fd));
}

}  // namespace detail

using namespace detail;

Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

Result<Folder> Folder::open_path(const std::filesystem::path& path, bool create) {
  const std::filesystem::path at = path.empty() ? std::filesystem::path(".") : path;
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (ec) return os_error(ec.value());
  }
  UniqueFd fd(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  return Folder(std::move(fd));
}

Result<Folder> Folder::folder(const std::filesystem::path& rel, std::optional<mode_t> create) const {
  return folder_at(fd_.get(), rel, create, false);
}

Result<struct stat> Folder::stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return os_error(errno);
  return st;
}

Result<struct stat> Folder::stat(std::string_view name, bool follow) const {
  auto n = single_name(name);
  if (!n) return std::move(n).error();
  struct stat st;
  if (::fstatat(fd_.get(), n->c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return st;
}

Result<UniqueFd> Folder::open(std::string_view name, int flags, mode_t mode) const {
  auto n = single_name(name);
  if (!n) return std::move(n).error();
  UniqueFd fd(::openat(fd_.get(), n->c_str(), flags | O_CLOEXEC, mode));
  if (!fd.valid()) return os_error(errno);
  return fd;
}

#if defined(__linux__)
Result<struct statx> Folder::statx(std::string_view name, unsigned mask) const {
  auto n = single_name(name);
  if (!n) return std::move(n).error();
  struct statx sx;
  if (::statx(fd_.get(), n->c_str(), AT_SYMLINK_NOFOLLOW, mask, &sx) != 0) return os_error(errno);
  return sx;
}
#endif

Result<RegularFile> Folder::open_regular(std::string_view name, uint64_t limit, int flags) const {
  auto n = single_name(name);
  if (!n) return std::move(n).error();
  UniqueFd fd(::openat(fd_.get(), n->c_str(), kReadFlags | flags));
  if (!fd.valid()) return os_error(errno);
  return checked_regular(std::move(fd), limit);
}

Result<std::string> Folder::read_file(std::string_view name, int flags) const {
  return read_whole(open_regular(name, kReadLimit, flags));
}

Result<std::string> Folder::read_text(std::string_view name, int flags) const {
  return checked_text(read_file(name, flags));
}

Status Folder::unlink(std::string_view name) const {
  auto n = single_name(name);
  if (!n) return std::move(n).error();
  if (::unlinkat(fd_.get(), n->c_str(), 0) != 0) return os_error(errno);
  return {};
}

Status Folder::link(std::string_view name, const Folder& to, std::string_view to_name) const {
  auto names = single_names(name, to_name);
  if (!names) return std::move(names).error();
  if (::linkat(fd_.get(), names->first.c_str(), to.fd_.get(), names->second.c_str(), 0) != 0) return os_error(errno);
  return {};
}

Status Folder::rename(std::string_view name, const Folder& to, std::string_view to_name) const {
  auto names = single_names(name, to_name);
  if (!names) return std::move(names).error();
  if (::renameat(fd_.get(), names->first.c_str(), to.fd_.get(), names->second.c_str()) != 0) return os_error(errno);
  return {};
}

Status Folder::rename_noreplace(std::string_view name, const Folder& to, std::string_view to_name) const {
  auto names = single_names(name, to_name);
  if (!names) return std::move(names).error();
  return rename_noreplace_at(fd_.get(), names->first, to.fd_.get(), names->second);
}

Status Folder::sync() const { return fs::sync(fd_.get()); }

Status Folder::list(const std::function<void(std::string_view name, unsigned char type)>& each) const {
  // The listing reads through a descriptor of its own, so this one keeps its offset.
  UniqueFd own(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!own.valid()) return os_error(errno);
  DIR* listing = ::fdopendir(own.get());
  if (!listing) return os_error(errno);
  own.release();  // the listing owns it now
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  // The copy shares its offset with every other copy of the descriptor: from the start.
  ::rewinddir(listing);
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(listing);
    if (!d) {
      if (errno != 0) return os_error(errno);
      return {};
    }
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    each(n, d->d_type);
  }
}

Result<std::vector<std::string>> Folder::list() const {
  std::vector<std::string> names;
  QUILLO_TRY(list([&](std::string_view name, unsigned char) { names.emplace_back(name); }));
  return names;
}

namespace {

Folder::Kind kind_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return Folder::Kind::file;
  if (S_ISDIR(mode)) return Folder::Kind::folder;
  if (S_ISLNK(mode)) return Folder::Kind::link;
  return Folder::Kind::other;
}

}  // namespace

Result<std::vector<Folder::Entry>> Folder::list_entries() const {
  std::vector<Entry> entries;
  Status looked = {};
  QUILLO_TRY(list([&](std::string_view name, unsigned char type) {
    if (!looked) return;
    Kind kind = Kind::other;
    switch (type) {
      case DT_REG: kind = Kind::file; break;
      case DT_DIR: kind = Kind::folder; break;
      case DT_LNK: kind = Kind::link; break;
      case DT_UNKNOWN: {
        auto st = stat(name, false);
        if (!st) {
          if (!st.error().is(ENOENT)) looked = std::move(st).error();
          return;
        }
        kind = kind_of_mode(st->st_mode);
        break;
      }
      default: break;
    }
    entries.push_back(Entry{std::string(name), kind});
  }));
  QUILLO_TRY(std::move(looked));
  return entries;
}

}  // namespace quillo::fs
