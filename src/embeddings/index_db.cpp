#include "index_db.hpp"

#include "vector_block.hpp"

#include "quillo/base/utf8.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "switch_reader.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPragmas =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n";
// Made in one transaction, so that a reader finds either no table yet or all three.
constexpr const char* kSchema =
    "BEGIN IMMEDIATE;\n"
    "CREATE TABLE IF NOT EXISTS image_embeddings (\n"
    "  image_path TEXT PRIMARY KEY,\n"
    "  mime_type TEXT NOT NULL,\n"
    "  size_bytes INTEGER NOT NULL,\n"
    "  mtime_ns INTEGER NOT NULL,\n"
    "  content_hash TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  dimensions INTEGER NOT NULL,\n"
    "  vector BLOB NOT NULL,\n"
    "  embedded_at_ns INTEGER NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS image_embeddings_content_hash ON image_embeddings(content_hash);\n"
    "CREATE TABLE IF NOT EXISTS image_note_refs (\n"
    "  image_path TEXT NOT NULL,\n"
    "  note_path TEXT NOT NULL,\n"
    "  PRIMARY KEY (image_path, note_path)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS image_note_refs_note_path ON image_note_refs(note_path);\n"
    "CREATE TABLE IF NOT EXISTS note_chunk_embeddings (\n"
    "  note_path TEXT NOT NULL,\n"
    "  chunk_index INTEGER NOT NULL,\n"
    "  chunk_count INTEGER NOT NULL,\n"
    "  heading TEXT,\n"
    "  line_start INTEGER NOT NULL,\n"
    "  line_end INTEGER NOT NULL,\n"
    "  preview TEXT NOT NULL,\n"
    "  note_mtime_ns INTEGER NOT NULL,\n"
    "  content_hash TEXT NOT NULL,\n"
    "  provider TEXT NOT NULL,\n"
    "  model TEXT NOT NULL,\n"
    "  dimensions INTEGER NOT NULL,\n"
    "  vector BLOB NOT NULL,\n"
    "  embedded_at_ns INTEGER NOT NULL,\n"
    "  PRIMARY KEY (note_path, chunk_index)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS note_chunk_embeddings_content_hash ON note_chunk_embeddings(content_hash);\n"
    "COMMIT;\n";
constexpr const char* kSchemaTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('image_embeddings', "
    "'image_note_refs', 'note_chunk_embeddings')";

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
constexpr const char* kDeleteRefs = "DELETE FROM image_note_refs WHERE image_path = ?1";
constexpr const char* kInsertRef = "INSERT OR IGNORE INTO image_note_refs (image_path, note_path) VALUES (?1, ?2)";
constexpr const char* kDeleteImage = "DELETE FROM image_embeddings WHERE image_path = ?1";

// Unsigned values are stored reinterpreted as signed; negative values read back as 0.
int64_t to_db(uint64_t v) { return static_cast<int64_t>(v); }
int64_t to_db(uint128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); }
uint64_t from_db(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The column as text; a value of another storage class cannot be read as one.
Result<std::string> text_column(const sqlite::Statement& st, int column) {
  int type = sqlite3_column_type(st.handle(), column);
  if (type == SQLITE_TEXT) return *st.column_text(column);
  const char* name = sqlite3_column_name(st.handle(), column);
  const char* kind = type == SQLITE_NULL ? "Null" : type == SQLITE_BLOB ? "Blob" : type == SQLITE_INTEGER ? "Integer" : "Real";
  return Error("Invalid column type " + std::string(kind) + " at index: " + std::to_string(column) +
                   ", name: " + (name ? name : ""),
               kDamagedIndex);
}

std::optional<std::string> optional_text_column(const sqlite::Statement& st, int column) {
  if (st.column_is_null(column)) return std::nullopt;
  return st.column_text(column);
}

Status bind_model(sqlite::Statement& st, int first) {
  QUILLO_TRY(st.bind_text(first, kProvider));
  QUILLO_TRY(st.bind_text(first + 1, kModel));
  return st.bind_int64(first + 2, static_cast<int64_t>(kDimensions));
}

Error conversion_failure(int column, const std::string& what, const Error& cause) {
  return Error("Conversion error from type Blob at index: " + std::to_string(column) + ", " + what + ": " +
                   cause.to_string(),
               kDamagedIndex);
}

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

// The values of a blob of `out.size()` floats into `out`.
void copy_values(std::string_view blob, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size_bytes());
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    for (float& value : out) {
      uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      std::memcpy(&value, &bits, 4);
      p += 4;
    }
  }
}

