/*
 * Makes one blocking exchange with the app: connect, check who is at the other end, send a JSON
 * line, read a JSON line and unpack it. Failures up to the identity check read as "Quillo is not
 * running"; later ones say which step failed. Each call opens its own connection, so the id
 * counter is the only state that calls share here.
 */
#include "ui_call.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quillo/base/dirs.hpp"
#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/ui_ipc/ui_ipc.hpp"

namespace quillo::mcp::tools {

namespace {
using Clock = std::chrono::steady_clock;

// Relaxed order is enough: fetch_add alone keeps ids distinct, and no other data is published
// through the counter.
std::atomic<uint64_t> next_request_id{1};

std::string not_running(const std::string& path, const std::string& why) {
  return "Quillo is not running (no UI socket at " + path + ": " + why + "). UI tools need the Quillo app open.";
}

}  // namespace

// This only looks and reserves nothing, so a call on another thread may take the number first.
uint64_t upcoming_request_id() { return next_request_id.load(std::memory_order_relaxed); }

// A wait that ran out, whether of one wait or of the whole exchange, reads as a time-out.
std::string timed_out_text(const Error& e) { return e.is(EAGAIN) ? os_error_text(ETIMEDOUT) : e.message(); }

Result<nlohmann::ordered_json> call_app(const std::string& method, nlohmann::ordered_json params, std::chrono::milliseconds timeout) {
  const std::filesystem::path path = ui_ipc::socket_path();
  const std::string shown = path.string();
  // Without a known app folder the path would be relative to wherever we were started.
  if (!dirs::app_folder_known()) return Error(not_running(shown, "no home folder is known"));

  auto addr = unix_socket::make_address(path);
  if (!addr) return Error(not_running(shown, addr.error().message()));

  auto opened = unix_socket::open_stream_socket();
  if (!opened) return Error(not_running(shown, opened.error().message()));
  const fs::UniqueFd sock = std::move(*opened);
  if (Status st = unix_socket::connect_bounded(sock.get(), *addr, timeout); !st)
    return Error(not_running(shown, st.error().message()));
  // Checked before anything is sent, so no request text reaches another user's process. A negative
  // uid only changes the wording.
  long uid = unix_socket::peer_uid(sock.get());
  if (uid != static_cast<long>(::geteuid()))
    return Error(not_running(shown, uid < 0 ? "the peer's identity could not be checked" : "the socket belongs to another user"));

  if (Status st = unix_socket::set_timeouts(sock.get(), timeout); !st)
    return Error("Could not set a timeout on the Quillo UI socket: " + st.error().message());

  ui_ipc::UiRequest request;
  request.id = next_request_id.fetch_add(1, std::memory_order_relaxed);
  request.method = method;
  request.params = std::move(params);
  auto line = request.to_json();
  if (!line.ok()) return Error("Could not encode the UI request: " + line.error().to_string());
  std::string out = std::move(*line);
  // The newline ends the request, so the encoded JSON itself must not contain a raw one.
  out.push_back('\n');

  // The clock starts once the connection stands: with a 5 s timeout, sending and reading together
  // get 10 s.
  const auto deadline = Clock::now() + 2 * timeout;
  for (size_t sent = 0; sent < out.size();) {
    if (Status st = unix_socket::wait_ready(sock.get(), POLLOUT, timeout, deadline); !st)
      return Error("Could not send the UI request to Quillo: " + timed_out_text(st.error()));
    int flags = 0;
#if defined(MSG_NOSIGNAL)
    // Without the flag, writing to a peer that has closed raises SIGPIPE, which by default ends
    // the process; with it, send fails with EPIPE.
    flags |= MSG_NOSIGNAL;
#endif
    ssize_t n = ::send(sock.get(), out.data() + sent, out.size() - sent, flags);
    if (n < 0) {
      // Nothing was sent, so the loop waits again, still under the same deadline.
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error("Could not send the UI request to Quillo: " + os_error_text(errno));
    }
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[8192];
  for (;;) {
    if (Status st = unix_socket::wait_ready(sock.get(), POLLIN, timeout, deadline); !st)
      return Error("Quillo did not answer the UI request: " + timed_out_text(st.error()));
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("Quillo did not answer the UI request: " + os_error_text(errno));
    }
    // An answer that ends without a newline is still parsed below.
    if (n == 0) break;
    const char* nl = static_cast<const char*>(std::memchr(buf, '\n', static_cast<size_t>(n)));
    // Bytes after the newline are dropped: with the newline at offset 5 of 9 bytes, take is 6.
    size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : static_cast<size_t>(n);
    if (answer.size() + take > kMaxAnswerBytes)
      return Error("Quillo did not answer the UI request: the answer is longer than " + std::to_string(kMaxAnswerBytes >> 20) + " MiB");
    answer.append(buf, take);
    if (nl) break;
  }
  // Checked on the whole answer, because a read may split a multi-byte character.
  if (!utf8::is_valid(answer)) return Error("Quillo did not answer the UI request: stream did not contain valid UTF-8");
  std::string_view trimmed = unicode::trim_end(answer);
  if (trimmed.empty()) return Error("Quillo closed the UI socket without answering.");
  auto response = ui_ipc::parse_response(trimmed);
  if (!response.ok()) return Error("Quillo sent an unreadable UI response: " + response.error().to_string());
  // An error wins when the response carries both.
  if (response->error) return Error(*response->error);
  if (response->result) return std::move(*response->result);
  return Error("Quillo sent a UI response with neither a result nor an error.");
}

}  // namespace quillo::mcp::tools
