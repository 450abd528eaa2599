// Smart Search index: a search over N cached 1024-float vectors beside a plain memory-speed scan
// of the same bytes on the same threads, and loading the cache from SQLite beside a bare SELECT
// loop over the same rows. Each search is also set beside OpenBLAS's sgemv and a partial sort of
// the same count of vectors, through /usr/bin/python3 with numpy (said so when missing). Usage: bench-smart_search [vector counts...] (100000 1000000 by
// default) [--load N] (rows for the load figure, 100000 by default).

#include "bench_util.hpp"

#include <quillo/embeddings/index.hpp>
#include "../src/embeddings/index_db.hpp"
#include <quillo/smart_search_switch/switch.hpp>
#include <quillo/test_support/temp.hpp>

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace quillo;
using namespace quillo::embeddings;
namespace fs = std::filesystem;

namespace {

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDimensions);
  for (auto& x : v) x = n(rng);
  return validate_vector(std::move(v)).value();
}

class CachedQuery : public QueryHelper {
 public:
  explicit CachedQuery(std::vector<float> v) : v_(std::move(v)) {}
  std::optional<std::string> disabled_reason() override { return std::nullopt; }
  Status ensure_ready(std::chrono::milliseconds) override { return {}; }
  Result<std::vector<std::vector<float>>> embed_query_texts(const std::vector<std::string>&) override {
    return std::vector<std::vector<float>>{v_};
  }

 private:
  std::vector<float> v_;
};

// Reads every byte of every vector into integer sums (AVX2 where the processor has it), on the
// scan's threads, 16 vectors side by side as the scoring reads them, so that both keep as many
// reads in flight; the result is kept so that nothing is dropped.
typedef uint32_t Words __attribute__((vector_size(32)));
constexpr size_t kSide = 16;

template <int Unused = 0>
inline __attribute__((always_inline)) uint32_t scan_range(const std::vector<const float*>& rows, size_t b, size_t e) {
  Words a0 = {}, a1 = {};
  for (size_t r = b; r < e; r += kSide) {
    size_t n = std::min(kSide, e - r);
    for (size_t off = 0; off < kDimensions * 4; off += 64)
      for (size_t i = 0; i < n; ++i) {
        const char* p = reinterpret_cast<const char*>(rows[r + i]) + off;
        Words w0, w1;
        std::memcpy(&w0, p, 32);
        std::memcpy(&w1, p + 32, 32);
        a0 += w0;
        a1 += w1;
      }
  }
  Words a = a0 + a1;
  uint32_t x = 0;
  for (int i = 0; i < 8; ++i) x += a[i];
  return x;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx2"))) uint32_t scan_range_avx2(const std::vector<const float*>& rows, size_t b, size_t e) {
  return scan_range(rows, b, e);
}
#endif

uint32_t scan_share(const std::vector<const float*>& rows, size_t b, size_t e) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (__builtin_cpu_supports("avx2")) return scan_range_avx2(rows, b, e);
#endif
  return scan_range(rows, b, e);
}

uint32_t memory_scan(const std::vector<const float*>& rows, unsigned threads) {
  std::vector<uint32_t> partial(threads, 0);
  auto run = [&](unsigned t) {
    size_t per = (rows.size() + threads - 1) / threads;
    partial[t] = scan_share(rows, std::min(rows.size(), per * t), std::min(rows.size(), per * (t + 1)));
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run, t);
  run(0);
  for (auto& th : pool) th.join();
  uint32_t x = 0;
  for (auto p : partial) x += p;
  return x;
}

// The median time of numpy's product of count x 1024 f32 rows with a query (OpenBLAS sgemv) and a
// partial sort for the best 10; negative when numpy is missing. OpenBLAS picks its own kernels.
double blas_anchor(size_t count) {
  std::string cmd =
      "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE /usr/bin/python3 -c '\n"
      "import sys, time\n"
      "try:\n"
      "    import numpy as np\n"
      "except ImportError:\n"
      "    print(-1); sys.exit(0)\n"
      "n = int(sys.argv[1]); rng = np.random.default_rng(5)\n"
      "m = rng.standard_normal((n, 1024), dtype=np.float32); q = rng.standard_normal(1024, dtype=np.float32)\n"
      "t = []\n"
      "for _ in range(7 if n >= 1000000 else 21):\n"
      "    a = time.perf_counter(); s = m @ q; k = np.argpartition(-s, 10)[:10]; k = k[np.argsort(-s[k])]\n"
      "    t.append(time.perf_counter() - a)\n"
      "print(sorted(t)[len(t) // 2] * 1e3)\n"
      "' " + std::to_string(count) + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double ms = -1;
  if (std::fscanf(f, "%lf", &ms) != 1) ms = -1;
  ::pclose(f);
  return ms;
}

