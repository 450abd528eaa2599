#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "path_prefix.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/utf8.hpp"

namespace quillo::note_store::detail {

Status overwrite_and_sync(int fd, std::string_view bytes) {
  off_t at = 0;
  while (static_cast<size_t>(at) < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - static_cast<size_t>(at), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    at += n;
  }
  while (::ftruncate(fd, at) != 0)
    if (errno != EINTR) return os_error(errno);
  if (::fsync(fd) != 0) return os_error(errno);
  return {};
}

Status open_and_sync(const std::filesystem::path& path, int flags) {
  fs::UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error(errno);
  if (::fsync(fd.get()) != 0) return os_error(errno);
  return {};
}

Status sync_folder(const std::filesystem::path& folder) {
  return open_and_sync(folder.empty() ? std::filesystem::path(".") : folder, O_RDONLY | O_DIRECTORY);
}

Status create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return os_error(ec.value());
  return {};
}

Result<std::filesystem::path> weakly_canonical(const std::filesystem::path& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) return os_error(ec.value());
  return p;
}

Status require_inside_vault(const std::filesystem::path& path, const std::filesystem::path& vault) {
  std::error_code ec;
  const auto root = std::filesystem::canonical(vault, ec);
  if (ec) return os_error(ec.value());
  auto p = detail::weakly_canonical(path);
  if (!p.ok()) return std::move(p).error();
  if (!lies_under(*p, root)) return Error("Refusing to write outside the vault: " + path_text(path));
  return {};
}

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

}  // namespace quillo::note_store::detail
