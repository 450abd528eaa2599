#include "sync_run.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "index_db.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "switch_reader.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

namespace detail {
std::atomic<size_t> reconcile_group_rows{kReusedRowsPerTransaction};
void (*after_reconcile_group)() = nullptr;
}  // namespace detail

namespace {

// No content hash for a candidate image: the file could not be read.
constexpr const char* kImageUnreadable = "Could not read image file";

EmbeddingCache published_copy(const SharedEmbeddingCache& cache) {
  EmbeddingCache copy;
  cache.read([&](const EmbeddingCache& c) { copy = c.clone(); });
  return copy;
}

// True when a run would change nothing in the cache: every cached image is still shown, with the
// same size, time, type and notes; every cached note is still in the vault; and every note would
// be skipped by the planning (recorded as chunked at its stamp, or all its cached chunks carry
// its stamp and count). Such a run needs no working copy: the worker is the cache's only writer.
// `chunks` counts the cached chunks of the entries' notes, `recorded` the entries found in
// `chunked` (both only when it is true).
bool cache_unchanged(const EmbeddingCache& c, const std::vector<vault_index::IndexedEntry>& entries,
                     const std::vector<ImageAssetCandidate>& candidates, const ChunkedNotesMap& chunked,
                     uint64_t& chunks, uint64_t& recorded) {
  if (c.images.size() > candidates.size() || c.notes.size() > entries.size()) return false;
  size_t shown = 0;
  std::unordered_set<std::string_view> seen;
  seen.reserve(candidates.size());
  for (const auto& cand : candidates) {
    auto it = c.images.find(utf8::lossy(cand.path.native()));
    if (it == c.images.end()) return false;
    const CachedImageEmbedding& image = it->second;
    if (image.mtime_ns != cand.mtime_ns || image.size_bytes != cand.size_bytes || image.mime_type != cand.mime_type ||
        image.note_paths != cand.note_paths)
      return false;
    if (seen.insert(it->first).second) ++shown;
  }
  if (shown != c.images.size()) return false;
  // The notes are looked up on all cores, a run of them each: every look is a read of memory that
  // is not in any cache yet, one note after another on one core a tenth of the sync.
  constexpr size_t kRun = 1024;
  std::atomic<bool> changed{false};
  std::atomic<uint64_t> live_notes{0}, live_chunks{0}, found_chunked{0};
  parallel::for_each_index(
      (entries.size() + kRun - 1) / kRun,
      [&](size_t run) {
        uint64_t live = 0, cached_chunks = 0, in_chunked = 0;
        for (size_t i = run * kRun, end = std::min(entries.size(), i + kRun); i < end; ++i) {
          if (changed.load(std::memory_order_relaxed)) return;
          const auto& e = entries[i];
          auto cached = c.notes.find(e.path);
          if (cached != c.notes.end()) {
            ++live;
            cached_chunks += cached->second.size();
          }
          if (auto k = chunked.find(e.path); k != chunked.end()) {
            ++in_chunked;
            if (k->second == e.modified_ns) continue;
          }
          bool same = cached != c.notes.end() && !cached->second.empty();
          for (size_t k = 0; same && k < cached->second.size(); ++k) {
            const auto& chunk = cached->second[k];
            same = chunk.note_mtime_ns == e.modified_ns && chunk.chunk_count == cached->second.size();
          }
          if (!same) {
            changed.store(true, std::memory_order_relaxed);
            return;
          }
        }
        live_notes.fetch_add(live, std::memory_order_relaxed);
        live_chunks.fetch_add(cached_chunks, std::memory_order_relaxed);
        found_chunked.fetch_add(in_chunked, std::memory_order_relaxed);
      },
      1);
  if (changed.load()) return false;
  chunks += live_chunks.load();
  recorded = found_chunked.load();
  return live_notes.load() == c.notes.size();
}

// Newest first, then by path; equal entries keep their order. The entries are large, so their
// positions are sorted and each entry is moved into place once. `from` gets the position each
// entry had.
std::vector<vault_index::IndexedEntry> in_run_order(std::vector<vault_index::IndexedEntry> entries,
                                                    std::vector<size_t>& from) {
  // Each position with its time beside it, so that the sort reads an entry only on a tie.
  struct Key {
    uint128 modified_ns;
    size_t at;
  };
  std::vector<Key> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = {entries[i].modified_ns, i};
  std::sort(order.begin(), order.end(), [&](const Key& x, const Key& y) {
    if (x.modified_ns != y.modified_ns) return x.modified_ns > y.modified_ns;
    if (int c = entries[x.at].path.compare(entries[y.at].path); c != 0) return c < 0;
    return x.at < y.at;
  });
  // Moved into place along the cycles of the order, each entry once: a second vector of them is
  // megabytes of fresh pages.
  std::vector<bool> placed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (placed[i] || order[i].at == i) continue;
    vault_index::IndexedEntry held = std::move(entries[i]);
    size_t to = i;
    for (size_t from; (from = order[to].at) != i; to = from) {
      entries[to] = std::move(entries[from]);
      placed[to] = true;
    }
    entries[to] = std::move(held);
    placed[to] = true;
  }
  from.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) from[i] = order[i].at;
  return entries;
}

