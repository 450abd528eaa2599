// Linux backend of the recursive watcher, on inotify.
#ifdef __linux__

#include <dirent.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/file_watch/file_watch.hpp"

namespace quillo::file_watch {
namespace {

constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(std::string root, Handler handler, WatchOptions options)
      : root_(std::move(root)), handler_(std::move(handler)), options_(std::move(options)) {}

  ~InotifyWatcher() override {
    if (thread_.joinable()) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  // The instance and the root's watch; folders are added after, the thread started last.
  Status open() {
    fd_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!fd_.valid()) return os_error("cannot create an inotify instance", errno);
    stop_fd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_fd_.valid()) return os_error("cannot create an event descriptor", errno);
    // The root may itself be a link to the vault folder; links below it are never followed.
    int wd = ::inotify_add_watch(fd_.get(), root_.c_str(), kMask & ~IN_DONT_FOLLOW);
    if (wd < 0) return os_error("cannot watch " + root_, errno);
    root_wd_ = wd;
    paths_[wd] = root_;
    // What a listing does not tell is asked of the vault, never through a link out of it.
    if (auto vault = fs::RootFolder::open(root_)) vault_.emplace(std::move(*vault));
    return {};
  }

  Status start() {
    if (auto st = open(); !st.ok()) return st;
    add_children(root_, nullptr);
    return run_thread();
  }

  // Safe from several threads at once until `run_thread`.
  void add_folder(const std::string& dir) {
    if (dir != root_) watch(dir);
  }
  void add_tree(const std::string& dir) { add_tree(dir, nullptr); }

