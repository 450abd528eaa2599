// Bringing the stored rows in line with a run's plan, and emptying the index.

#include "index_db.hpp"

#include "index_db_internal.hpp"

#include "quillo/base/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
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

constexpr const char* kDeleteNote = "DELETE FROM note_chunk_embeddings WHERE note_path = ?1";

// The stored notes in the order of their key's index, which costs no sort: a run's notes in that
// order are walked beside them.
constexpr const char* kStoredNotes = "SELECT DISTINCT note_path FROM note_chunk_embeddings ORDER BY note_path";

// Step 1 of reconcile_note_chunks: the rows of notes that left the vault, of every model.
Status delete_gone_note_chunks(Connection& db, const LiveNotes& live_note_paths) {
  // Only the paths that left the vault are kept: in the usual run none has, and the scan is of
  // every stored note.
  std::vector<std::string> gone;
  {
    auto st = db.prepare(kStoredNotes);
    if (!st) return std::move(st).error();
    LiveNotesWalk live(live_note_paths);
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      if (!st->column_is_text(0)) return std::move(text_column(*st, 0)).error();
      std::string_view path = st->column_blob(0);
      if (!live.contains(path)) gone.emplace_back(path);
    }
  }
  for (const auto& path : gone) QUILLO_TRY(run_with(db, kDeleteNote, path));
  return {};
}

// Steps 2 to 4 of reconcile_note_chunks for the notes of one group.
Status write_group(Connection& db, const NoteChunkPlan& plan, const ReconcileGroup& group) {
  for (const auto& [i, all_pending] : group.counts) {
    const auto& [path, count] = plan.chunk_counts[i];
    // A note whose every position is pending loses all its rows, in one statement.
    if (all_pending) QUILLO_TRY(run_with(db, kDeleteNote, path));
    else
      QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1 AND chunk_index >= ?2", path,
                          to_db(count)));
  }
  for (size_t i : group.pending) {
    const PendingNoteChunk& pending = plan.pending[i];
    QUILLO_TRY(run_with(db, "DELETE FROM note_chunk_embeddings WHERE note_path = ?1 AND chunk_index = ?2",
                        pending.note_path, to_db(pending.chunk_index)));
  }
  for (size_t i : group.reused) QUILLO_TRY(upsert_note_chunk_embedding(db, plan.reused[i]));
  return {};
}

// Whether a query's first column holds a text that `live` does not; true when that cannot be told.
template <class Set>
bool any_not_in(Connection& db, const char* sql, const Set& live) {
  auto st = db.prepare(sql);
  if (!st) return true;
  for (;;) {
    auto row = st->step();
    if (!row) return true;
    if (!*row) return false;
    if (!st->column_is_text(0)) return true;
    std::string_view text = st->column_blob(0);
    if constexpr (std::is_same_v<typename Set::key_type, std::string>) {
      if (!live.contains(std::string(text))) return true;
    } else if (!live.contains(text)) {
      return true;
    }
  }
}

// Whether the stored notes hold one that `live` does not; true when that cannot be told, and
// `told` then false.
bool stored_notes_outside(Connection& db, const LiveNotes& live, bool& told) {
  told = false;
  auto st = db.prepare(kStoredNotes);
  if (!st) return true;
  LiveNotesWalk walk(live);
  for (;;) {
    auto row = st->step();
    if (!row || (*row && !st->column_is_text(0))) return true;
    if (!*row || !walk.contains(st->column_blob(0))) {
      told = true;
      return *row;
    }
  }
}

// Whether reconcile_image_embeddings would rewrite the references of a cached image.
bool image_refs_to_rewrite(const std::vector<ImageAssetCandidate>& candidates, const ImageMap& working) {
  for (const auto& candidate : candidates) {
    auto it = working.find(utf8::lossy(candidate.path.native()));
    if (it == working.end()) continue;
    const CachedImageEmbedding& cached = it->second;
    if (cached.size_bytes == candidate.size_bytes && cached.mtime_ns == candidate.mtime_ns &&
        cached.mime_type == candidate.mime_type && cached.note_paths != candidate.note_paths)
      return true;
  }
  return false;
}

// A forest of the planned notes: the notes that must share a transaction share a root.
struct Joined {
  std::vector<size_t> up;
  size_t root(size_t n) {
    while (up[n] != n) n = up[n] = up[up[n]];
    return n;
  }
  void join(size_t a, size_t b) {
    a = root(a), b = root(b);
    if (a != b) up[std::max(a, b)] = std::min(a, b);
  }
};

}  // namespace

std::optional<bool> stored_notes_outside(const std::filesystem::path& db_path, const LiveNotes& live) {
  auto db = open_read_only(db_path);
  if (!db) return std::nullopt;
  bool told = false;
  const bool outside = stored_notes_outside(*db, live, told);
  if (!told) return std::nullopt;
  return outside;
}

