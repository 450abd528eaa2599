// Loading the in-memory cache from the database.

#include "index_db.hpp"

#include "index_db_internal.hpp"
#include "load_memory.hpp"
#include "pending_vectors.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace quillo::embeddings {
namespace {

using namespace index_sql;

constexpr const char* kSelectRefs = "SELECT image_path, note_path FROM image_note_refs ORDER BY image_path, note_path";
constexpr const char* kSelectImages =
    "SELECT image_path, mime_type, size_bytes, mtime_ns, content_hash, vector FROM image_embeddings "
    "WHERE provider = ?1 AND model = ?2 AND dimensions = ?3";
constexpr const char* kSelectChunks =
    "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, note_mtime_ns, "
    "content_hash, vector FROM note_chunk_embeddings WHERE provider = ?1 AND model = ?2 AND dimensions = ?3 "
    "ORDER BY note_path, chunk_index";
// The vector's column in each of the two.
constexpr int kImageVectorColumn = 5;
constexpr int kChunkVectorColumn = 9;

Result<std::map<std::string, std::vector<std::string>>> load_refs(Connection& db) {
  std::map<std::string, std::vector<std::string>> refs;
  auto st = db.prepare(kSelectRefs);
  if (!st) return std::move(st).error();
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto image = text_column(*st, 0);
    if (!image) return std::move(image).error();
    auto note = text_column(*st, 1);
    if (!note) return std::move(note).error();
    refs[*image].push_back(std::move(*note));
  }
  return refs;
}

// Steps through the rows of `sql` for this model (bound as its first parameter) and hands `take`
// each row with its path (column 0, in place until the statement steps on) and its vector (column
// `vector_column`, checked later). The path of a row `take` fails to keep goes to `unkept`.
template <class Take>
Status for_each_model_row(Connection& db, const char* sql, int vector_column, PendingVectors& pending,
                          std::string& unkept, Take take) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  QUILLO_TRY(bind_model(*st, 1));
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    auto path = text_column_view(*st, 0);
    if (!path) return std::move(path).error();
    auto vector = pending.add(st->column_blob(vector_column), *path);
    if (!vector) return std::move(vector).error();
    if (Status kept = take(*st, *path, std::move(*vector)); !kept) {
      unkept = std::string(*path);
      return kept;
    }
  }
}

// The rows as read, with every vector checked: a vector that fails before the row that stopped the
// reading is the error, as a row-by-row check would have found it first. A failing vector is named
// by `path_of(row)`.
template <class PathOf>
Status checked(PendingVectors& pending, Status rows, PathOf path_of) {
  QUILLO_TRY(pending.check(path_of));
  return rows;
}

Status load_images(Connection& db, std::map<std::string, std::vector<std::string>>& refs, ImageMap& out) {
  std::vector<const std::string*> kept;  // each row's key, in row order
  std::string unkept;
  PendingVectors pending(kImageVectorColumn, "Invalid embedding vector for ");
  Status rows = for_each_model_row(db, kSelectImages, kImageVectorColumn, pending, unkept,
                                   [&](const sqlite::Statement& st, std::string_view path,
                                       EmbeddingVector vector) -> Status {
    CachedImageEmbedding image;
    auto mime = text_column(st, 1);
    if (!mime) return std::move(mime).error();
    image.mime_type = std::move(*mime);
    image.size_bytes = from_db(st.column_int64(2));
    image.mtime_ns = from_db(st.column_int64(3));
    auto hash = text_column(st, 4);
    if (!hash) return std::move(hash).error();
    image.content_hash = std::move(*hash);
    image.vector = std::move(vector);
    image.image_path = std::string(path);
    if (auto it = refs.find(image.image_path); it != refs.end()) image.note_paths = std::move(it->second);
    std::string key = image.image_path;
    auto at = out.insert_or_assign(std::move(key), std::move(image)).first;
    kept.push_back(&at->first);
    return {};
  });
  return checked(pending, std::move(rows), [&](size_t row) { return row < kept.size() ? *kept[row] : unkept; });
}

// The column as text in place, valid until the statement steps on; any value but null reads as text.
std::optional<std::string_view> optional_text_view(const sqlite::Statement& st, int column) {
  if (st.column_is_null(column)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st.handle(), column);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st.handle(), column)));
}

// A note's chunks as read, on their way into the map.
struct ReadNote {
  CachedText path;
  NoteChunks chunks;
};

// What the checking thread made of the notes read: each note's key in the map with its rows, in
// row order, and the notes whose path came again after other paths (rows come ordered by path, so
// never in a sound index), whose chunks the reading thread adds to the note's list in the end.
struct KeptNotes {
  std::vector<std::pair<const std::string*, size_t>> notes;
  std::vector<std::pair<NoteChunks*, NoteChunks>> again;
  // The finished notes as handed over, a batch at a time. The reading thread lets go of them only
  // once the check is over, so that no list of its arena goes on the other thread, even when a
  // step fails halfway.
  std::deque<std::vector<ReadNote>> handed;
};

