// Smart Search index: a search over N cached 1024-float vectors beside its anchors on the same
// bytes in the same minute: a plain forward read on resident threads ("plain read") and OpenBLAS's
// sgemv plus a one-pass top 10 ("C BLAS"), and beside the plain read the search's floors: its
// bit-exact scoring alone and that scan's reads alone; numpy's product is printed as an extra
// (through /usr/bin/python3, said so when missing). Loading the cache from SQLite is set beside a bare
// SELECT loop over the same rows. Usage: bench-smart_search [vector counts...] (100000 1000000
// by default) [--load N] (rows for the load figure, 100000 by default, 0 for none) [--no-numpy].

#include "bench_util.hpp"
#include "cache_load.hpp"

#include <quillo/embeddings/index.hpp>
#include "../src/embeddings/index_db.hpp"
#include "../src/embeddings/read_ahead.hpp"
#include <quillo/smart_search_switch/switch.hpp>
#include <quillo/test_support/temp.hpp>

#include <cblas.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <span>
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

// The vectors of a search figure, side by side in one mapping asked for as huge pages (as a load
// lays them in blocks of 2 MiB): the cache's vectors show these bytes, so that the search and
// both anchors read the same memory.
struct Matrix {
  float* values = nullptr;
  size_t count = 0;
  std::vector<std::span<const float>> views;
  explicit Matrix(size_t n) : count(n), views(n) {
    void* p = ::mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      std::fprintf(stderr, "no memory for %zu vectors\n", n);
      std::exit(1);
    }
#ifdef MADV_HUGEPAGE
    (void)::madvise(p, bytes(), MADV_HUGEPAGE);
#endif
    values = static_cast<float*>(p);
    for (size_t i = 0; i < n; ++i) views[i] = {values + i * kDimensions, kDimensions};
  }
  ~Matrix() { ::munmap(values, bytes()); }
  size_t bytes() const { return count * kDimensions * sizeof(float); }
};

// Unit vectors of a cheap generator, each seeded by its index, filled on every core.
void fill_unit_vectors(Matrix& m) {
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  auto fill = [&](unsigned t) {
    for (size_t i = t; i < m.count; i += threads) {
      uint64_t s = 0x9e3779b97f4a7c15ull * (i + 1);
      float* v = m.values + i * kDimensions;
      double norm = 0;
      for (size_t d = 0; d < kDimensions; ++d) {
        s ^= s << 13, s ^= s >> 7, s ^= s << 17;
        v[d] = float(int32_t(uint32_t(s >> 32))) * (1.0f / 2147483648.0f);
        norm += double(v[d]) * v[d];
      }
      const float scale = float(1 / std::sqrt(norm));
      for (size_t d = 0; d < kDimensions; ++d) v[d] *= scale;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(fill, t);
  fill(0);
  for (auto& th : pool) th.join();
}

// Anchor "plain read": each resident thread reads its own contiguous share of the vector bytes
// front to back in wide loads, prefetching ahead, and only adds them up. No scan can read the
// same bytes in less time: it is the floor that memory sets, whatever the scan computes.
typedef uint64_t Wide __attribute__((vector_size(64)));
constexpr size_t kReadAhead = 2048;  // bytes prefetched ahead of the loads

template <int Unused = 0>
inline __attribute__((always_inline)) uint64_t read_forward(const char* p, size_t bytes) {
  Wide a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (size_t off = 0; off < bytes; off += 256) {
    const char* q = p + off;
    for (size_t line = 0; line < 256; line += 64) __builtin_prefetch(q + kReadAhead + line);
    Wide w0, w1, w2, w3;
    std::memcpy(&w0, q, 64);
    std::memcpy(&w1, q + 64, 64);
    std::memcpy(&w2, q + 128, 64);
    std::memcpy(&w3, q + 192, 64);
    a0 += w0, a1 += w1, a2 += w2, a3 += w3;
  }
  Wide a = a0 + a1 + a2 + a3;
  uint64_t x = 0;
  for (int i = 0; i < 8; ++i) x += a[i];
  return x;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx512f"))) uint64_t read_forward_avx512(const char* p, size_t bytes) {
  return read_forward(p, bytes);
}
__attribute__((target("avx2"))) uint64_t read_forward_avx2(const char* p, size_t bytes) { return read_forward(p, bytes); }
#endif

uint64_t read_share(const char* p, size_t bytes) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (__builtin_cpu_supports("avx512f")) return read_forward_avx512(p, bytes);
  if (__builtin_cpu_supports("avx2")) return read_forward_avx2(p, bytes);
#endif
  return read_forward(p, bytes);
}

uint64_t plain_read(const Matrix& m, quillo_bench::ResidentThreads& threads) {
  std::vector<uint64_t> partial(threads.size(), 0);
  const size_t n = threads.size();
  threads.run([&](unsigned t) {
    size_t per = (m.count + n - 1) / n, b = std::min(m.count, per * t), e = std::min(m.count, per * (t + 1));
    partial[t] = read_share(reinterpret_cast<const char*>(m.values + b * kDimensions), (e - b) * kDimensions * 4);
  });
  uint64_t x = 0;
  for (auto p : partial) x += p;
  return x;
}

// The floor under the search's own scan: its reads alone, the same loads in the same order with
// the same read-ahead (W vectors side by side, as every bit-exact sum in index order needs), adding
// the values up in any order. What the scan pays beyond this is its arithmetic; what this pays
// beyond the plain read is the reading of W vectors side by side.
template <int W>
struct FloatLanes {
  typedef float V __attribute__((vector_size(W * sizeof(float))));
};

template <int W>
inline __attribute__((always_inline)) uint64_t scan_reads(const float* const* rows, size_t begin, size_t end) {
  using V = typename FloatLanes<W>::V;
  V a0 = {}, a1 = {};
  for (size_t g = begin; g < end; ++g) {
    const float* const* p = rows + g * W;
    GroupReadAhead<W> ahead(g + 1 < end ? p + W : nullptr, kDimensions);
    for (size_t d = 0; d < kDimensions; d += W) {
      ahead.step();
      for (int i = 0; i < W; i += 2) {
        V x, y;
        std::memcpy(&x, p[i] + d, sizeof(V));
        std::memcpy(&y, p[i + 1] + d, sizeof(V));
        a0 += x, a1 += y;
      }
    }
  }
  V a = a0 + a1;
  float x = 0;
  for (int i = 0; i < W; ++i) x += a[i];
  uint64_t bits = 0;
  std::memcpy(&bits, &x, sizeof x);
  return bits;
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("avx512f"))) uint64_t scan_reads_16(const float* const* rows, size_t b, size_t e) {
  return scan_reads<16>(rows, b, e);
}
__attribute__((target("avx2"))) uint64_t scan_reads_8(const float* const* rows, size_t b, size_t e) {
  return scan_reads<8>(rows, b, e);
}
#endif