// The values of a blob, unchecked; fails when its length is not a multiple of 4.
Result<std::vector<float>> raw_values(std::string_view blob) {
  if (blob.size() % 4 != 0)
    return Error("the vector blob holds " + std::to_string(blob.size()) + " bytes, not a multiple of 4");
  std::vector<float> values;
  const char* bytes = blob.data();
  if (std::endian::native == std::endian::little && reinterpret_cast<uintptr_t>(bytes) % alignof(float) == 0) {
    // SQLite hands out blobs at malloc alignment: copied as floats, the values are written once.
    const auto* first = reinterpret_cast<const float*>(bytes);
    values.assign(first, first + blob.size() / 4);
  } else {
    values.resize(blob.size() / 4);
    copy_values(blob, values);
  }
  return values;
}

// Checks `rows` (kDimensions values each) and scales them in place; the position of the first
// that fails, with its failure. The squares of several vectors are summed side by side, each in
// index order as the vector check sums them: one sum waits on each addition, several do not.
std::optional<std::pair<size_t, Error>> check_rows(const std::vector<float*>& rows) {
  constexpr size_t kSide = 8;
  size_t i = 0;
  for (; i + kSide <= rows.size(); i += kSide) {
    double sums[kSide] = {};
    for (size_t j = 0; j < kDimensions; ++j)
      for (size_t k = 0; k < kSide; ++k) {
        double x = rows[i + k][j];
        sums[k] += x * x;
      }
    for (size_t k = 0; k < kSide; ++k)
      if (Status checked = finish_vector_check({rows[i + k], kDimensions}, sums[k]); !checked)
        return std::pair(i + k, std::move(checked).error());
  }
  for (; i < rows.size(); ++i)
    if (Status checked = validate_vector_in_place({rows[i], kDimensions}); !checked)
      return std::pair(i, std::move(checked).error());
  return std::nullopt;
}

// Vectors copied from their blobs while the rows are read and checked (and scaled in place) on
// another thread meanwhile, in batches, so that the load waits only for the last batch. A failure
// names the vector's column and its row by `prefix` and the row's path.
class PendingVectors {
 public:
  PendingVectors(int column, const char* prefix) : column_(column), prefix_(prefix) {}
  PendingVectors(const PendingVectors&) = delete;
  PendingVectors& operator=(const PendingVectors&) = delete;
  ~PendingVectors() { finish(); }

  // The blob's values in the load's vector blocks, to be checked. A blob of any other length
  // than a vector's fails here with the check's text. The row's path is bound to the vector
  // only after the row is kept.
  Result<EmbeddingVector> add(std::string_view blob, const std::string& path) {
    if (blob.size() != kDimensions * sizeof(float))
      return failure(path, decode_vector_blob(blob).error());  // fails on the length alone
    auto [room, vector] = blocks_.add();
    copy_values(blob, room);
    paths_.push_back(nullptr);
    batch_.push_back(room.data());
    if (batch_.size() == kBatch) hand_over();
    return std::move(vector);
  }

  // The last vector added belongs to the row kept under `path`, which outlives the check.
  void name_last(const std::string* path) { paths_.back() = path; }
  // The last vector added belongs to a row that was not kept.
  void name_last(std::string path) { unkept_path_ = std::move(path); }

  // Checks every vector added; the conversion failure of the first that fails, in row order.
  Status check() {
    finish();
    if (!bad_) return {};
    const std::string* path = paths_[bad_->first];
    return failure(path ? *path : unkept_path_, bad_->second);
  }

 private:
  struct Batch {
    size_t first;  // the row of rows[0]
    std::vector<float*> rows;
  };

  Error failure(const std::string& path, const Error& cause) const {
    return conversion_failure(column_, prefix_ + path, cause);
  }

