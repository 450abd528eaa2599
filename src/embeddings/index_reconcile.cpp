// Bringing the stored rows in line with a run's plan, and emptying the index.

#include "index_db.hpp"

#include "index_db_internal.hpp"

#include "quillo/base/utf8.hpp"

#include <unordered_map>

namespace quillo::embeddings {
namespace {

using namespace index_sql;

constexpr const char* kDeleteImage = "DELETE FROM image_embeddings WHERE image_path = ?1";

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

namespace {

// The first three steps of reconcile_note_chunks: every deletion.
Status delete_stale_note_chunks(Connection& db, const std::unordered_set<std::string_view>& live_note_paths,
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
  return {};
}

}  // namespace

Status reconcile_note_chunks(Connection& db, const std::unordered_set<std::string_view>& live_note_paths,
                             const NoteChunkPlan& plan) {
  QUILLO_TRY(delete_stale_note_chunks(db, live_note_paths, plan));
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

Status reconcile_stored_rows(Connection& db, const std::unordered_set<std::string_view>& live_note_paths,
                             const NoteChunkPlan& plan, const std::vector<ImageAssetCandidate>& candidates,
                             ImageMap& working_images, EmbeddingStatusState& status, size_t reused_per_transaction) {
  std::unordered_set<std::string> live_images;
  live_images.reserve(candidates.size());
  for (const auto& c : candidates) live_images.insert(utf8::lossy(c.path.native()));

  // It reads before it writes: a deferred transaction would ask for the write lock only then, and
  // SQLite refuses that at once, without the busy wait, while another connection writes.
  QUILLO_TRY(db.exec("BEGIN IMMEDIATE"));
  Status s = delete_stale_note_chunks(db, live_note_paths, plan);
  // Rewriting a reused row rewrites its vector's pages too: a vault whose every note was touched
  // would rewrite the whole file in one transaction, whose log no checkpoint can copy before it
  // ends. The rows are committed in groups, so that the log keeps its bound between them.
  size_t in_transaction = 0;
  for (size_t i = 0; s && i < plan.reused.size(); ++i) {
    if (in_transaction == reused_per_transaction) {
      s = db.exec("COMMIT");
      if (s) s = db.exec("BEGIN IMMEDIATE");
      in_transaction = 0;
    }
    if (s) s = upsert_note_chunk_embedding(db, plan.reused[i]);
    ++in_transaction;
  }
  if (s) {
    delete_removed_embeddings(db, live_images, status);
    s = reconcile_image_embeddings(db, candidates, working_images);
  }
  if (s) s = db.exec("COMMIT");
  if (!s && !db.autocommit()) (void)db.exec("ROLLBACK");
  return s;
}

Status clear_embeddings(Connection& db) {
  auto tx = sqlite::Transaction::begin_deferred(db);
  if (!tx) return std::move(tx).error();
  QUILLO_TRY(db.exec_script(
      "DELETE FROM note_chunk_embeddings;\nDELETE FROM image_note_refs;\nDELETE FROM image_embeddings;"));
  return tx->commit();
}

}  // namespace quillo::embeddings
