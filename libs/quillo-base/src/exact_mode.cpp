#include "quillo/base/exact_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace quillo::fs {

namespace {

// One component, as the Folder calls take it.
Status check_single_name(std::string_view name) {
  if (name.empty()) return os_error(ENOENT);
  if (name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
    return os_error(EINVAL);
  return {};
}

}  // namespace

Result<UniqueFd> create_with_mode(const Folder& dir, std::string_view name, int flags, mode_t mode) {
  QUILLO_TRY(check_single_name(name));
  auto opened = dir.open(name, flags | O_CREAT | O_EXCL, mode & 0600);
  if (!opened.ok()) return opened;
  if (::fchmod(opened->get(), mode & 07777) != 0) {
    const int err = errno;
    (void)dir.unlink(name);
    return os_error(err);
  }
  return opened;
}

Result<Folder> folder_with_mode(const Folder& parent, std::string_view name, mode_t mode, bool* made) {
  if (made) *made = false;
  QUILLO_TRY(check_single_name(name));
  auto there = parent.folder(std::string(name));
  if (there.ok() || !there.error().is(ENOENT)) return there;
  const std::string n(name);
  if (::mkdirat(parent.fd(), n.c_str(), 0700) != 0) {
    // Made by another writer meanwhile: theirs, taken as it is.
    if (errno == EEXIST) return parent.folder(n);
    return os_error(errno);
  }
  auto opened = parent.folder(n);
  // A umask that took the owner's bits leaves a folder its owner cannot open: given its bits by
  // name first (it was made a moment ago, in a folder of the caller's), never through a link
  // put in its place.
  if (!opened.ok() && opened.error().is(EACCES) &&
      ::fchmodat(parent.fd(), n.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) == 0)
    opened = parent.folder(n);
  if (!opened.ok()) return opened;
  if (::fchmod(opened->fd(), mode & 07777) != 0) return os_error(errno);
  if (made) *made = true;
  return opened;
}

}  // namespace quillo::fs
