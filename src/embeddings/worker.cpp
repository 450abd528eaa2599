#include "worker_internal.hpp"

#include "export_internal.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quillo/base/utf8.hpp"
#include "index_db.hpp"
#include "switch_reader.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperLabel = "Embedding helper";
constexpr const char* kCacheLabel = "Embedding cache";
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
// `chunks` counts the cached chunks of the entries' notes.
bool cache_unchanged(const EmbeddingCache& c, const std::vector<vault_index::IndexedEntry>& entries,
                     const std::vector<ImageAssetCandidate>& candidates, const ChunkedNotesMap& chunked,
                     uint64_t& chunks) {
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
  size_t live_notes = 0;
  for (const auto& e : entries) {
    auto cached = c.notes.find(e.path);
    if (cached != c.notes.end()) {
      ++live_notes;
      chunks += cached->second.size();
    }
    if (auto k = chunked.find(e.path); k != chunked.end() && k->second == e.modified_ns) continue;
    if (cached == c.notes.end() || cached->second.empty()) return false;
    for (const auto& chunk : cached->second)
      if (chunk.note_mtime_ns != e.modified_ns || chunk.chunk_count != cached->second.size()) return false;
  }
  return live_notes == c.notes.size();
}

// Newest first, then by path; equal entries keep their order. The entries are large, so their
// positions are sorted and each entry is moved once.
std::vector<vault_index::IndexedEntry> in_run_order(std::vector<vault_index::IndexedEntry> entries) {
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const auto& a = entries[x];
    const auto& b = entries[y];
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    if (int c = a.path.compare(b.path); c != 0) return c < 0;
    return x < y;
  });
  std::vector<vault_index::IndexedEntry> sorted;
  sorted.reserve(entries.size());
  for (size_t i : order) sorted.push_back(std::move(entries[i]));
  return sorted;
}

void set_phase(EmbeddingProgressState& progress, EmbeddingPhase phase) {
  progress.phase.store(static_cast<uint8_t>(phase), std::memory_order_relaxed);
}

bool phase_is(const EmbeddingProgressState& progress, EmbeddingPhase phase) {
  return progress.phase.load(std::memory_order_relaxed) == static_cast<uint8_t>(phase);
}

// A run (or job) that ends because Smart Search is off: the status says so and the progress
// reads as finished, so nobody waits for a run that will not come. Counts stay as written.
void end_switched_off(const WorkerContext& ctx) {
  ctx.status->set_disabled_reason(std::string(kSmartSearchOff));
  set_phase(*ctx.progress, EmbeddingPhase::Finished);
}

// A run that stops for a new job leaves the progress to that job. When the queue closed
// instead, no job follows, so the progress must read as finished.
void end_interrupted(const WorkerContext& ctx, JobQueue& queue) {
  if (queue.closed() && queue.local().empty()) set_phase(*ctx.progress, EmbeddingPhase::Finished);
}

Status exec(sqlite::Connection& db, const char* sql) { return db.exec(sql); }

void rollback_if_open(sqlite::Connection& db) {
  if (!db.autocommit()) (void)db.exec("ROLLBACK");
}

// The one reconciling transaction of a run.
Status reconcile(sqlite::Connection& db, const LiveNotes& live_notes, const NoteChunkPlan& plan,
                 const std::vector<ImageAssetCandidate>& candidates, EmbeddingCache& working,
                 EmbeddingStatusState& status) {
  std::unordered_set<std::string> live_images;
  live_images.reserve(candidates.size());
  for (const auto& c : candidates) live_images.insert(utf8::lossy(c.path.native()));

  QUILLO_TRY(exec(db, "BEGIN DEFERRED"));
  Status s = reconcile_note_chunks(db, live_notes, plan);
  if (s) {
    delete_removed_embeddings(db, live_images, status);
    s = reconcile_image_embeddings(db, candidates, working.images);
  }
  if (s) s = exec(db, "COMMIT");
  if (!s) rollback_if_open(db);
  return s;
}

