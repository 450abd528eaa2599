/*
 * Keeps query vectors in order of use, so that position alone records recency: a hit moves to the
 * front, an insert goes in at the front, and whatever falls past the capacity is cut from the
 * back.
 */
#include "query_cache.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace quillo::embeddings {

namespace {

constexpr std::size_t kQueryCacheCapacity = 64;

}  // namespace

std::optional<std::vector<float>> find_query_vector(QueryCache& cache, const std::string& key) {
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first != key) continue;
    // Copied out first, because the move below empties the entry.
    std::optional<std::vector<float>> vector = it->second;
    auto pair = std::move(*it);
    cache.erase(it);
    cache.push_front(std::move(pair));
    return vector;
  }
  return std::nullopt;
}

void remember_query_vector(QueryCache& cache, const std::string& key, const std::vector<float>& vector) {
  cache.erase(std::remove_if(cache.begin(), cache.end(), [&](const auto& p) { return p.first == key; }), cache.end());
  cache.emplace_front(key, vector);
  if (cache.size() > kQueryCacheCapacity) cache.resize(kQueryCacheCapacity);
}

}  // namespace quillo::embeddings