void search_figure(size_t count) {
  const double blas = blas_anchor(count);
  std::mt19937 rng(7);
  EmbeddingCache cache;
  cache.notes.reserve(count);
  std::vector<const float*> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    CachedNoteChunkEmbedding c;
    c.note_path = "/vault/notes/note-" + std::to_string(i) + ".md";
    c.chunk_count = 1;
    c.preview = "preview";
    c.vector = make_vector(random_unit(rng));
    rows.push_back(c.vector->data());
    auto key = c.note_path;
    cache.notes[key].push_back(std::move(c));
  }
  VaultEmbeddingIndex index("/nowhere.sqlite3", std::move(cache));
  CachedQuery helper(random_unit(rng));
  unsigned threads = scan_threads(count);
  auto first = index.search("bench query", 10, 0, helper);  // warms the query cache and the layout
  if (!first.ok() || first->notes.size() != std::min<size_t>(10, count)) {
    std::fprintf(stderr, "search failed\n");
    std::exit(1);
  }
  volatile uint32_t sink = 0;
  int runs = count >= 1000000 ? 7 : 21;
  double scan = quillo_bench::median_ms(runs, [&] { sink = sink ^ memory_scan(rows, threads); });
  double search = quillo_bench::median_ms(runs, [&] { (void)index.search("bench query", 10, 0, helper); });
  std::vector<float> scores(count);
  auto query = random_unit(rng);
  double raw = quillo_bench::median_ms(
      runs, [&] { score_vectors(query.data(), kDimensions, rows.data(), count, scores.data(), threads); });
  double gb = double(count) * kDimensions * 4 / 1e9;
  std::string load;
  std::ifstream("/proc/loadavg") >> load;
  std::printf("search %zu vectors (%.2f GB) on %u threads (%u cores, load %s): search %.1f ms, scoring alone %.1f ms; "
              "anchor memory scan %.1f ms (%.1f GB/s): search/anchor %.2fx (goal <= 1.2x), scoring/anchor %.2fx\n",
              count, gb, threads, std::thread::hardware_concurrency(), load.c_str(), search, raw, scan,
              gb / (scan / 1e3), search / scan, raw / scan);
  if (blas < 0)
    std::printf("  anchor BLAS: no numpy for /usr/bin/python3, not measured\n");
  else
    std::printf("  anchor BLAS sgemv + partial sort (numpy, OpenBLAS) %.1f ms: search/BLAS %.2fx (goal <= 1.2x)\n",
                blas, search / blas);
}

void load_figure(size_t rows_wanted) {
  const quillo::test_support::TempDir dir("qbench");
  fs::path path = dir / "index.sqlite3";
  {
    auto db = open_connection(path).value();
    std::mt19937 rng(11);
    (void)db.exec("BEGIN");
    for (size_t i = 0; i < rows_wanted; ++i) {
      CachedNoteChunkEmbedding c;
      c.note_path = "/vault/notes/note-" + std::to_string(i / 4) + ".md";
      c.chunk_index = i % 4;
      c.chunk_count = 4;
      c.heading = "Heading";
      c.line_start = 1;
      c.line_end = 9;
      c.preview = std::string(200, 'p');
      c.content_hash = std::string(64, 'a');
      c.vector = make_vector(random_unit(rng));
      if (!upsert_note_chunk_embedding(db, c).ok()) std::exit(1);
    }
    (void)db.exec("COMMIT");
  }
  auto bare = [&] {
    auto db = open_read_only(path).value();
    auto st = db.prepare(
                    "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, "
                    "note_mtime_ns, content_hash, vector FROM note_chunk_embeddings WHERE provider = ?1 AND "
                    "model = ?2 AND dimensions = ?3 ORDER BY note_path, chunk_index")
                  .value();
    (void)st.bind_text(1, kProvider);
    (void)st.bind_text(2, kModel);
    (void)st.bind_int64(3, 1024);
    size_t n = 0, bytes = 0;
    while (st.step().value()) {
      for (int c : {0, 3, 6, 8}) bytes += st.column_blob(c).size();
      for (int c : {1, 2, 4, 5, 7}) bytes += size_t(st.column_int64(c));
      bytes += st.column_blob(9).size();
      ++n;
    }
    if (n != rows_wanted || bytes == 0) std::exit(1);
  };
  // The loaded cache is dropped outside the timed part: the bare loop keeps nothing either.
  std::optional<EmbeddingCache> kept;
  auto load = [&] {
    auto db = open_read_only(path).value();
    auto cache = load_cached_embeddings_snapshot(db);
    if (!cache.ok() || cache->note_chunk_count() != rows_wanted) std::exit(1);
    kept = std::move(*cache);
  };
  bare();  // page cache warm
  load();
  kept.reset();
  // Alternating, so that both see the same machine.
  std::vector<double> bares, loads;
  for (int i = 0; i < 7; ++i) {
    bares.push_back(quillo_bench::median_ms(1, bare));
    loads.push_back(quillo_bench::median_ms(1, load));
    kept.reset();
  }
  std::sort(bares.begin(), bares.end());
  std::sort(loads.begin(), loads.end());
  double t_bare = bares[bares.size() / 2], t_load = loads[loads.size() / 2];
  std::printf("cache load of %zu chunk rows: load %.1f ms, anchor bare SELECT loop %.1f ms: load/anchor %.2fx\n",
              rows_wanted, t_load, t_bare, t_load / t_bare);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<size_t> counts;
  size_t load_rows = 100000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--load" && i + 1 < argc) load_rows = std::stoul(argv[++i]);
    else counts.push_back(std::stoul(argv[i]));
  }
  if (counts.empty()) counts = {100000, 1000000};
  load_figure(load_rows);
  for (size_t n : counts) search_figure(n);
}
