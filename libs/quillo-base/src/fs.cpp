#include "quillo/base/fs.hpp"

#include "quillo/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <memory>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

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

// ELOOP when `name` is a link, ENOTDIR otherwise: Linux says ENOTDIR for a link to a folder
// opened with O_NOFOLLOW | O_DIRECTORY, so a link is told from a file the same everywhere.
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

// The folder `rel` below the open folder `start`, one component at a time, never following a
// link (Folder::folder tells the errors, which come in errno).
UniqueFd open_folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create = std::nullopt) {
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

// The folder `rel` below `start` as open_folder_at opens it, with its error; `located`: `rel`
// came from RootFolder::locate, and a "." or ".." in it means a link on the way.
Result<Folder> folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create,
                         bool located) {
  UniqueFd fd = open_folder_at(start, rel, create);
  if (!fd.valid()) return os_error(located && errno == EINVAL ? ELOOP : errno);
  return Folder(std::move(fd));
}

// The file the caller opened without waiting, when its descriptor shows a regular file of at most
// `limit` bytes: a folder fails with EISDIR, a FIFO, device or socket with EINVAL, and one over
// `limit` with EFBIG.
Result<RegularFile> checked_regular(UniqueFd fd, uint64_t limit) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (S_ISDIR(st.st_mode)) return os_error(EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("Not a regular file", EINVAL);
  if (static_cast<uint64_t>(st.st_size) > limit) return os_error(EFBIG);
  return RegularFile{std::move(fd), st};
}

// The whole of the regular file in `opened`, within kReadLimit.
Result<std::string> read_whole(Result<RegularFile> opened) {
  if (!opened) return std::move(opened).error();
  return read_all(opened->fd.get(), kReadLimit);
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

Result<std::string> checked_text(Result<std::string> text) {
  if (text && !utf8::is_valid(*text)) return Error("stream did not contain valid UTF-8");
  return text;
}

std::atomic<bool> kernel_walks{true};

#if defined(__linux__) && defined(SYS_openat2)
// Set once the kernel answers that it has no openat2, so that no later walk asks again.
std::atomic<bool> no_openat2{false};

// openat2 below `folder`: the descriptor, or none when the kernel cannot tell (kernel walks off,
// no openat2 here, a walk that leaves the folder on the way, perhaps only to come back, or a path
// longer than the kernel takes whole, though each of its names fits); any other failure is final,
// with its errno in `err`.
std::optional<int> open_beneath(int folder, const char* rel, int flags, uint64_t resolve, int& err) {
  if (!kernel_walks.load(std::memory_order_relaxed) || no_openat2.load(std::memory_order_relaxed)) {
    err = ENOSYS;
    return std::nullopt;
  }
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode, which openat2
  // refuses (EINVAL) for any other open.
  if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) how.mode = 0666;
  how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder, rel, &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  err = errno;
  if (err == ENOSYS) no_openat2.store(true, std::memory_order_relaxed);
  if (err == EXDEV || err == EAGAIN || err == ENOSYS || err == EPERM || err == EINVAL || err == ENAMETOOLONG)
    return std::nullopt;
  return -1;
}
#endif

// The path without "." and empty components, or none when a component is "..".
std::optional<std::filesystem::path> without_dots(const std::filesystem::path& rel) {
  std::filesystem::path out;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty() || name == "." || name == "/") continue;
    if (name == "..") return std::nullopt;
    out /= name;
  }
  return out;
}

// A relative path of names only: no ".", "..", empty or root component.
bool plain_names(const std::filesystem::path& rel) {
  if (rel.empty()) return false;
  for (const auto& part : rel)
    if (part.empty() || part == "." || part == ".." || part == "/") return false;
  return true;
}

