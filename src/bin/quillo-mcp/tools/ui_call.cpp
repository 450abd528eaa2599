#include "ui_call.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "quillo/base/dirs.hpp"
#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/ui_ipc/ui_ipc.hpp"

namespace quillo::mcp::tools {

namespace {
using Clock = std::chrono::steady_clock;

std::atomic<uint64_t> next_request_id{1};

std::string not_running(const std::string& path, const std::string& why) {
  return "Quillo is not running (no UI socket at " + path + ": " + why + "). UI tools need the Quillo app open.";
}

// The uid of the process at the other end, or -1.
long peer_uid(int fd) {
#if defined(__linux__)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return -1;
  return static_cast<long>(uid);
#endif
}

int open_socket() {
#if defined(SOCK_CLOEXEC)
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  if (fd >= 0) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  }
#endif
  return fd;
}

// Connects without blocking for longer than `timeout`: a unix socket whose listen queue is full
// would otherwise block a plain connect indefinitely.
int connect_bounded(int fd, const sockaddr_un& addr, std::chrono::milliseconds timeout) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  auto deadline = Clock::now() + timeout;
  int err = 0;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (r <= 0) return r == 0 ? ETIMEDOUT : errno;
      socklen_t len = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
      if (err) return err;
      break;
    }
    if (err == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return err;
  }
  return fcntl(fd, F_SETFL, flags) < 0 ? errno : 0;
}

// Waits until fd is ready for `events`, at most `per_wait` and never past `deadline`.
int wait_ready(int fd, short events, std::chrono::milliseconds per_wait, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::min(per_wait, left);
    if (wait.count() <= 0) return ETIMEDOUT;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (r > 0) return 0;
    if (r == 0) return wait == per_wait ? EAGAIN : ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

uint64_t upcoming_request_id() { return next_request_id.load(std::memory_order_relaxed); }

Result<nlohmann::ordered_json> call_app(const std::string& method, nlohmann::ordered_json params, std::chrono::milliseconds timeout) {
  const std::filesystem::path path = ui_ipc::socket_path();
  const std::string shown = path.string();
  // Without a known app folder the path would be relative to wherever we were started.
  if (!dirs::app_folder_known()) return Error(not_running(shown, "no home folder is known"));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (shown.size() >= sizeof addr.sun_path) return Error(not_running(shown, os_error_text(ENAMETOOLONG)));
  std::memcpy(addr.sun_path, shown.c_str(), shown.size() + 1);

  const fs::UniqueFd sock(open_socket());
  if (!sock.valid()) return Error(not_running(shown, os_error_text(errno)));
  if (int err = connect_bounded(sock.get(), addr, timeout)) return Error(not_running(shown, os_error_text(err)));
  long uid = peer_uid(sock.get());
  if (uid != static_cast<long>(::geteuid()))
    return Error(not_running(shown, uid < 0 ? "the peer's identity could not be checked" : "the socket belongs to another user"));

  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return Error("Could not set a timeout on the Quillo UI socket: " + os_error_text(errno));

  ui_ipc::UiRequest request;
  request.id = next_request_id.fetch_add(1, std::memory_order_relaxed);
  request.method = method;
  request.params = std::move(params);
  auto line = request.to_json();
  if (!line.ok()) return Error("Could not encode the UI request: " + line.error().to_string());
  std::string out = std::move(*line);
  out.push_back('\n');

  const auto deadline = Clock::now() + 2 * timeout;
  for (size_t sent = 0; sent < out.size();) {
    if (int err = wait_ready(sock.get(), POLLOUT, timeout, deadline))
      return Error("Could not send the UI request to Quillo: " + os_error_text(err == EAGAIN ? ETIMEDOUT : err));
    int flags = 0;
#if defined(MSG_NOSIGNAL)
    flags |= MSG_NOSIGNAL;
#endif
    ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, flags);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error("Could not send the UI request to Quillo: " + os_error_text(errno));
    }
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[8192];
  for (;;) {
    if (int err = wait_ready(sock.get(), POLLIN, timeout, deadline))
      return Error("Quillo did not answer the UI request: " + os_error_text(err == EAGAIN ? ETIMEDOUT : err));
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("Quillo did not answer the UI request: " + os_error_text(errno));
    }
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    if (answer.size() + take > kMaxAnswerBytes)
      return Error("Quillo did not answer the UI request: the answer is longer than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    answer.append(buf, take);
    if (nl) break;
  }
  if (!utf8::is_valid(answer)) return Error("Quillo did not answer the UI request: stream did not contain valid UTF-8");
  std::string_view trimmed = unicode::trim_end(answer);
  if (trimmed.empty()) return Error("Quillo closed the UI socket without answering.");
  auto response = ui_ipc::parse_response(trimmed);
  if (!response.ok()) return Error("Quillo sent an unreadable UI response: " + response.error().to_string());
  if (response->error) return Error(*response->error);
  if (response->result) return std::move(*response->result);
  return Error("Quillo sent a UI response with neither a result nor an error.");
}

}  // namespace quillo::mcp::tools
