/*
 * Gives tests control over permission bits and a second local user. The umask is changed for a
 * scope and put back, and mode_of reads bits without following links. The user is looked up first,
 * made by useradd in a child process only when running as root, and then looked up again. A
 * missing user comes back as an error in the Result, while mode_of throws.
 */
#include "quillo/test_support/modes.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillo::test_support {

// umask returns the earlier mask as it sets the new one, so one call does both.
ScopedUmask::ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
ScopedUmask::~ScopedUmask() { ::umask(old_); }

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0)
    throw std::runtime_error("lstat " + path.string() + ": " + std::strerror(errno));
  return st.st_mode & 07777;
}

namespace {

constexpr const char* kOtherUser = "quillo-other";

// The uid is copied out at once, since getpwnam returns static storage that a later call may
// overwrite.
std::optional<uid_t> uid_of(const char* name) {
  struct passwd* pw = ::getpwnam(name);
  if (!pw) return std::nullopt;
  return pw->pw_uid;
}

}  // namespace

Result<uid_t> other_local_user() {
  // A user with this process's own uid is no second owner, so it doesn't count.
  if (auto uid = uid_of(kOtherUser); uid && *uid != ::geteuid()) return *uid;
  if (::geteuid() != 0)
    return Error("making a second local user needs root, and no user " + std::string(kOtherUser) + " exists");
  const pid_t child = ::fork();
  if (child < 0) return os_error("fork", errno);
  if (child == 0) {
    // execl returns only when it fails, so the loop moves on to the second place and 127 means
    // neither could be started.
    for (const char* program : {"/usr/sbin/useradd", "/sbin/useradd"})
      ::execl(program, program, "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", kOtherUser,
              static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // Another test may have made the user meanwhile: what counts is that it exists now.
  if (auto uid = uid_of(kOtherUser); uid && *uid != ::geteuid()) return *uid;
  // This is the raw wait status: an exit with 127 shows as 32512, which is 127 * 256.
  return Error("useradd " + std::string(kOtherUser) + " failed (status " + std::to_string(status) + ")");
}

}  // namespace quillo::test_support
