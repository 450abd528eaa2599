#include "quillo/base/fs.hpp"

#include "quillo/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace quillo::fs {

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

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

}  // namespace

std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  return rename_noreplace_at(AT_FDCWD, from, AT_FDCWD, to);
}

std::error_code rename_noreplace_at(int from_dir, const std::filesystem::path& from, int to_dir,
                                    const std::filesystem::path& to) {
  const char* f = from.c_str();
  const char* t = to.c_str();
  int e = atomic_rename_noreplace(from_dir, f, to_dir, t);
  if (e == 0) return {};
  if (e != ENOSYS && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) return errno_code(e);
  // No atomic form here: a hard link fails when `to` exists, then the old name goes. A folder
  // cannot be linked; for it the error stands.
  if (::linkat(from_dir, f, to_dir, t, 0) != 0) return errno_code(errno);
  if (::unlinkat(from_dir, f, 0) != 0) {
    int ue = errno;
    ::unlinkat(to_dir, t, 0);
    return errno_code(ue);
  }
  return {};
}

UniqueFd open_folder_at(int start, const std::filesystem::path& rel, std::optional<mode_t> create) {
  UniqueFd current(::fcntl(start, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return current;
  for (const auto& part : rel) {
    const std::string& name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == ".." || name == "/") {
      errno = EINVAL;
      return UniqueFd();
    }
    for (int tries = 0;; ++tries) {
      UniqueFd next(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.valid()) {
        current = std::move(next);
        break;
      }
      int err = errno;
      if (err == ENOTDIR || err == ELOOP) {
        // Linux says ENOTDIR for a link to a folder; tell a link from a file the same everywhere.
        struct stat st;
        err = ::fstatat(current.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                  ? ELOOP
                  : ENOTDIR;
      }
      if (err == ENOENT && create && tries == 0) {
        // Made here or by someone else meanwhile: open it again either way, once.
        if (::mkdirat(current.get(), name.c_str(), *create) == 0 || errno == EEXIST) continue;
        err = errno;
      }
      errno = err;
      return UniqueFd();
    }
  }
  return current;
}

Result<RootFolder> RootFolder::open(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) return os_error(ec.value());
  UniqueFd fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  return RootFolder(std::move(canonical), std::move(fd));
}

Result<std::optional<std::filesystem::path>> RootFolder::locate(const std::filesystem::path& path) const {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return os_error(ec.value());
  const auto real = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) return os_error(ec.value());
  return relative_under(real, path_);
}

Result<UniqueFd> RootFolder::open_parent_of(const std::filesystem::path& path,
                                            std::optional<mode_t> create) const {
  auto rel = locate(path.parent_path());
  if (!rel.ok()) return std::move(rel).error();
  if (!*rel) return os_error(ELOOP);
  UniqueFd fd = open_folder(**rel, create);
  if (!fd.valid()) return os_error(errno == EINVAL ? ELOOP : errno);
  return fd;
}

Result<std::string> RootFolder::read_text(const std::filesystem::path& path) const {
  auto rel = locate(path);
  if (!rel.ok()) return std::move(rel).error();
  if (!*rel || (*rel)->empty()) return os_error(ELOOP);
  UniqueFd folder = open_folder((*rel)->parent_path());
  if (!folder.valid()) return os_error(errno == EINVAL ? ELOOP : errno);
  return read_text_at(folder.get(), (*rel)->filename(), O_NOFOLLOW);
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

Status write_all_and_sync(int fd, std::string_view bytes) {
  QUILLO_TRY(write_all(fd, bytes));
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  return read_file_at(AT_FDCWD, path, out);
}

std::error_code read_file_at(int folder, const std::filesystem::path& path, std::string& out, int flags) {
  out.clear();
  const UniqueFd fd(::openat(folder, path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (!fd.valid()) return errno_code(errno);
  return read_all(fd.get(), out);
}

std::error_code read_all(int fd, std::string& out) {
  out.clear();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno_code(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {};
}

std::error_code read_all(int fd, std::string& out, size_t limit) {
  out.clear();
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > limit) return errno_code(EFBIG);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // One byte past the limit tells a file that grew, or a stream, apart from one that fits.
    const size_t room = limit - std::min(limit, out.size()) + 1;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return errno_code(errno);
    }
    if (n == 0) break;
    const size_t want = out.size() + static_cast<size_t>(n);
    if (want > out.capacity()) out.reserve(std::min(std::max(out.capacity() * 2, want), limit + 1));
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      out.clear();
      out.shrink_to_fit();
      return errno_code(EFBIG);
    }
  }
  return {};
}

Result<std::string> read_text(const std::filesystem::path& path) { return read_text_at(AT_FDCWD, path); }

Result<std::string> read_text_at(int folder, const std::filesystem::path& path, int flags) {
  std::string text;
  if (auto ec = read_file_at(folder, path, text, flags)) return os_error(ec.value());
  if (!utf8::is_valid(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quillo::fs
