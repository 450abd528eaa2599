#pragma once
// The live, in-memory index of one vault's notes, kept current from file-system events, and
// its immutable snapshots on which listings and searches run.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/report.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::file_watch {
class Watcher;
}

namespace quillo::vault_index {

using vault_files::Timestamp;
using uint128 = unsigned __int128;

struct IndexedEntryCandidate {
  uint128 modified_ns = 0;  // 0 when unavailable or before the epoch
  std::string path;         // the entry's key
  std::string relative_path;
  std::string title;
  std::string folder;
  uint64_t inode = 0;
  uint64_t name_mask = 0;
  uint64_t path_mask = 0;
  std::optional<Timestamp> modified;
  std::optional<Timestamp> created;
};

struct IndexedEntry : IndexedEntryCandidate {
  uint64_t id = 0;
};

struct VaultChanges {
  // Changed paths with nested ones collapsed, fewer components first, then path order.
  std::vector<std::filesystem::path> paths;
  // (old key, new key) of notes whose id moved to another path in this batch.
  std::vector<std::pair<std::string, std::string>> renames;
};

// Character classes of a text as bits: a-z 0-25 (ASCII case folded), 0-9 26-35, "-" 36,
// "_" 37, "/" and "\" 38, "." 39, space 40.
uint64_t char_class_mask(std::string_view text);

// The candidate for the note file at `path` from its metadata read now through `vault` (the
// vault at `root`, its normalised text) as the walk reaches it, through no link; nothing when
// that fails or it is no regular markdown file.
std::optional<IndexedEntryCandidate> candidate_for_note(const quillo::fs::RootFolder& vault, const std::string& root,
                                                        const std::string& path);
// The same for many notes one after the other, such as a walk's in walk order: the folder of
// the last note stays open (reached as the walk reaches it), so notes of one folder cost one
// statx each. `vault` and `root` must outlive it.
class NoteStatter {
 public:
  NoteStatter(const quillo::fs::RootFolder& vault, const std::string& root);
  std::optional<IndexedEntryCandidate> candidate(const std::string& path);

 private:
  const quillo::fs::RootFolder& vault_;
  const std::string& root_;
  std::string folder_rel_;
  std::optional<quillo::fs::Folder> folder_;  // none when it could not be opened
  bool looked_ = false;
};
// The same from metadata the caller read itself, with statx and (at least) this mask.
inline constexpr unsigned kCandidateStatxMask = STATX_TYPE | STATX_INO | STATX_MTIME | STATX_BTIME;
std::optional<IndexedEntryCandidate> candidate_from_statx(const std::string& root, const std::string& path,
                                                          const struct statx& sx);

class VaultIndexSnapshot {
 public:
  using Entries = std::map<std::string, IndexedEntry>;
  VaultIndexSnapshot() : entries_(std::make_shared<const Entries>()) {}
  explicit VaultIndexSnapshot(Entries entries) : entries_(std::make_shared<const Entries>(std::move(entries))) {}
  // Shares `entries`, which nobody changes any more (the index copies them before a change), of
  // the vault at `root` (its normalised text, which leads every key).
  VaultIndexSnapshot(std::shared_ptr<const Entries> entries, std::string root)
      : entries_(std::move(entries)), root_(std::move(root)) {}

  const Entries& entries() const { return *entries_; }
  size_t size() const { return entries_->size(); }
  bool empty() const { return entries_->empty(); }
  // The vault's root as its keys begin; empty for a snapshot made without one.
  const std::string& root() const { return root_; }

 private:
  std::shared_ptr<const Entries> entries_;
  std::string root_;
};

class VaultIndex {
 public:
  static constexpr size_t kQueueCapacity = 1024;
  static constexpr size_t kRetiredCap = 4096;

  // Indexes the root's top level and starts the watcher. A watcher that cannot start is said to
  // `report` (as a folder that cannot be watched is, one line each) and the index runs without
  // change reports.
  static VaultIndex build(const std::filesystem::path& root, Report report = {});
  // The same without the watcher, for a caller that starts it itself (`start_watcher`), for
  // example beside other work.
  static VaultIndex build_unwatched(const std::filesystem::path& root, Report report = {});
  // What `build` and `ensure_full_scan` make, in one walk that watches each folder as it comes
  // to it and reads the notes' metadata on all cores.
  static VaultIndex build_scanned(const std::filesystem::path& root, Report report = {});
  // The index of `root` with nothing entered and no watcher; `refresh_full` then indexes the top
  // level (the two are `build_unwatched`). That refresh may run on another thread beside
  // `begin_walk_and_watch`, the caller's walk and `finish_walk_and_watch`: those read only the
  // root, which it does not change. Anything else waits for it.
  static VaultIndex unscanned(const std::filesystem::path& root, Report report = {});
  // Starts the watcher when none runs; a failure is reported as by `build`.
  void start_watcher();
  // A whole-vault walk (`walk_vault_note_paths`) with the watcher started by the walk itself, in
  // steps, for a caller that walks the parts on its own threads (and may read the notes of walked
  // parts meanwhile): `begin_walk_and_watch` lists the top of the vault; each folder is watched
  // as the walk comes to it, before it is listed, so that no change after a listing goes unseen;
  // `also` is told of the walk's folders too. The caller walks every part of `walk()`; then
  // `finish_walk_and_watch` starts the watcher (or reports why it cannot). Without a watcher to
  // start it is the plain walk.
  class WatchedWalk {
   public:
    virtual ~WatchedWalk() = default;
    virtual vault_files::NoteWalk& walk() = 0;
  };
  std::unique_ptr<WatchedWalk> begin_walk_and_watch(vault_files::WalkObserver* also = nullptr);
  void finish_walk_and_watch(WatchedWalk& walk);

