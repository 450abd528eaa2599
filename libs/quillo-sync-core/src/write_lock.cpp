#include "quillo/filesystem/write_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "quillo/base/fs.hpp"
#include "quillo/filesystem/state.hpp"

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
