#include "index_db.hpp"

#include "index_db_internal.hpp"
#include "quillo/base/exact_mode.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <ctime>
#include <system_error>

namespace quillo::embeddings {

namespace index_sql {

// Copies the text, so the result outlives the next step or reset of the statement;
// text_column_view does not give that.
Result<std::string> text_column(const sqlite::Statement& st, int column) {
  auto text = text_column_view(st, column);
  if (!text) return std::move(text).error();
  return std::string(*text);
}

// The view points into memory that SQLite owns and is good until the statement steps, resets or is
// finalized. Nothing is converted: NULL, a number or a blob in a text column is an error, since
// the caller expects text there.
Result<std::string_view> text_column_view(const sqlite::Statement& st, int column) {
  int type = sqlite3_column_type(st.handle(), column);
  if (type == SQLITE_TEXT) {
    const unsigned char* p = sqlite3_column_text(st.handle(), column);
    if (!p) return std::string_view();
    // The byte count is asked for after the text pointer, the order SQLite advises, and it keeps
    // text with embedded zero bytes whole.
    return std::string_view(reinterpret_cast<const char*>(p), size_t(sqlite3_column_bytes(st.handle(), column)));
  }
  const char* name = sqlite3_column_name(st.handle(), column);
  const char* kind = type == SQLITE_NULL ? "Null" : type == SQLITE_BLOB ? "Blob" : type == SQLITE_INTEGER ? "Integer" : "Real";
  return Error("Invalid column type " + std::string(kind) + " at index: " + std::to_string(column) +
                   ", name: " + (name ? name : ""),
               kDamagedIndex);
}

std::optional<int64_t> read_pragma(Connection& db, const char* sql) {
  auto asked = db.prepare(sql);
  if (!asked) return std::nullopt;
  auto row = asked->step();
  if (!row || !*row) return std::nullopt;
  return asked->column_int64(0);
}

// Fills three consecutive parameters starting at `first`. find_vector_by_hash passes 2 because its
// hash takes ?1; has_note_chunk_rows passes 1.
Status bind_model(sqlite::Statement& st, int first) {
  QUILLO_TRY(st.bind_text(first, kProvider));
  QUILLO_TRY(st.bind_text(first + 1, kModel));
  return st.bind_int64(first + 2, static_cast<int64_t>(kDimensions));
}

// Keeps the text of the cause but replaces its code with kDamagedIndex.
Error conversion_failure(int column, const std::string& what, const Error& cause) {
  return Error("Conversion error from type Blob at index: " + std::to_string(column) + ", " + what + ": " +
                   cause.to_string(),
               kDamagedIndex);
}

// Checks no length: the blob must hold at least four bytes for each float of `out`. raw_values
// meets this by sizing its vector from the blob.
void copy_values(std::string_view blob, std::span<float> out) {
  if constexpr (std::endian::native == std::endian::little) {
    // The guard keeps memcpy from being given a null pointer, which is undefined even for zero
    // bytes.
    if (!out.empty()) std::memcpy(out.data(), blob.data(), out.size_bytes());
  } else {
    const auto* p = reinterpret_cast<const unsigned char*>(blob.data());
    for (float& value : out) {
      // The lowest byte comes first: 00 00 80 3F gives 0x3F800000, which is 1.0f.
      uint32_t bits = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      std::memcpy(&value, &bits, 4);
      p += 4;
    }
  }
}

// The SQL must use ?1 for the text, and ?2 when `number` is given.
Status run_with(Connection& db, const char* sql, std::string_view text, std::optional<int64_t> number) {
  auto st = db.cached(sql);
  if (!st) return std::move(st).error();
  // The statement stays in the connection's cache, so it has to be reset on each way out,
  // including a failed bind.
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, text));
  if (number) QUILLO_TRY((*st)->bind_int64(2, *number));
  return (*st)->run();
}

}  // namespace index_sql

namespace {

namespace fs = std::filesystem;
using namespace index_sql;

// The journal mode is stored in the database file, but synchronous belongs to the connection and
// must be set at each open. With WAL, readers can go on while a writer commits; NORMAL may lose
// the latest commits on a power cut without corrupting the file.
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
// These names must match the tables in kSchema, and schema_complete expects exactly 3: a new table
// has to be added in all of these places.
constexpr const char* kSchemaTables =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('image_embeddings', "
    "'image_note_refs', 'note_chunk_embeddings')";

// The values of a blob, unchecked; fails when its length is not a multiple of 4.
Result<std::vector<float>> raw_values(std::string_view blob) {
  if (blob.size() % 4 != 0)
    return Error("the vector blob holds " + std::to_string(blob.size()) + " bytes, not a multiple of 4");
  std::vector<float> values;
  const char* bytes = blob.data();
  // Reading floats through a misaligned pointer is undefined, so such a blob takes the copying
  // branch. A 12-byte blob gives 3 values on either branch.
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

}  // namespace

// The inverse of copy_values. Shifting instead of copying memory fixes the byte order, so the
// stored bytes are the same on any host.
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

// False means at least one table is absent; a query that fails is an error, not an incomplete
// schema.
Result<bool> schema_complete(Connection& db) {
  auto st = db.prepare(kSchemaTables);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row && st->column_int64(0) == 3;
}

}  // namespace

// With only /a present, /a/b/c collects c, then b, opens /a, and then makes b and c in that order.
Status make_index_folders(const std::filesystem::path& dir) {
  // The deepest folder that is there, then each missing one below it.
  std::vector<std::string> missing;
  fs::path there = dir.lexically_normal();
  while (!there.empty() && there.has_relative_path()) {
    const auto st = quillo::fs::stat_path(there);
    if (st) break;
    // Only a missing folder may be created; any other error, such as denied access, ends the walk.
    if (!st.error().is(ENOENT)) return st.error();
    if (!there.has_filename()) there = there.parent_path();  // a trailing separator
    missing.push_back(there.filename().native());
    there = there.parent_path();
  }
  // A relative path with no existing part leaves `there` empty, which means the current folder.
  auto folder = quillo::fs::Folder::open_path(there.empty() ? fs::path(".") : there);
  if (!folder) return std::move(folder).error();
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    auto made = quillo::fs::folder_with_mode(*folder, *name, 0700);
    if (!made) return std::move(made).error();
    // Each new folder is made through the handle of its parent, not by walking the full path
    // again.
    folder = std::move(made);
  }
  return {};
}

