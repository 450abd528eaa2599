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
#include "plan.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embeddings {

class EmbeddingStatusState;

// Note path -> the stamp at which all its chunks were last stored; the worker keeps it.
using ChunkedNotesMap = std::unordered_map<std::string, uint128>;

// The stored vector for a content hash, if any (the database lookup in a run).
using VectorByHash = std::function<Result<std::optional<EmbeddingVector>>(const std::string& content_hash)>;

struct ChunkPlanCounts {
  uint64_t chunks_total = 0;  // every chunk of every note, cached or planned
};

// The stored form of a planned chunk with its vector.
CachedNoteChunkEmbedding stored_chunk(const PendingNoteChunk& chunk, EmbeddingVector vector);
// The same, taking the pending chunk's texts.
CachedNoteChunkEmbedding stored_chunk(PendingNoteChunk&& chunk, EmbeddingVector vector);

// Plans every entry in run order into `plan` and `working`; unchanged notes are not read. The
// others are read and cut on the workers; `find_vector`, the status and the maps are used on
// this thread only.
void plan_note_chunks(const std::vector<vault_index::IndexedEntry>& entries,
                      const std::filesystem::path& vault_root, const ChunkedNotesMap& chunked,
                      EmbeddingCache& working, const VectorByHash& find_vector,
                      EmbeddingStatusState& status, NoteChunkPlan& plan, ChunkPlanCounts& counts);

}  // namespace quillo::embeddings
