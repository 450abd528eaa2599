#pragma once
// The records a sync run hands to the database reconciliation: the run's note chunk plan and
// the image candidates that discovery found.

#include "quillo/embeddings/cache.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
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

struct ImageAssetCandidate {
  std::filesystem::path path;  // canonical absolute
  std::string mime_type;       // "image/png", "image/jpeg" or "image/webp"
  uint64_t size_bytes = 0;
  uint128 mtime_ns = 0;
  std::vector<std::string> note_paths;  // absolute, ascending bytes, no duplicates
};

}  // namespace quillo::embeddings
