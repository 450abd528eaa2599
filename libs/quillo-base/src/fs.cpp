#include "quillo/base/fs.hpp"

#include "quillo/base/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

namespace quillo::fs {

namespace {

std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// Returns 0, or the errno of the atomic no-replace rename; ENOSYS/EINVAL when the platform or
// the file system has none.
int atomic_rename_noreplace(const char* from, const char* to) {
#if defined(__APPLE__)
  if (renamex_np(from, to, RENAME_EXCL) == 0) return 0;
  return errno;
#elif defined(__linux__) && defined(SYS_renameat2)
  // Called through syscall(): glibc 2.28+ has renameat2(), but not every libc does.
  constexpr unsigned kNoReplace = 1;  // RENAME_NOREPLACE
  if (syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, kNoReplace) == 0) return 0;
  return errno;
#else
  (void)from;
  (void)to;
  return ENOSYS;
#endif
}

}  // namespace

std::error_code rename_noreplace(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  const char* f = from.c_str();
  const char* t = to.c_str();
  int e = atomic_rename_noreplace(f, t);
  if (e == 0) return {};
  if (e != ENOSYS && e != EINVAL && e != ENOTSUP && e != EOPNOTSUPP) return errno_code(e);
  // No atomic form here: a hard link fails when `to` exists, then the old name goes. A folder
  // cannot be linked; for it the error stands.
  if (::linkat(AT_FDCWD, f, AT_FDCWD, t, 0) != 0) return errno_code(errno);
  if (::unlink(f) != 0) {
    int ue = errno;
    ::unlink(t);
    return errno_code(ue);
  }
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno_code(errno);
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      out.clear();
      return errno_code(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

Result<std::string> read_text(const std::filesystem::path& path) {
  std::string text;
  if (auto ec = read_file(path, text)) return os_error(ec.value());
  if (!utf8::is_valid(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quillo::fs