// On the plain read's threads, one share of the groups each, as the scan splits them; the last
// group's missing rows are left out.
uint64_t scan_reads_alone(const std::vector<const float*>& rows, quillo_bench::ResidentThreads& threads) {
  size_t width = 4;
  uint64_t (*run)(const float* const*, size_t, size_t) = [](const float* const* r, size_t b, size_t e) {
    return scan_reads<4>(r, b, e);
  };
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
  if (__builtin_cpu_supports("avx512f")) width = 16, run = scan_reads_16;
  else if (__builtin_cpu_supports("avx2")) width = 8, run = scan_reads_8;
#endif
  const size_t groups = rows.size() / width, n = threads.size(), per = (groups + n - 1) / n;
  std::vector<uint64_t> partial(n, 0);
  threads.run([&](unsigned t) {
    const size_t b = std::min(groups, per * t), e = std::min(groups, per * (t + 1));
    if (b < e) partial[t] = run(rows.data(), b, e);
  });
  uint64_t x = 0;
  for (auto p : partial) x ^= p;
  return x;
}

// Anchor "C BLAS": OpenBLAS's sgemv of the row-major matrix by the query into a buffer made once,
// on OpenBLAS's own resident threads and kernels, then one pass over the scores keeping the best
// `k` in a sorted array. A library product tuned per processor plus the cheapest top-k: what a
// search written plainly in C on the same bytes costs.
void c_blas_search(const float* matrix, size_t n, const float* query, float* scores, size_t k, size_t* best,
                   float* best_scores, size_t* kept) {
  cblas_sgemv(CblasRowMajor, CblasNoTrans, (blasint)n, (blasint)kDimensions, 1.0f, matrix, (blasint)kDimensions, query,
              1, 0.0f, scores, 1);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    float s = scores[i];
    if (m == k && !(s > best_scores[k - 1])) continue;
    size_t j = m < k ? m++ : k - 1;
    while (j > 0 && best_scores[j - 1] < s) {
      best_scores[j] = best_scores[j - 1];
      best[j] = best[j - 1];
      --j;
    }
    best_scores[j] = s;
    best[j] = i;
  }
  *kept = m;
}

