#include "quillo/embeddings/cache.hpp"

namespace quillo::embeddings {

size_t EmbeddingCache::note_chunk_count() const {
  size_t n = 0;
  for (const auto& [_, chunks] : notes) n += chunks.size();
  return n;
}

}  // namespace quillo::embeddings
