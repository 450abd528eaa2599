#include "instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "helper.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::serve {

namespace fs = std::filesystem;
using ::quillo::fs::UniqueFd;

namespace {

// How long a connect to a socket whose listen queue is full is tried again.
constexpr std::chrono::milliseconds kAnswerWait{2000};

// Creates the missing folders owner-only: the socket lives in the last one.
Status create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (quillo::fs::stat_path(p)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

}  // namespace

bool answers(const fs::path& socket) {
  auto fd = unix_socket::open_stream_socket();
  auto addr = unix_socket::make_address(socket);
  if (!fd || !addr) return false;
  // Bounded: a plain connect to a full listen queue waits until the helper accepts. A queue that
  // stays full is a helper that listens.
  const Status connected = unix_socket::connect_bounded(fd->get(), *addr, kAnswerWait);
  return connected || connected.error().is(EAGAIN);
}

Result<std::optional<Instance>> claim_instance(const fs::path& socket) {
  const std::string shown = socket.string();
  if (socket.has_parent_path()) {
    Status st = create_private_folders(socket.parent_path());
    if (!st) return std::move(st).error().context("creating " + socket.parent_path().string());
  }
  const fs::path lock = embed_ipc::lock_path(socket);
  Instance claimed;
  // Opened by its name from its folder's descriptor, never waiting at the open nor through a
  // link, and locked only when a regular file: a FIFO or a device put in its place cannot hold the
  // helper's start.
  auto folder = quillo::fs::Folder::open_path(lock.has_parent_path() ? lock.parent_path() : fs::path("."));
  if (!folder) return std::move(folder).error().context("opening " + lock.string());
  auto lock_file = folder->open(lock.filename().native(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0666);
  if (!lock_file) return std::move(lock_file).error().context("opening " + lock.string());
  claimed.lock_file = std::move(*lock_file);
  if (struct stat st {}; ::fstat(claimed.lock_file.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return os_error(EINVAL).context("opening " + lock.string());
  if (::flock(claimed.lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      say("another helper already serves " + shown);
      return std::optional<Instance>();
    }
    return Error("locking " + lock.string() + ": " + os_error_text(err));
  }
  if (quillo::fs::stat_path(socket, /*follow=*/false)) {
    if (answers(socket)) {
      say("another helper already serves " + shown);
      return std::optional<Instance>();
    }
    // Whatever else sits there (a note, a folder) is not ours to delete.
    if (Status removed = remove_socket_file(socket); !removed) return std::move(removed).error().context("removing " + shown);
  }

  auto listener = unix_socket::open_stream_socket();
  if (!listener) return std::move(listener).error().context("binding " + shown);
  claimed.listener = std::move(*listener);
  auto addr = unix_socket::make_address(socket);
  if (!addr) return std::move(addr).error().context("binding " + shown);
  // Owner-only from the first moment: no window in which another user could connect.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(claimed.listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return os_error(bind_err).context("binding " + shown);
  if (::listen(claimed.listener.get(), 128) != 0) return os_error(errno).context("binding " + shown);
  if (::chmod(socket.c_str(), 0600) != 0) return os_error(errno).context("locking down " + shown);
  return std::optional<Instance>(std::move(claimed));
}

}  // namespace quillo::serve
