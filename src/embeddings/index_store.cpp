// The worker's writes of embedded chunks and images.

#include "index_db.hpp"

#include "index_db_internal.hpp"
#include "switch_reader.hpp"

#include <algorithm>
#include <bit>

namespace quillo::embeddings {
namespace {

using namespace index_sql;

// Stores embedded note chunks and images in SQLite and mirrors them in the worker's in-memory maps
// and status counters. The two store functions first check that smart search is on, then write to
// the database, and touch the map and the done counters only once that write has succeeded. A
// failed write is recorded in the status instead. A chunk is one upsert, while an image row and
// its note references share a transaction.
constexpr const char* kUpsertChunk =
    "INSERT INTO note_chunk_embeddings (note_path, chunk_index, chunk_count, heading, line_start, line_end, "
    "preview, note_mtime_ns, content_hash, provider, model, dimensions, vector, embedded_at_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14) "
    "ON CONFLICT(note_path, chunk_index) DO UPDATE SET chunk_count = excluded.chunk_count, "
    "heading = excluded.heading, line_start = excluded.line_start, line_end = excluded.line_end, "
    "preview = excluded.preview, note_mtime_ns = excluded.note_mtime_ns, content_hash = excluded.content_hash, "
    "provider = excluded.provider, model = excluded.model, dimensions = excluded.dimensions, "
    "vector = excluded.vector, embedded_at_ns = excluded.embedded_at_ns";
constexpr const char* kUpsertImage =
    "INSERT INTO image_embeddings (image_path, mime_type, size_bytes, mtime_ns, content_hash, provider, model, "
    "dimensions, vector, embedded_at_ns) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(image_path) DO UPDATE SET mime_type = excluded.mime_type, size_bytes = excluded.size_bytes, "
    "mtime_ns = excluded.mtime_ns, content_hash = excluded.content_hash, provider = excluded.provider, "
    "model = excluded.model, dimensions = excluded.dimensions, vector = excluded.vector, "
    "embedded_at_ns = excluded.embedded_at_ns";
constexpr const char* kInsertRef = "INSERT OR IGNORE INTO image_note_refs (image_path, note_path) VALUES (?1, ?2)";

bool smart_search_on() { return smart_search_on_now(); }

}  // namespace

Status upsert_note_chunk_embedding(Connection& db, const CachedNoteChunkEmbedding& c) {
  auto st = db.cached(kUpsertChunk);
  if (!st) return std::move(st).error();
  sqlite::Statement& s = **st;
  // The statement is cached and shared between calls, so it must be reset on every exit, including
  // the early returns of QUILLO_TRY.
  sqlite::ResetOnExit reset(s);
  // On a little-endian machine the values are already the blob's bytes.
  std::string encoded;
  // This view owns nothing: it points into the chunk's vector or into `encoded`, which is declared
  // out here so that its bytes outlast the run. Without a vector it stays empty.
  std::string_view blob;
  if (c.vector && std::endian::native == std::endian::little) {
    // Four bytes per value, so 256 values give a blob of 1024 bytes without a copy.
    blob = std::string_view(reinterpret_cast<const char*>(c.vector->data()), c.vector->size() * 4);
  } else if (c.vector) {
    encoded = encode_vector_blob(*c.vector);
    blob = encoded;
  }
  QUILLO_TRY(s.bind_text(1, c.note_path));
  QUILLO_TRY(s.bind_int64(2, to_db(c.chunk_index)));
  QUILLO_TRY(s.bind_int64(3, to_db(c.chunk_count)));
  QUILLO_TRY(c.heading ? s.bind_text(4, *c.heading) : s.bind_null(4));
  QUILLO_TRY(s.bind_int64(5, to_db(c.line_start)));
  QUILLO_TRY(s.bind_int64(6, to_db(c.line_end)));
  QUILLO_TRY(s.bind_text(7, c.preview));
  QUILLO_TRY(s.bind_int64(8, to_db(c.note_mtime_ns)));
  QUILLO_TRY(s.bind_text(9, c.content_hash));
  // Fills parameters 10 to 12, the provider, model and dimensions, which is why the blob comes
  // next at 13.
  QUILLO_TRY(bind_model(s, 10));
  QUILLO_TRY(s.bind_blob(13, blob.data(), blob.size()));
  QUILLO_TRY(s.bind_int64(14, now_ns()));
  return s.run();
}

// False means either that smart search is off, which leaves no trace in the status, or that the
// write failed, which is recorded there. `chunk` is moved only after the write, so the failure
// message can still read its path.
bool store_note_chunk_result(Connection& db, NoteMap& working, CachedNoteChunkEmbedding chunk,
                             EmbeddingStatusState& status) {
  if (!smart_search_on()) return false;
  if (auto written = upsert_note_chunk_embedding(db, chunk); !written) {
    status.record_note_chunk_failed(chunk.note_path.str(), "Could not write note chunk cache: " + written.error().to_string());
    return false;
  }
  keep_stored_note_chunk(working, std::move(chunk), status);
  return true;
}

// For a chunk that is already in the database: it updates only the map and the counters.
void keep_stored_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk, EmbeddingStatusState& status) {
  place_note_chunk(working, std::move(chunk));
  count_stored_note_chunks(status, 1);
}