// The median time of numpy's product of count x 1024 f32 rows with a query (OpenBLAS sgemv) and a
// partial sort for the best 10; negative when numpy is missing. A printed extra only: numpy makes
// fresh temporaries and sorts on one thread, so it is no floor.
double numpy_extra(size_t count) {
  std::string cmd =
      "/usr/bin/python3 -c '\n"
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

void search_figure(size_t count, bool numpy) {
  const double np_ms = numpy ? numpy_extra(count) : -1;
  std::mt19937 rng(7);
  auto matrix = std::make_shared<Matrix>(count);
  fill_unit_vectors(*matrix);
  EmbeddingCache cache;
  cache.notes.reserve(count);
  std::vector<const float*> rows;
  rows.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    CachedNoteChunkEmbedding c;
    c.note_path = "/vault/notes/note-" + std::to_string(i) + ".md";
    c.chunk_count = 1;
    c.preview = "preview";
    c.vector = EmbeddingVector(matrix, &matrix->views[i]);
    rows.push_back(c.vector->data());
    std::string key = c.note_path.str();
    cache.notes[key].push_back(std::move(c));
  }
  VaultEmbeddingIndex index("/nowhere.sqlite3", std::move(cache));
  const auto query = random_unit(rng);
  CachedQuery helper(query);
  const unsigned threads = scan_threads(count);
  quillo_bench::ResidentThreads readers(threads);
  openblas_set_num_threads(int(threads));
  std::vector<float> blas_scores(count), scores(count);
  size_t best[10], kept = 0;
  float best_scores[10];
  auto first = index.search("bench query", 10, 0, helper);  // warms the query cache and the layout
  if (!first.ok() || first->notes.size() != std::min<size_t>(10, count)) {
    std::fprintf(stderr, "search failed\n");
    std::exit(1);
  }
  c_blas_search(matrix->values, count, query.data(), blas_scores.data(), 10, best, best_scores, &kept);
  // The same notes as the C anchor found, by path (its scores are summed in another order).
  size_t same = 0;
  for (size_t i = 0; i < kept && i < first->notes.size(); ++i)
    same += first->notes[i].note_path == "/vault/notes/note-" + std::to_string(best[i]) + ".md";
  // The search's results checked against the plain sequential sums of every vector: its scores
  // bit for bit, and no vector outside its 10 scoring above the last of them.
  size_t exact = 0, above = 0;
  {
    const std::vector<float> searched = validate_vector(query).value();  // as the search checks it
    std::vector<float> sums(count);
    std::vector<std::thread> pool;
    const unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t)
      pool.emplace_back([&, t] {
        for (size_t i = t; i < count; i += n)
          sums[i] = dot_product(searched.data(), kDimensions, matrix->values + i * kDimensions, kDimensions);
      });
    for (auto& th : pool) th.join();
    std::vector<bool> in_result(count, false);
    for (const auto& hit : first->notes) {
      const size_t i = std::stoul(hit.note_path.substr(hit.note_path.rfind('-') + 1));
      in_result[i] = true;
      exact += std::memcmp(&sums[i], &hit.score, sizeof(float)) == 0;
    }
    const float last = first->notes.back().score;
    for (size_t i = 0; i < count; ++i) above += !in_result[i] && sums[i] > last;
  }
  volatile uint64_t sink = 0;
  const int runs = count >= 1000000 ? 7 : 21;
  std::vector<double> reads, blases, searches, scorings, scan_readings;
  const std::string load_before = quillo_bench::load_average();
  // Alternating, each in its turn first, so that all see the same minute of the machine.
  std::vector<std::function<void()>> turn = {
      [&] { reads.push_back(quillo_bench::time_ms([&] { sink = sink ^ plain_read(*matrix, readers); })); },
      [&] {
        blases.push_back(quillo_bench::time_ms([&] {
          c_blas_search(matrix->values, count, query.data(), blas_scores.data(), 10, best, best_scores, &kept);
        }));
      },
      [&] { searches.push_back(quillo_bench::time_ms([&] { (void)index.search("bench query", 10, 0, helper); })); },
      [&] {
        scorings.push_back(quillo_bench::time_ms(
            [&] { score_vectors(query.data(), kDimensions, rows.data(), count, scores.data(), threads); }));
      },
      [&] { scan_readings.push_back(quillo_bench::time_ms([&] { sink = sink ^ scan_reads_alone(rows, readers); })); },
  };
  for (int r = 0; r < runs; ++r)
    for (size_t i = 0; i < turn.size(); ++i) turn[(r + i) % turn.size()]();
  const double read = quillo_bench::median(reads), blas = quillo_bench::median(blases),
               search = quillo_bench::median(searches), scoring = quillo_bench::median(scorings),
               scan_read = quillo_bench::median(scan_readings);
  const double gb = double(matrix->bytes()) / 1e9;
  std::printf("search of %zu vectors (%.2f GB) for the best 10, on %u threads; medians of %d alternating runs; %s "
              "(load %s before):\n",
              count, gb, threads, runs, quillo_bench::machine().c_str(), load_before.c_str());
  std::printf("  search %8.2f ms   plain read %8.2f ms (%.1f GB/s)   %.2fx (goal <= 1.1x plain read); floor: the "
              "bit-exact scoring alone %.2f ms = %.2fx, its reads alone %.2f ms = %.2fx\n",
              search, read, gb / (read / 1e3), search / read, scoring, scoring / read, scan_read, scan_read / read);
  std::printf("  search %8.2f ms   C BLAS     %8.2f ms               %.2fx (goal <= 1.2x C BLAS)\n", search, blas,
              search / blas);
  std::printf("  C BLAS: cblas_sgemv (OpenBLAS %s, core %s, %d threads) + one pass keeping 10; %zu of its 10 are the "
              "search's 10\n",
              openblas_get_config(), openblas_get_corename(), openblas_get_num_threads(), same);
  std::printf("  results: %zu of the search's %zu scores equal the sequential f32 sums bit for bit; %zu vectors outside "
              "them score higher than the last (goal: all, and 0)\n",
              exact, first->notes.size(), above);
  std::printf("  floor: the scoring alone is the scan's bit-exact sums of every vector, no top-k, no layout; its "
              "reads alone the same loads and read-ahead adding the values in any order\n");
  if (np_ms >= 0) std::printf("  extra, no goal: numpy m @ q + argpartition %.2f ms = search %.2fx that\n", np_ms, search / np_ms);
}

