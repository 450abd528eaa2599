// The indexing worker's sync run against its anchors, on vaults that bench/make_vault.py writes
// into a temporary folder: a full sync against a helper that answers at once, beside a plain read
// of every note; and a second sync with nothing changed, beside a walk that stats every note.
// A full sync is also set beside a bare bulk load of the rows it wrote, into a fresh database of
// the same schema and pragmas, with one prepared statement in one transaction.
// Goals: the full sync at most 1.5x the bulk load, the unchanged sync at most 1.5x the walk and no
// call to the helper. `bench-index_sync COUNT...` picks the vault sizes (default 10000 50000).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quillo/base/fs.hpp"
#include "quillo/embeddings/index.hpp"
#include "../src/embeddings/index_db.hpp"
#include "../src/embeddings/worker_internal.hpp"
#include "quillo/embeddings/chunk_plan.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/embeddings/worker.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace fs = std::filesystem;
namespace embeddings = quillo::embeddings;
namespace vault_index = quillo::vault_index;
using quillo::Result;
using quillo::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWorkerGroupRows = quillo::embeddings::kChunkGroupRows;

std::atomic<uint64_t> g_texts{0};
std::atomic<uint64_t> g_calls{0};

// Answers every request at once with a fixed unit vector.
class InstantHelper : public embeddings::IndexHelper {
 public:
  Status ensure_ready(std::chrono::milliseconds) override { return {}; }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    g_calls += 1;
    g_texts += texts.size();
    std::vector<float> v(embeddings::kDimensions, 0.0f);
    v[0] = 1.0f;
    return std::vector<std::vector<float>>(texts.size(), v);
  }
  Result<std::vector<embeddings::ImageVectorSlot>> embed_images(const std::vector<fs::path>& paths) override {
    g_calls += 1;
    std::vector<float> v(embeddings::kDimensions, 0.0f);
    v[1] = 1.0f;
    return std::vector<embeddings::ImageVectorSlot>(paths.size(), {v, std::nullopt});
  }
};

// The cores and the load average while the figures were taken: the anchors share the machine.
std::string machine_load() {
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  return std::to_string(std::thread::hardware_concurrency()) + " cores, load " + (load.empty() ? "unknown" : load);
}

double ms_since(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

double read_every_note(const vault_index::VaultIndexSnapshot& snap) {
  auto a = Clock::now();
  size_t bytes = 0;
  for (const auto& [path, e] : snap.entries()) {
    if (auto text = quillo::fs::read_file(path)) bytes += text->size();
  }
  double t = ms_since(a);
  if (bytes == 0) std::printf("  (no bytes read)\n");
  return t;
}

double stat_walk(const fs::path& root) {
  auto a = Clock::now();
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0) ++n;
  }
  double t = ms_since(a);
  if (n == 0) std::printf("  (nothing walked)\n");
  return t;
}

