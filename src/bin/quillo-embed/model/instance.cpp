#include "instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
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

constexpr int kLockRounds = 4;
constexpr int kFolderLockTries = 100;
constexpr auto kFolderLockPause = std::chrono::milliseconds(20);

// The processes that hold a lock on the file (device, inode), from the kernel's list of locks;
// nothing when the list cannot be read.
std::optional<std::vector<pid_t>> lock_holders(const struct stat& file) {
  std::ifstream in("/proc/locks");
  if (!in) return std::nullopt;
  std::vector<pid_t> pids;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, mode, access, where;
    long pid = 0;
    // Only flock's own locks (fcntl's do not stand in its way), and holders, not waiters ("->").
    if (!(words >> number >> kind) || kind != "FLOCK") continue;
    if (!(words >> mode >> access >> pid >> where)) continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (maj == major(file.st_dev) && min == minor(file.st_dev) && ino == file.st_ino) pids.push_back(pid_t(pid));
  }
  return pids;
}

// The one process of another user that holds the lock, when every holder is another user's;
// nothing when a holder may be a helper of this user (or cannot be told).
std::optional<pid_t> held_by_another_user(const struct stat& file) {
  auto holders = lock_holders(file);
  if (!holders || holders->empty()) return std::nullopt;
  for (pid_t pid : *holders) {
    // A process that this one cannot see is no process of this user's here (the list names it
    // in this process's own pid space, where all of the user's own are visible).
    if (pid <= 0) return std::nullopt;
    const auto proc = quillo::fs::stat_path("/proc/" + std::to_string(pid));
    if (proc ? proc->st_uid == ::geteuid() : !proc.error().is(ENOENT)) return std::nullopt;
  }
  return holders->front();
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the lock file `name` when it is still the file `old`. Helpers of this user that start
// together take turns on the folder's own lock for it, so that none removes a lock file another
// has just made and locked.
Status remove_foreign_lock(const quillo::fs::Folder& folder, const std::string& name, const struct stat& old) {
  for (int tries = 0;; ++tries) {
    if (::flock(folder.fd(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return os_error(errno);
    if (tries == kFolderLockTries) return Error("its folder is locked by another process");
    std::this_thread::sleep_for(kFolderLockPause);
  }
  Status out;
  if (auto now = folder.stat(name, /*follow=*/false); now && same_file(*now, old)) out = folder.unlink(name);
  ::flock(folder.fd(), LOCK_UN);
  return out;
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
    Status st = embed_ipc::create_private_folders(socket.parent_path());
    if (!st) return std::move(st).error().context("creating " + socket.parent_path().string());
  }
  const fs::path lock = embed_ipc::lock_path(socket);
  const std::string lock_name = lock.filename().native();
  Instance claimed;
  // Opened by its name from its folder's descriptor, never waiting at the open nor through a
  // link, and locked only when a regular file: a FIFO or a device put in its place cannot hold the
  // helper's start.
  auto folder = quillo::fs::Folder::open_path(lock.has_parent_path() ? lock.parent_path() : fs::path("."));
  if (!folder) return std::move(folder).error().context("opening " + lock.string());
  for (int round = 0;; ++round) {
    if (round == kLockRounds) return Error("locking " + lock.string() + ": it was replaced again and again meanwhile");
    // Owner-only: a lock that another user can open, another user can hold.
    auto lock_file = folder->open(lock_name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (!lock_file) return std::move(lock_file).error().context("opening " + lock.string());
    struct stat st {};
    if (::fstat(lock_file->get(), &st) != 0 || !S_ISREG(st.st_mode))
      return os_error(EINVAL).context("opening " + lock.string());
    std::optional<std::string> foreign;
    if (st.st_uid != ::geteuid()) {
      foreign = lock.string() + " belongs to another user";
    } else if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0) {
      int err = errno;
      if (err != EWOULDBLOCK) return Error("locking " + lock.string() + ": " + os_error_text(err));
      // Held by a process of another user, it is no helper of this user's: only a lock that was
      // once open to others can be, and it is replaced by one of this user's own.
      auto holder = held_by_another_user(st);
      if (!holder) {
        say("another helper already serves " + shown);
        return std::optional<Instance>();
      }
      // A holder that has just ended is no longer in the way.
      if (::flock(lock_file->get(), LOCK_EX | LOCK_NB) != 0)
        foreign = "a process of another user (pid " + std::to_string(*holder) + ") holds " + lock.string();
    }
    if (foreign) {
      if (Status removed = remove_foreign_lock(*folder, lock_name, st); !removed)
        return Error("locking " + lock.string() + ": " + *foreign + ", and it cannot be replaced: " +
                     removed.error().message());
      say(*foreign + "; it is replaced by a new lock file of this user's own");
      continue;
    }
    // Locked. The file must still be the one at the name: a lock file replaced meanwhile locks
    // nothing, and a new round takes the one there now.
    auto now = folder->stat(lock_name, /*follow=*/false);
    if (!now || !same_file(*now, st)) continue;
    if ((st.st_mode & 077) != 0 && ::fchmod(lock_file->get(), st.st_mode & 0700) != 0)
      return os_error(errno).context("locking down " + lock.string());
    claimed.lock_file = std::move(*lock_file);
    break;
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