  void hand_over() {
    Batch batch{paths_.size() - batch_.size(), std::move(batch_)};
    batch_ = {};
    batch_.reserve(kBatch);
    {
      std::lock_guard l(m_);
      queue_.push_back(std::move(batch));
    }
    cv_.notify_one();
    if (!checker_ && !no_thread_) {
      try {
        checker_.emplace([this] { drain(); });
      } catch (const std::system_error&) {
        no_thread_ = true;  // the reading thread checks everything at the end
      }
    }
  }

  // Checks batches until the queue is closed and empty.
  void drain() {
    for (;;) {
      Batch batch;
      {
        std::unique_lock l(m_);
        cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto bad = check_rows(batch.rows)) {
        std::lock_guard l(m_);
        if (!bad_ || batch.first + bad->first < bad_->first) bad_.emplace(batch.first + bad->first, std::move(bad->second));
      }
    }
  }

  // Hands over the last rows, closes the queue, checks what is left on this thread and waits for
  // the checking thread.
  void finish() {
    if (!batch_.empty()) hand_over();
    {
      std::lock_guard l(m_);
      closed_ = true;
    }
    cv_.notify_all();
    drain();
    if (checker_) {
      checker_->join();
      checker_.reset();
    }
  }

  static constexpr size_t kBatch = 512;
  int column_;
  const char* prefix_;
  VectorBlocks blocks_;
  std::vector<const std::string*> paths_;  // each row's kept path, or null for the row not kept
  std::string unkept_path_;
  std::vector<float*> batch_;              // rows not yet handed over
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;                        // under m_
  bool closed_ = false;                            // under m_
  std::optional<std::pair<size_t, Error>> bad_;    // under m_: the first failing row checked
  std::optional<std::thread> checker_;
  bool no_thread_ = false;
};

// Steps through the rows of `sql` for this model (bound as its first parameter) and hands `take`
// each row with its path (column 0) and its vector (column `vector_column`, checked later).
// `take` moves the path out only once the row is kept, and then returns the kept path's address.
template <class Take>
Status for_each_model_row(Connection& db, const char* sql, int vector_column, PendingVectors& pending, Take take) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  QUILLO_TRY(bind_model(*st, 1));
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return {};
    auto path = text_column(*st, 0);
    if (!path) return std::move(path).error();
    auto vector = pending.add(st->column_blob(vector_column), *path);
    if (!vector) return std::move(vector).error();
    Result<const std::string*> kept = take(*st, *path, std::move(*vector));
    if (!kept) {
      pending.name_last(std::move(*path));
      return std::move(kept).error();
    }
    pending.name_last(*kept);
  }
}

Status read_image_rows(Connection& db, std::map<std::string, std::vector<std::string>>& refs, ImageMap& out,
                       PendingVectors& pending) {
  return for_each_model_row(db, kSelectImages, kImageVectorColumn, pending,
                            [&](const sqlite::Statement& st, std::string& path,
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
    if (auto it = refs.find(path); it != refs.end()) image.note_paths = std::move(it->second);
    image.image_path = path;
    auto at = out.insert_or_assign(std::move(path), std::move(image)).first;
    return &at->first;
  });
}

Status read_chunk_rows(Connection& db, NoteMap& out, PendingVectors& pending) {
  std::vector<CachedNoteChunkEmbedding>* list = nullptr;
  const std::string* list_key = nullptr;
  return for_each_model_row(db, kSelectChunks, kChunkVectorColumn, pending,
                            [&](const sqlite::Statement& st, std::string& path,
                                EmbeddingVector vector) -> Result<const std::string*> {
    CachedNoteChunkEmbedding chunk;
    chunk.chunk_index = from_db(st.column_int64(1));
    chunk.chunk_count = from_db(st.column_int64(2));
    chunk.heading = optional_text_column(st, 3);
    chunk.line_start = from_db(st.column_int64(4));
    chunk.line_end = from_db(st.column_int64(5));
    auto preview = text_column(st, 6);
    if (!preview) return std::move(preview).error();
    chunk.preview = std::move(*preview);
    chunk.note_mtime_ns = from_db(st.column_int64(7));
    auto hash = text_column(st, 8);
    if (!hash) return std::move(hash).error();
    chunk.content_hash = std::move(*hash);
    chunk.vector = std::move(vector);
    // Rows come ordered by path, so consecutive chunks of one note share the list, made room for
    // by the first chunk's count (within reason: the count is read, not trusted).
    if (!list || list->front().note_path != path) {
      auto at = out.try_emplace(path).first;
      list = &at->second;
      list_key = &at->first;
      if (list->empty()) list->reserve(std::min<uint64_t>(chunk.chunk_count, 64));
    }
    chunk.note_path = std::move(path);
    list->push_back(std::move(chunk));
    return list_key;
  });
}

