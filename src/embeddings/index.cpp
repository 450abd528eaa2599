#include "quillo/embeddings/index.hpp"

#include "quillo/base/error.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/embeddings/index_db.hpp"
#include "quillo/embeddings/index_location.hpp"
#include "quillo/smart_search_switch/switch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace quillo::embeddings {

namespace fs = std::filesystem;

Result<std::optional<FileSignature>> file_signature(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<FileSignature>();
    return Error("Could not inspect Smart Search index " + utf8::lossy(path.native()) + ": " + os_error_text(err));
  }
  return std::optional<FileSignature>(
      FileSignature{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec)});
}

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

Result<std::pair<fs::path, EmbeddingCache>> load_writable_index(const fs::path& vault) {
  if (!smart_search_enabled()) return Error(kSmartSearchOff);
  fs::path db_path = embedding_index_db_path(vault);
  std::error_code ec;
  fs::create_directories(db_path.parent_path(), ec);
  if (ec) return Error(ec.message());
  auto db = open_connection(db_path);
  if (!db) return std::move(db).error();
  auto cache = load_cached_embeddings_snapshot(*db);
  if (!cache) return std::move(cache).error();
  return std::pair<fs::path, EmbeddingCache>(std::move(db_path), std::move(*cache));
}

Result<std::shared_ptr<VaultEmbeddingIndex>> EmbeddingIndexCache::open_existing(const fs::path& vault) {
  fs::path db_path = embedding_index_db_path(vault);
  auto db_sig = file_signature(db_path);
  if (!db_sig) return std::move(db_sig).error();
  if (!*db_sig) {
    db_path_.reset();
    db_signature_.reset();
    wal_signature_.reset();
    index_.reset();
    return std::shared_ptr<VaultEmbeddingIndex>();
  }
  fs::path wal_path = db_path;
  wal_path += "-wal";
  auto wal_sig = file_signature(wal_path);
  if (!wal_sig) return std::move(wal_sig).error();

  if (index_ && db_path_ && *db_path_ == db_path && db_signature_ && db_signature_ == *db_sig &&
      wal_signature_ == *wal_sig)
    return index_;

  auto db = open_read_only(db_path);
  if (!db) return Error("Could not open Smart Search index: " + db.error().to_string());
  {
    auto st = db->prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('image_embeddings', "
        "'image_note_refs', 'note_chunk_embeddings')");
    if (!st) return Error("Could not inspect Smart Search index: " + st.error().to_string());
    auto row = st->step();
    if (!row) return Error("Could not inspect Smart Search index: " + row.error().to_string());
    if (!*row || st->column_int64(0) != 3)
      return Error("The Smart Search index is incomplete. Open the vault in Quillo to rebuild it.");
  }
  auto loaded = load_cached_embeddings_snapshot(*db);
  if (!loaded) return Error("Could not load Smart Search index: " + loaded.error().to_string());

  // A reload keeps the handle (and its query cache), so searchers holding it see the new vectors.
  if (index_ && db_path_ && *db_path_ == db_path) {
    if (!index_->cache()->write([&](EmbeddingCache& c) { c = std::move(*loaded); }))
      return Error("Smart Search index lock failed");
  } else {
    index_ = std::make_shared<VaultEmbeddingIndex>(db_path, std::move(*loaded));
  }
  db_path_ = db_path;
  db_signature_ = *db_sig;
  wal_signature_ = *wal_sig;
  return index_;
}

}  // namespace quillo::embeddings
