#pragma once
// Unix stream socket plumbing for the local sockets the programs talk over: close-on-exec
// sockets that never raise SIGPIPE, addresses, the peer's user id, bounded connects and waits,
// time-outs and whole writes (lines are read with quillo::LineReader). A failure is the system's
// error: its message is the system's text, its code the errno.

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::unix_socket {

// A close-on-exec unix stream socket.
Result<fs::UniqueFd> open_stream_socket();
// A unix address for `path`: ENAMETOOLONG when the path does not fit, ENOENT for an empty path.
Result<::sockaddr_un> make_address(const std::filesystem::path& path);
// The effective user id of the process at the other end, or -1 when it cannot be told.
long peer_uid(int fd);
// True when the peer runs as this process's effective user.
bool peer_is_same_user(int fd);
// Read and write time-outs (at microsecond resolution).
Status set_timeouts(int fd, std::chrono::microseconds timeout);
// Connects without blocking for longer than `timeout`: a socket whose listen queue is full would
// otherwise block a plain connect indefinitely. ETIMEDOUT when the time is up.
Status connect_bounded(int fd, const ::sockaddr_un& addr, std::chrono::milliseconds timeout);
// Waits until `fd` is ready for `events`, at most `per_wait` and never past `deadline`: EAGAIN
// when `per_wait` passed, ETIMEDOUT at the deadline.
Status wait_ready(int fd, short events, std::chrono::milliseconds per_wait,
                  std::chrono::steady_clock::time_point deadline);
// Writes all of `data` (no SIGPIPE).
Status send_all(int fd, std::string_view data);

}  // namespace quillo::unix_socket
