#pragma once
// Planning a sync run's note chunks: which notes changed, how they are cut, and which chunks can
// reuse a stored vector (same position and text, or the same text anywhere in the database)
// instead of being embedded again.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/embeddings/cache.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embeddings {

class EmbeddingStatusState;

// A chunk that still needs a vector from the helper.
struct PendingNoteChunk {
  std::string note_path;  // absolute
  uint64_t chunk_index = 0;
  uint64_t chunk_count = 0;
  std::optional<std::string> heading;
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::string preview;
  uint128 note_stamp = 0;
  std::string content_hash;
  std::string embedded_text;
  std::string display_label;  // shown as the current chunk while it is embedded
};

struct NoteChunkPlan {
  std::vector<PendingNoteChunk> pending;  // note order, then chunk order
  // Reused vectors whose rows are rewritten with their new position data.
  std::vector<CachedNoteChunkEmbedding> reused;
  // Every planned note with its number of chunks (0 included).
  std::vector<std::pair<std::string, uint64_t>> chunk_counts;
  std::unordered_map<std::string, uint128> complete_notes;  // nothing pending
  std::unordered_map<std::string, uint128> waiting_notes;   // something pending
};

// Note path -> the stamp at which all its chunks were last stored; the worker keeps it.
using ChunkedNotesMap = std::unordered_map<std::string, uint128>;

// The stored vector for a content hash, if any (the database lookup in a run).
using VectorByHash = std::function<Result<std::optional<EmbeddingVector>>(const std::string& content_hash)>;

struct ChunkPlanCounts {
  uint64_t chunks_total = 0;  // every chunk of every note, cached or planned
};

// Plans every entry in run order into `plan` and `working`; unchanged notes are not read.
void plan_note_chunks(const std::vector<vault_index::IndexedEntry>& entries,
                      const std::filesystem::path& vault_root, const ChunkedNotesMap& chunked,
                      EmbeddingCache& working, const VectorByHash& find_vector,
                      EmbeddingStatusState& status, NoteChunkPlan& plan, ChunkPlanCounts& counts);

}  // namespace quillo::embeddings
