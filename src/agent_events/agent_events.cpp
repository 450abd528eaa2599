#include "quillo/agent_events/agent_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "quillo/base/exact_mode.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/filesystem/exclusion.hpp"

namespace quillo {

namespace {

// Nanoseconds since the epoch; 0 when the clock reads earlier.
unsigned __int128 now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// The stamps of this process only ever increase: two threads can read the same clock value,
// and the clock can repeat or step back.
struct NameClock {
  std::mutex mu;
  unsigned __int128 last = 0;
  bool used = false;

  unsigned __int128 next(unsigned __int128 ns) {
    std::lock_guard<std::mutex> lock(mu);
    if (used && ns <= last) ns = last + 1;
    last = ns;
    used = true;
    return ns;
  }
};

NameClock& name_clock() {
  static NameClock clock;
  return clock;
}

// An event holds a note's whole text before and after: it is the owner's alone, in folders that
// are the owner's alone, whatever the umask.
constexpr mode_t kEventMode = 0600;
constexpr mode_t kFolderMode = 0700;

// The spool folder's names below the vault, outermost first.
constexpr const char* kSpoolFolders[] = {filesystem::kHistoryFolderName, ".agent-events"};

// The spool folder below `root`.
std::filesystem::path spool_below(const std::filesystem::path& root) {
  return root / kSpoolFolders[0] / kSpoolFolders[1];
}

// The spool folder below the vault, made when missing, reached without following links.
Result<fs::Folder> spool_folder(const fs::RootFolder& root) {
  auto dir = root.folder("");
  for (const char* name : kSpoolFolders) {
    if (!dir.ok()) break;
    bool made = false;
    auto next = fs::folder_with_mode(*dir, name, kFolderMode, &made);
    // A folder made here is synced into the one above, so that the events are reachable after a
    // power loss.
    if (next.ok() && made) (void)dir->sync();
    dir = std::move(next);
  }
  return dir;
}

Error path_error(const std::filesystem::path& p, int err) {
  return Error(p.string() + ": " + os_error_text(err));
}

}  // namespace

AgentEditEvent AgentEditEvent::make(std::string path, std::string before, std::string after,
                                    std::string tool) {
  const auto ms = now_ns() / 1'000'000;
  return AgentEditEvent{std::move(path), std::move(before), std::move(after), std::move(tool),
                        static_cast<std::uint64_t>(ms)};
}

namespace agent_events {

std::filesystem::path spool_dir(const std::filesystem::path& vault) {
  auto resolved = fs::resolve_folder(vault);
  const std::filesystem::path& root = resolved ? resolved->path : vault;
  return spool_below(root);
}

std::string to_json(const AgentEditEvent& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["before"] = e.before;
  j["after"] = e.after;
  j["tool"] = e.tool;
  j["timestamp_ms"] = e.timestamp_ms;
  return j.dump();
}

std::string event_name(unsigned __int128 nanoseconds, long pid) {
  std::string n = decimal(nanoseconds);
  if (n.size() < 39) n.insert(0, 39 - n.size(), '0');
  return n + "-" + std::to_string(pid);
}

Status emit(const std::filesystem::path& vault, const AgentEditEvent& event) {
  return emit_at(vault, event, now_ns());
}

namespace {

Status emit_into(const fs::RootFolder& root, const AgentEditEvent& event, unsigned __int128 ns) {
  const std::filesystem::path folder = spool_below(root.path());
  // Reached from the vault without following links, so a planted link never leads the events
  // out of the vault.
  const auto dir = spool_folder(root);
  if (!dir.ok()) {
    if (dir.error().is(ELOOP) || dir.error().is(ENOTDIR)) return Error(folder.string() + ": not a folder inside the vault");
    return Error(folder.string() + ": " + dir.error().to_string());
  }

  std::string bytes;
  try {
    bytes = to_json(event);
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }

  const long pid = static_cast<long>(::getpid());
  // A name found taken (by a stray file: two events of this process never share one) moves on
  // to the next nanosecond.
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::string name = event_name(name_clock().next(ns), pid);
    const std::string tmp = name + ".json.tmp";
    const std::string final_name = name + ".json";

    auto opened = fs::create_with_mode(*dir, tmp, O_WRONLY | O_NOFOLLOW, kEventMode);
    if (!opened.ok()) {
      if (opened.error().is(EEXIST)) continue;
      return path_error(folder / tmp, opened.error().code());
    }
    fs::UniqueFd file = std::move(*opened);
    Status written = fs::write_all_and_sync(file.get(), bytes);
    if (written.ok()) written = file.close();
    if (!written.ok()) {
      (void)dir->unlink(tmp);
      return Error((folder / tmp).string() + ": " + written.error().to_string());
    }
    const Status moved = dir->rename_noreplace(tmp, *dir, final_name);
    if (!moved) {
      (void)dir->unlink(tmp);
      if (moved.error().is(EEXIST)) continue;
      return path_error(folder / final_name, moved.error().code());
    }
    // The event's name survives a power loss only once its folder is synced.
    if (Status synced = dir->sync(); !synced) return path_error(folder / final_name, synced.error().code());
    return {};
  }
  return Error(folder.string() + ": " + os_error_text(EEXIST));
}

}  // namespace

Status emit(const fs::RootFolder& vault, const AgentEditEvent& event) {
  return emit_into(vault, event, now_ns());
}

Status emit_at(const std::filesystem::path& vault, const AgentEditEvent& event,
               unsigned __int128 ns) {
  const std::filesystem::path folder = spool_dir(vault);
  auto root = fs::RootFolder::open(folder.parent_path().parent_path());
  if (!root) return Error(folder.string() + ": " + root.error().to_string());
  return emit_into(*root, event, ns);
}

}  // namespace agent_events
}  // namespace quillo
