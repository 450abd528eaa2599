#pragma once
// What vault_info reports about Smart Search: whether the vault has an index and its counts,
// and whether the model is installed.

#include <quillo/base/error.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quillo::mcp {

struct SmartSearchCounts {
  bool exists = false;
  uint64_t image_count = 0;
  uint64_t note_count = 0;
  uint64_t note_chunk_count = 0;
};

// Opens the vault's index read-only when it exists; a vault without one has none and zero
// counts. Only vectors of the current model with a well-formed blob are counted.
Result<SmartSearchCounts> smart_search_counts(const std::filesystem::path& vault);

// The model folder is Present or Verified.
bool model_installed();

}  // namespace quillo::mcp
