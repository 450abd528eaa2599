/*
 * Decides which note chunks need a new embedding and which keep a vector that already exists.
 * Notes that changed are read, cut and hashed, then handled in entry order: each chunk's hash is
 * compared with the note's previous chunk at that index, then looked up through find_vector.
 * Chunks with a vector go to the plan's reused list and back into the working cache; the rest
 * become pending.
 */
#include "chunk_plan.hpp"

#include <algorithm>

#include "quillo/base/fs.hpp"
#include "note_chunks.hpp"
#include "read_in_order.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::embeddings {

namespace {

// Every cached chunk carries the note's stamp and the note's chunk count.
bool cached_chunks_current(const NoteChunks& chunks, uint128 stamp) {
  // all_of is true for an empty list, which carries no stamp to compare.
  if (chunks.empty()) return false;
  return std::all_of(chunks.begin(), chunks.end(), [&](const CachedNoteChunkEmbedding& c) {
    return c.note_mtime_ns == stamp && c.chunk_count == chunks.size();
  });
}

// What planning a note needs from its text alone: its status path and its chunks as pending
// ones with every text filled in, none when the note could not be read.
struct CutNote {
  // Filled in even when the read fails, so the status can still show the note.
  std::string status_path;
  std::optional<std::vector<PendingNoteChunk>> chunks;
};

// The vault the notes are read through, as the walk reaches them.
struct NoteReader {
  explicit NoteReader(const std::filesystem::path& root)
      : vault(fs::RootFolder::open(root)), root_text(vault_files::normalize_path_text(root.native())) {}
  Result<std::string> read(const std::string& path) const {
    // A root that could not be opened is reported by every read, so each note to be planned gets
    // its own issue.
    if (!vault) return vault.error();
    const auto rel = vault_files::path_below(path, root_text);
    if (!rel || rel->empty()) return os_error(EINVAL);
    return vault->read_text(std::filesystem::path(*rel), fs::Links::none);
  }
  Result<fs::RootFolder> vault;
  std::string root_text;
};

CutNote cut_note(const vault_index::IndexedEntry& entry, const std::filesystem::path& vault_root,
                 const NoteReader& notes) {
  CutNote out;
  out.status_path = vault_relative_status_path(entry.path, vault_root);
  auto text = notes.read(entry.path);
  if (!text) return out;
  std::vector<NoteChunk> chunks = chunk_note_text(*text);
  // A readable note without chunks gets an empty list here, unlike an unreadable one, and is later
  // planned as complete with a count of 0.
  auto& cut = out.chunks.emplace();
  cut.reserve(chunks.size());
  for (NoteChunk& chunk : chunks) {
    PendingNoteChunk& p = cut.emplace_back();
    std::string label = chunk_label(entry.title, chunk.heading);
    p.embedded_text = chunk_embedded_text(label, chunk.text);
    // The hash covers the label as well as the chunk's text, so a changed title or heading can
    // call for a new vector although the body is the same.
    p.content_hash = filesystem::hash(p.embedded_text);
    p.note_path = entry.path;
    p.chunk_index = chunk.index;
    p.chunk_count = chunks.size();
    p.line_start = chunk.line_start;
    p.line_end = chunk.line_end;
    p.preview = chunk_preview(chunk.text);
    p.note_mtime_ns = entry.modified_ns;
    p.heading = std::move(chunk.heading);
    // Uses p.heading because chunk.heading has just been moved from.
    p.display_label = chunk_label(out.status_path, p.heading);
  }
  return out;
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

// Empties the pending chunk's strings; otherwise it must fill the same fields as the copying
// overload, so a new field belongs in both.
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
  // The note need not be read: its chunks were stored at its stamp, or the cache holds them all.
  auto unchanged = [&](const vault_index::IndexedEntry& entry, decltype(working.notes)::const_iterator cached) {
    // The only test that can spare a note with no chunks, as such a note never gets an entry in
    // the working cache.
    const auto c = chunked.find(entry.path);
    return (c != chunked.end() && c->second == entry.modified_ns) ||
           (cached != working.notes.end() && cached_chunks_current(cached->second, entry.modified_ns));
  };
  // The notes to plan as the cache stands now are read and cut ahead on the workers.
  std::vector<size_t> picked;
  for (size_t i = 0; i < entries.size(); ++i)
    if (!unchanged(entries[i], working.notes.find(entries[i].path))) picked.push_back(i);

  const NoteReader notes(vault_root);
  // The cutting callback reads only the entries, the root and the reader, none of which the second
  // callback changes while it edits the cache and the plan.
  visit_entries_in_order<CutNote>(
      entries.size(), picked, [&](size_t i) { return cut_note(entries[i], vault_root, notes); },
      [&](size_t i, CutNote* made) {
        const auto& entry = entries[i];
        const uint128 stamp = entry.modified_ns;
        auto cached = working.notes.find(entry.path);
        if (unchanged(entry, cached)) {
          if (cached != working.notes.end()) counts.chunks_total += cached->second.size();
          return;
        }
        // Not cut ahead: a small run, or an earlier entry of the same path changed the cache.
        CutNote own;
        // `own` is declared outside the condition so that `made` stays valid to the end of the
        // callback.
        if (!made) made = &(own = cut_note(entry, vault_root, notes));
        status.set_current_note(made->status_path);
        // Returns before the cache is touched: an unreadable note keeps its previous chunks and
        // gets no entry in the plan.
        if (!made->chunks) {
          status.record_issue(entry.path, "Could not read note for text embedding");
          return;
        }
        std::vector<PendingNoteChunk>& chunks = *made->chunks;
        const uint64_t count = chunks.size();

        // The note's previous chunks by index; taken out of the working cache.
        std::unordered_map<uint64_t, CachedNoteChunkEmbedding> previous;
        if (cached != working.notes.end()) {
          for (auto& c : cached->second) previous.emplace(c.chunk_index, std::move(c));
          // Must come before the emplace below, which would do nothing while the path still had an
          // entry. `cached` is invalid from here on.
          working.notes.erase(cached);
        }

        NoteChunks kept;
        bool any_pending = false;
        for (PendingNoteChunk& p : chunks) {
          EmbeddingVector vector;
          if (auto prev = previous.find(p.chunk_index); prev != previous.end()) {
            // The index alone is not enough. If a new first chunk pushes the old chunk 0 to index
            // 1, the hashes differ here and its vector can only come from find_vector.
            if (prev->second.content_hash == p.content_hash) vector = std::move(prev->second.vector);
            previous.erase(prev);
          }
          if (!vector) {
            auto found = find_vector(p.content_hash);
            if (!found) {
              // A failed lookup is not fatal: the chunk has no vector, so it becomes pending and
              // is embedded again.
              status.record_issue(entry.path, "Could not read note chunk cache: " + found.error().to_string());
            } else if (*found) {
              vector = std::move(**found);
            }
          }
          if (vector) {
            CachedNoteChunkEmbedding reused = stored_chunk(std::move(p), std::move(vector));
            // Copied for the plan first, then moved into the cache entry.
            plan.reused.push_back(reused);
            kept.push_back(std::move(reused));
            continue;
          }
          any_pending = true;
          plan.pending.push_back(std::move(p));
        }

        // With 1 of 3 chunks pending, the 2 kept still say chunk_count 3, so cached_chunks_current
        // rejects the note while the third is missing.
        if (!kept.empty()) working.notes.emplace(entry.path, std::move(kept));  // already in index order
        plan.chunk_counts.emplace_back(entry.path, count);
        (any_pending ? plan.waiting_notes : plan.complete_notes)[entry.path] = stamp;
        status.update([](EmbeddingStatus& s) { saturating_add(s.notes_chunked); });
        counts.chunks_total += count;
      });
}

}  // namespace quillo::embeddings
