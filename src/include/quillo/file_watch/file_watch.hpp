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

}  // namespace quillo::file_watch