// The rows as read, with every vector checked; a vector that fails before the row that stopped
// the reading is the error, as a row-by-row check would have found it first.
template <class Read>
Status read_then_check(int vector_column, const char* bad_vector, Read read) {
  PendingVectors pending(vector_column, bad_vector);
  Status rows = read(pending);
  QUILLO_TRY(pending.check());
  return rows;
}

bool smart_search_on() { return smart_search_on_now(); }

}  // namespace

std::string encode_vector_blob(std::span<const float> vector) {
  std::string out(vector.size() * 4, '\0');
  for (size_t i = 0; i < vector.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &vector[i], 4);
    out[4 * i] = char(bits & 0xFF);
    out[4 * i + 1] = char((bits >> 8) & 0xFF);
    out[4 * i + 2] = char((bits >> 16) & 0xFF);
    out[4 * i + 3] = char((bits >> 24) & 0xFF);
  }
  return out;
}

Result<std::vector<float>> decode_vector_blob(std::string_view blob) {
  auto values = raw_values(blob);
  if (!values) return values;
  return validate_vector(std::move(*values));
}

namespace {

Result<bool> schema_complete(Connection& db) {
  auto st = db.prepare(kSchemaTables);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row && st->column_int64(0) == 3;
}

}  // namespace

Result<Connection> open_connection(const std::filesystem::path& db_path) {
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);  // a failure shows in the open
  auto db = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                          SQLITE_OPEN_NOMUTEX);
  if (!db) return std::move(db).error();
  QUILLO_TRY(db->set_busy_timeout(kBusyTimeoutMs));
  QUILLO_TRY(db->exec_script(kPragmas));
  // An existing index takes no write lock here.
  auto complete = schema_complete(*db);
  if (!complete) return std::move(complete).error();
  if (!*complete) {
    Status made = db->exec_script(kSchema);
    if (!made) {
      if (!db->autocommit()) (void)db->exec("ROLLBACK");
      return std::move(made).error();
    }
  }
  return std::move(*db);
}

Result<Connection> open_read_only(const std::filesystem::path& db_path) {
  auto db = Connection::open(db_path, SQLITE_OPEN_READONLY);
  if (!db) return db;
  QUILLO_TRY(db->set_busy_timeout(kBusyTimeoutMs));
  return db;
}

bool is_damaged_database(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_stmt* st = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const unsigned char* verdict = sqlite3_column_text(st, 0);
        damaged = !verdict || std::strcmp(reinterpret_cast<const char*>(verdict), "ok") != 0;
      }
    }
    sqlite3_finalize(st);
  }
  const int primary = rc & 0xFF;
  damaged = damaged || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  sqlite3_close_v2(db);
  return damaged;
}

Result<EmbeddingCache> load_cached_embeddings(Connection& db) {
  EmbeddingCache cache;
  auto refs = load_refs(db);
  if (!refs) return std::move(refs).error();
  QUILLO_TRY(read_then_check(kImageVectorColumn, "Invalid embedding vector for ",
                             [&](PendingVectors& p) { return read_image_rows(db, *refs, cache.images, p); }));
  QUILLO_TRY(read_then_check(kChunkVectorColumn, "Invalid note chunk vector for ",
                             [&](PendingVectors& p) { return read_chunk_rows(db, cache.notes, p); }));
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

Result<std::optional<EmbeddingVector>> find_vector_by_hash(Connection& db, VectorTable table,
                                                           std::string_view content_hash) {
  // The table name comes from this closed set; every value is bound.
  const char* sql =
      table == VectorTable::Images
          ? "SELECT vector FROM image_embeddings WHERE content_hash = ?1 AND provider = ?2 AND model = ?3 "
            "AND dimensions = ?4 LIMIT 1"
          : "SELECT vector FROM note_chunk_embeddings WHERE content_hash = ?1 AND provider = ?2 AND model = ?3 "
            "AND dimensions = ?4 LIMIT 1";
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, content_hash));
  QUILLO_TRY(bind_model(**st, 2));
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<EmbeddingVector>();
  auto vector = decode_vector_blob((*st)->column_blob(0));
  if (!vector) return std::optional<EmbeddingVector>();
  return std::optional<EmbeddingVector>(make_vector(std::move(*vector)));
}