#if defined(__linux__) && defined(SYS_openat2)
// The folder `rel` (plain names, two or more) below the open folder `root` in one call, where the
// kernel walks it as open_folder_at would, through no link; none when it cannot tell (a link on
// the way, or no openat2 here).
std::optional<Result<Folder>> plain_folder_beneath(int root, const std::filesystem::path& rel) {
  if (!rel.has_parent_path() || !plain_names(rel)) return std::nullopt;
  int err = 0;
  auto opened = open_beneath(root, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, RESOLVE_NO_SYMLINKS, err);
  if (!opened) return std::nullopt;
  if (*opened >= 0) return Result<Folder>(Folder(UniqueFd(*opened)));
  if (err == ELOOP || err == ENOTDIR) return std::nullopt;
  return Result<Folder>(os_error(err));
}
#endif

}  // namespace

void set_kernel_walks(bool on) { kernel_walks.store(on, std::memory_order_relaxed); }

Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

namespace {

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

Result<RootFolder> RootFolder::open(const std::filesystem::path& root) {
  auto resolved = resolve_folder(root);
  if (!resolved) return std::move(resolved).error();
  UniqueFd fd(::open(resolved->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  return RootFolder(std::move(resolved->path), root.lexically_normal(), std::move(fd));
}

Result<RootFolder> RootFolder::open_exact(const std::filesystem::path& root) {
  UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno == ENOTDIR || errno == ELOOP ? tell_link(AT_FDCWD, root.c_str()) : errno);
  return RootFolder(root, root.lexically_normal(), std::move(fd));
}

namespace {

using Pending = std::deque<std::string>;

void push_front_components(Pending& todo, const std::filesystem::path& p) {
  std::vector<std::string> parts;
  for (const auto& c : p)
    if (!c.empty() && c != "/") parts.push_back(c.native());
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

std::filesystem::path joined(const std::vector<std::string>& parts) {
  std::filesystem::path out;
  for (const auto& p : parts) out /= p;
  return out;
}

Result<std::string> read_link_at(int folder, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    if (n < 0) return os_error(errno);
    if (size_t(n) < target.size()) {
      target.resize(size_t(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

#if defined(__linux__) && defined(SYS_openat2)
// A path with no link on the way, walked by the kernel in one call: its status where it is there,
// the error where the walk ends at a missing name or at a file. Nothing where a link (refused on
// the way, or the last name opened as one) or any other failure leaves it to the walk folder by
// folder.
std::optional<Result<struct stat>> stat_in_one_call(int root, const std::filesystem::path& rel) {
  int err = 0;
  auto opened = open_beneath(root, rel.c_str(), O_PATH | O_NOFOLLOW, RESOLVE_NO_SYMLINKS, err);
  if (!opened) return std::nullopt;
  if (*opened >= 0) {
    const UniqueFd held(*opened);
    struct stat st;
    if (::fstat(held.get(), &st) == 0 && !S_ISLNK(st.st_mode)) return Result<struct stat>(st);
    return std::nullopt;
  }
  if (err == ENOENT || err == ENOTDIR) return Result<struct stat>(os_error(err));
  return std::nullopt;
}
#endif

}  // namespace

Result<std::optional<std::filesystem::path>> RootFolder::locate(const std::filesystem::path& path) const {
  using Out = std::optional<std::filesystem::path>;
#if defined(__linux__) && defined(SYS_openat2)
  // Most paths have no link on the way, and the kernel walks those in one call: a path that is
  // there, or one whose walk ends at a missing name or at a file, is located as written, as the
  // walk below would find it. A link anywhere (refused on the way, or the last name opened as
  // one) takes the walk below.
  if (auto rel = path.is_absolute() ? relative_under(path, path_) : std::optional(path); rel && plain_names(*rel))
    if (stat_in_one_call(fd(), *rel)) return Out(std::move(*rel));
#endif
  constexpr int kMaxLinks = 40;
  Pending todo;
  std::vector<std::string> done;  // resolved components below the root
  UniqueFd current;
  // Starts over from the root with an absolute path: lexically below the root, or below it once
  // the links of its existing part are resolved. False when it lies outside.
  auto restart = [&](const std::filesystem::path& absolute) -> Result<bool> {
    auto rel = relative_under(absolute, path_);
    if (!rel) {
      std::error_code ec;
      const auto real = std::filesystem::weakly_canonical(absolute, ec);
      if (ec) return os_error(ec.value());
      rel = relative_under(real, path_);
      if (!rel) return false;
    }
    todo.clear();
    push_front_components(todo, *rel);
    done.clear();
    current = UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return os_error(errno);
    return true;
  };
  // An absolute path made of `start` and what is still to walk.
  auto with_rest = [&](std::filesystem::path start) {
    for (const auto& c : todo) start /= c;
    return start;
  };

  if (path.is_absolute()) {
    auto inside = restart(path);
    if (!inside) return std::move(inside).error();
    if (!*inside) return Out();
  } else {
    push_front_components(todo, path);
    current = UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return os_error(errno);
  }

  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (done.empty()) {
        // Up out of the root: only a way back in (through the root's own name) stays inside.
        auto inside = restart(with_rest(path_.parent_path()));
        if (!inside) return std::move(inside).error();
        if (!*inside) return Out();
        continue;
      }
      done.pop_back();
      current = open_folder_at(fd(), joined(done));
      if (!current.valid()) return os_error(errno);
      continue;
    }
    struct stat st;
    if (::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Missing, or out of sight: the rest is taken as written, and whoever goes there later
      // meets the real error.
      todo.push_front(std::move(name));
      break;
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Out();
      auto target = read_link_at(current.get(), name);
      if (!target) return std::move(target).error();
      const std::filesystem::path to(*target);
      if (to.is_absolute()) {
        auto inside = restart(with_rest(to));
        if (!inside) return std::move(inside).error();
        if (!*inside) return Out();
      } else {
        push_front_components(todo, to);
      }
      continue;
    }
    done.push_back(std::move(name));
    if (todo.empty()) break;
    if (!S_ISDIR(st.st_mode)) break;  // nothing exists below a file
    UniqueFd next(::openat(current.get(), done.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) break;
    current = std::move(next);
  }
  // What does not exist is taken as written, lexically normalised.
  for (auto& name : todo) {
    if (name == ".") continue;
    if (name == "..") {
      if (done.empty()) return Out();
      done.pop_back();
      continue;
    }
    done.push_back(std::move(name));
  }
  return Out(joined(done));
}

std::optional<std::filesystem::path> RootFolder::lexically_inside(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return path;
  if (auto rel = relative_under(path, path_)) return rel;
  return relative_under(path, given_);
}

Result<std::pair<Folder, std::string>> RootFolder::entry(const std::filesystem::path& path, Links links) const {
  std::filesystem::path rel;
  if (links == Links::none) {
    auto inside = lexically_inside(path);
    if (!inside) return os_error(EINVAL);
    auto plain = without_dots(*inside);
    if (!plain) return os_error(EINVAL);
    rel = std::move(*plain);
  } else if (links == Links::inside) {
    auto at = locate(path);
    if (!at) return std::move(at).error();
    if (!*at) return os_error(ELOOP);
    rel = std::move(**at);
  } else {
    // The entry itself: its folder located, its own name as written.
    auto own = path.is_absolute() ? relative_under(path, path_) : std::optional(path);
    if (own && (own->empty() || own->lexically_normal() == ".")) {
      rel.clear();
    } else {
      const std::string name = path.filename().native();
      if (name.empty() || name == "." || name == "..") return os_error(EINVAL);
      auto folder = locate(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
      if (!folder) return std::move(folder).error();
      if (!*folder) return os_error(ELOOP);
      rel = **folder / name;
    }
  }
  if (links == Links::none) {
    auto folder = this->folder(rel.parent_path());
    if (!folder) return std::move(folder).error();
    return std::make_pair(std::move(*folder), rel.filename().native());
  }
#if defined(__linux__) && defined(SYS_openat2)
  if (auto folder = plain_folder_beneath(fd(), rel.parent_path())) {
    if (!*folder) return std::move(*folder).error();
    return std::make_pair(std::move(**folder), rel.filename().native());
  }
#endif
  auto folder = folder_at(fd(), rel.parent_path(), std::nullopt, true);
  if (!folder) return std::move(folder).error();
  return std::make_pair(std::move(*folder), rel.filename().native());
}

Result<Folder> RootFolder::folder(const std::filesystem::path& path, std::optional<mode_t> create,
                                  Links links) const {
  if (links == Links::none) {
    auto rel = lexically_inside(path);
    if (!rel) return os_error(EINVAL);
#if defined(__linux__) && defined(SYS_openat2)
    // A folder deep below the root in one call, where the kernel can walk it as the loop would.
    if (!create)
      if (auto folder = plain_folder_beneath(fd(), *rel)) return std::move(*folder);
#endif
    return folder_at(fd(), *rel, create, false);
  }
  if (links == Links::inside) {
    auto rel = locate(path);
    if (!rel) return std::move(rel).error();
    if (!*rel) return os_error(ELOOP);
    return folder_at(fd(), **rel, create, true);
  }
  auto at = entry(path, links);
  if (!at) return std::move(at).error();
  if (at->second.empty()) return std::move(at->first);
  return folder_at(at->first.fd(), at->second, create, true);
}

namespace {

Result<struct stat> stat_entry(const std::pair<Folder, std::string>& at) {
  if (at.second.empty()) return at.first.stat();
  struct stat st;
  if (::fstatat(at.first.fd(), at.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return os_error(errno);
  return st;
}

}  // namespace

Result<struct stat> RootFolder::stat(const std::filesystem::path& path, Links links) const {
#if defined(__linux__) && defined(SYS_openat2)
  // As in locate: a path with no link on the way in one call, where it is there or where the walk
  // ends at a missing name or at a file.
  if (links == Links::inside)
    if (auto rel = path.is_absolute() ? relative_under(path, path_) : std::optional(path); rel && plain_names(*rel))
      if (auto st = stat_in_one_call(fd(), *rel)) return std::move(*st);
#endif
  auto at = entry(path, links);
  if (!at) return std::move(at).error();
  return stat_entry(*at);
}

Result<UniqueFd> RootFolder::open_file(const std::filesystem::path& path, int flags, Links links) const {
  const int own = links == Links::inside ? flags : flags | O_NOFOLLOW;
#if defined(__linux__) && defined(SYS_openat2)
  auto rel = lexically_inside(path);
  if (rel && !rel->empty() && !(links == Links::none && !without_dots(*rel))) {
    int err = 0;
    if (auto opened = open_beneath(fd(), rel->c_str(), own, links == Links::none ? RESOLVE_NO_SYMLINKS : 0, err)) {
      if (*opened >= 0) return UniqueFd(*opened);
      return os_error(err);
    }
  }
#endif
  auto at = entry(path, links);
  if (!at) return std::move(at).error();
  const char* name = at->second.empty() ? "." : at->second.c_str();
  UniqueFd fd(::openat(at->first.fd(), name, own | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error(errno);
  return fd;
}

Result<RegularFile> RootFolder::open_regular(const std::filesystem::path& path, Links links, uint64_t limit) const {
  auto fd = open_file(path, kReadFlags, links);
  if (!fd) return std::move(fd).error();
  return checked_regular(std::move(*fd), limit);
}

Result<std::string> RootFolder::read_file(const std::filesystem::path& path, Links links) const {
  return read_whole(open_regular(path, links));
}

Result<std::string> RootFolder::read_text(const std::filesystem::path& path, Links links) const {
  return checked_text(read_file(path, links));
}

namespace {

using FolderRename = Status (Folder::*)(std::string_view, const Folder&, std::string_view) const;

// `how` from the entry `source` names to the one `target` names; the root itself is never moved.
Status rename_entry(Result<std::pair<Folder, std::string>> source, Result<std::pair<Folder, std::string>> target,
                    FolderRename how) {
  if (!source) return std::move(source).error();
  if (!target) return std::move(target).error();
  if (source->second.empty() || target->second.empty()) return os_error(EBUSY);
  return (source->first.*how)(source->second, target->first, target->second);
}

}  // namespace

Status RootFolder::rename(const std::filesystem::path& from, const std::filesystem::path& to) const {
  return rename_entry(entry(from, Links::not_last), entry(to, Links::not_last), &Folder::rename);
}

Status RootFolder::rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) const {
  return rename_entry(entry(from, Links::not_last), entry(to, Links::not_last), &Folder::rename_noreplace);
}

Status RootFolder::remove(const std::filesystem::path& path) const {
  auto at = entry(path, Links::not_last);
  if (!at) return std::move(at).error();
  if (at->second.empty()) return os_error(EBUSY);
  return at->first.unlink(at->second);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), std::min<size_t>(bytes.size(), size_t(1) << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status write_full_at(int fd, std::string_view bytes, uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), std::min<size_t>(bytes.size(), size_t(1) << 30), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Result<size_t> read_full_at(int fd, std::span<char> into, uint64_t offset) {
  size_t got = 0;
  while (got < into.size()) {
    const ssize_t n = ::pread(fd, into.data() + got, std::min<size_t>(into.size() - got, size_t(1) << 30),
                              static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<bool> holds_exactly(int fd, std::string_view bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size()) return false;
  char buf[65536];
  uint64_t at = 0;
  for (;;) {
    // One byte more than is left tells a file that grew since its status.
    auto n = read_full_at(fd, std::span<char>(buf, std::min<uint64_t>(sizeof buf, bytes.size() - at + 1)), at);
    if (!n) return std::move(n).error();
    if (*n == 0) return at == bytes.size();
    if (*n > bytes.size() - at || std::memcmp(buf, bytes.data() + at, *n) != 0) return false;
    at += *n;
  }
}

Status write_all_and_sync(int fd, std::string_view bytes) {
  QUILLO_TRY(write_all(fd, bytes));
  return sync(fd);
}

Status sync(int fd) {
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

namespace {

// Steps through the non-empty components of a path text.
struct Components {
  std::string_view text;
  size_t at = 0;
  std::optional<std::string_view> next() {
    while (at < text.size() && text[at] == '/') ++at;
    if (at >= text.size()) return std::nullopt;
    const size_t end = std::min(text.find('/', at), text.size());
    std::string_view c = text.substr(at, end - at);
    at = end;
    return c;
  }
};

bool absolute_text(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

bool is_within(std::string_view path, std::string_view base) {
  if (absolute_text(path) != absolute_text(base)) return false;
  // The common case, a clean prefix, without walking the components.
  if (!base.empty() && path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
      (path.size() == base.size() || base.back() == '/' || path[base.size()] == '/'))
    return true;
  Components p{path}, b{base};
  while (auto bc = b.next()) {
    auto pc = p.next();
    if (!pc || *pc != *bc) return false;
  }
  return true;
}

std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& base) {
  if (!is_within(path.native(), base.native())) return std::nullopt;
  Components p{path.native()}, b{base.native()};
  while (b.next()) p.next();
  std::filesystem::path rest;
  while (auto c = p.next()) rest /= std::string(*c);
  return rest;
}

Result<struct stat> stat_path(const std::filesystem::path& path, bool follow) {
  struct stat st;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return os_error(errno);
  return st;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return os_error(errno);
  return read_whole(checked_regular(std::move(fd), kReadLimit));
}

Result<std::string> read_all(int fd, size_t limit) {
  std::string out;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return os_error(EFBIG);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew, or a stream, apart from one that fits.
    const size_t room = limit - std::min(limit, out.size()) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (n == 0) break;
    const size_t want = out.size() + static_cast<size_t>(n);
    if (want > out.capacity()) out.reserve(std::min(std::max(out.capacity() * 2, want), limit + 1));
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return os_error(EFBIG);
  }
  return out;
}

Result<std::string> read_text(const std::filesystem::path& path) { return checked_text(read_file(path)); }

// ---- Paths given by the user, and a vault's entries opened as they are.

Result<ResolvedFolder> resolve_folder(const std::filesystem::path& path) {
  if (path.empty()) return os_error(ENOENT);
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return os_error(errno);
  ResolvedFolder out{std::filesystem::path(real.get())};
  struct stat st;
  out.is_folder = ::stat(real.get(), &st) == 0 && S_ISDIR(st.st_mode);
  return out;
}

}  // namespace quillo::fs