// Writes the rows of the open group on a thread of its own, in the order given, while the worker
// asks the helper for the next batch. The group's transaction is opened before its first row
// and, once a row or the opening fails, nothing more of the group is written. The worker uses
// the connection only while no group is open (after finish()), so the connection is never used
// by two threads at once.
class GroupWriter {
 public:
  explicit GroupWriter(sqlite::Connection& db) : db_(db) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to spare: write() writes on the caller's thread.
    }
  }
  ~GroupWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
      }
      wake_.notify_all();
      thread_.join();
    }
    tx_.reset();  // a group never finished is undone
  }
  GroupWriter(const GroupWriter&) = delete;
  GroupWriter& operator=(const GroupWriter&) = delete;

  // Adds rows to the open group. They must stay where they are until finish() returns.
  void write(std::vector<const CachedNoteChunkEmbedding*> rows) {
    if (rows.empty()) return;
    if (!thread_.joinable()) return write_now(rows);
    {
      std::lock_guard<std::mutex> lock(mu_);
      queued_.insert(queued_.end(), rows.begin(), rows.end());
    }
    wake_.notify_all();
  }

  // Waits until every row given is written, then commits the group; true when it committed.
  // False when a row or the commit failed (the group is then undone whole) or no row was given.
  bool finish() {
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(mu_);
      commit_asked_ = true;
      wake_.notify_all();
      wake_.wait(lock, [&] { return !commit_asked_; });
      return committed_;
    }
    return commit_now();
  }

 private:
  void write_now(const std::vector<const CachedNoteChunkEmbedding*>& rows) {
    for (const CachedNoteChunkEmbedding* row : rows) {
      if (failed_) return;
      if (!tx_) {
        auto tx = sqlite::Transaction::begin_deferred(db_);
        if (!tx) {
          failed_ = true;
          return;
        }
        tx_.emplace(std::move(*tx));
      }
      if (!upsert_note_chunk_embedding(db_, *row)) failed_ = true;
    }
  }

  bool commit_now() {
    const bool committed = !failed_ && tx_ && tx_->commit();
    tx_.reset();
    failed_ = false;
    return committed;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || commit_asked_ || !queued_.empty(); });
      if (!queued_.empty()) {
        std::vector<const CachedNoteChunkEmbedding*> rows;
        rows.swap(queued_);
        lock.unlock();
        write_now(rows);
        lock.lock();
      } else if (commit_asked_) {
        lock.unlock();
        const bool committed = commit_now();
        lock.lock();
        committed_ = committed;
        commit_asked_ = false;
        wake_.notify_all();
      } else {
        // stop_: an open group is undone by the destructor, on the thread that made this one.
        return;
      }
    }
  }

  sqlite::Connection& db_;
  // Used by the writing thread only, or by the caller once that thread is done with them.
  std::optional<sqlite::Transaction> tx_;
  bool failed_ = false;

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<const CachedNoteChunkEmbedding*> queued_;
  bool commit_asked_ = false;
  bool committed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

void clear_job(const WorkerContext& ctx, JobQueue& queue, NoteScanMap& scans, ChunkedNotesMap& chunked) {
  auto fail = [&](const Error& e) {
    std::string message = "Could not clear the Smart Search index: " + e.to_string();
    ctx.status->set_rebuild_error(message);
    ctx.status->record_issue(kCacheLabel, message);
  };
  auto db = open_connection(ctx.db_path);
  if (!db) {
    fail(db.error());
  } else if (Status s = clear_embeddings(*db); !s) {
    fail(s.error());
  } else {
    scans.clear();
    chunked.clear();
    update_cache(*ctx.cache, EmbeddingCache{});
    ctx.status->set_rebuild_error(std::nullopt);
  }
  // A sync run that this job interrupted ends here for anyone watching, unless another job follows.
  queue.take_ready();
  if (queue.local().empty() && phase_is(*ctx.progress, EmbeddingPhase::Running))
    set_phase(*ctx.progress, EmbeddingPhase::Finished);
}

}  // namespace