std::vector<ReconcileGroup> group_reconcile(const NoteChunkPlan& plan, const NoteMap* stored,
                                            size_t reused_per_transaction) {
  // The planned notes in plan order; each entry of the plan's lists belongs to one of them.
  std::vector<std::string_view> notes;
  std::unordered_map<std::string_view, size_t> note_of;
  auto note = [&](std::string_view path) {
    auto [it, added] = note_of.try_emplace(path, notes.size());
    if (added) notes.push_back(path);
    return it->second;
  };
  // The lists hold a note's entries side by side: the last note is looked up only once.
  auto owner = [&](std::vector<size_t>& of, size_t n, auto path_at) {
    of.resize(n);
    for (size_t i = 0; i < n; ++i)
      of[i] = i > 0 && path_at(i) == path_at(i - 1) ? of[i - 1] : note(path_at(i));
  };
  std::vector<size_t> count_of, pending_of, reused_of;
  owner(count_of, plan.chunk_counts.size(), [&](size_t i) { return std::string_view(plan.chunk_counts[i].first); });
  owner(pending_of, plan.pending.size(), [&](size_t i) { return std::string_view(plan.pending[i].note_path); });
  owner(reused_of, plan.reused.size(), [&](size_t i) { return plan.reused[i].note_path.view(); });
  if (notes.empty()) return {};

  Joined joined{std::vector<size_t>(notes.size())};
  for (size_t n = 0; n < notes.size(); ++n) joined.up[n] = n;
  if (stored && !plan.reused.empty()) {
    // The rewritten rows whose vector the note did not hold at that position: it came from
    // elsewhere in the database, by its hash.
    auto stored_chunks = [&](std::string_view path) -> const NoteChunks* {
      auto it = stored->find(std::string(path));
      return it == stored->end() ? nullptr : &it->second;
    };
    auto hash_at = [](const NoteChunks* chunks, uint64_t index) -> std::optional<std::string_view> {
      if (!chunks) return std::nullopt;
      auto it = std::lower_bound(chunks->begin(), chunks->end(), index,
                                 [](const CachedNoteChunkEmbedding& c, uint64_t i) { return c.chunk_index < i; });
      if (it == chunks->end() || it->chunk_index != index) return std::nullopt;
      return it->content_hash.view();
    };
    std::vector<size_t> taken;
    std::unordered_set<std::string_view> wanted;
    const NoteChunks* chunks = nullptr;
    for (size_t i = 0; i < plan.reused.size(); ++i) {
      const auto& row = plan.reused[i];
      if (i == 0 || reused_of[i] != reused_of[i - 1]) chunks = stored_chunks(row.note_path.view());
      if (hash_at(chunks, row.chunk_index) == row.content_hash.view()) continue;
      taken.push_back(i);
      wanted.insert(row.content_hash.view());
    }
    if (!taken.empty()) {
      // The rows that hold those vectors now, and what the plan writes at each planned one.
      std::unordered_map<std::string_view, std::vector<std::pair<std::string_view, uint64_t>>> holders;
      for (const auto& [path, list] : *stored)
        for (const auto& c : list)
          if (wanted.contains(c.content_hash.view())) holders[c.content_hash.view()].emplace_back(path, c.chunk_index);
      std::unordered_map<std::string_view, std::unordered_map<uint64_t, std::string_view>> written;
      for (const auto& row : plan.reused)
        if (wanted.contains(row.content_hash.view()))
          written[row.note_path.view()][row.chunk_index] = row.content_hash.view();
      for (size_t i : taken) {
        const auto& row = plan.reused[i];
        auto h = holders.find(row.content_hash.view());
        if (h == holders.end()) continue;  // not where the cache says: nothing to keep it by
        std::optional<size_t> other;
        bool kept = false;
        for (const auto& [path, index] : h->second) {
          auto planned = note_of.find(path);
          // An unplanned note keeps its rows; a note that left loses them in the last transaction.
          if (planned == note_of.end() || planned->second == reused_of[i]) {
            kept = true;
            break;
          }
          auto w = written.find(path);
          if (w != written.end()) {
            auto at = w->second.find(index);
            if (at != w->second.end() && at->second == row.content_hash.view()) {
              kept = true;
              break;
            }
          }
          if (!other) other = planned->second;
        }
        if (!kept && other) joined.join(reused_of[i], *other);
      }
    }
  }

  // The notes of each root in plan order, and the transactions, each of whole roots.
  std::vector<std::vector<size_t>> members(notes.size());
  for (size_t n = 0; n < notes.size(); ++n) members[joined.root(n)].push_back(n);
  std::vector<size_t> reused_per_note(notes.size());
  for (size_t n : reused_of) ++reused_per_note[n];
  std::vector<size_t> group_of(notes.size());
  std::vector<ReconcileGroup> groups;
  size_t rows = 0;
  for (size_t n = 0; n < notes.size(); ++n) {
    if (joined.root(n) != n) continue;  // placed with its root
    if (groups.empty() || rows >= reused_per_transaction) {
      groups.emplace_back();
      rows = 0;
    }
    for (size_t m : members[n]) {
      group_of[m] = groups.size() - 1;
      groups.back().notes.push_back(notes[m]);
      rows += reused_per_note[m];
    }
  }
  std::vector<size_t> pending_per_note(notes.size());
  for (size_t n : pending_of) ++pending_per_note[n];
  std::vector<bool> all_pending(notes.size());
  for (size_t i = 0; i < plan.chunk_counts.size(); ++i) {
    const size_t n = count_of[i];
    const bool all = plan.chunk_counts[i].second > 0 && pending_per_note[n] == plan.chunk_counts[i].second;
    // The first such count of a note deletes its rows; the others are as any count.
    groups[group_of[n]].counts.emplace_back(i, all && !all_pending[n]);
    if (all) all_pending[n] = true;
  }
  for (size_t i = 0; i < plan.pending.size(); ++i)
    if (!all_pending[pending_of[i]]) groups[group_of[pending_of[i]]].pending.push_back(i);
  for (size_t i = 0; i < plan.reused.size(); ++i) groups[group_of[reused_of[i]]].reused.push_back(i);
  return groups;
}