bool has_note_chunk_rows(Connection& db) {
  auto st = db.prepare(
      "SELECT 1 FROM note_chunk_embeddings WHERE provider = ?1 AND model = ?2 AND dimensions = ?3 LIMIT 1");
  if (!st || !bind_model(*st, 1)) return true;
  auto row = st->step();
  return !row || *row;
}

int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Status upsert_note_chunk_embedding(Connection& db, const CachedNoteChunkEmbedding& c) {
  auto st = db.cached(kUpsertChunk);
  if (!st) return std::move(st).error();
  sqlite::Statement& s = **st;
  sqlite::ResetOnExit reset(s);
  // On a little-endian machine the values are already the blob's bytes.
  std::string encoded;
  std::string_view blob;
  if (c.vector && std::endian::native == std::endian::little) {
    blob = std::string_view(reinterpret_cast<const char*>(c.vector->data()), c.vector->size() * 4);
  } else if (c.vector) {
    encoded = encode_vector_blob(*c.vector);
    blob = encoded;
  }
  QUILLO_TRY(s.bind_text(1, c.note_path));
  QUILLO_TRY(s.bind_int64(2, to_db(c.chunk_index)));
  QUILLO_TRY(s.bind_int64(3, to_db(c.chunk_count)));
  QUILLO_TRY(s.bind_optional_text(4, c.heading));
  QUILLO_TRY(s.bind_int64(5, to_db(c.line_start)));
  QUILLO_TRY(s.bind_int64(6, to_db(c.line_end)));
  QUILLO_TRY(s.bind_text(7, c.preview));
  QUILLO_TRY(s.bind_int64(8, to_db(c.note_mtime_ns)));
  QUILLO_TRY(s.bind_text(9, c.content_hash));
  QUILLO_TRY(bind_model(s, 10));
  QUILLO_TRY(s.bind_blob(13, blob.data(), blob.size()));
  QUILLO_TRY(s.bind_int64(14, now_ns()));
  return s.run();
}

bool store_note_chunk_result(Connection& db, NoteMap& working, CachedNoteChunkEmbedding chunk,
                             EmbeddingStatusState& status) {
  if (!smart_search_on()) return false;
  if (auto written = upsert_note_chunk_embedding(db, chunk); !written) {
    status.record_note_chunk_failed(chunk.note_path, "Could not write note chunk cache: " + written.error().to_string());
    return false;
  }
  keep_stored_note_chunk(working, std::move(chunk), status);
  return true;
}

void keep_stored_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk, EmbeddingStatusState& status) {
  place_note_chunk(working, std::move(chunk));
  count_stored_note_chunks(status, 1);
}

void place_note_chunk(NoteMap& working, CachedNoteChunkEmbedding chunk) {
  auto& list = working[chunk.note_path];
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
  std::string key = image.image_path;
  working.insert_or_assign(std::move(key), std::move(image));
  status.update([](EmbeddingStatus& s) {
    saturating_add(s.images_done);
    saturating_sub(s.images_remaining);
  });
}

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
    sqlite::ResetOnExit reset(**ins);
    QUILLO_TRY((*ins)->bind_text(1, image_path));
    QUILLO_TRY((*ins)->bind_text(2, note));
    QUILLO_TRY((*ins)->run());
  }
  return {};
}

namespace {

// Runs a cached statement with the given text and optional integer parameters.
Status run_with(Connection& db, const char* sql, std::string_view text, std::optional<int64_t> number = std::nullopt) {
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, text));
  if (number) QUILLO_TRY((*st)->bind_int64(2, *number));
  return (*st)->run();
}

