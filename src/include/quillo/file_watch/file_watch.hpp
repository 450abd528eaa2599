#pragma once
// Recursive file-system watching behind a small interface of our own, so that another backend
// (FSEvents on macOS) can replace the inotify one. The handler runs on the watcher's thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::file_watch {

enum class EventKind { Create, Modify, Remove, Rename, Attribute, Other };

// Something changed at these absolute paths. A new folder is reported after it and the
// folders below it are watched, so a rescan of it sees every file created in it meanwhile.
struct Event {
  std::vector<std::filesystem::path> paths;
  EventKind kind = EventKind::Other;
};

// Events may have been lost (kernel queue overflow, a watch that could not be added or was
// lost); the receiver should rescan everything.
struct WatchError {
  std::string message;
  std::vector<std::filesystem::path> paths;
};

using Item = std::variant<Event, WatchError>;
using Handler = std::function<void(Item)>;

struct WatchOptions {
  // Folders for which this returns true are neither watched nor entered (events in them could
  // never matter to the caller).
  std::function<bool(const std::filesystem::path& folder)> skip_folder;
  // Told of each folder that is left out because it cannot be watched (not one that vanished or
  // cannot be read); without it, such a folder is left out unsaid.
  std::function<void(const std::filesystem::path& folder, const Error& why)> unwatched;
};

// A running watch. Destroying it stops the thread and joins it; no handler call follows.
class Watcher {
 public:
  virtual ~Watcher() = default;
};

// Watches `root` and every folder below it (symbolic links are not followed), adding folders
// as they appear.
Result<std::unique_ptr<Watcher>> watch_recursive(const std::filesystem::path& root, Handler handler,
                                                 WatchOptions options = {});

// The same watch with its folders added by a caller that walks them itself, on any number of
// threads at once, each folder before it is listed, so that no change made in it after its
// listing goes unseen. Events wait until `start`; from then on the watch adds new folders itself.
class WatchSetup {
 public:
  virtual ~WatchSetup() = default;
  // Watches `folder` alone.
  virtual void add_folder(const std::string& folder) = 0;
  // Watches `folder` and every folder below it, as `watch_recursive` does.
  virtual void add_tree(const std::string& folder) = 0;
  // The running watch; an error when a folder could not be watched.
  virtual Result<std::unique_ptr<Watcher>> start() = 0;
};

// Watches `root` itself; the rest is added through the setup.
Result<std::unique_ptr<WatchSetup>> prepare_watch(const std::filesystem::path& root, Handler handler,
                                                  WatchOptions options = {});

}  // namespace quillo::file_watch
