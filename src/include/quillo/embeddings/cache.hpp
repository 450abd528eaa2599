#pragma once
// The in-memory Smart Search index: every stored chunk and image vector of a vault, which is
// what searches score. Vectors are immutable and shared by reference count between the cache,
// its copies and the exporter.

#include "quillo/base/guarded.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillo::embeddings {

using uint128 = unsigned __int128;

// The fixed provider, model and dimension count of every row that is read or written.
inline constexpr const char* kProvider = "pplx-embed";
inline constexpr const char* kModel = "pplx-embed-v2-context-0.6b";
inline constexpr std::size_t kDimensions = 1024;

// A vector's values. The pointer's owner holds the values the span shows: the vector's own
// storage, or the block of a load that holds it beside the other vectors of that load.
using EmbeddingVector = std::shared_ptr<const std::span<const float>>;
inline EmbeddingVector make_vector(std::vector<float> values) {
  struct Owned {
    std::vector<float> values;
    std::span<const float> view;
  };
  auto owned = std::make_shared<Owned>();
  owned->values = std::move(values);
  owned->view = owned->values;
  return EmbeddingVector(owned, &owned->view);
}

struct CachedNoteChunkEmbedding {
  std::string note_path;  // absolute
  uint64_t chunk_index = 0;
  uint64_t chunk_count = 0;
  uint64_t line_start = 0;  // 1-based, inclusive
  uint64_t line_end = 0;
  std::optional<std::string> heading;
  std::string preview;
  uint128 note_mtime_ns = 0;  // only the low 64 bits are stored
  std::string content_hash;   // 64 lowercase hex digits
  EmbeddingVector vector;
};

struct CachedImageEmbedding {
  std::string image_path;  // canonical absolute
  std::string mime_type;
  uint64_t size_bytes = 0;
  uint128 mtime_ns = 0;  // only the low 64 bits are stored
  std::string content_hash;
  std::vector<std::string> note_paths;  // the notes that show the image, ascending bytes
  EmbeddingVector vector;
};

using ImageMap = std::unordered_map<std::string, CachedImageEmbedding>;
// Each note's chunks ordered by chunk_index, no index twice.
using NoteMap = std::unordered_map<std::string, std::vector<CachedNoteChunkEmbedding>>;

struct EmbeddingCache {
  ImageMap images;
  NoteMap notes;
  // 0 when loaded from the database; each publication by the worker raises it by one.
  uint64_t generation = 0;

  // Copies both maps and the generation; the vectors are shared.
  EmbeddingCache clone() const { return *this; }
  // Chunks over all notes.
  std::size_t note_chunk_count() const;
};

struct ScoreLayout;  // the search's flat view of one cache content (search.cpp)

// The index's cache behind its reader-writer lock. Writers replace or change the content; the
// search's flat view of it is rebuilt on the first search after any write.
class SharedEmbeddingCache {
 public:
  SharedEmbeddingCache() = default;
  explicit SharedEmbeddingCache(EmbeddingCache cache) : guarded_(std::move(cache)) {}

  // f(const EmbeddingCache&) under the read lock; false when the lock is poisoned.
  template <class F>
  bool read(F&& f) const {
    return guarded_.read(std::forward<F>(f));
  }
  // f(EmbeddingCache&) under the write lock; false when the lock is poisoned (f not run). An
  // exception from f poisons the lock.
  template <class F>
  bool write(F&& f) {
    return guarded_.write([&](EmbeddingCache& c) {
      {
        std::lock_guard l(layout_m_);
        layout_.reset();
      }
      std::forward<F>(f)(c);
    });
  }

  // Only inside read(): the flat view of the content that read() passed, built when missing.
  std::shared_ptr<const ScoreLayout> layout(const EmbeddingCache& content) const;

 private:
  SharedGuarded<EmbeddingCache> guarded_;
  mutable std::mutex layout_m_;
  mutable std::shared_ptr<const ScoreLayout> layout_;  // under layout_m_
};

}  // namespace quillo::embeddings
