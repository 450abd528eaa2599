#pragma once
// The scorer and ordering of the vault searches, for their tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::vault_search {

// One candidate match inside the search.
struct ScoredVaultTextMatch {
  std::string path;
  std::string preview;
  size_t line = 0;  // 1-based
  float score = 0;
  bool literal = false;
};

// Subsequence score of an already lower-cased query in a candidate; absent when the query's
// characters do not all occur in order.
std::optional<float> fuzzy_score(std::string_view query, std::string_view candidate);

// Literal matches first, then score descending, path ascending, line ascending.
bool scored_text_match_order(const ScoredVaultTextMatch& a, const ScoredVaultTextMatch& b);

}  // namespace quillo::vault_search
