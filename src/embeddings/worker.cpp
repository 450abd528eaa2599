/*
 * Starts an index's two detached threads, exporter and worker, and passes the worker its jobs over
 * a channel. Callers queue a Sync or a Clear and return without waiting for it to run; the worker
 * loop takes jobs in order and runs them one after another on its own thread. Progress, status,
 * pause state and cache are shared with the index handle. Closing the channels is what ends the
 * work, since nothing joins the threads.
 */
#include "worker_internal.hpp"

#include "export_internal.hpp"

#include <limits>
#include <thread>

#include "quillo/base/parallel.hpp"

#include "switch_reader.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

void set_phase(EmbeddingProgressState& progress, EmbeddingPhase phase) {
  progress.phase.store(static_cast<uint8_t>(phase), std::memory_order_relaxed);
}

bool phase_is(const EmbeddingProgressState& progress, EmbeddingPhase phase) {
  return progress.phase.load(std::memory_order_relaxed) == static_cast<uint8_t>(phase);
}

void end_switched_off(const WorkerContext& ctx) {
  ctx.status->set_disabled_reason(std::string(kSmartSearchOff));
  set_phase(*ctx.progress, EmbeddingPhase::Finished);
}

void end_interrupted(const WorkerContext& ctx, JobQueue& queue) {
  if (queue.closed() && queue.local().empty()) set_phase(*ctx.progress, EmbeddingPhase::Finished);
}

IndexWriter::~IndexWriter() {
  // Both threads are detached and hold their own reference to their channel, so closing it is the
  // signal that reaches them; dropping the pointers here would not.
  if (jobs) jobs->close();
  if (exports) exports->close();
}

void update_cache(SharedEmbeddingCache& cache, EmbeddingCache content) {
  cache.write([&](EmbeddingCache& c) {
    // The old generation is read under the same lock that swaps, so no two updates publish the
    // same number: 7 becomes 8.
    content.generation = c.generation + 1;
    std::swap(c, content);
  });
  // `content` holds the old content now; it is freed here, outside the lock.
}

void republish(SharedEmbeddingCache& cache) {
  cache.write([](EmbeddingCache& c) { c.generation += 1; });
}

void record_chunked_notes(ChunkedNotesMap& chunked, const NoteChunkPlan& plan,
                          const std::unordered_set<std::string>* unfinished) {
  for (const auto& [path, stamp] : plan.complete_notes) chunked.insert_or_assign(path, stamp);
  // Without the list nothing tells which waiting notes were stored, so none of them is recorded.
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
  std::thread(smart_search_export::run_exporter, writer->exports, vault_root, index->cache(), index->progress_state(),
              std::move(options.report))
      .detach();
  // ctx takes the index's shared parts and not the index, so a running worker does not itself keep
  // the handle from being released.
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
  // The job's own copy of every entry, made on all cores: a few strings each, one allocation
  // after another on one core took a tenth of a second at 50k notes.
  std::vector<const vault_index::IndexedEntry*> from;
  // Pointers give the parallel loop a numbered way to each entry; each call then writes only its
  // own slot, so no lock is needed.
  from.reserve(snapshot.size());
  for (const auto& [path, entry] : snapshot.entries()) from.push_back(&entry);
  std::vector<vault_index::IndexedEntry> entries(from.size());
  parallel::for_each_index(from.size(), [&](size_t i) { entries[i] = *from[i]; }, 1024);
  return index.writer()->jobs->try_send(EmbeddingJob::Sync(std::move(entries))) == channel::SendStatus::Sent;
}

bool send_clear(VaultEmbeddingIndex& index) {
  // The switch is not tested here; with Smart Search off the worker drops the job and marks the
  // progress finished.
  if (!index.writer() || !index.writer()->jobs) return false;
  return index.writer()->jobs->try_send(EmbeddingJob::Clear()) == channel::SendStatus::Sent;
}

void run_embedding_worker(WorkerContext ctx, std::shared_ptr<JobChannel> jobs) {
  JobQueue queue(std::move(jobs));
  NoteScanMap scans;
  ChunkedNotesMap chunked;
  for (;;) {
    queue.take_ready();
    if (queue.local().empty()) {
      // A closed queue ends the thread only once the local list is empty, so jobs already taken
      // still get their turn.
      if (queue.closed() || !queue.wait_for_job()) return;
      continue;
    }
    // With Sync A, Sync B, Clear, Sync C queued, A is dropped because B is next, B runs since a
    // Clear follows, then Clear, then C.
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

}  // namespace quillo::embeddings