CachedImageEmbedding image_record(const ImageAssetCandidate& c, std::string hash, EmbeddingVector v) {
  CachedImageEmbedding image;
  image.image_path = utf8::lossy(c.path.native());
  image.mime_type = c.mime_type;
  image.size_bytes = c.size_bytes;
  image.mtime_ns = c.mtime_ns;
  image.content_hash = std::move(hash);
  image.note_paths = c.note_paths;
  image.vector = std::move(v);
  return image;
}

}  // namespace

void sync_embeddings(const WorkerContext& ctx, std::vector<vault_index::IndexedEntry> entries, JobQueue& queue,
                     NoteScanMap& scans, ChunkedNotesMap& chunked) {
  SyncRun run(ctx, queue, scans, chunked);
  if (!run.start(std::move(entries)) || !run.discover_images()) return;
  run.take_working_copy();
  if (!run.open_database()) return;
  run.plan_chunks();
  run.start_progress();
  if (!run.reconcile_database() || !run.publish_reconciled() || !run.end_before_helper_work()) return;
  if (!run.reuse_stored_images() || !run.embed_pending_images() || !run.embed_chunks()) return;
  run.finish();
}

SyncRun::SyncRun(const WorkerContext& ctx, JobQueue& queue, NoteScanMap& scans, ChunkedNotesMap& chunked)
    : ctx_(ctx), status_(*ctx.status), progress_(*ctx.progress), queue_(queue), scans_(scans), chunked_(chunked) {}

bool SyncRun::start(std::vector<vault_index::IndexedEntry> entries) {
  if (!smart_search_enabled()) return end_switched_off_now();
  disabled_ = ctx_.disabled_reason();
  // A snapshot lists its notes by path: the run keeps that order of them beside its own.
  const bool ascending = std::adjacent_find(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
                           return !(a.path < b.path);
                         }) == entries.end();
  std::vector<size_t> from;
  entries_ = in_run_order(std::move(entries), from);
  if (ascending) {
    std::vector<std::string_view> paths(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) paths[from[i]] = entries_[i].path;
    live_notes_ = LiveNotes::ascending(std::move(paths));
  } else {
    std::unordered_set<std::string_view> paths;
    paths.reserve(entries_.size());
    for (const auto& e : entries_) paths.insert(e.path);
    live_notes_ = LiveNotes(std::move(paths));
  }
  if (live_notes_.in_order()) {
    try {
      stored_outside_ =
          std::async(std::launch::async, [this] { return stored_notes_outside(ctx_.db_path, live_notes_); });
    } catch (const std::system_error&) {
      // No thread: the reconcile reads them itself.
    }
  }
  status_.update([&](EmbeddingStatus& s) {
    EmbeddingStatus fresh;
    fresh.rebuild_error = std::move(s.rebuild_error);
    fresh.paused = s.paused;
    fresh.disabled_reason = disabled_;
    fresh.notes_total = entries_.size();
    s = std::move(fresh);
  });
  return true;
}

bool SyncRun::discover_images() {
  candidates_ = collect_image_candidates(entries_, live_notes_, ctx_.vault_root, scans_, status_);
  if (!queue_.poll_interrupt()) return true;
  end_interrupted(ctx_, queue_);
  return false;
}

