#pragma once
// The steps of the note index's scans and change reports, for the index and its tests.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillo/vault_files/vault_files.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::vault_index {

// Candidates for the notes of a walk, from fresh metadata; folders and unreadable or
// non-markdown notes are dropped.
std::vector<IndexedEntryCandidate> candidates_from_entries(const std::filesystem::path& root,
                                                           const std::vector<vault_files::VaultEntry>& entries);

// Collapses paths: nested ones go, the rest sorted by component count, then path order.
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths);

// The pending path an event path becomes, or nothing when it is to be ignored.
std::optional<std::filesystem::path> pending_event_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// What tests look at and run beside the index's own calls.
struct VaultIndexInternal {
  // Ids kept for notes that went, to be given back when the same file comes again.
  static size_t retired_id_count(const VaultIndex& index) { return index.retired_.size(); }
  // Paths collected by polls and waiting for the debounce to pass.
  static const std::vector<std::filesystem::path>& pending_paths(const VaultIndex& index) { return index.pending_; }
  // The notes of a whole-vault walk, its parts walked on all cores between
  // `begin_walk_and_watch` and `finish_walk_and_watch`: the watcher is up when it returns.
  static std::vector<std::string> walk_and_watch(VaultIndex& index, vault_files::WalkObserver* also = nullptr);
};

}  // namespace quillo::vault_index
