#include "quillo/embeddings/index.hpp"

#include "quillo/base/error.hpp"
#include "quillo/base/utf8.hpp"
#include "index_db.hpp"
#include "index_location.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "quillo/base/fs.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

namespace {

// None when the file does not exist. Other metadata errors give
// "Could not inspect Smart Search index {path}: {error}".
Result<std::optional<FileSignature>> file_signature(const fs::path& path) {
  const auto st = quillo::fs::stat_path(path);
  if (!st) {
    if (st.error().is(ENOENT)) return std::optional<FileSignature>();
    return Error("Could not inspect Smart Search index " + utf8::lossy(path.native()) + ": " +
                 os_error_text(st.error().code()));
  }
  return std::optional<FileSignature>(
      FileSignature{uint64_t(st->st_size), int64_t(st->st_mtim.tv_sec), int64_t(st->st_mtim.tv_nsec)});
}

}  // namespace

VaultEmbeddingIndex::VaultEmbeddingIndex(fs::path db_path, EmbeddingCache cache)
    : db_path_(std::move(db_path)),
      cache_(std::make_shared<SharedEmbeddingCache>(std::move(cache))),
      query_cache_(std::make_shared<Guarded<QueryCache>>()),
      progress_(std::make_shared<EmbeddingProgressState>()),
      status_(std::make_shared<EmbeddingStatusState>()),
      pause_(std::make_shared<EmbeddingPauseState>()) {}

uint64_t VaultEmbeddingIndex::note_count() const {
  uint64_t n = 0;
  cache_->read([&](const EmbeddingCache& c) {
    for (const auto& [_, chunks] : c.notes)
      if (!chunks.empty()) ++n;
  });
  return n;
}

uint64_t VaultEmbeddingIndex::image_count() const {
  uint64_t n = 0;
  cache_->read([&](const EmbeddingCache& c) { n = c.images.size(); });
  return n;
}

uint64_t VaultEmbeddingIndex::note_chunk_count() const {
  uint64_t n = 0;
  cache_->read([&](const EmbeddingCache& c) { n = c.note_chunk_count(); });
  return n;
}

EmbeddingStatus VaultEmbeddingIndex::status() const {
  EmbeddingStatus s = status_->snapshot();
  s.paused = pause_->paused();
  return s;
}

std::tuple<uint64_t, uint64_t, EmbeddingPhase> VaultEmbeddingIndex::progress() const { return progress_->read(); }

namespace {

// A writable connection and the loaded cache, each failure naming the database.
Result<EmbeddingCache> open_and_load(const fs::path& db_path) {
  const std::string shown = utf8::lossy(db_path.native());
  auto db = open_connection(db_path);
  if (!db) return std::move(db).error().context("Could not open Smart Search index " + shown);
  auto cache = load_cached_embeddings_snapshot(*db);
  if (!cache) return std::move(cache).error().context("Could not load Smart Search index " + shown);
  return cache;
}

// Moves a damaged database (and its log) to "<name>.corrupt-<unix seconds>" beside it, never over
// an earlier copy; returns the new path of the database.
Result<fs::path> quarantine_database(const fs::path& db_path) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  const fs::path first = db_path.native() + ".corrupt-" + std::to_string(secs < 0 ? 0 : secs);
  fs::path target = first;
  Status moved;
  for (int n = 1;; ++n) {
    moved = quillo::fs::rename_noreplace(db_path, target);
    if (moved.ok() || !moved.error().is(EEXIST) || n > 1000) break;
    target = fs::path(first.native() + "-" + std::to_string(n));
  }
  if (!moved) return std::move(moved).error();
  // The old log must not be replayed into the new database; the shared memory index is rebuilt.
  std::error_code ignored;
  fs::rename(db_path.native() + "-wal", target.native() + "-wal", ignored);
  fs::remove(db_path.native() + "-shm", ignored);
  return target;
}

}  // namespace

