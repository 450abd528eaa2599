#include "smart_search.hpp"

#include <quillo/assets/model_assets.hpp>
#include <quillo/embeddings/index_location.hpp>

#include <sqlite3.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace quillo::mcp {
namespace {

constexpr const char* kFilter =
    " WHERE provider = 'pplx-embed' AND model = 'pplx-embed-v2-context-0.6b' AND dimensions = 1024"
    " AND length(vector) = 4096";

struct Db {
  sqlite3* db = nullptr;
  ~Db() {
    if (db) sqlite3_close(db);
  }
};

Result<uint64_t> count(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return Error(std::string("Could not load Smart Search index: ") + sqlite3_errmsg(db));
  uint64_t n = 0;
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    sqlite3_int64 v = sqlite3_column_int64(st, 0);
    n = v < 0 ? 0 : uint64_t(v);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return Error(std::string("Could not load Smart Search index: ") + sqlite3_errmsg(db));
  return n;
}

}  // namespace

Result<SmartSearchCounts> smart_search_counts(const std::filesystem::path& vault) {
  SmartSearchCounts out;
  auto path = embeddings::embedding_index_db_path(vault);
  struct stat stbuf {};
  if (::stat(path.c_str(), &stbuf) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return out;
    return Error("Could not inspect Smart Search index: " + std::string(strerror(errno)));
  }
  Db h;
  if (sqlite3_open_v2(path.c_str(), &h.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    return Error(std::string("Could not open Smart Search index: ") + (h.db ? sqlite3_errmsg(h.db) : "out of memory"));
  auto tables = count(h.db,
                      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name IN "
                      "('image_embeddings', 'image_note_refs', 'note_chunk_embeddings')");
  if (!tables) return std::move(tables).error();
  if (*tables != 3)
    return Error("The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.");
  auto images = count(h.db, std::string("SELECT COUNT(*) FROM image_embeddings") + kFilter);
  if (!images) return std::move(images).error();
  auto notes = count(h.db, std::string("SELECT COUNT(DISTINCT note_path) FROM note_chunk_embeddings") + kFilter);
  if (!notes) return std::move(notes).error();
  auto chunks = count(h.db, std::string("SELECT COUNT(*) FROM note_chunk_embeddings") + kFilter);
  if (!chunks) return std::move(chunks).error();
  out.exists = true;
  out.image_count = *images;
  out.note_count = *notes;
  out.note_chunk_count = *chunks;
  return out;
}

bool model_installed() { return assets::is_installed(assets::inspect(assets::model_dir())); }

}  // namespace quillo::mcp