IndexWriter::~IndexWriter() {
  if (jobs) jobs->close();
  if (exports) exports->close();
}

JobQueue::~JobQueue() {
  if (channel_) channel_->receiver_done();
}

void JobQueue::take_ready() {
  EmbeddingJob job;
  for (;;) {
    channel::RecvStatus st = channel_->try_recv(job);
    if (st == channel::RecvStatus::Received) {
      local_.push_back(std::move(job));
      continue;
    }
    if (st == channel::RecvStatus::Closed) closed_ = true;
    return;
  }
}

bool JobQueue::wait_for_job() {
  for (;;) {
    EmbeddingJob job;
    channel::RecvStatus st = channel_->recv_timeout(job, std::chrono::hours(1));
    if (st == channel::RecvStatus::Received) {
      local_.push_back(std::move(job));
      return true;
    }
    if (st == channel::RecvStatus::Closed) {
      closed_ = true;
      return false;
    }
  }
}

bool JobQueue::poll_interrupt() {
  if (!local_.empty()) return true;
  take_ready();
  return !local_.empty() || closed_;
}

void update_cache(SharedEmbeddingCache& cache, EmbeddingCache content) {
  cache.write([&](EmbeddingCache& c) {
    content.generation = c.generation + 1;
    std::swap(c, content);
  });
  // `content` holds the old content now; it is freed here, outside the lock.
}

namespace {

// Publishes the content that is published already, as update_cache with a copy of it would.
void republish(SharedEmbeddingCache& cache) {
  cache.write([](EmbeddingCache& c) { c.generation += 1; });
}

}  // namespace

void record_chunked_notes(ChunkedNotesMap& chunked, const NoteChunkPlan& plan,
                          const std::unordered_set<std::string>* unfinished) {
  for (const auto& [path, stamp] : plan.complete_notes) chunked.insert_or_assign(path, stamp);
  if (!unfinished) return;
  for (const auto& [path, stamp] : plan.waiting_notes) {
    if (!unfinished->contains(path)) chunked.insert_or_assign(path, stamp);
  }
}

std::shared_ptr<VaultEmbeddingIndex> start_writer(const fs::path& vault_root, const fs::path& db_path,
                                                  EmbeddingCache cache, WriterOptions options) {
  auto index = std::make_shared<VaultEmbeddingIndex>(db_path, std::move(cache));
  auto writer = std::make_shared<IndexWriter>();
  writer->jobs = std::make_shared<JobChannel>(std::numeric_limits<size_t>::max());
  writer->exports = std::make_shared<smart_search_export::ExportChannel>(std::numeric_limits<size_t>::max());
  std::thread(smart_search_export::run_exporter, writer->exports, vault_root, index->cache(), index->progress_state())
      .detach();
  WorkerContext ctx{vault_root, db_path, index->cache(), index->progress_state(), index->status_state(),
                    index->pause_state(), std::move(options.make_helper), std::move(options.disabled_reason),
                    std::move(options.run_lock)};
  if (!ctx.make_helper) ctx.make_helper = default_index_helper;
  if (!ctx.disabled_reason) ctx.disabled_reason = [] { return embedding_disabled_reason(); };
  std::thread(run_embedding_worker, std::move(ctx), writer->jobs).detach();
  index->set_writer(std::move(writer));
  return index;
}

std::shared_ptr<VaultEmbeddingIndex> start_writer(const fs::path& vault_root, const fs::path& db_path,
                                                  EmbeddingCache cache) {
  return start_writer(vault_root, db_path, std::move(cache), WriterOptions{});
}