  VaultIndex(VaultIndex&&) noexcept;
  VaultIndex& operator=(VaultIndex&&) noexcept;
  VaultIndex(const VaultIndex&) = delete;
  VaultIndex& operator=(const VaultIndex&) = delete;
  ~VaultIndex();

  bool refresh_full();
  bool ensure_full_scan();
  // Whether `ensure_full_scan` would walk.
  bool needs_full_scan() const { return !root_fully_scanned(); }
  // A candidate made ready on the thread that found it: its entry and its id record are
  // allocated there, so that entering it only links them in.
  struct PreparedEntry {
    std::map<std::string, IndexedEntry>::node_type entry;
    std::unordered_map<uint64_t, std::string>::node_type id;
  };
  static PreparedEntry prepare_entry(IndexedEntryCandidate candidate);
  // Applies the candidates of a whole-vault walk made just now (each note once), in walk order,
  // and records the root, as `ensure_full_scan` does with its own walk; false (dropped) when
  // already recorded.
  bool apply_fresh_full_scan(std::vector<PreparedEntry> entries);
  bool insert_candidate(IndexedEntryCandidate candidate);
  std::vector<std::string> entries_under_path(const std::filesystem::path& path) const;
  size_t remove_entries_under_path(const std::filesystem::path& path);
  bool rescan_paths(const std::vector<std::filesystem::path>& paths);
  // `rescan_paths` for a change the owner made itself: the watcher's events of these paths and
  // of the folders above them that still show what this rescan saw (the same stamp, size, mode
  // and change time, or still nothing there) are that change's own and are dropped by the polls
  // instead of waiting to settle. An event that shows anything else is someone else's and
  // settles as any other.
  bool rescan_own_paths(const std::vector<std::filesystem::path>& paths);
  std::optional<VaultChanges> poll_for_changes();
  VaultIndexSnapshot snapshot() const;

  const std::filesystem::path& root() const { return root_; }
  const std::map<std::string, IndexedEntry>& entries() const { return *entries_; }
  // Changes whenever the entries may have changed; no two indexes ever hold the same value, so
  // what a caller worked out from the entries holds while this stays the same.
  uint64_t generation() const { return generation_; }
  bool watching() const { return watch_ != nullptr; }
  // Paths collected by polls and waiting for the debounce to pass.
  size_t pending_path_count() const { return pending_.size(); }

 private:
  friend struct VaultIndexInternal;
  struct StampKey {
    uint64_t inode;
    uint128 modified_ns;
    bool operator==(const StampKey&) const = default;
  };
  struct StampHash {
    size_t operator()(const StampKey& k) const noexcept;
  };
  // The watcher, its queue of events and the overflow flag; defined beside the source.
  struct Watch;
  struct WatchParts;
  struct WatchedWalkSteps;
  // A new queue, flag and handler for a watch of the root.
  WatchParts watch_parts() const;
  // Keeps a started watch, or reports why it could not start.
  void keep_watch(WatchParts& parts, Result<std::unique_ptr<file_watch::Watcher>> watcher);
  // Keeps the watch that `start` starts, or reports why it could not start.
  template <class Start>
  void start_watch(Start&& start);

  VaultIndex();
  // One candidate of a whole-vault scan; `check_file`: insert a path not held only while it is
  // still a regular file.
  void apply_scanned(IndexedEntryCandidate c, bool check_file);
  // The id of an entry new at its path: the retired one of its stamp, else the next.
  uint64_t new_id(uint64_t inode, uint128 modified_ns);
  void clear_entries();
  void retire(const IndexedEntry& e);
  bool root_fully_scanned() const;
  std::string normalize(const std::filesystem::path& path) const;

  std::filesystem::path root_;
  std::string root_text_;  // normalised native text of root_
  Report report_;          // what the watch has to say: why it could not start, a folder left out
  // Shared with the snapshots taken since the last change; copied before the next one.
  std::shared_ptr<std::map<std::string, IndexedEntry>> entries_ = std::make_shared<std::map<std::string, IndexedEntry>>();
  std::map<std::string, IndexedEntry>& own_entries();
  std::unordered_map<uint64_t, std::string> ids_;
  std::unordered_map<StampKey, uint64_t, StampHash> retired_;
  uint64_t next_id_ = 1;
  std::set<std::string> fully_scanned_roots_;
  std::unique_ptr<Watch> watch_;  // absent when the watcher could not start
  uint64_t generation_ = next_generation();
  static uint64_t next_generation();
  std::vector<std::filesystem::path> pending_;
  std::optional<std::chrono::steady_clock::time_point> first_pending_;
  // What the owner's own rescans saw at each of their paths (see rescan_own_paths); nothing for
  // a path where nothing was found.
  struct Seen {
    uint64_t inode = 0, size = 0;
    int64_t mtime_sec = 0, mtime_nsec = 0, ctime_sec = 0, ctime_nsec = 0;
    mode_t mode = 0;  // type and permissions: a folder made unreadable lists nothing
    bool operator==(const Seen&) const = default;
  };
  static std::optional<Seen> seen_at(const Result<quillo::fs::RootFolder>& vault, const std::filesystem::path& path);
  static constexpr size_t kOwnRescanCap = 256;
  // A record serves the echoes of its one change only: the watcher tells of it within moments,
  // and an outside change met later is never taken for it.
  static constexpr std::chrono::seconds kOwnRescanLife{10};
  struct OwnRescan {
    std::optional<Seen> seen;
    std::chrono::steady_clock::time_point made;
  };
  std::unordered_map<std::string, OwnRescan> own_rescans_;
  // Whether an event of `path` (normalised) is an echo of the owner's own rescan of it.
  bool echoes_own_rescan(const std::string& path, std::optional<Result<quillo::fs::RootFolder>>& vault);
};

}  // namespace quillo::vault_index