// Every value of the first column as text, in row order.
Result<std::vector<std::string>> read_texts(Connection& db, const char* sql) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    auto text = text_column(*st, 0);
    if (!text) return std::move(text).error();
    out.push_back(std::move(*text));
  }
}

}  // namespace

Status reconcile_note_chunks(Connection& db, const std::unordered_set<std::string_view>& live_note_paths,
                             const NoteChunkPlan& plan) {
  // Only the paths that left the vault are kept: in the usual run none has, and the scan is of
  // every stored note.
  std::vector<std::string> gone;
  {
    auto st = db.prepare("SELECT DISTINCT note_path FROM note_chunk_embeddings");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      if (!st->column_is_text(0)) return std::move(text_column(*st, 0)).error();
      std::string_view path = st->column_blob(0);
      if (!live_note_paths.contains(path)) gone.emplace_back(path);
    }
  }
  for (const auto& path : gone)
    QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1", path));
  // A note whose every position is pending loses all its rows, in one statement.
  std::unordered_map<std::string_view, uint64_t> pending_per_note;
  for (const auto& pending : plan.pending) ++pending_per_note[pending.note_path];
  std::unordered_set<std::string_view> all_pending;
  for (const auto& [path, count] : plan.chunk_counts) {
    auto p = pending_per_note.find(path);
    if (count > 0 && p != pending_per_note.end() && p->second == count && all_pending.insert(path).second) {
      QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1", path));
      continue;
    }
    QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1 AND chunk_index >= ?2", path,
                        to_db(count)));
  }
  for (const auto& pending : plan.pending) {
    if (all_pending.contains(pending.note_path)) continue;
    QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1 AND chunk_index = ?2",
                        pending.note_path, to_db(pending.chunk_index)));
  }
  for (const auto& reused : plan.reused) QUILLO_TRY(upsert_note_chunk_embedding(db, reused));
  return {};
}

void delete_removed_embeddings(Connection& db, const std::unordered_set<std::string>& live_image_paths,
                               EmbeddingStatusState& status) {
  constexpr const char* kCache = "Embedding cache";
  // The rows are read to the end before anything is deleted, keeping the order of their issues.
  struct Row {
    std::optional<std::string> path;  // none: a row that could not be read
    std::string error;
  };
  std::vector<Row> rows;
  {
    auto st = db.prepare("SELECT image_path FROM image_embeddings");
    if (!st) {
      status.record_issue(kCache, "Could not list cached embeddings for cleanup: " + st.error().to_string());
      return;
    }
    for (bool first = true;; first = false) {
      auto row = st->step();
      if (!row) {
        if (first) {
          status.record_issue(kCache, "Could not scan cached embeddings for cleanup: " + row.error().to_string());
          return;
        }
        rows.push_back({std::nullopt, row.error().to_string()});
        break;
      }
      if (!*row) break;
      auto path = text_column(*st, 0);
      if (path) rows.push_back({std::move(*path), {}});
      else rows.push_back({std::nullopt, path.error().to_string()});
    }
  }
  for (const auto& row : rows) {
    if (!row.path) {
      status.record_issue(kCache, "Could not read cached embedding during cleanup: " + row.error);
      continue;
    }
    if (live_image_paths.count(*row.path)) continue;
    Status deleted = run_with(db, kDeleteRefs, *row.path);
    if (deleted) deleted = run_with(db, kDeleteImage, *row.path);
    if (!deleted) status.record_issue(*row.path, "Could not delete stale embedding: " + deleted.error().to_string());
  }
  auto referenced = read_texts(db, "SELECT DISTINCT image_path FROM image_note_refs");
  if (!referenced) {
    status.record_issue(kCache, "Could not scan image references for cleanup: " + referenced.error().to_string());
    return;
  }
  for (const auto& path : *referenced) {
    if (live_image_paths.count(path)) continue;
    if (auto deleted = run_with(db, kDeleteRefs, path); !deleted)
      status.record_issue(path, "Could not delete stale image reference: " + deleted.error().to_string());
  }
}