// The rows of the index, inserted afresh into an empty database of the same schema and pragmas:
// one prepared statement, one transaction (or one per `group` rows, as the worker commits), the
// rows in the order the sync wrote them.
double bulk_load(const fs::path& index_db, const fs::path& scratch, size_t group = 0) {
  auto failed = [](const char* step, const quillo::Error& e) {
    std::printf("  bulk load: %s failed: %s\n", step, e.to_string().c_str());
    return 0.0;
  };
  struct Row {
    std::string path, heading, preview, hash, vector;
    bool has_heading;
    int64_t index, count, start, end, mtime;
  };
  std::vector<Row> rows;
  {
    auto db = embeddings::open_read_only(index_db);
    if (!db) return failed("open", db.error());
    (void)db->set_busy_timeout(10000);  // the worker may be checkpointing
    auto st = db->prepare(
        "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, note_mtime_ns, "
        "content_hash, vector FROM note_chunk_embeddings ORDER BY rowid");
    if (!st) return failed("select", st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return failed("read", more.error());
      if (!*more) break;
      rows.push_back({std::string(st->column_blob(0)), std::string(st->column_blob(3)), std::string(st->column_blob(6)),
                      std::string(st->column_blob(8)), std::string(st->column_blob(9)), !st->column_is_null(3),
                      st->column_int64(1), st->column_int64(2), st->column_int64(4), st->column_int64(5),
                      st->column_int64(7)});
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  auto a = Clock::now();
  {
    auto out = embeddings::open_connection(scratch / "bulk.sqlite3");
    if (!out) return failed("open", out.error());
    (void)out->set_busy_timeout(10000);
    if (auto b = out->exec("BEGIN"); !b) return failed("begin", b.error());
    auto st = out->prepare(
        "INSERT INTO note_chunk_embeddings (note_path, chunk_index, chunk_count, heading, line_start, line_end, "
        "preview, note_mtime_ns, content_hash, provider, model, dimensions, vector, embedded_at_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return failed("prepare", st.error());
    size_t in_group = 0;
    for (const Row& r : rows) {
      if (group && in_group == group) {
        if (auto c = out->exec("COMMIT"); !c) return failed("commit", c.error());
        if (auto b = out->exec("BEGIN"); !b) return failed("begin", b.error());
        in_group = 0;
      }
      ++in_group;
      bool ok = st->bind_text(1, r.path) && st->bind_int64(2, r.index) && st->bind_int64(3, r.count) &&
                (r.has_heading ? st->bind_text(4, r.heading) : st->bind_null(4)) && st->bind_int64(5, r.start) &&
                st->bind_int64(6, r.end) && st->bind_text(7, r.preview) && st->bind_int64(8, r.mtime) &&
                st->bind_text(9, r.hash) && st->bind_text(10, embeddings::kProvider) &&
                st->bind_text(11, embeddings::kModel) && st->bind_int64(12, int64_t(embeddings::kDimensions)) &&
                st->bind_blob(13, r.vector.data(), r.vector.size()) && st->bind_int64(14, 1);
      quillo::Status ran = ok ? st->run() : quillo::Status(quillo::Error("bind"));
      st->reset();
      if (!ran) return failed("insert", ran.error());
    }
    if (auto c = out->exec("COMMIT"); !c) return failed("commit", c.error());
  }
  double t = ms_since(a);
  fs::remove_all(scratch, ec);
  return t;
}

// What a first sync must do besides storing its rows, each step alone on the same vault: plan every
// note (read, cut, hash, previews) against an empty index, find the images the notes show, and
// make the fresh vectors that the index keeps.
struct SyncSteps {
  double plan = 0, images = 0, vectors = 0;
};
SyncSteps sync_steps(const fs::path& vault, const vault_index::VaultIndexSnapshot& snap) {
  std::vector<vault_index::IndexedEntry> entries;
  for (const auto& [path, entry] : snap.entries()) entries.push_back(entry);
  SyncSteps out;
  embeddings::EmbeddingStatusState status;
  embeddings::EmbeddingCache working;
  embeddings::NoteChunkPlan plan;
  embeddings::ChunkPlanCounts counts;
  auto none = [](const std::string&) { return quillo::Result<std::optional<embeddings::EmbeddingVector>>(std::nullopt); };
  auto a = Clock::now();
  embeddings::plan_note_chunks(entries, vault, {}, working, none, status, plan, counts);
  out.plan = ms_since(a);
  embeddings::NoteScanMap scans;
  a = Clock::now();
  auto candidates = embeddings::collect_image_candidates(entries, vault, scans, status);
  out.images = ms_since(a);
  std::vector<embeddings::EmbeddingVector> kept;
  kept.reserve(plan.pending.size());
  a = Clock::now();
  for (size_t i = 0; i < plan.pending.size(); ++i)
    kept.push_back(embeddings::make_vector(std::vector<float>(embeddings::kDimensions, 1.0f / 32)));
  out.vectors = ms_since(a);
  return out;
}

double timed_sync(embeddings::VaultEmbeddingIndex& index, const vault_index::VaultIndexSnapshot& snap) {
  index.progress_state()->phase.store(0);
  auto a = Clock::now();
  if (!embeddings::sync_snapshot(index, snap)) {
    std::printf("  sync job not sent\n");
    return 0;
  }
  while (std::get<2>(index.progress()) != embeddings::EmbeddingPhase::Finished) ::usleep(1000);
  return ms_since(a);
}

void run(const fs::path& tmp, int notes) {
  fs::path vault = tmp / ("v" + std::to_string(notes));
  std::string cmd = "/usr/bin/python3 " QUILLO_SOURCE_DIR "/bench/make_vault.py " + vault.string() + " " +
                    std::to_string(notes) + " 1 > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("  could not generate the vault\n");
    return;
  }
  auto vi = vault_index::VaultIndex::build(vault);
  vi.ensure_full_scan();
  auto snap = vi.snapshot();

  auto loaded = embeddings::load_writable_index(vault);
  if (!loaded) {
    std::printf("  %s\n", loaded.error().to_string().c_str());
    return;
  }
  embeddings::WriterOptions options;
  options.make_helper = [] { return std::make_unique<InstantHelper>(); };
  options.disabled_reason = [] { return std::optional<std::string>(); };
  auto index = embeddings::start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));

  double read = read_every_note(snap);
  const uint64_t texts_before = g_texts.load();
  double full = timed_sync(*index, snap);
  const uint64_t texts = g_texts.load() - texts_before;
  uint64_t chunks = index->note_chunk_count();
  auto s = index->status();
  uint64_t calls_before = g_calls.load();
  // Medians of five turns each, alternating, so that both see the same machine.
  std::vector<double> walks, agains;
  for (int i = 0; i < 5; ++i) {
    walks.push_back(stat_walk(vault));
    agains.push_back(timed_sync(*index, snap));
  }
  std::sort(walks.begin(), walks.end());
  std::sort(agains.begin(), agains.end());
  double walk = walks[2], again = agains[2];
  uint64_t calls_after = g_calls.load();
  double bulk = bulk_load(loaded->first, tmp / "bulk");
  double grouped = bulk_load(loaded->first, tmp / "bulk", kWorkerGroupRows);
  SyncSteps steps = sync_steps(vault, snap);
  const double sum = grouped + steps.plan + steps.images + steps.vectors;

  std::printf("%d notes (%zu in the snapshot, %llu chunks, %llu texts sent, %llu issues; %s):\n", notes, snap.size(),
              (unsigned long long)chunks, (unsigned long long)texts,
              (unsigned long long)s.issues.size(), machine_load().c_str());
  std::printf("  full sync        %9.1f ms   plain read of every note %8.1f ms   ratio %5.2fx (goal <= 3x)\n", full,
              read, full / read);
  std::printf("  full sync        %9.1f ms   bulk load of its rows    %8.1f ms   ratio %5.2fx (goal <= 1.5x)\n", full,
              bulk, full / bulk);
  std::printf("  the sync's own steps, each alone (the sync writes while it asks for vectors): bulk load in the worker's "
              "groups of %zu rows %.1f ms, planning every note %.1f ms, finding the images %.1f ms, the fresh vectors "
              "%.1f ms: their sum %.1f ms = %.2fx the bulk load; full sync / this sum %.2fx\n",
              kWorkerGroupRows, grouped, steps.plan, steps.images, steps.vectors, sum, sum / bulk, full / sum);
  std::printf("  unchanged sync   %9.1f ms   walk and stat the vault  %8.1f ms   ratio %5.2fx (goal <= 1.5x; medians of 5)\n",
              again, walk, again / walk);
  std::printf("  helper calls in the unchanged syncs: %llu (goal 0)\n",
              (unsigned long long)(calls_after - calls_before));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 50000};
  // Our own settings and caches, with Smart Search on.
  const quillo::test_support::TestHome home("quillo-bench-sync");
  home.write_config(R"({"smart_search_enabled": true})");
  for (int n : sizes) run(home.dir(), n);
  return 0;
}
