/*
 * Finds or creates the folder under the application folder that holds a vault's sync state, and
 * opens files in it. state_file calls state_directory afresh on each attempt, so it can recover
 * when the folder vanishes before the file is opened.
 */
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

Result<std::filesystem::path> state_directory(const std::filesystem::path& vault) {
  auto resolved = fs::resolve_folder(vault);
  if (!resolved) return std::move(resolved).error().context("The vault is not available");
  if (!dirs::app_folder_known()) return Error("Application support folder is not available");
  // Hashing the resolved path gives one flat folder name, and spellings that resolve to the same
  // path share it.
  std::filesystem::path dir = dirs::app_folder() / "sync" / hash(resolved->path.c_str());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return os_error(ec.value());
  // create_directories leaves the mode of an existing folder alone, so the mode is set each time.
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
      // With O_CREAT, ENOENT points to a missing folder, which the next attempt creates again; the
      // ninth failure is returned.
      if (err != ENOENT || attempt == 9) return os_error(err);
      continue;
    }
    if (!dir.error().is(ENOENT) || attempt == 9) return std::move(dir).error();
  }
}

}  // namespace quillo::filesystem
