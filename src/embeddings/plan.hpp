#pragma once
// The records a sync run hands to the database reconciliation: the run's note chunk plan and
// the image candidates that discovery found.

#include "quillo/embeddings/cache.hpp"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillo::embeddings {

// A chunk that still needs a vector.
struct PendingNoteChunk {
  std::string note_path;  // absolute
  uint64_t chunk_index = 0;
  uint64_t chunk_count = 0;
  std::optional<std::string> heading;
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::string preview;
  uint128 note_mtime_ns = 0;
  std::string content_hash;
  std::string embedded_text;  // what the model embeds
  std::string display_label;  // the status's current chunk while it is embedded
};

struct NoteChunkPlan {
  std::vector<PendingNoteChunk> pending;           // note order, then chunk order
  std::vector<CachedNoteChunkEmbedding> reused;    // rows to rewrite with a reused vector
  std::vector<std::pair<std::string, uint64_t>> chunk_counts;  // every planned note, even with 0
  std::map<std::string, uint128> complete_notes;   // planned notes with nothing pending
  std::map<std::string, uint128> waiting_notes;    // planned notes with a pending chunk
};

// The paths of a run's notes, views of its entries. Entries that come in ascending byte order of
// their paths without repeats (a snapshot lists its notes so) keep that order: a step that walks
// the paths beside another ascending list needs no set, and the set is made only when a step
// first asks whether it holds a path. An unchanged run makes none. The set is made and read on
// one thread; the paths in order, which never change, may be read on others beside it.
class LiveNotes {
 public:
  LiveNotes() = default;
  LiveNotes(std::unordered_set<std::string_view> paths) : set_(std::move(paths)), made_(true) {}
  LiveNotes(std::initializer_list<std::string_view> paths) : set_(paths), made_(true) {}
  // `paths` must be in ascending byte order without repeats.
  static LiveNotes ascending(std::vector<std::string_view> paths) {
    LiveNotes live;
    live.ascending_ = std::move(paths);
    live.ordered_ = true;
    return live;
  }

  // How many distinct paths.
  size_t size() const { return ordered_ ? ascending_.size() : set_.size(); }
  bool contains(std::string_view path) const { return set().contains(path); }
  const std::unordered_set<std::string_view>& set() const {
    if (!made_) {
      set_.reserve(ascending_.size());
      set_.insert(ascending_.begin(), ascending_.end());
      made_ = true;
    }
    return set_;
  }
  // The paths in ascending byte order, when the entries came so; null otherwise.
  const std::vector<std::string_view>* in_order() const { return ordered_ ? &ascending_ : nullptr; }

 private:
  std::vector<std::string_view> ascending_;
  bool ordered_ = false;
  mutable std::unordered_set<std::string_view> set_;
  mutable bool made_ = false;
};

// Looks up paths that come in ascending byte order (as an index on them lists them) in a run's
// notes: with the notes in that order too, one walk along both; otherwise in the set. A path that
// comes out of order is still looked up right, by a search.
class LiveNotesWalk {
 public:
  explicit LiveNotesWalk(const LiveNotes& live) : live_(live), in_order_(live.in_order()) {}
  bool contains(std::string_view path) {
    if (!in_order_) return live_.contains(path);
    const auto& paths = *in_order_;
    while (at_ < paths.size() && paths[at_] < path) ++at_;
    if (at_ < paths.size() && paths[at_] == path) return true;
    return std::binary_search(paths.begin(), paths.begin() + at_, path);
  }

 private:
  const LiveNotes& live_;
  const std::vector<std::string_view>* in_order_;
  size_t at_ = 0;
};

struct ImageAssetCandidate {
  std::filesystem::path path;  // canonical absolute
  std::string mime_type;       // "image/png", "image/jpeg" or "image/webp"
  uint64_t size_bytes = 0;
  uint128 mtime_ns = 0;
  std::vector<std::string> note_paths;  // absolute, ascending bytes, no duplicates
};

}  // namespace quillo::embeddings