Result<std::pair<fs::path, EmbeddingCache>> load_writable_index(const fs::path& vault, const Report& report) {
  if (!smart_search_enabled()) return Error(kSmartSearchOff);
  auto located = embedding_index_db_path(vault);
  if (!located) return std::move(located).error();
  fs::path db_path = std::move(*located);
  QUILLO_TRY(make_index_folders(db_path.parent_path()));
  auto cache = open_and_load(db_path);
  // The database is a cache of what the vault holds: a damaged one is set aside and rebuilt, so
  // that indexing does not stop at the same file on every run.
  if (!cache && (cache.error().is(kDamagedIndex) || is_damaged_database(db_path))) {
    auto moved = quarantine_database(db_path);
    if (!moved)
      return Error(cache.error().to_string() + "; it could not be moved aside: " + moved.error().to_string(),
                   cache.error().code());
    report_line(report, "Quarantined damaged Smart Search index " + utf8::lossy(db_path.native()) + " to " +
                            utf8::lossy(moved->native()) + " (" + cache.error().to_string() + "); rebuilding it.");
    cache = open_and_load(db_path);
  }
  if (!cache) return std::move(cache).error();
  return std::pair<fs::path, EmbeddingCache>(std::move(db_path), std::move(*cache));
}

namespace {

// The read side's open, table check and load; the connection is closed when it returns. A
// database without any schema yet is one whose first build has not made its tables: nothing, like
// no file. (Its writer makes all three tables in one transaction.)
Result<std::optional<EmbeddingCache>> load_read_only(const fs::path& db_path) {
  auto db = open_read_only(db_path);
  if (!db) return Error("Could not open Smart Search index: " + db.error().to_string());
  {
    auto count = [&](const char* sql) -> Result<int64_t> {
      auto st = db->prepare(sql);
      if (!st) return Error("Could not inspect Smart Search index: " + st.error().to_string());
      auto row = st->step();
      if (!row) return Error("Could not inspect Smart Search index: " + row.error().to_string());
      return *row ? st->column_int64(0) : int64_t(0);
    };
    auto tables = count(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('image_embeddings', "
        "'image_note_refs', 'note_chunk_embeddings')");
    if (!tables) return std::move(tables).error();
    if (*tables != 3) {
      auto objects = count("SELECT count(*) FROM sqlite_master");
      if (!objects) return std::move(objects).error();
      if (*objects == 0) return std::optional<EmbeddingCache>();
      return Error("The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.");
    }
  }
  auto loaded = load_cached_embeddings_snapshot(*db);
  if (!loaded) return Error("Could not load Smart Search index: " + loaded.error().to_string());
  return std::optional<EmbeddingCache>(std::move(*loaded));
}

}  // namespace

Result<std::shared_ptr<VaultEmbeddingIndex>> EmbeddingIndexCache::open_existing(const fs::path& vault) {
  auto located = embedding_index_db_path(vault);
  if (!located) return std::move(located).error();
  fs::path db_path = std::move(*located);
  auto db_sig = file_signature(db_path);
  if (!db_sig) return std::move(db_sig).error();
  auto forget = [&] {
    db_path_.reset();
    db_signature_.reset();
    wal_signature_.reset();
    index_.reset();
    return std::shared_ptr<VaultEmbeddingIndex>();
  };
  if (!*db_sig) return forget();
  fs::path wal_path = db_path;
  wal_path += "-wal";
  auto wal_sig = file_signature(wal_path);
  if (!wal_sig) return std::move(wal_sig).error();

  if (index_ && db_path_ && *db_path_ == db_path && db_signature_ && db_signature_ == *db_sig &&
      wal_signature_ == *wal_sig)
    return index_;

  Result<std::optional<EmbeddingCache>> loaded = load_read_only(db_path);
  if (!loaded) return std::move(loaded).error();
  if (!*loaded) return forget();
  // Opening a database whose log is absent makes SQLite create an empty one; that is no write,
  // and taking it for one would make the next call load everything again.
  if (!*wal_sig) {
    auto after = file_signature(wal_path);
    if (after && *after && (*after)->size == 0) *wal_sig = *after;
  }

  // A reload keeps the handle (and its query cache), so searchers holding it see the new vectors.
  if (index_ && db_path_ && *db_path_ == db_path) {
    if (!index_->cache()->write([&](EmbeddingCache& c) { c = std::move(**loaded); }))
      return Error("Smart Search index lock failed");
  } else {
    index_ = std::make_shared<VaultEmbeddingIndex>(db_path, std::move(**loaded));
  }
  db_path_ = db_path;
  db_signature_ = *db_sig;
  wal_signature_ = *wal_sig;
  return index_;
}

}  // namespace quillo::embeddings
