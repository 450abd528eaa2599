#include "quillo/filesystem/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "quillo/base/dirs.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"

namespace quillo::filesystem {

namespace {

enum class Identity { Same, Different, Unknown };

struct IdentityCheck {
  Identity identity;
  int error = 0;  // the system's, when it is Unknown
};

// Compares the open file with what the path names now. Unknown: the open file cannot be
// examined, or the path cannot for a reason other than being gone.
IdentityCheck identity(int file, const std::filesystem::path& path) {
  struct stat a;
  if (::fstat(file, &a) != 0) return {Identity::Unknown, errno};
  const auto b = fs::stat_path(path);
  if (!b) return {b.error().is(ENOENT) ? Identity::Different : Identity::Unknown, b.error().code()};
  return {a.st_dev == b->st_dev && a.st_ino == b->st_ino ? Identity::Same : Identity::Different};
}

// A lock file that cannot be examined is retried a few times only: it will not change by itself.
constexpr int kUnknownIdentityRetries = 8;

}  // namespace

Result<std::filesystem::path> state_directory(const std::filesystem::path& vault) {
  auto resolved = fs::resolve_folder(vault);
  if (!resolved) return std::move(resolved).error().context("The vault is not available");
  if (!dirs::app_folder_known()) return Error("Application support folder is not available");
  std::filesystem::path dir = dirs::app_folder() / "sync" / hash(resolved->path.c_str());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  if (::chmod(dir.c_str(), 0700) != 0) return os_error(errno);
  return dir;
}

Result<StateFile> state_file(const std::filesystem::path& vault, std::string_view name) {
  for (int attempt = 1;; ++attempt) {
    auto dir = state_directory(vault);
    if (dir.ok()) {
      std::filesystem::path path = *dir / std::string(name);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) return StateFile{fs::UniqueFd(fd), std::move(path)};
      const int err = errno;
      if (err != ENOENT || attempt == 9) return os_error(err);
      continue;
    }
    if (!dir.error().is(ENOENT) || attempt == 9) return std::move(dir).error();
  }
}

VaultWriteLock& VaultWriteLock::operator=(VaultWriteLock&& o) noexcept {
  if (this != &o) {
    release();
    file_ = std::move(o.file_);
  }
  return *this;
}

VaultWriteLock::~VaultWriteLock() { release(); }

void VaultWriteLock::release() {
  if (!file_.valid()) return;
  ::flock(file_.get(), LOCK_UN);  // a failed unlock is dropped: closing releases it anyway
  file_.reset();
}

Result<VaultWriteLock> vault_write_lock(const std::filesystem::path& vault) {
  int unknown = 0;
  for (;;) {
    auto opened = state_file(vault, "writer.lock");
    if (!opened.ok()) return std::move(opened).error();
    fs::UniqueFd file = std::move(opened->file);
    int rc;
    do {
      rc = ::flock(file.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return os_error(errno);
    const IdentityCheck check = identity(file.get(), opened->path);
    switch (check.identity) {
      case Identity::Same:
        return VaultWriteLock(std::move(file));
      case Identity::Different:
        // Removed or replaced while we waited: give this one up and wait on the file there now.
        break;
      case Identity::Unknown:
        if (++unknown > kUnknownIdentityRetries)
          return os_error(check.error).context("The vault write lock file cannot be examined");
        break;
    }
  }
}

}  // namespace quillo::filesystem