void SyncRun::take_working_copy() {
  // Only this thread replaces the published content, so an unchanged run may read it in place.
  ctx_.cache->read([&](const EmbeddingCache& c) {
    unchanged_ = cache_unchanged(c, entries_, candidates_, chunked_, unchanged_chunks_, unchanged_chunked_);
  });
  if (unchanged_) return;
  working_ = published_copy(*ctx_.cache);
  std::unordered_set<std::string> live;
  live.reserve(candidates_.size());
  for (const auto& c : candidates_) live.insert(utf8::lossy(c.path.native()));
  std::erase_if(working_.images, [&](const auto& kv) { return !live.contains(kv.first); });
  for (size_t i = 0; i < candidates_.size(); ++i) {
    const auto& c = candidates_[i];
    auto it = working_.images.find(utf8::lossy(c.path.native()));
    bool same = it != working_.images.end() && it->second.mtime_ns == c.mtime_ns &&
                it->second.size_bytes == c.size_bytes && it->second.mime_type == c.mime_type;
    if (!same) needs_work_.push_back(i);
  }
}

bool SyncRun::open_database() {
  if (!smart_search_enabled()) return end_switched_off_now();
  auto opened = open_connection(ctx_.db_path);
  if (!opened) {
    status_.record_issue(utf8::lossy(ctx_.db_path.native()), "Could not open embedding cache");
    status_.set_current_note(std::nullopt);
    progress_.set(0, needs_work_.size(), EmbeddingPhase::Finished);
    return false;
  }
  db_.emplace(std::move(*opened));
  checkpoint_ = BackgroundCheckpoint::start(*db_, ctx_.db_path);
  return true;
}

void SyncRun::plan_chunks() {
  // An unchanged run looked up every entry: when each has a path of its own and as many were
  // found as are recorded, every recorded note is live.
  const bool all_recorded_live =
      unchanged_ && live_notes_.size() == entries_.size() && unchanged_chunked_ == chunked_.size();
  if (!all_recorded_live) std::erase_if(chunked_, [&](const auto& kv) { return !live_notes_.contains(kv.first); });
  std::erase_if(working_.notes, [&](const auto& kv) { return !live_notes_.contains(kv.first); });
  if (unchanged_) {
    // The planning would skip every note.
    counts_.chunks_total = unchanged_chunks_;
    return;
  }
  sqlite::Connection& db = *db_;
  // While no chunk of this model is stored (a first run), no lookup by hash can find one.
  const bool chunks_stored = has_note_chunk_rows(db);
  VectorByHash find_chunk = [&](const std::string& hash) -> Result<std::optional<EmbeddingVector>> {
    if (!chunks_stored) return std::optional<EmbeddingVector>();
    return find_vector_by_hash(db, VectorTable::NoteChunks, hash);
  };
  plan_note_chunks(entries_, ctx_.vault_root, chunked_, working_, find_chunk, status_, plan_, counts_);
}

void SyncRun::start_progress() {
  images_without_work_ = candidates_.size() - needs_work_.size();
  no_work_ = (counts_.chunks_total - plan_.pending.size()) + images_without_work_;
  work_ = plan_.pending.size() + needs_work_.size();
  progress_.set(no_work_, no_work_ + work_, EmbeddingPhase::Running);
  status_.update([&](EmbeddingStatus& s) {
    s.images_total = candidates_.size();
    s.images_done = images_without_work_;
    s.images_remaining = needs_work_.size();
    s.images_failed = 0;
    s.current_image.reset();
  });
  status_.start_note_embedding(counts_.chunks_total, counts_.chunks_total - plan_.pending.size());
  status_.set_current_note(std::nullopt);
}

