/*
 * Small helpers around Unix-domain stream sockets: making the descriptor and the address, limiting
 * how long I/O blocks, comparing the peer's user with this process's, and sending a whole string.
 * The caller owns the descriptor; nothing here closes it.
 */
#include "quillo/embed_ipc/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillo::embed_ipc {

int open_stream_socket() {
#if defined(SOCK_CLOEXEC)
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
#endif
  return fd;
}

bool make_address(const std::filesystem::path& path, sockaddr_un& out) {
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  const std::string& s = path.native();
  // The terminating null must fit too: where sun_path has 108 bytes, as on Linux, a path of 107
  // passes and one of 108 gives ENAMETOOLONG.
  if (s.empty() || s.size() >= sizeof out.sun_path) {
    errno = s.empty() ? ENOENT : ENAMETOOLONG;
    return false;
  }
  std::memcpy(out.sun_path, s.c_str(), s.size() + 1);
  return true;
}

long peer_uid(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return -1;
  return static_cast<long>(uid);
#endif
}

// A failed lookup gives -1, which no user id equals where long has 64 bits, so it counts as
// another user.
bool peer_is_same_user(int fd) { return peer_uid(fd) == static_cast<long>(::geteuid()); }

int set_timeouts(int fd, unsigned seconds) {
  timeval tv{};
  // Zero seconds means no time limit to the kernel, not an immediate return.
  tv.tv_sec = static_cast<time_t>(seconds);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

int send_all(int fd, const std::string& data) {
#if defined(MSG_NOSIGNAL)
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  size_t sent = 0;
  while (sent < data.size()) {
    // A send may take only part: if 4 of 10 bytes went out, the next call starts at offset 4.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += size_t(n);
  }
  return 0;
}

}  // namespace quillo::embed_ipc
