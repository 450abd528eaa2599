#pragma once
// The query-vector cache of an index handle: the vectors of recent queries by their key (the
// query trimmed and lowered), most recently used first, no key twice, at most 64 keys.

#include <optional>
#include <string>
#include <vector>

#include "quillo/embeddings/index.hpp"

namespace quillo::embeddings {

// The vector cached for `key`, moved to the front as the most recently used; none when absent.
std::optional<std::vector<float>> find_query_vector(QueryCache& cache, const std::string& key);
// Puts `vector` at the front for `key` (replacing the key's old one) and drops the least recently
// used beyond the capacity.
void remember_query_vector(QueryCache& cache, const std::string& key, const std::vector<float>& vector);

}  // namespace quillo::embeddings
