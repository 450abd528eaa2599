/*
 * Keeps cached text in a shared, unchanging buffer and counts the chunks over all cached notes.
 */
#include "quillo/embeddings/cache.hpp"

#include <ostream>

namespace quillo::embeddings {

CachedText::CachedText(std::string text) : size_(text.size()) {
  if (text.empty()) return;
  auto owned = std::make_shared<const std::string>(std::move(text));
  // Points at the characters but owns the whole string, which lives as long as any copy of the
  // pointer.
  data_ = std::shared_ptr<const char>(owned, owned->data());
}

std::ostream& operator<<(std::ostream& out, const CachedText& text) { return out << text.view(); }

size_t EmbeddingCache::note_chunk_count() const {
  size_t n = 0;
  for (const auto& [_, chunks] : notes) n += chunks.size();
  return n;
}

}  // namespace quillo::embeddings