Status reconcile_image_embeddings(Connection& db, const std::vector<ImageAssetCandidate>& candidates,
                                  ImageMap& working) {
  for (const auto& candidate : candidates) {
    auto it = working.find(utf8::lossy(candidate.path.native()));
    if (it == working.end()) continue;
    CachedImageEmbedding& cached = it->second;
    if (cached.size_bytes != candidate.size_bytes || cached.mtime_ns != candidate.mtime_ns ||
        cached.mime_type != candidate.mime_type || cached.note_paths == candidate.note_paths)
      continue;
    QUILLO_TRY(replace_image_note_refs(db, cached.image_path, candidate.note_paths));
    cached.note_paths = candidate.note_paths;
  }
  return {};
}

Status clear_embeddings(Connection& db) {
  auto tx = sqlite::Transaction::begin_deferred(db);
  if (!tx) return std::move(tx).error();
  QUILLO_TRY(db.exec_script(
      "DELETE FROM note_chunk_embeddings;\nDELETE FROM image_note_refs;\nDELETE FROM image_embeddings;"));
  return tx->commit();
}

size_t EmbeddingCache::note_chunk_count() const {
  size_t n = 0;
  for (const auto& [_, chunks] : notes) n += chunks.size();
  return n;
}

struct BackgroundCheckpoint::State {
  State(Connection c, int wake, int bound) : db(std::move(c)), wake_frames(wake), log_bound_frames(bound) {}
  Connection db;
  const int wake_frames;
  const int log_bound_frames;
  std::mutex mu;
  std::condition_variable wake;
  uint64_t wanted = 0;  // rounds asked for, one per commit
  uint64_t copied = 0;  // rounds whose copy has ended
  bool stop = false;
  std::thread thread;

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      wake.wait(lock, [&] { return stop || wanted != copied; });
      if (stop) return;
      const uint64_t round = wanted;
      lock.unlock();
      // PASSIVE never waits for readers or the writer: what it cannot copy now, a later call does.
      (void)sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lock.lock();
      copied = round;
      wake.notify_all();
    }
  }

  // The writer's commit hook, on the thread that committed.
  static int on_commit(void* self, sqlite3*, const char*, int frames) {
    State& s = *static_cast<State*>(self);
    if (frames < s.wake_frames) return SQLITE_OK;
    std::unique_lock<std::mutex> lock(s.mu);
    const uint64_t round = ++s.wanted;
    s.wake.notify_all();
    if (frames >= s.log_bound_frames) s.wake.wait(lock, [&] { return s.copied >= round; });
    return SQLITE_OK;
  }
};

std::unique_ptr<BackgroundCheckpoint> BackgroundCheckpoint::start(Connection& writer,
                                                                  const std::filesystem::path& db_path,
                                                                  int log_bound_frames) {
  auto db = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db || !db->set_busy_timeout(kBusyTimeoutMs)) return nullptr;
  // A connection finds the log at its first read; until then a checkpoint on it copies nothing.
  if (!db->exec("SELECT count(*) FROM sqlite_master")) return nullptr;
  // The writer's threshold, in pages; asking for it does not change it.
  auto asked = writer.prepare("PRAGMA wal_autocheckpoint");
  if (!asked) return nullptr;
  auto row = asked->step();
  if (!row || !*row) return nullptr;
  const int pages = static_cast<int>(asked->column_int64(0));
  // The thread copies as often as the writer's own checkpointing would have.
  const int wake = pages > 0 ? std::min(pages, log_bound_frames) : log_bound_frames;
  auto state = std::make_unique<State>(std::move(*db), wake, log_bound_frames);
  try {
    state->thread = std::thread([s = state.get()] { s->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  // In place of the writer's own checkpointing, which is a commit hook too.
  sqlite3_wal_hook(writer.handle(), &State::on_commit, state.get());
  return std::unique_ptr<BackgroundCheckpoint>(new BackgroundCheckpoint(writer, pages, std::move(state)));
}

BackgroundCheckpoint::BackgroundCheckpoint(Connection& writer, int pages, std::unique_ptr<State> state)
    : writer_(writer), writer_pages_(pages), state_(std::move(state)) {}

BackgroundCheckpoint::~BackgroundCheckpoint() {
  // Sets the writer's own hook back in place of ours.
  (void)sqlite3_wal_autocheckpoint(writer_.handle(), writer_pages_);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
  if (writer_.autocommit())
    (void)sqlite3_wal_checkpoint_v2(writer_.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace quillo::embeddings
