#pragma once
// The searches over a snapshot of the note index: full text of the notes as they are on disk,
// fuzzy match of their relative paths, and the notes by modification time. Each reads only the
// snapshot and the notes' files, so any number may run at once.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/vault_files/vault_files.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::vault_search {

struct TextSearchOptions {
  size_t max_files = 0;  // notes to scan; 0 means all
  size_t limit = 30;     // matches returned at most
  size_t per_file = 2;   // matches kept from one note at most
};

struct VaultTextMatch {
  std::string path;
  size_t line = 0;
  std::string preview;
  bool operator==(const VaultTextMatch&) const = default;
};

struct NoteMetadata {
  std::string path;
  std::string title;
  std::string folder;
  std::optional<vault_files::Timestamp> modified;
  std::optional<vault_files::Timestamp> created;
};

// Full-text search of the notes' contents as they are on disk; best first.
std::vector<VaultTextMatch> search_text(const vault_index::VaultIndexSnapshot& snapshot, std::string_view query,
                                        const TextSearchOptions& options);
// Keys of the notes whose relative path best matches the query; best first.
std::vector<std::string> fuzzy_file_paths(const vault_index::VaultIndexSnapshot& snapshot, std::string_view query,
                                          size_t limit);
// Notes newest first; those without a modification time last.
std::vector<NoteMetadata> notes_metadata(const vault_index::VaultIndexSnapshot& snapshot);
std::vector<std::string> file_paths_by_modified(const vault_index::VaultIndexSnapshot& snapshot);

}  // namespace quillo::vault_search
