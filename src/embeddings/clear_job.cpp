#include "worker_internal.hpp"

#include "index_db.hpp"

namespace quillo::embeddings {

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

}  // namespace quillo::embeddings
