#pragma once
// Unix stream socket plumbing shared by the helper and its client: close-on-exec sockets, the
// peer's user id, time-outs and whole writes (lines are read with quillo::LineReader).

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

}  // namespace quillo::embed_ipc