Status reconcile_note_chunks(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan) {
  QUILLO_TRY(delete_gone_note_chunks(db, live_note_paths));
  for (const ReconcileGroup& group : group_reconcile(plan, nullptr, SIZE_MAX)) QUILLO_TRY(write_group(db, plan, group));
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

Status reconcile_stored_rows(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan, const std::vector<ReconcileGroup>& groups,
                             const std::vector<ImageAssetCandidate>& candidates, ImageMap& working_images,
                             EmbeddingStatusState& status, const std::function<void(size_t)>& committed,
                             std::optional<bool> stored_outside) {
  std::unordered_set<std::string> live_images;
  live_images.reserve(candidates.size());
  for (const auto& c : candidates) live_images.insert(utf8::lossy(c.path.native()));

  // A run with nothing to write looks without the write lock, which another process may hold
  // for long: each read is a transaction of its own, and the writes below read again.
  bool told = false;
  if (groups.empty() && !image_refs_to_rewrite(candidates, working_images) &&
      !(stored_outside ? *stored_outside : stored_notes_outside(db, live_note_paths, told)) &&
      !any_not_in(db, "SELECT image_path FROM image_embeddings", live_images) &&
      !any_not_in(db, "SELECT DISTINCT image_path FROM image_note_refs", live_images))
    return {};

  // Rewriting a reused row rewrites its vector's pages too: a vault whose every note was touched
  // would rewrite the whole file in one transaction, whose log no checkpoint can copy before it
  // ends. The notes are committed in groups, so that the log keeps its bound between them.
  const size_t transactions = std::max<size_t>(groups.size(), 1);
  for (size_t g = 0; g < transactions; ++g) {
    // It reads before it writes: a deferred transaction would ask for the write lock only then,
    // and SQLite refuses that at once, without the busy wait, while another connection writes.
    Status s = db.exec("BEGIN IMMEDIATE");
    if (s && g < groups.size()) s = write_group(db, plan, groups[g]);
    if (s && g + 1 == transactions) {
      // Last, after every rewrite that may have taken a vector of theirs.
      s = delete_gone_note_chunks(db, live_note_paths);
      if (s) {
        delete_removed_embeddings(db, live_images, status);
        s = reconcile_image_embeddings(db, candidates, working_images);
      }
    }
    if (s) s = db.exec("COMMIT");
    if (!s) {
      if (!db.autocommit()) (void)db.exec("ROLLBACK");
      return s;
    }
    if (committed) committed(g);
  }
  return {};
}

Status reconcile_stored_rows(Connection& db, const LiveNotes& live_note_paths,
                             const NoteChunkPlan& plan, const std::vector<ImageAssetCandidate>& candidates,
                             ImageMap& working_images, EmbeddingStatusState& status, size_t reused_per_transaction) {
  return reconcile_stored_rows(db, live_note_paths, plan, group_reconcile(plan, nullptr, reused_per_transaction),
                               candidates, working_images, status);
}

Status clear_embeddings(Connection& db) {
  auto tx = sqlite::Transaction::begin_deferred(db);
  if (!tx) return std::move(tx).error();
  QUILLO_TRY(db.exec_script(
      "DELETE FROM note_chunk_embeddings;\nDELETE FROM image_note_refs;\nDELETE FROM image_embeddings;"));
  return tx->commit();
}

}  // namespace quillo::embeddings