bool SyncRun::reconcile_database() {
  if (!smart_search_enabled()) return end_switched_off_now();
  const std::optional<bool> stored_outside = stored_outside_.valid() ? stored_outside_.get() : std::nullopt;
  // The groups are made from what the database holds, which the published cache shows; a cache
  // that cannot be read gives groups that know of no vector taken from another note.
  std::vector<ReconcileGroup> groups;
  bool grouped = false;
  ctx_.cache->read([&](const EmbeddingCache& c) {
    groups = group_reconcile(plan_, &c.notes, detail::reconcile_group_rows.load());
    grouped = true;
  });
  if (!grouped) groups = group_reconcile(plan_, nullptr, detail::reconcile_group_rows.load());
  size_t committed = 0;
  // An unchanged run's working images are empty: no cached image's notes differ, so the image
  // reconciliation writes nothing either way.
  Status s = reconcile_stored_rows(*db_, live_notes_, plan_, groups, candidates_, working_.images, status_,
                                   [&](size_t g) {
                                     committed = g + 1;
                                     if (detail::after_reconcile_group) detail::after_reconcile_group();
                                   },
                                   stored_outside);
  if (s) return true;
  status_.record_issue(kCacheLabel, "Could not save note chunk reconciliation: " + s.error().to_string());
  unchanged_ = false;
  // The notes of the groups that committed are stored as planned: the cache shows them so.
  EmbeddingCache planned = std::move(working_);
  working_ = published_copy(*ctx_.cache);
  for (size_t g = 0; g < committed; ++g)
    for (std::string_view path : groups[g].notes) {
      const std::string key(path);
      auto it = planned.notes.find(key);
      if (it == planned.notes.end()) working_.notes.erase(key);
      else working_.notes.insert_or_assign(key, std::move(it->second));
    }
  plan_ = NoteChunkPlan{};
  const uint64_t cached_chunks = working_.note_chunk_count();
  no_work_ = images_without_work_ + cached_chunks;
  work_ = needs_work_.size();
  counts_.chunks_total = cached_chunks;
  progress_.set(no_work_, no_work_ + work_, EmbeddingPhase::Running);
  status_.start_note_embedding(cached_chunks, cached_chunks);
  return true;
}

bool SyncRun::publish_reconciled() {
  // With no work ahead nothing changes the working cache any more: it is handed over whole, and
  // the ending that follows publishes the same content again.
  if (unchanged_) republish(*ctx_.cache);
  else if (work_ == 0) update_cache(*ctx_.cache, std::move(working_));
  else update_cache(*ctx_.cache, working_.clone());
  if (!queue_.poll_interrupt()) return true;
  end_checkpoint();
  end_interrupted(ctx_, queue_);
  return false;
}

bool SyncRun::end_before_helper_work() {
  if (work_ == 0) {
    end_checkpoint();
    republish(*ctx_.cache);
    record_chunked_notes(chunked_, plan_, nullptr);
    progress_.set(no_work_, no_work_, EmbeddingPhase::Finished);
    status_.finish(candidates_.size(), candidates_.size(), counts_.chunks_total, counts_.chunks_total);
    return false;
  }
  if (disabled_) return end_early();
  if (ctx_.pause->paused()) {
    status_.set_paused();
    return end_early();
  }
  helper_ = ctx_.make_helper();
  // A helper call that fails while the switch reads off failed because Smart Search went off
  // (the client refuses then, and a client that finds it off stops the helper): the run ends as
  // switched off, not with failed or pending items.
  if (Status ready = helper_->ensure_ready(kIndexReadyTimeout); !ready) {
    if (!smart_search_on_now()) status_.set_disabled_reason(std::string(kSmartSearchOff));
    else status_.record_issue(kHelperLabel, ready.error().to_string());
    return end_early();
  }
  return true;
}

bool SyncRun::reuse_stored_images() {
  // A vault that cannot be opened leaves every image unread.
  const auto vault = needs_work_.empty() ? Result<quillo::fs::RootFolder>(os_error(ENOENT))
                                         : quillo::fs::RootFolder::open(ctx_.vault_root);
  sqlite::Connection& db = *db_;
  for (size_t i : needs_work_) {
    const ImageAssetCandidate& c = candidates_[i];
    if (interrupted()) return false;
    if (ctx_.pause->paused()) {
      paused_in_first_pass_ = true;
      break;
    }
    status_.set_current_image(c.path);
    Result<std::string> hash = vault ? image_sha256(c.path, *vault) : Result<std::string>(vault.error());
    if (!hash) {
      // A file over the size bound is refused as the helper would refuse it.
      status_.record_failed(c.path, hash.error().is(EFBIG) ? hash.error().to_string() : kImageUnreadable);
      count_done();
      continue;
    }
    auto found = find_vector_by_hash(db, VectorTable::Images, *hash);
    if (!found) {
      status_.record_failed(c.path, "Could not read embedding cache: " + found.error().to_string());
      count_done();
    } else if (*found) {
      store_embedding_result(db, working_.images, image_record(c, *hash, std::move(**found)), status_);
      count_done();
    } else {
      pending_images_.push_back({&c, std::move(*hash)});
    }
  }
  return true;
}

