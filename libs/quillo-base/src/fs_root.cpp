// RootFolder: the one way into a vault. Paths below the root are walked from its descriptor,
// by the kernel in one call where it can keep the walk below the root (openat2), else folder by
// folder, links followed only by the object and only as far as they stay inside.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <system_error>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include "fs_internal.hpp"
#include "quillo/base/fs.hpp"

namespace quillo::fs {

using namespace detail;

namespace {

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

}  // namespace quillo::fs
