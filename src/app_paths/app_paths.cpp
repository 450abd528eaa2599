/*
 * Finds the path of the running program and, from it, a regular file of a given name in the same
 * folder. Failures carry an error from the first step but become an empty result in the second.
 */
#include "quillo/app_paths/app_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "quillo/base/fs.hpp"

namespace quillo::app_paths {

Result<std::filesystem::path> current_executable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no buffer and a size of 0, this call only stores the needed length in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return Error("the executable path does not fit its buffer");
  return std::filesystem::path(buf.data());
#else
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error(errno).context("reading /proc/self/exe");
    // readlink cuts a long target short without an error, so a full buffer may hold a truncated
    // path: 4096 bytes in 4096 means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return std::filesystem::path(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
#endif
}

std::optional<std::filesystem::path> sibling_executable(std::string_view name) {
  Result<std::filesystem::path> exe = current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  std::filesystem::path candidate = exe->parent_path() / std::filesystem::path(std::string(name));
  const auto st = quillo::fs::stat_path(candidate);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return candidate;
}

}  // namespace quillo::app_paths
