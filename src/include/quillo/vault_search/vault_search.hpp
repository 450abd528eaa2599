#pragma once
// Records and scorer of the vault text search and fuzzy file search. The searches themselves
// are VaultIndexSnapshot::search_text and VaultIndexSnapshot::fuzzy_file_paths.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/vault_files/vault_files.hpp"

namespace quillo::vault_search {

struct TextSearchOptions {
  size_t max_files = 0;  // notes to scan; 0 means all
  size_t limit = 30;     // matches returned at most
  size_t per_file = 2;   // matches kept from one note at most
};

// One candidate match inside the search.
struct ScoredVaultTextMatch {
  std::string path;
  std::string preview;
  size_t line = 0;  // 1-based
  float score = 0;
  bool literal = false;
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

// Subsequence score of an already lower-cased query in a candidate; absent when the query's
// characters do not all occur in order.
std::optional<float> fuzzy_score(std::string_view query, std::string_view candidate);

// Literal matches first, then score descending, path ascending, line ascending.
bool scored_text_match_order(const ScoredVaultTextMatch& a, const ScoredVaultTextMatch& b);

}  // namespace quillo::vault_search