bool sync_snapshot(VaultEmbeddingIndex& index, const vault_index::VaultIndexSnapshot& snapshot) {
  if (!smart_search_enabled() || !index.writer() || !index.writer()->jobs) return false;
  std::vector<vault_index::IndexedEntry> entries;
  entries.reserve(snapshot.size());
  for (const auto& [path, entry] : snapshot.entries()) entries.push_back(entry);
  return index.writer()->jobs->try_send(EmbeddingJob::Sync(std::move(entries))) == channel::SendStatus::Sent;
}

bool send_clear(VaultEmbeddingIndex& index) {
  if (!index.writer() || !index.writer()->jobs) return false;
  return index.writer()->jobs->try_send(EmbeddingJob::Clear()) == channel::SendStatus::Sent;
}

bool send_export(VaultEmbeddingIndex& index, std::optional<smart_search_export::SyncExport> description) {
  if (!index.writer() || !index.writer()->exports) return false;
  index.writer()->export_state.with([&](auto& state) { state = description; });
  return index.writer()->exports->try_send(std::move(description)) == channel::SendStatus::Sent;
}

void run_embedding_worker(WorkerContext ctx, std::shared_ptr<JobChannel> jobs) {
  JobQueue queue(std::move(jobs));
  NoteScanMap scans;
  ChunkedNotesMap chunked;
  for (;;) {
    queue.take_ready();
    if (queue.local().empty()) {
      if (queue.closed() || !queue.wait_for_job()) return;
      continue;
    }
    EmbeddingJob job = std::move(queue.local().front());
    queue.local().pop_front();
    // Of several Sync jobs in a row only the newest runs.
    if (job.kind == EmbeddingJob::Kind::Sync && !queue.local().empty() &&
        queue.local().front().kind == EmbeddingJob::Kind::Sync)
      continue;
    if (!smart_search_enabled()) {
      end_switched_off(ctx);
      continue;
    }
    if (job.kind == EmbeddingJob::Kind::Sync) {
      sync_embeddings(ctx, std::move(job.entries), queue, scans, chunked);
    } else {
      clear_job(ctx, queue, scans, chunked);
    }
  }
}