// An index database of `rows_wanted` generated chunk rows, four to a note.
void make_database(const fs::path& path, size_t rows_wanted) {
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
}

void load_figure(size_t rows_wanted) {
  const quillo::test_support::TempDir dir("qbench");
  const fs::path path = dir / "index.sqlite3";
  make_database(path, rows_wanted);
  (void)quillo_bench::select_rows(path, static_cast<quillo_bench::FreshMemory*>(nullptr));  // page cache warm
  quillo_bench::print_cache_load(path, rows_wanted, "generated rows");
}

}  // namespace

int main(int argc, char** argv) {
  // OpenBLAS reads these once, when it is loaded: this machine's settings pin it to another
  // processor's kernels. The bench runs again without them, so that OpenBLAS (and numpy's) pick
  // their own.
  // OpenBLAS's threads also spin for about 2^28 cycles (a tenth of a second) after each call
  // before they sleep: they held most of the cores through the plain read and the search that
  // followed the C BLAS turn. At its least they sleep at once, as every other turn's threads do
  // and as they all would between a user's searches.
  const char* timeout = ::getenv("OPENBLAS_THREAD_TIMEOUT");
  if (::getenv("OPENBLAS_CORETYPE") || ::getenv("OPENBLAS_L2_SIZE") || !timeout || std::string(timeout) != "4") {
    ::unsetenv("OPENBLAS_CORETYPE");
    ::unsetenv("OPENBLAS_L2_SIZE");
    ::setenv("OPENBLAS_THREAD_TIMEOUT", "4", 1);
    ::execv("/proc/self/exe", argv);
    ::execvp(argv[0], argv);
    std::fprintf(stderr, "could not run again without the OpenBLAS settings\n");
    return 1;
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--fresh") return quillo_bench::fresh_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--make-database") return make_database(argv[2], std::stoul(argv[3])), 0;
  std::vector<size_t> counts;
  size_t load_rows = 100000;
  bool numpy = true, two_cores = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--load" && i + 1 < argc) load_rows = std::stoul(argv[++i]);
    else if (std::string(argv[i]) == "--no-numpy") numpy = false;
    else if (std::string(argv[i]) == "--two-cores") two_cores = true;
    else counts.push_back(std::stoul(argv[i]));
  }
  if (counts.empty()) counts = {100000, 1000000};
  if (two_cores) std::printf("== the same on two cores (taskset -c 0,1), the goals unchanged:\n");
  if (load_rows) load_figure(load_rows);
  for (size_t n : counts) search_figure(n, numpy && !two_cores);
  if (two_cores) return 0;
  // The same figures in a process held to two cores, as a small machine or a busy one gives them.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::printf("(this program's path is unknown: no two-core figures)\n"), 0;
  std::string again = "taskset -c 0,1 '" + self.string() + "' --two-cores --load " + std::to_string(load_rows);
  for (size_t n : counts) again += " " + std::to_string(n);
  std::fflush(stdout);
  if (std::system("taskset -c 0 true > /dev/null 2>&1") != 0) return std::printf("(taskset is missing: no two-core figures)\n"), 0;
  return std::system(again.c_str()) == 0 ? 0 : 1;
}