// The chunk rows into `out`. The reading thread copies each row's texts and vector and lays its
// chunk in its note's list; the checking thread makes the map's keys and nodes (in an arena of its
// own) of the finished notes, in row order, so `out` and what `kept` holds but its handed notes
// are that thread's until the check.
Status read_chunk_rows(Connection& db, NoteMap& out, PendingVectors& pending, KeptNotes& kept, std::string& unkept,
                       bool large) {
  TextBlocks texts(large);
  auto lists = std::make_shared<LoadArena>(large);
  auto nodes = std::make_shared<LoadArena>(large);
  const LoadAllocator<CachedNoteChunkEmbedding> in_arena{LoadMemory(lists)};
  out = NoteMap(NoteMap::allocator_type(LoadMemory(nodes)));
  constexpr size_t kNotesPerStep = 128;
  std::vector<ReadNote> done;  // finished notes not yet handed over
  done.reserve(kNotesPerStep);
  auto hand_over = [&] {
    std::vector<ReadNote>& notes = kept.handed.emplace_back(std::exchange(done, {}));
    done.reserve(kNotesPerStep);
    pending.then([&out, &kept, &notes] {
      for (ReadNote& note : notes) {
        auto at = out.try_emplace(std::string(note.path.view()), note.chunks.get_allocator()).first;
        kept.notes.emplace_back(&at->first, note.chunks.size());
        // The lists' arena is the reading thread's.
        if (at->second.empty()) at->second = std::move(note.chunks);
        else kept.again.emplace_back(&at->second, std::move(note.chunks));
      }
    });
  };
  std::optional<ReadNote> note;  // the note whose rows are being read
  Status read = for_each_model_row(db, kSelectChunks, kChunkVectorColumn, pending, unkept,
                                   [&](const sqlite::Statement& st, std::string_view path,
                                       EmbeddingVector vector) -> Status {
    std::optional<CachedText> heading;
    if (auto text = optional_text_view(st, 3)) heading = texts.add(*text);
    auto preview = text_column_view(st, 6);
    if (!preview) return std::move(preview).error();
    CachedText preview_text = texts.add(*preview);
    auto hash = text_column_view(st, 8);
    if (!hash) return std::move(hash).error();
    CachedText hash_text = texts.add(*hash);
    // Rows come ordered by path, so consecutive chunks of one note share the list, made room for
    // by the first chunk's count (within reason: the count is read, not trusted), and the path.
    const uint64_t chunk_count = from_db(st.column_int64(2));
    if (!note || note->path.view() != path) {
      if (note) {
        done.push_back(std::move(*note));
        if (done.size() == kNotesPerStep) hand_over();
      }
      note.emplace(ReadNote{texts.add(path), NoteChunks(in_arena)});
      note->chunks.reserve(std::min<uint64_t>(chunk_count, 64));
    }
    CachedNoteChunkEmbedding& chunk = note->chunks.emplace_back();
    chunk.note_path = note->path;
    chunk.chunk_index = from_db(st.column_int64(1));
    chunk.chunk_count = chunk_count;
    chunk.line_start = from_db(st.column_int64(4));
    chunk.line_end = from_db(st.column_int64(5));
    chunk.heading = std::move(heading);
    chunk.preview = std::move(preview_text);
    chunk.note_mtime_ns = from_db(st.column_int64(7));
    chunk.content_hash = std::move(hash_text);
    chunk.vector = std::move(vector);
    return {};
  });
  if (note) done.push_back(std::move(*note));
  hand_over();
  pending.then([lists, nodes] {  // later lists and nodes go to the heap
    lists->seal();
    nodes->seal();
  });
  return read;
}

Status load_chunks(Connection& db, NoteMap& out, bool large) {
  KeptNotes kept;
  std::string unkept;
  PendingVectors pending(kChunkVectorColumn, "Invalid note chunk vector for ", large);  // after `kept`: ends first
  Status rows = read_chunk_rows(db, out, pending, kept, unkept, large);
  Status read = checked(pending, std::move(rows), [&](size_t row) {
    for (const auto& [key, n] : kept.notes) {
      if (row < n) return *key;
      row -= n;
    }
    return unkept;
  });
  for (auto& [list, chunks] : kept.again)
    for (auto& chunk : chunks) list->push_back(std::move(chunk));
  return read;
}

// The bytes of the database file, 0 when they cannot be read. Every row holds a vector, so the
// file bounds the rows; over 8 MiB the load asks for huge pages from its first blocks on (a wrong
// guess costs a few MiB of memory, no more).
std::size_t database_bytes(Connection& db) {
  const std::optional<int64_t> pages = read_pragma(db, "PRAGMA page_count");
  const std::optional<int64_t> page_size = read_pragma(db, "PRAGMA page_size");
  if (!pages || !page_size || *pages <= 0 || *page_size <= 0 || *pages > INT64_MAX / *page_size) return 0;
  return std::size_t(*pages * *page_size);
}

constexpr std::size_t kLargeDatabase = std::size_t(8) << 20;

}  // namespace

Result<EmbeddingCache> load_cached_embeddings(Connection& db) {
  EmbeddingCache cache;
  const std::size_t bytes = database_bytes(db);
  const bool large = bytes > kLargeDatabase;
  std::optional<BlockPrefault> prefault;
  if (large) prefault.emplace(BlockPrefault::blocks_for_database(bytes));
  auto refs = load_refs(db);
  if (!refs) return std::move(refs).error();
  QUILLO_TRY(load_images(db, *refs, cache.images));
  QUILLO_TRY(load_chunks(db, cache.notes, large));
  return cache;
}

Result<EmbeddingCache> load_cached_embeddings_snapshot(Connection& db) {
  auto tx = sqlite::Transaction::begin_deferred(db);
  if (!tx) return std::move(tx).error();
  auto cache = load_cached_embeddings(db);
  if (!cache) return cache;  // the transaction rolls back
  QUILLO_TRY(tx->commit());
  return cache;
}

}  // namespace quillo::embeddings