bool SyncRun::embed_pending_images() {
  if (paused_in_first_pass_) return true;
  // Each image is opened here beneath the vault, as the notes are, and the helper reads what was
  // opened: a folder swapped for a link leading out cannot hand it a file from elsewhere.
  const auto vault = pending_images_.empty() ? Result<quillo::fs::RootFolder>(os_error(ENOENT))
                                             : quillo::fs::RootFolder::open(ctx_.vault_root);
  for (const PendingImage& p : pending_images_) {
    const ImageAssetCandidate& c = *p.candidate;
    if (!smart_search_on_now()) return switched_off();
    if (interrupted()) return false;
    if (ctx_.pause->paused()) break;
    status_.set_current_image(c.path);
    auto opened = vault ? open_image(c.path, *vault) : Result<quillo::fs::UniqueFd>(vault.error());
    if (!opened) {
      status_.record_failed(c.path, kImageUnreadable);
      count_done();
      continue;
    }
    std::vector<fs::path> paths{c.path};
    const std::vector<int> fds{opened->get()};
    auto result = retry_through_helper<std::vector<Result<std::vector<float>>>>(
        *helper_, [&] { return helper_->embed_opened_images(paths, fds); });
    if (!result) {
      if (!smart_search_on_now()) return switched_off();
      std::string text = result.error().to_string();
      status_.record_failed(c.path, text);
      status_.record_issue(kHelperLabel, text);
      count_done();
      break;
    }
    if (result->empty()) {
      status_.record_failed(c.path, "The embedding helper returned no vector for the image.");
    } else if (!result->front()) {
      status_.record_failed(c.path, result->front().error().to_string());
    } else if (auto v = validate_vector(std::move(result->front().value())); !v) {
      status_.record_failed(c.path, v.error().to_string());
    } else {
      store_embedding_result(*db_, working_.images, image_record(c, p.hash, make_vector(std::move(*v))), status_);
    }
    count_done();
  }
  return true;
}

void SyncRun::finish() {
  // The switch went off after the passes last looked at it (the rows stored since were dropped):
  // the run ends as switched off.
  if (!smart_search_on_now()) {
    status_.set_current_note_chunk(std::nullopt);
    (void)switched_off();
    return;
  }
  end_checkpoint();
  status_.set_current_note_chunk(std::nullopt);
  if (ctx_.pause->paused()) status_.set_paused();
  const uint64_t images_cached = working_.images.size();
  const uint64_t chunks_cached = working_.note_chunk_count();
  update_cache(*ctx_.cache, std::move(working_));
  record_chunked_notes(chunked_, plan_, &unfinished_);
  progress_.set(no_work_ + handled_, no_work_ + work_, EmbeddingPhase::Finished);
  status_.finish(candidates_.size(), images_cached, counts_.chunks_total, chunks_cached);
}

bool SyncRun::end_switched_off_now() {
  end_checkpoint();
  end_switched_off(ctx_);
  return false;
}

bool SyncRun::end_early() {
  // Every publication from here on ends the run, so it hands the working cache over whole.
  end_checkpoint();
  update_cache(*ctx_.cache, std::move(working_));
  record_chunked_notes(chunked_, plan_, nullptr);
  progress_.set(no_work_, no_work_ + work_, EmbeddingPhase::Finished);
  return false;
}

bool SyncRun::interrupted() {
  if (!queue_.poll_interrupt()) return false;
  end_checkpoint();
  update_cache(*ctx_.cache, std::move(working_));
  end_interrupted(ctx_, queue_);
  return true;
}

bool SyncRun::switched_off() {
  end_checkpoint();
  status_.set_disabled_reason(std::string(kSmartSearchOff));
  update_cache(*ctx_.cache, std::move(working_));
  record_chunked_notes(chunked_, plan_, nullptr);
  progress_.set(no_work_ + handled_, no_work_ + work_, EmbeddingPhase::Finished);
  return false;
}

void SyncRun::count_done() {
  ++handled_;
  progress_.done.store(no_work_ + handled_, std::memory_order_relaxed);
}

}  // namespace quillo::embeddings
