#include "quillo/embeddings/chunk_plan.hpp"

#include <algorithm>

#include "quillo/base/fs.hpp"
#include "note_chunks.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/filesystem/hash.hpp"

namespace quillo::embeddings {

namespace {

// Every cached chunk carries the note's stamp and the note's chunk count.
bool cached_chunks_current(const std::vector<CachedNoteChunkEmbedding>& chunks, uint128 stamp) {
  if (chunks.empty()) return false;
  return std::all_of(chunks.begin(), chunks.end(), [&](const CachedNoteChunkEmbedding& c) {
    return c.note_mtime_ns == stamp && c.chunk_count == chunks.size();
  });
}

}  // namespace

CachedNoteChunkEmbedding stored_chunk(const PendingNoteChunk& p, EmbeddingVector vector) {
  CachedNoteChunkEmbedding c;
  c.note_path = p.note_path;
  c.chunk_index = p.chunk_index;
  c.chunk_count = p.chunk_count;
  c.line_start = p.line_start;
  c.line_end = p.line_end;
  c.heading = p.heading;
  c.preview = p.preview;
  c.note_mtime_ns = p.note_mtime_ns;
  c.content_hash = p.content_hash;
  c.vector = std::move(vector);
  return c;
}

CachedNoteChunkEmbedding stored_chunk(PendingNoteChunk&& p, EmbeddingVector vector) {
  CachedNoteChunkEmbedding c;
  c.note_path = std::move(p.note_path);
  c.chunk_index = p.chunk_index;
  c.chunk_count = p.chunk_count;
  c.line_start = p.line_start;
  c.line_end = p.line_end;
  c.heading = std::move(p.heading);
  c.preview = std::move(p.preview);
  c.note_mtime_ns = p.note_mtime_ns;
  c.content_hash = std::move(p.content_hash);
  c.vector = std::move(vector);
  return c;
}

void plan_note_chunks(const std::vector<vault_index::IndexedEntry>& entries,
                      const std::filesystem::path& vault_root, const ChunkedNotesMap& chunked,
                      EmbeddingCache& working, const VectorByHash& find_vector,
                      EmbeddingStatusState& status, NoteChunkPlan& plan, ChunkPlanCounts& counts) {
  for (const auto& entry : entries) {
    const uint128 stamp = entry.modified_ns;
    auto cached = working.notes.find(entry.path);
    if (auto c = chunked.find(entry.path); c != chunked.end() && c->second == stamp) {
      if (cached != working.notes.end()) counts.chunks_total += cached->second.size();
      continue;
    }
    if (cached != working.notes.end() && cached_chunks_current(cached->second, stamp)) {
      counts.chunks_total += cached->second.size();
      continue;
    }

    const std::string status_path = vault_relative_status_path(entry.path, vault_root);
    status.set_current_note(status_path);
    auto text = fs::read_text(entry.path);
    if (!text) {
      status.record_issue(entry.path, "Could not read note for text embedding");
      continue;
    }
    std::vector<NoteChunk> chunks = chunk_note_text(*text);
    const uint64_t count = chunks.size();

    // The note's previous chunks by index; taken out of the working cache.
    std::unordered_map<uint64_t, CachedNoteChunkEmbedding> previous;
    if (cached != working.notes.end()) {
      for (auto& c : cached->second) previous.emplace(c.chunk_index, std::move(c));
      working.notes.erase(cached);
    }

    std::vector<CachedNoteChunkEmbedding> kept;
    bool any_pending = false;
    for (NoteChunk& chunk : chunks) {
      std::string label = chunk_label(entry.title, chunk.heading);
      std::string embedded = chunk_embedded_text(label, chunk.text);
      std::string hash = filesystem::hash(embedded);

      EmbeddingVector vector;
      if (auto p = previous.find(chunk.index); p != previous.end()) {
        if (p->second.content_hash == hash) vector = std::move(p->second.vector);
        previous.erase(p);
      }
      if (!vector) {
        auto found = find_vector(hash);
        if (!found) {
          status.record_issue(entry.path, "Could not read note chunk cache: " + found.error().to_string());
        } else if (*found) {
          vector = std::move(**found);
        }
      }

      PendingNoteChunk p;
      p.note_path = entry.path;
      p.chunk_index = chunk.index;
      p.chunk_count = count;
      p.line_start = chunk.line_start;
      p.line_end = chunk.line_end;
      p.preview = chunk_preview(chunk.text);
      p.note_mtime_ns = stamp;
      p.content_hash = std::move(hash);
      p.heading = std::move(chunk.heading);
      if (vector) {
        CachedNoteChunkEmbedding reused = stored_chunk(p, std::move(vector));
        plan.reused.push_back(reused);
        kept.push_back(std::move(reused));
        continue;
      }
      any_pending = true;
      p.embedded_text = std::move(embedded);
      p.display_label = chunk_label(status_path, p.heading);
      plan.pending.push_back(std::move(p));
    }

    if (!kept.empty()) working.notes.emplace(entry.path, std::move(kept));  // already in index order
    plan.chunk_counts.emplace_back(entry.path, count);
    (any_pending ? plan.waiting_notes : plan.complete_notes)[entry.path] = stamp;
    status.update([](EmbeddingStatus& s) { saturating_add(s.notes_chunked); });
    counts.chunks_total += count;
  }
}

}  // namespace quillo::embeddings
