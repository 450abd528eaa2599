// Loading the in-memory cache from the database.

#include "index_db.hpp"

#include "index_db_internal.hpp"
#include "pending_vectors.hpp"
#include "vector_block.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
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
// `vector_column`, checked later). `take` returns the address of the path it kept for the row.
template <class Take>
Status for_each_model_row(Connection& db, const char* sql, int vector_column, PendingVectors& pending, Take take) {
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
    Result<const std::string*> kept = take(*st, *path, std::move(*vector));
    if (!kept) {
      pending.name_last(std::string(*path));
      return std::move(kept).error();
    }
    pending.name_last(*kept);
  }
}

Status read_image_rows(Connection& db, std::map<std::string, std::vector<std::string>>& refs, ImageMap& out,
                       PendingVectors& pending) {
  return for_each_model_row(db, kSelectImages, kImageVectorColumn, pending,
                            [&](const sqlite::Statement& st, std::string_view path,
                                EmbeddingVector vector) -> Result<const std::string*> {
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
    return &at->first;
  });
}

// The column as text in place, valid until the statement steps on; any value but null reads as text.
std::optional<std::string_view> optional_text_view(const sqlite::Statement& st, int column) {
  if (st.column_is_null(column)) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(st.handle(), column);
  if (!p) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st.handle(), column)));
}

Status read_chunk_rows(Connection& db, NoteMap& out, PendingVectors& pending, bool large) {
  TextBlocks texts(large);
  auto arena = std::make_shared<ChunkArena>(large);
  const ChunkArenaAllocator<CachedNoteChunkEmbedding> in_arena(arena);
  out = NoteMap(NoteMap::allocator_type(arena));  // its nodes in the arena too
  NoteChunks* list = nullptr;
  const std::string* list_key = nullptr;
  CachedText list_path;  // shared by the chunks of one note
  Status read = for_each_model_row(db, kSelectChunks, kChunkVectorColumn, pending,
                            [&](const sqlite::Statement& st, std::string_view path,
                                EmbeddingVector vector) -> Result<const std::string*> {
    CachedNoteChunkEmbedding chunk;
    chunk.chunk_index = from_db(st.column_int64(1));
    chunk.chunk_count = from_db(st.column_int64(2));
    if (auto heading = optional_text_view(st, 3)) chunk.heading = texts.add(*heading);
    chunk.line_start = from_db(st.column_int64(4));
    chunk.line_end = from_db(st.column_int64(5));
    auto preview = text_column_view(st, 6);
    if (!preview) return std::move(preview).error();
    chunk.preview = texts.add(*preview);
    chunk.note_mtime_ns = from_db(st.column_int64(7));
    auto hash = text_column_view(st, 8);
    if (!hash) return std::move(hash).error();
    chunk.content_hash = texts.add(*hash);
    chunk.vector = std::move(vector);
    // Rows come ordered by path, so consecutive chunks of one note share the list, made room for
    // by the first chunk's count (within reason: the count is read, not trusted), and the path.
    if (!list || *list_key != path) {
      list_path = texts.add(path);
      auto at = out.try_emplace(std::string(path), in_arena).first;
      list = &at->second;
      list_key = &at->first;
      if (list->empty()) list->reserve(std::min<uint64_t>(chunk.chunk_count, 64));
    }
    chunk.note_path = list_path;
    list->push_back(std::move(chunk));
    return list_key;
  });
  arena->seal();
  return read;
}

// The rows as read, with every vector checked; a vector that fails before the row that stopped
// the reading is the error, as a row-by-row check would have found it first.
template <class Read>
Status read_then_check(int vector_column, const char* bad_vector, std::size_t rows_at_most, Read read) {
  PendingVectors pending(vector_column, bad_vector, rows_at_most);
  Status rows = read(pending);
  QUILLO_TRY(pending.check());
  return rows;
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
  constexpr std::size_t kMostRowsReserved = std::size_t(1) << 24;
  const std::size_t rows_at_most = large ? std::min(bytes / (kDimensions * sizeof(float)), kMostRowsReserved) : 0;
  std::optional<BlockPrefault> prefault;
  if (large) prefault.emplace(BlockPrefault::blocks_for_database(bytes));
  auto refs = load_refs(db);
  if (!refs) return std::move(refs).error();
  QUILLO_TRY(read_then_check(kImageVectorColumn, "Invalid embedding vector for ", 0,
                             [&](PendingVectors& p) { return read_image_rows(db, *refs, cache.images, p); }));
  QUILLO_TRY(read_then_check(kChunkVectorColumn, "Invalid note chunk vector for ", rows_at_most,
                             [&](PendingVectors& p) { return read_chunk_rows(db, cache.notes, p, large); }));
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
