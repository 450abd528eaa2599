#pragma once
// Unix stream socket plumbing shared by the helper and its client: close-on-exec sockets, the
// peer's user id, time-outs, whole writes and a bounded line reader.

#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "quillo/base/error.hpp"

namespace quillo::embed_ipc {

// A close-on-exec unix stream socket, or -1 with errno set.
int open_stream_socket();
// Fills a unix address for `path`; false (errno ENAMETOOLONG) when the path does not fit.
bool make_address(const std::filesystem::path& path, ::sockaddr_un& out);
// The effective user id of the process at the other end, or -1 when it cannot be told.
long peer_uid(int fd);
// True when the peer runs as this process's effective user.
bool peer_is_same_user(int fd);
// Read and write time-outs in whole seconds; the errno of a failure, else 0.
int set_timeouts(int fd, unsigned seconds);
// Writes all of `data` (no SIGPIPE); the errno of a failure, else 0.
int send_all(int fd, const std::string& data);

// Lines from a stream, through an 8192-byte read buffer. Each line may hold at most `max_line`
// bytes including its line feed; the newline search only looks at bytes it has not looked at.
class LineReader {
 public:
  LineReader(int fd, size_t max_line) : fd_(fd), max_(max_line) {}
  enum class Outcome {
    Line,          // `line` holds one line with its line feed
    Unterminated,  // the stream ended after `line`, which has no line feed
    TooLong,       // `max_line` bytes came without a line feed
    End,           // the stream ended cleanly
    Failed,        // a read failed (time-out, reset): `error` holds errno
  };
  Outcome next(std::string& line);
  int error() const { return error_; }

 private:
  int fd_;
  size_t max_;
  std::string buf_;
  size_t start_ = 0;    // first unread byte
  size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
  int error_ = 0;
};

}  // namespace quillo::embed_ipc
