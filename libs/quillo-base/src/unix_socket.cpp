/*
 * Opens, connects and writes to Unix domain stream sockets, and asks the kernel who is at the
 * other end. A client can open a socket, build an address from a path, connect within a time limit
 * and then send. The helpers that talk to the socket return a plain errno, with 0 for success, and
 * thin public wrappers turn that into a Status. No state is kept between calls; apart from the
 * newly opened socket, descriptors stay the caller's to close.
 */
#include "quillo/base/unix_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace quillo::unix_socket {

using Clock = std::chrono::steady_clock;

Result<fs::UniqueFd> open_stream_socket() {
#if defined(SOCK_CLOEXEC)
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return os_error(errno);
#else
  fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return os_error(errno);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  // Where this option exists, writing to a closed peer gives EPIPE instead of a signal that would
  // end the process.
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return fd;
}

Result<sockaddr_un> make_address(const std::filesystem::path& path) {
  sockaddr_un out;
  std::memset(&out, 0, sizeof out);
  out.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty()) return os_error(ENOENT);
  // The terminator must fit too: with a 108-byte sun_path the longest accepted path is 107 bytes.
  if (s.size() >= sizeof out.sun_path) return os_error(ENAMETOOLONG);
  std::memcpy(out.sun_path, s.c_str(), s.size() + 1);
  return out;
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

bool peer_is_same_user(int fd) { return peer_uid(fd) == static_cast<long>(::geteuid()); }

namespace {
Status status_of(int err) {
  if (err != 0) return os_error(err);
  return {};
}

int set_timeouts_errno(int fd, std::chrono::microseconds timeout) {
  timeval tv{};
  // 1,500,000 microseconds become 1 s and 500,000 us. A zero timeout makes the socket wait without
  // limit.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return errno;
  return 0;
}

int connect_bounded_errno(int fd, const sockaddr_un& addr, std::chrono::milliseconds timeout) {
  // Non-blocking mode is what lets the deadline bound connect; the saved flags are put back once
  // connected.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  auto deadline = Clock::now() + timeout;
  int err = 0;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Clamped at 0 because poll takes a negative timeout as "wait forever".
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
      socklen_t len = sizeof err;
      // Writable only means the attempt has finished; SO_ERROR tells whether it succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      if (err) return err;
      break;
    }
    // A full listen queue: try again until the time is up.
    if (err == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return err;
  }
  return ::fcntl(fd, F_SETFL, flags) < 0 ? errno : 0;
}

// Returns 0 once poll reports anything, including an error or hang-up, so the following read or
// write finds out which.
int wait_ready_errno(int fd, short events, std::chrono::milliseconds per_wait, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::min(per_wait, left);
    if (wait.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r > 0) return 0;
    // EAGAIN means one full per_wait passed with the deadline still ahead or just reached;
    // ETIMEDOUT means the deadline cut the wait short. With per_wait 100 ms, 500 ms left gives
    // EAGAIN and 30 ms left gives ETIMEDOUT.
    if (r == 0) return wait == per_wait ? EAGAIN : ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

int send_all_errno(int fd, std::string_view data) {
#if defined(MSG_NOSIGNAL)
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  size_t sent = 0;
  while (sent < data.size()) {
    // send may take only part of the data, so the loop goes on from the first unsent byte. On an
    // error some bytes may already be out, and the caller isn't told how many.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    sent += size_t(n);
  }
  return 0;
}
}  // namespace

Status set_timeouts(int fd, std::chrono::microseconds timeout) { return status_of(set_timeouts_errno(fd, timeout)); }

Status connect_bounded(int fd, const sockaddr_un& addr, std::chrono::milliseconds timeout) {
  return status_of(connect_bounded_errno(fd, addr, timeout));
}

Status wait_ready(int fd, short events, std::chrono::milliseconds per_wait, Clock::time_point deadline) {
  return status_of(wait_ready_errno(fd, events, per_wait, deadline));
}

Status send_all(int fd, std::string_view data) { return status_of(send_all_errno(fd, data)); }

}  // namespace quillo::unix_socket