void sync_embeddings(const WorkerContext& ctx, std::vector<vault_index::IndexedEntry> entries, JobQueue& queue,
                     NoteScanMap& scans, ChunkedNotesMap& chunked) {
  EmbeddingStatusState& status = *ctx.status;
  EmbeddingProgressState& progress = *ctx.progress;
  // 1-3.
  if (!smart_search_enabled()) {
    end_switched_off(ctx);
    return;
  }
  const std::optional<std::string> disabled = ctx.disabled_reason();
  entries = in_run_order(std::move(entries));
  // The run's notes, for every step that drops what left the vault.
  LiveNotes live_notes;
  live_notes.reserve(entries.size());
  for (const auto& e : entries) live_notes.insert(e.path);
  // 4. A fresh status for the run.
  status.update([&](EmbeddingStatus& s) {
    EmbeddingStatus fresh;
    fresh.rebuild_error = std::move(s.rebuild_error);
    fresh.paused = s.paused;
    fresh.disabled_reason = disabled;
    fresh.notes_total = entries.size();
    s = std::move(fresh);
  });
  // 5-6.
  std::vector<ImageAssetCandidate> candidates =
      collect_image_candidates(entries, live_notes, ctx.vault_root, scans, status);
  if (queue.poll_interrupt()) return end_interrupted(ctx, queue);

  // 7. The working copy; images that no note shows any more leave it. A run that changes nothing
  // reads the published content instead (below, `unchanged`), which only this thread replaces.
  bool unchanged = false;
  uint64_t unchanged_chunks = 0;
  ctx.cache->read([&](const EmbeddingCache& c) {
    unchanged = cache_unchanged(c, entries, candidates, chunked, unchanged_chunks);
  });
  EmbeddingCache working = unchanged ? EmbeddingCache{} : published_copy(*ctx.cache);
  std::vector<size_t> needs_work;
  if (!unchanged) {
    std::unordered_set<std::string> live;
    live.reserve(candidates.size());
    for (const auto& c : candidates) live.insert(utf8::lossy(c.path.native()));
    std::erase_if(working.images, [&](const auto& kv) { return !live.contains(kv.first); });
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& c = candidates[i];
      auto it = working.images.find(utf8::lossy(c.path.native()));
      bool same = it != working.images.end() && it->second.mtime_ns == c.mtime_ns &&
                  it->second.size_bytes == c.size_bytes && it->second.mime_type == c.mime_type;
      if (!same) needs_work.push_back(i);
    }
  }

  // 8.
  if (!smart_search_enabled()) return end_switched_off(ctx);
  auto opened = open_connection(ctx.db_path);
  if (!opened) {
    status.record_issue(utf8::lossy(ctx.db_path.native()), "Could not open embedding cache");
    status.set_current_note(std::nullopt);
    progress.set(0, needs_work.size(), EmbeddingPhase::Finished);
    return;
  }
  sqlite::Connection& db = *opened;

  // 9. Plan the chunks.
  std::erase_if(chunked, [&](const auto& kv) { return !live_notes.contains(kv.first); });
  std::erase_if(working.notes, [&](const auto& kv) { return !live_notes.contains(kv.first); });
  NoteChunkPlan plan;
  ChunkPlanCounts counts;
  if (unchanged) {
    // The planning would skip every note.
    counts.chunks_total = unchanged_chunks;
  } else {
    // While no chunk of this model is stored (a first run), no lookup by hash can find one.
    const bool chunks_stored = has_note_chunk_rows(db);
    VectorByHash find_chunk = [&](const std::string& hash) -> Result<std::optional<EmbeddingVector>> {
      if (!chunks_stored) return std::optional<EmbeddingVector>();
      return find_vector_by_hash(db, VectorTable::NoteChunks, hash);
    };
    plan_note_chunks(entries, ctx.vault_root, chunked, working, find_chunk, status, plan, counts);
  }

  // 10.
  uint64_t images_without_work = candidates.size() - needs_work.size();
  uint64_t no_work = (counts.chunks_total - plan.pending.size()) + images_without_work;
  uint64_t work = plan.pending.size() + needs_work.size();
  progress.set(no_work, no_work + work, EmbeddingPhase::Running);
  auto open_embedding = [&](uint64_t chunks_total, uint64_t chunks_done) {
    status.update([&](EmbeddingStatus& s) {
      s.images_total = candidates.size();
      s.images_done = images_without_work;
      s.images_remaining = needs_work.size();
      s.images_failed = 0;
      s.current_image.reset();
    });
    status.start_note_embedding(chunks_total, chunks_done);
  };
  open_embedding(counts.chunks_total, counts.chunks_total - plan.pending.size());
  status.set_current_note(std::nullopt);

  // 11. One transaction; a failure keeps the database and the published cache as they were.
  if (!smart_search_enabled()) return end_switched_off(ctx);
  // An unchanged run's working images are empty: no cached image's notes differ, so the image
  // reconciliation writes nothing either way.
  if (Status s = reconcile(db, live_notes, plan, candidates, working, status); !s) {
    status.record_issue(kCacheLabel, "Could not save note chunk reconciliation: " + s.error().to_string());
    unchanged = false;
    working = published_copy(*ctx.cache);
    plan = NoteChunkPlan{};
    uint64_t cached_chunks = working.note_chunk_count();
    no_work = images_without_work + cached_chunks;
    work = needs_work.size();
    counts.chunks_total = cached_chunks;
    progress.set(no_work, no_work + work, EmbeddingPhase::Running);
    status.start_note_embedding(cached_chunks, cached_chunks);
  }

  // 12-13.
  // With no work ahead nothing changes the working cache any more: it is handed over whole, and
  // the ending below publishes the same content again.
  if (unchanged) republish(*ctx.cache);
  else if (work == 0) update_cache(*ctx.cache, std::move(working));
  else update_cache(*ctx.cache, working.clone());
  if (queue.poll_interrupt()) return end_interrupted(ctx, queue);

  // 14. Endings before any helper work.
  // Every publication from here on ends the run, so it hands the working cache over whole.
  auto end_early = [&](uint64_t done, uint64_t total) {
    update_cache(*ctx.cache, std::move(working));
    record_chunked_notes(chunked, plan, nullptr);
    progress.set(done, total, EmbeddingPhase::Finished);
  };
  if (work == 0) {
    republish(*ctx.cache);
    record_chunked_notes(chunked, plan, nullptr);
    progress.set(no_work, no_work, EmbeddingPhase::Finished);
    status.finish(candidates.size(), candidates.size(), counts.chunks_total, counts.chunks_total);
    return;
  }
  if (disabled) return end_early(no_work, no_work + work);
  if (ctx.pause->paused()) {
    status.set_paused();
    return end_early(no_work, no_work + work);
  }
  std::unique_ptr<IndexHelper> helper = ctx.make_helper();
  // A helper call that fails while the switch reads off failed because Smart Search went off
  // (the client refuses then, and a client that finds it off stops the helper): the run ends as
  // switched off, not with failed items.
  if (Status ready = helper->ensure_ready(kIndexReadyTimeout); !ready) {
    if (!smart_search_on_now()) status.set_disabled_reason(std::string(kSmartSearchOff));
    else status.record_issue(kHelperLabel, ready.error().to_string());
    return end_early(no_work, no_work + work);
  }

  uint64_t handled = 0;
  auto count_done = [&] {
    ++handled;
    progress.done.store(no_work + handled, std::memory_order_relaxed);
  };
  auto interrupted = [&] {
    if (!queue.poll_interrupt()) return false;
    update_cache(*ctx.cache, std::move(working));
    end_interrupted(ctx, queue);
    return true;
  };
  auto switched_off = [&] {
    status.set_disabled_reason(std::string(kSmartSearchOff));
    update_cache(*ctx.cache, std::move(working));
    record_chunked_notes(chunked, plan, nullptr);
    progress.set(no_work + handled, no_work + work, EmbeddingPhase::Finished);
  };

  // 15. Images whose content is already stored under another path; no model work.
  struct PendingImage {
    const ImageAssetCandidate* candidate;
    std::string hash;
  };
  std::vector<PendingImage> pending_images;
  bool paused_in_first_pass = false;
  auto image_record = [](const ImageAssetCandidate& c, std::string hash, EmbeddingVector v) {
    CachedImageEmbedding image;
    image.image_path = utf8::lossy(c.path.native());
    image.mime_type = c.mime_type;
    image.size_bytes = c.size_bytes;
    image.mtime_ns = c.mtime_ns;
    image.content_hash = std::move(hash);
    image.note_paths = c.note_paths;
    image.vector = std::move(v);
    return image;
  };
  // A vault that cannot be opened leaves every image unread.
  const auto vault = needs_work.empty() ? Result<quillo::fs::RootFolder>(os_error(ENOENT))
                                        : quillo::fs::RootFolder::open(ctx.vault_root);
  for (size_t i : needs_work) {
    const ImageAssetCandidate& c = candidates[i];
    if (interrupted()) return;
    if (ctx.pause->paused()) {
      paused_in_first_pass = true;
      break;
    }
    status.set_current_image(c.path);
    Result<std::string> hash = vault ? image_sha256(c.path, *vault) : Result<std::string>(vault.error());
    if (!hash) {
      // A file over the size bound is refused as the helper would refuse it.
      status.record_failed(c.path, hash.error().is(EFBIG) ? hash.error().to_string() : kImageUnreadable);
      count_done();
      continue;
    }
    auto found = find_vector_by_hash(db, VectorTable::Images, *hash);
    if (!found) {
      status.record_failed(c.path, "Could not read embedding cache: " + found.error().to_string());
      count_done();
    } else if (*found) {
      store_embedding_result(db, working.images, image_record(c, *hash, std::move(**found)), status);
      count_done();
    } else {
      pending_images.push_back({&c, std::move(*hash)});
    }
  }

  // 16. The rest, one helper call each.
  if (!paused_in_first_pass) {
    for (const PendingImage& p : pending_images) {
      const ImageAssetCandidate& c = *p.candidate;
      if (!smart_search_on_now()) return switched_off();
      if (interrupted()) return;
      if (ctx.pause->paused()) break;
      status.set_current_image(c.path);
      std::vector<fs::path> paths{c.path};
      auto result = retry_through_helper<std::vector<ImageVectorSlot>>(
          *helper, [&] { return helper->embed_images(paths); });
      if (!result) {
        if (!smart_search_on_now()) return switched_off();
        std::string text = result.error().to_string();
        status.record_failed(c.path, text);
        status.record_issue(kHelperLabel, text);
        count_done();
        break;
      }
      if (result->empty() || (!result->front().vector && !result->front().error)) {
        status.record_failed(c.path, "The embedding helper returned no vector for the image.");
      } else if (result->front().error) {
        status.record_failed(c.path, *result->front().error);
      } else if (auto v = validate_vector(std::move(*result->front().vector)); !v) {
        status.record_failed(c.path, v.error().to_string());
      } else {
        store_embedding_result(db, working.images, image_record(c, p.hash, make_vector(std::move(*v))), status);
      }
      count_done();
    }
  }

  // 17. Chunks, eight at a time.
  status.set_current_image(std::nullopt);
  std::unordered_set<std::string> unfinished;
  if (paused_in_first_pass) {
    for (const auto& p : plan.pending) unfinished.insert(p.note_path);
  } else {
    // While the helper answers at once, the rows of several batches share one transaction, and
    // storing them (the working cache, the counters, the progress) waits for its commit. The
    // group is committed before the worker waits on a helper that was slow to answer, before
    // any failure is recorded and before every ending, so what the run leaves is what storing
    // each chunk on its own leaves. A group that cannot be committed is undone whole, and its
    // chunks are then stored one by one. A group's rows are written on a thread of their own
    // while the helper is asked for the next batch, and the commits leave copying the log into
    // the database to another.
    const std::unique_ptr<const BackgroundCheckpoint> checkpoint = BackgroundCheckpoint::start(db, ctx.db_path);
    // The group's rows stay in place while the writer reads them; the writer, made after them,
    // is ended before them on every way out.
    std::deque<CachedNoteChunkEmbedding> group;
    GroupWriter writer(db);
    auto store_alone = [&](CachedNoteChunkEmbedding row) {
      std::string note = row.note_path;
      if (!store_note_chunk_result(db, working.notes, std::move(row), status)) unfinished.insert(std::move(note));
      count_done();
    };
    auto flush = [&] {
      const bool committed = writer.finish();
      if (committed) {
        // One status update for the group; the progress moves row by row.
        for (CachedNoteChunkEmbedding& row : group) place_note_chunk(working.notes, std::move(row));
        count_stored_note_chunks(status, group.size());
        for (size_t i = 0; i < group.size(); ++i) count_done();
      } else {
        for (CachedNoteChunkEmbedding& row : group) store_alone(std::move(row));
      }
      group.clear();
    };
    // Storing re-reads the switch before every row; once it reads off, the rows written so far
    // are committed and the rest go one by one, which drops them.
    auto add_to_group = [&](std::vector<CachedNoteChunkEmbedding>& rows) {
      std::vector<const CachedNoteChunkEmbedding*> written;
      written.reserve(rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        if (!smart_search_on_now()) {
          writer.write(std::move(written));
          flush();
          for (size_t j = i; j < rows.size(); ++j) store_alone(std::move(rows[j]));
          return;
        }
        group.push_back(std::move(rows[i]));
        written.push_back(&group.back());
      }
      writer.write(std::move(written));
    };
    bool slow_helper = false;
    size_t next = 0;
    while (next < plan.pending.size()) {
      if (!smart_search_on_now()) {
        flush();
        status.set_current_note_chunk(std::nullopt);
        return switched_off();
      }
      // A job that comes between two looks at the queue still finds the group committed.
      if (queue.poll_interrupt()) {
        flush();
        if (interrupted()) return;
      }
      if (ctx.pause->paused()) break;
      if (slow_helper || group.size() >= kChunkGroupRows) flush();
      const size_t end = std::min(plan.pending.size(), next + kChunkBatchSize);
      const size_t n = end - next;
      status.set_current_note_chunk(plan.pending[next].display_label);
      std::vector<std::string> texts;
      texts.reserve(n);
      // Nothing reads a chunk's embedded text after it was sent.
      for (size_t i = next; i < end; ++i) texts.push_back(std::move(plan.pending[i].embedded_text));
      const auto asked = std::chrono::steady_clock::now();
      auto result = retry_through_helper<std::vector<std::vector<float>>>(
          *helper, [&] { return helper->embed_document_texts(texts); });
      slow_helper = std::chrono::steady_clock::now() - asked >= kQuickAnswer;
      if (!result) {
        flush();
        if (!smart_search_on_now()) {
          status.set_current_note_chunk(std::nullopt);
          return switched_off();
        }
        std::string text = result.error().to_string();
        for (size_t i = next; i < end; ++i) {
          status.record_note_chunk_failed(plan.pending[i].note_path, text);
          unfinished.insert(plan.pending[i].note_path);
          count_done();
        }
        status.record_issue(kHelperLabel, text);
        next = end;
        break;
      }
      if (result->size() != n) {
        flush();
        std::string text = "The embedding helper returned " + std::to_string(result->size()) + " vectors for " +
                           std::to_string(n) + " note chunks";
        for (size_t i = next; i < end; ++i) {
          status.record_note_chunk_failed(plan.pending[i].note_path, text);
          unfinished.insert(plan.pending[i].note_path);
          count_done();
        }
        next = end;
        continue;
      }
      std::vector<Result<std::vector<float>>> checked;
      checked.reserve(n);
      bool all_valid = true;
      for (size_t i = 0; i < n; ++i) {
        checked.push_back(validate_vector(std::move((*result)[i])));
        all_valid = all_valid && checked.back().ok();
      }
      if (all_valid) {
        std::vector<CachedNoteChunkEmbedding> rows;
        rows.reserve(n);
        // Nothing reads a pending chunk once its row is made.
        for (size_t i = 0; i < n; ++i)
          rows.push_back(stored_chunk(std::move(plan.pending[next + i]), make_vector(std::move(*checked[i]))));
        add_to_group(rows);
      } else {
        // A batch with a failure is stored chunk by chunk, in order with its failures.
        flush();
        for (size_t i = 0; i < n; ++i) {
          const PendingNoteChunk& p = plan.pending[next + i];
          if (!checked[i]) {
            status.record_note_chunk_failed(p.note_path, checked[i].error().to_string());
            unfinished.insert(p.note_path);
            count_done();
          } else {
            store_alone(stored_chunk(std::move(plan.pending[next + i]), make_vector(std::move(*checked[i]))));
          }
        }
      }
      next = end;
    }
    flush();
    for (size_t i = next; i < plan.pending.size(); ++i) unfinished.insert(plan.pending[i].note_path);
  }

  // 18.
  status.set_current_note_chunk(std::nullopt);
  if (ctx.pause->paused()) status.set_paused();
  const uint64_t images_cached = working.images.size();
  const uint64_t chunks_cached = working.note_chunk_count();
  update_cache(*ctx.cache, std::move(working));
  record_chunked_notes(chunked, plan, &unfinished);
  progress.set(no_work + handled, no_work + work, EmbeddingPhase::Finished);
  status.finish(candidates.size(), images_cached, counts.chunks_total, chunks_cached);
}

}  // namespace quillo::embeddings