void place_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk) {
  auto& list = working[chunk.note_path.str()];
  // Each note's list is kept sorted by chunk_index without duplicates, and this search relies on
  // that order. With indexes 0, 2 and 5 present, a new 2 replaces the old one, 3 goes in before 5,
  // and 6 is appended.
  auto it = std::lower_bound(list.begin(), list.end(), chunk.chunk_index,
                             [](const CachedNoteChunkEmbedding& c, uint64_t index) { return c.chunk_index < index; });
  if (it != list.end() && it->chunk_index == chunk.chunk_index) *it = std::move(chunk);
  else list.insert(it, std::move(chunk));
}

void count_stored_note_chunks(EmbeddingStatusState& status, uint64_t n) {
  if (n == 0) return;
  status.update([n](EmbeddingStatus& s) {
    saturating_add(s.note_chunks_done, n);
    saturating_sub(s.note_chunks_remaining, n);
  });
}

namespace {

Status write_image(Connection& db, const CachedImageEmbedding& image) {
  auto tx = sqlite::Transaction::begin_deferred(db);
  if (!tx) return std::move(tx).error();
  {
    auto st = db.cached(kUpsertImage);
    if (!st) return std::move(st).error();
    sqlite::Statement& s = **st;
    // The enclosing block ends before the references are written and the transaction commits, so
    // this statement is already reset by then.
    sqlite::ResetOnExit reset(s);
    std::string blob = image.vector ? encode_vector_blob(*image.vector) : std::string();
    QUILLO_TRY(s.bind_text(1, image.image_path));
    QUILLO_TRY(s.bind_text(2, image.mime_type));
    QUILLO_TRY(s.bind_int64(3, to_db(image.size_bytes)));
    QUILLO_TRY(s.bind_int64(4, to_db(image.mtime_ns)));
    QUILLO_TRY(s.bind_text(5, image.content_hash));
    QUILLO_TRY(bind_model(s, 6));
    QUILLO_TRY(s.bind_blob(9, blob.data(), blob.size()));
    QUILLO_TRY(s.bind_int64(10, now_ns()));
    QUILLO_TRY(s.run());
  }
  // Runs inside the open transaction, so the new row and its references are committed together; an
  // error here returns before the commit.
  QUILLO_TRY(replace_image_note_refs(db, image.image_path, image.note_paths));
  return tx->commit();
}

}  // namespace

void store_embedding_result(Connection& db, ImageMap& working, CachedImageEmbedding image,
                            EmbeddingStatusState& status) {
  if (!smart_search_on()) return;
  if (auto written = write_image(db, image); !written) {
    status.record_failed(image.image_path, "Could not write embedding cache: " + written.error().to_string());
    return;
  }
  // The key is a separate copy because `image`, which holds the path, is moved from in the next
  // call.
  std::string key = image.image_path;
  working.insert_or_assign(std::move(key), std::move(image));
  status.update([](EmbeddingStatus& s) {
    saturating_add(s.images_done);
    saturating_sub(s.images_remaining);
  });
}

// Deletes the image's old references, then inserts the given ones: going from notes a and b to b
// and c leaves b and c, and an empty list leaves none. It opens no transaction itself, so a caller
// that needs the swap to be atomic must hold one.
Status replace_image_note_refs(Connection& db, std::string_view image_path,
                               const std::vector<std::string>& note_paths) {
  {
    auto del = db.cached(kDeleteRefs);
    if (!del) return std::move(del).error();
    sqlite::ResetOnExit reset(**del);
    QUILLO_TRY((*del)->bind_text(1, image_path));
    QUILLO_TRY((*del)->run());
  }
  for (const auto& note : note_paths) {
    auto ins = db.cached(kInsertRef);
    if (!ins) return std::move(ins).error();
    // Resets at the end of each pass, since SQLite refuses new bindings on a statement that has
    // been stepped but not reset.
    sqlite::ResetOnExit reset(**ins);
    QUILLO_TRY((*ins)->bind_text(1, image_path));
    QUILLO_TRY((*ins)->bind_text(2, note));
    QUILLO_TRY((*ins)->run());
  }
  return {};
}

}  // namespace quillo::embeddings