namespace {

// A file of this user beside the database, which SQLite may have made more readable than 0600.
void keep_private(const quillo::fs::Folder& dir, const std::string& name) {
  // A link is refused rather than followed, and O_NONBLOCK keeps the open from waiting on a pipe.
  auto fd = dir.open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return;
  struct stat st {};
  // 0177 covers every permission bit outside 0600. A file at 0644 becomes 0600, while one at 0400
  // is left alone: bits are removed, not added.
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0177) != 0)
    (void)::fchmod(fd->get(), st.st_mode & 0600);
}

// The database file, made 0600 when missing (SQLite makes its side files with its mode), and it
// and its side files kept so. Failures are left to the open.
void make_database_private(const std::filesystem::path& db_path) {
  auto dir = quillo::fs::Folder::open_path(db_path.parent_path());
  if (!dir) return;
  const std::string name = db_path.filename().native();
  auto made = quillo::fs::create_with_mode(*dir, name, O_RDWR, 0600);
  // EEXIST is the usual case of an index made earlier, whose files still get their modes narrowed
  // below.
  if (!made && !made.error().is(EEXIST)) return;
  for (const char* side : {"", "-wal", "-shm", "-journal"}) keep_private(*dir, name + side);
}

}  // namespace

// The file is made private before SQLite opens it, because the side files copy its mode. The
// connection has no mutex of its own, so two threads must not use it at once.
Result<Connection> open_connection(const std::filesystem::path& db_path) {
  (void)make_index_folders(db_path.parent_path());  // a failure shows in the open
  make_database_private(db_path);
  auto db = Connection::open(db_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                          SQLITE_OPEN_NOMUTEX);
  if (!db) return std::move(db).error();
  QUILLO_TRY(db->set_busy_timeout(kBusyTimeoutMs));
  QUILLO_TRY(db->exec_script(kPragmas));
  // An existing index takes no write lock here.
  auto complete = schema_complete(*db);
  if (!complete) return std::move(complete).error();
  if (!*complete) {
    // Two writers can both find the tables missing. BEGIN IMMEDIATE lets one in at a time, and IF
    // NOT EXISTS makes the second run change nothing.
    Status made = db->exec_script(kSchema);
    if (!made) {
      // A script that stops midway leaves its transaction open; if BEGIN itself failed, there is
      // nothing to roll back.
      if (!db->autocommit()) (void)db->exec("ROLLBACK");
      return std::move(made).error();
    }
  }
  return std::move(*db);
}

// Without the create flag a missing file is an error, not a new empty database.
Result<Connection> open_read_only(const std::filesystem::path& db_path) {
  // Used by one thread, as the writer's connection is: no lock around each call of a load's row loop.
  auto db = Connection::open(db_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return db;
  QUILLO_TRY(db->set_busy_timeout(kBusyTimeoutMs));
  return db;
}

// Asks SQLite directly, on a separate connection, whether the content is broken. A file that is
// merely locked or cannot be opened is not reported as damaged, so it is not moved aside for that.
bool is_damaged_database(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  bool damaged = false;
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_stmt* st = nullptr;
    // The argument stops the check at the first problem; a sound database gives the single row
    // "ok".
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
  // Extended result codes keep the primary code in the low byte: 267 & 0xFF is 11, SQLITE_CORRUPT.
  const int primary = rc & 0xFF;
  damaged = damaged || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  // SQLite usually returns a handle even when the open fails, so it is closed on both paths;
  // closing null does nothing.
  sqlite3_close_v2(db);
  return damaged;
}

// Finds a stored vector for identical content, so any matching row will do. The provider, model
// and dimensions must match too, since vectors of different models cannot be compared.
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
  // Decoding copies the values while the row is still current; the blob's memory does not outlast
  // the reset.
  auto vector = decode_vector_blob((*st)->column_blob(0));
  // A vector that does not decode counts as not found, whereas a failing query is returned as an
  // error.
  if (!vector) return std::optional<EmbeddingVector>();
  return std::optional<EmbeddingVector>(make_vector(std::move(*vector)));
}

// Any failure answers true, so false means the query ran and found no row for the current model.
bool has_note_chunk_rows(Connection& db) {
  auto st = db.prepare(
      "SELECT 1 FROM note_chunk_embeddings WHERE provider = ?1 AND model = ?2 AND dimensions = ?3 LIMIT 1");
  if (!st || !bind_model(*st, 1)) return true;
  auto row = st->step();
  return !row || *row;
}

// A clock set before 1970 gives 0. Seconds are widened to 64 bits before the multiplication, which
// then fits until the year 2262.
int64_t now_ns() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace quillo::embeddings