  Status run_thread() {
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Watches the folders below `dir`; their paths go to `found` when given.
  // The folder is listed through the vault, reached through no link: one swapped for a link
  // out is not listed.
  void add_children(const std::string& dir, std::vector<std::string>* found) {
    const auto rel = fs::relative_under(dir, root_);
    if (!vault_ || !rel) return;
    auto folder = vault_->folder(*rel);
    if (!folder) return;
    std::vector<std::string> subdirs;
    (void)folder->list([&](std::string_view n, unsigned char type) {
      if (type == DT_UNKNOWN) {
        auto st = folder->stat(n, false);
        if (!st) return;
        type = S_ISDIR(st->st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_DIR) subdirs.push_back(dir + "/" + std::string(n));
    });
    for (auto& s : subdirs) add_tree(s, found);
  }

  void add_tree(const std::string& dir, std::vector<std::string>* found) {
    if (!watch(dir)) return;
    if (found) found->push_back(dir);
    add_children(dir, found);
  }

  // Watches `dir` alone; false when it is skipped or cannot be watched. A folder that vanished,
  // is no longer a folder or cannot be read is left out silently; one that cannot be watched
  // for another reason (no watch left, no memory) is left out and told to the caller's
  // `unwatched`, and the rest of the vault stays watched.
  bool watch(const std::string& dir) {
    if (options_.skip_folder && options_.skip_folder(dir)) return false;
    const int wd = add_watch(dir);
    const int err = errno;
    if (wd < 0) {
      if (err != ENOENT && err != ENOTDIR && err != EACCES) {
        const Error why = os_error("cannot watch " + dir, err);
        if (options_.unwatched) options_.unwatched(dir, why);
      }
      return false;
    }
    std::lock_guard lock(mu_);
    paths_[wd] = dir;
    return true;
  }

  // The watch of `dir` where the vault reaches it, through no link: added on the folder opened
  // so, by its name under /proc, so that a folder swapped for a link is never watched where the
  // link leads. By path (its last name not followed) only where /proc is missing. Fails as
  // inotify_add_watch does, errno set.
  int add_watch(const std::string& dir) {
    const auto rel = fs::relative_under(dir, root_);
    if (vault_ && rel) {
      auto folder = vault_->folder(*rel);
      if (!folder) {
        errno = folder.error().is(ELOOP) ? ENOTDIR : folder.error().code();
        return -1;
      }
      const std::string opened = "/proc/self/fd/" + std::to_string(folder->fd());
      const int wd = ::inotify_add_watch(fd_.get(), opened.c_str(), kMask & ~IN_DONT_FOLLOW);
      if (wd >= 0 || errno != ENOENT) return wd;
    }
    return ::inotify_add_watch(fd_.get(), dir.c_str(), kMask);
  }

  void remove_tree(const std::string& dir) {
    for (auto it = paths_.begin(); it != paths_.end();) {
      const std::string& p = it->second;
      if (p == dir || (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/')) {
        ::inotify_rm_watch(fd_.get(), it->first);
        removed_.insert(it->first);
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void emit(Item item) {
    try {
      handler_(std::move(item));
    } catch (...) {
    }
  }

  void error(std::string message, std::string path = {}) {
    WatchError e{std::move(message), {}};
    if (!path.empty()) e.paths.emplace_back(path);
    emit(std::move(e));
  }

  void run() {
    pthread_setname_np(pthread_self(), "vault-watcher");
    alignas(struct inotify_event) char buf[64 * 1024];
    std::string last_path;
    EventKind last_kind = EventKind::Other;
    for (;;) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        error(os_error("watching the vault failed", errno).to_string());
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        error(os_error("reading file events failed", errno).to_string());
        return;
      }
      last_path.clear();
      for (ssize_t off = 0; off < n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(buf + off);
        off += sizeof(struct inotify_event) + ev->len;
        handle(*ev, last_path, last_kind);
      }
    }
  }

  void handle(const struct inotify_event& ev, std::string& last_path, EventKind& last_kind) {
    if (ev.mask & IN_Q_OVERFLOW) {
      error("file event queue overflowed");
      return;
    }
    if (ev.mask & IN_IGNORED) {
      if (removed_.erase(ev.wd) || gone_.erase(ev.wd)) return;
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) return;
      std::string p = it->second;
      paths_.erase(it);
      error("a folder watch was lost", p);
      return;
    }
    auto it = paths_.find(ev.wd);
    if (it == paths_.end()) return;
    const std::string dir = it->second;
    if (ev.mask & IN_UNMOUNT) {
      error("the watched file system was unmounted", dir);
      return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      if (ev.wd == root_wd_) {
        error("the vault folder was removed or moved", dir);
        return;
      }
      if (ev.mask & IN_DELETE_SELF) {
        gone_.insert(ev.wd);
        paths_.erase(ev.wd);
      }
      return;  // the parent folder reports the change itself
    }
    std::string path = ev.len && ev.name[0] ? dir + "/" + ev.name : dir;
    EventKind kind = (ev.mask & IN_CREATE)                    ? EventKind::Create
                     : (ev.mask & IN_DELETE)                  ? EventKind::Remove
                     : (ev.mask & (IN_MOVED_FROM | IN_MOVED_TO)) ? EventKind::Rename
                     : (ev.mask & (IN_MODIFY | IN_CLOSE_WRITE)) ? EventKind::Modify
                     : (ev.mask & IN_ATTRIB)                  ? EventKind::Attribute
                                                              : EventKind::Other;
    if (ev.mask & IN_ISDIR) {
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // Watch the new folder before reporting it, so a rescan after this event misses nothing.
        remove_tree(path);
        add_tree(path, nullptr);
      } else if (ev.mask & (IN_MOVED_FROM | IN_DELETE)) {
        remove_tree(path);
      }
    }
    // Writes arrive as many events for one path; one is enough.
    if (path == last_path && kind == last_kind) return;
    last_path = path;
    last_kind = kind;
    emit(Event{{std::filesystem::path(path)}, kind});
  }

  std::string root_;
  std::optional<fs::RootFolder> vault_;
  Handler handler_;
  WatchOptions options_;
  fs::UniqueFd fd_;
  fs::UniqueFd stop_fd_;
  int root_wd_ = -1;
  std::mutex mu_;  // paths_ while several threads add folders
  std::unordered_map<int, std::string> paths_;
  std::unordered_set<int> removed_;  // watches we removed: their IN_IGNORED is expected
  std::unordered_set<int> gone_;     // folders deleted: their IN_IGNORED is expected
  std::thread thread_;
};

class InotifySetup final : public WatchSetup {
 public:
  explicit InotifySetup(std::unique_ptr<InotifyWatcher> w) : w_(std::move(w)) {}
  void add_folder(const std::string& folder) override { w_->add_folder(folder); }
  void add_tree(const std::string& folder) override { w_->add_tree(folder); }
  Result<std::unique_ptr<Watcher>> start() override {
    if (!w_) return Error("the watch was started already");
    if (auto st = w_->run_thread(); !st.ok()) return std::move(st).error();
    return std::unique_ptr<Watcher>(std::move(w_));
  }

 private:
  std::unique_ptr<InotifyWatcher> w_;
};

std::string root_text(const std::filesystem::path& root) {
  std::string r = root.native();
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

}  // namespace

Result<std::unique_ptr<WatchSetup>> prepare_watch(const std::filesystem::path& root, Handler handler,
                                                  WatchOptions options) {
  auto w = std::make_unique<InotifyWatcher>(root_text(root), std::move(handler), std::move(options));
  if (auto st = w->open(); !st.ok()) return std::move(st).error();
  return std::unique_ptr<WatchSetup>(std::make_unique<InotifySetup>(std::move(w)));
}

Result<std::unique_ptr<Watcher>> watch_recursive(const std::filesystem::path& root, Handler handler,
                                                 WatchOptions options) {
  auto w = std::make_unique<InotifyWatcher>(root_text(root), std::move(handler), std::move(options));
  if (auto st = w->start(); !st.ok()) return std::move(st).error();
  return std::unique_ptr<Watcher>(std::move(w));
}

}  // namespace quillo::file_watch

#endif  // __linux__
