#pragma once
// Local history: earlier versions of notes inside the vault, in `.quillo-history`, one folder
// per note and one markdown file per version, named by the UTC time it was taken.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/note_store/vault_ref.hpp"

namespace quillo::note_store {

using HistoryTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// One snapshot file found in a note's history folder.
struct HistorySnapshotEntry {
  std::filesystem::path path;
  std::string file_name;  // lossy; empty when the path has none
  std::string id;         // the time as "%Y%m%dT%H%M%S.<9 digits>Z", or the file name
  std::optional<HistoryTime> time;
  std::optional<std::uint64_t> size;
};

// One listed snapshot, as the MCP history tools show it.
struct NoteHistoryVersion {
  std::string path;
  std::string display_time;
  std::string relative_time;
  std::string size;
};

// <vault>/.quillo-history/<note relative to the vault> for a note under the vault; otherwise
// <note's folder>/.quillo-history/<note's file name>.
std::filesystem::path history_dir_for_note(const std::filesystem::path& note,
                                           const std::optional<std::filesystem::path>& vault);

// True when any component of the path is exactly `.quillo-history`.
bool is_quillo_history_path(const std::filesystem::path& path);

// Writes one snapshot taken at `now` (never replacing one), makes its name durable, then prunes.
// With a vault, the history folder is reached inside the vault's own store without following a
// link.
Result<std::filesystem::path> snapshot_note_version_at(
    const std::filesystem::path& note, std::string_view content,
    const VaultRef& vault, HistoryTime now);

// Refuses a note inside the history store; otherwise snapshots the note now, the path as text.
Result<std::string> snapshot_note_history(const std::filesystem::path& note,
                                          std::string_view content,
                                          const VaultRef& vault);

// The note's snapshot files, in listing order; empty when it has no history folder.
Result<std::vector<HistorySnapshotEntry>> note_history_entries(
    const std::filesystem::path& note, const VaultRef& vault);

// Newest first: by id, then by file name, both greater first (stable).
void sort_history_entries_newest_first(std::vector<HistorySnapshotEntry>& entries);

// Keeps the 50 newest; with a vault, removes an older one only when the app has archived it.
Status prune_note_history(const std::filesystem::path& note,
                          const VaultRef& vault);

// The note's versions, newest first, with readable times and sizes.
Result<std::vector<NoteHistoryVersion>> list_note_history_versions(
    const std::filesystem::path& note, const VaultRef& vault);
Result<std::vector<NoteHistoryVersion>> list_note_history_versions_at(
    const std::filesystem::path& note, const VaultRef& vault,
    HistoryTime now);

// Reads one snapshot back. The path must name a markdown file of a local history store: with a
// vault, a plain file of the vault's own `.quillo-history`, reached without following a link;
// without one, a file whose canonical path lies in some history store.
Result<std::string> read_note_history_version(
    const std::filesystem::path& snapshot,
    const VaultRef& vault = std::nullopt);

// For callers holding a version id from outside (an agent): `version` must be a plain file
// name, looked up in the note's history folder and read with the checks above.
Result<std::string> read_note_history_version_named(
    const std::filesystem::path& note, std::string_view version,
    const VaultRef& vault);

// Carries a moved note's (or folder's) history along; best effort, never merges histories.
void rename_history_for_item(const std::filesystem::path& old_path,
                             const std::filesystem::path& new_path,
                             const VaultRef& vault);

}  // namespace quillo::note_store
