#pragma once
// The in-memory Smart Search index: every stored chunk and image vector of a vault, which is
// what searches score. Vectors are immutable and shared by reference count between the cache,
// its copies and the exporter.

#include "quillo/base/guarded.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// A text of a chunk: immutable, shared by reference count as vectors are. A load keeps its texts
// side by side in a few large blocks (a string of its own for each costs the load about as much
// again as its vectors, in fresh pages); a text made anywhere else owns its bytes.
class CachedText {
 public:
  CachedText() = default;
  CachedText(std::string text);  // NOLINT: implicit, a chunk made outside a load takes a plain string
  CachedText(const char* text) : CachedText(std::string(text)) {}  // NOLINT
  CachedText(std::string_view text) : CachedText(std::string(text)) {}  // NOLINT
  // `size` bytes at `data`, which `owner` keeps.
  CachedText(std::shared_ptr<const void> owner, const char* data, std::size_t size)
      : data_(std::move(owner), data), size_(size) {}

  std::string_view view() const noexcept { return data_ ? std::string_view(data_.get(), size_) : std::string_view(); }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  friend bool operator==(const CachedText& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const CachedText& a, std::string_view b) noexcept { return a.view() <=> b; }

 private:
  std::shared_ptr<const char> data_;
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const CachedText& text);

// A plain copy of an optional text.
inline std::optional<std::string> copy_text(const std::optional<CachedText>& text) {
  return text ? std::optional<std::string>(text->str()) : std::nullopt;
}

struct CachedNoteChunkEmbedding {
  CachedText note_path;  // absolute
  uint64_t chunk_index = 0;
  uint64_t chunk_count = 0;
  uint64_t line_start = 0;  // 1-based, inclusive
  uint64_t line_end = 0;
  std::optional<CachedText> heading;
  CachedText preview;
  uint128 note_mtime_ns = 0;  // only the low 64 bits are stored
  CachedText content_hash;    // 64 lowercase hex digits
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

// The memory a load lays its notes' chunk lists and the note map's nodes in, side by side
// (load_memory.cpp): what a list or map of a load holds, which keeps that memory alive, or nothing,
// for the heap. Memory of a load is given back when the last list or map that holds it goes.
class LoadArena;
class LoadMemory {
 public:
  LoadMemory() noexcept = default;
  explicit LoadMemory(std::shared_ptr<LoadArena> arena) noexcept : arena_(std::move(arena)) {}

  // From the load's memory while its reading lasts, else from the heap. Throws std::bad_alloc.
  void* allocate(std::size_t bytes, std::size_t align) const;
  void deallocate(void* p, std::size_t bytes, std::size_t align) const noexcept;

  friend bool operator==(const LoadMemory& a, const LoadMemory& b) noexcept { return a.arena_ == b.arena_; }

 private:
  std::shared_ptr<LoadArena> arena_;
};

// The lists and nodes a load makes are in its memory; one made, copied or grown anywhere else is
// on the heap.
template <class T>
class LoadAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::false_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using is_always_equal = std::false_type;

  LoadAllocator() noexcept = default;
  explicit LoadAllocator(LoadMemory memory) noexcept : memory_(std::move(memory)) {}
  template <class U>
  LoadAllocator(const LoadAllocator<U>& other) noexcept : memory_(other.memory()) {}  // NOLINT

  T* allocate(std::size_t n) { return static_cast<T*>(memory_.allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { memory_.deallocate(p, n * sizeof(T), alignof(T)); }
  LoadAllocator select_on_container_copy_construction() const noexcept { return {}; }
  const LoadMemory& memory() const noexcept { return memory_; }

  friend bool operator==(const LoadAllocator& a, const LoadAllocator& b) noexcept { return a.memory_ == b.memory_; }

 private:
  LoadMemory memory_;
};

using ImageMap = std::unordered_map<std::string, CachedImageEmbedding>;
// Each note's chunks ordered by chunk_index, no index twice.
using NoteChunks = std::vector<CachedNoteChunkEmbedding, LoadAllocator<CachedNoteChunkEmbedding>>;
using NoteMap = std::unordered_map<std::string, NoteChunks, std::hash<std::string>, std::equal_to<std::string>,
                                   LoadAllocator<std::pair<const std::string, NoteChunks>>>;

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
