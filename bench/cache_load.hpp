#pragma once
// The cache load of an index database beside its anchors, each run alone in a new process of the
// bench (as every `quillo-embed` run and every server start loads it), and again in this process.
// A bench that includes this answers `--fresh load|select|bare DB` with the milliseconds of one
// such run (see fresh_child).

#include "bench_util.hpp"

#include "../src/embeddings/index_db.hpp"

#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillo_bench {

// The load's own query: every chunk row of the model, in the load's order.
inline constexpr const char* kChunkRows =
    "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, note_mtime_ns, "
    "content_hash, vector FROM note_chunk_embeddings WHERE provider = ?1 AND model = ?2 AND dimensions = ?3 "
    "ORDER BY note_path, chunk_index";

// Memory taken fresh from the system in runs of 64 MiB, each asked for as huge pages as the load's
// vector blocks are; what was handed out is kept until the end, as a cache keeps its vectors.
// After reuse() the same memory is handed out again, as later loads reuse the blocks of earlier
// ones.
class FreshMemory {
 public:
  FreshMemory() = default;
  FreshMemory(const FreshMemory&) = delete;
  FreshMemory& operator=(const FreshMemory&) = delete;
  ~FreshMemory() {
    for (const Run& r : runs_) ::munmap(r.map, r.map_size);
  }
  char* take(size_t n) {
    if (left_ < n) {
      if (++current_ >= runs_.size() && !map_run(n)) return nullptr;
      next_ = runs_[current_].start;
      left_ = runs_[current_].size;
      if (left_ < n) return nullptr;
    }
    char* out = next_;
    next_ += n;
    left_ -= n;
    return out;
  }
  void reuse() {
    current_ = size_t(-1);
    left_ = 0;
  }

 private:
  struct Run {
    void* map;
    size_t map_size;
    char* start;
    size_t size;
  };
  bool map_run(size_t n) {
    const size_t huge = size_t(2) << 20, size = std::max(size_t(64) << 20, n), span = size + huge;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    char* start = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1));
#ifdef MADV_HUGEPAGE
    (void)::madvise(start, size, MADV_HUGEPAGE);
#endif
    runs_.push_back({p, span, start, size});
    current_ = runs_.size() - 1;
    return true;
  }
  std::vector<Run> runs_;
  size_t current_ = size_t(-1);
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Steps through every chunk row of `db` and reads each column (the text and blob columns by their
// bytes); with `memory`, each vector blob is also copied there. The rows seen, or 0 on failure.
// Anchor "copying SELECT": SQLite's own row loop plus one copy of every vector into fresh memory
// is what any load into memory must pay; the cache load adds only its maps, strings and checks.
inline size_t select_rows(const std::filesystem::path& db, FreshMemory* memory) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return sqlite3_close(h), 0;
  sqlite3_stmt* st = nullptr;
  size_t n = 0, bytes = 0;
  if (sqlite3_prepare_v2(h, kChunkRows, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, quillo::embeddings::kProvider, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(st, 2, quillo::embeddings::kModel, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_int64(st, 3, int64_t(quillo::embeddings::kDimensions)) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c : {0, 3, 6, 8}) bytes += size_t(sqlite3_column_bytes(st, c)) + (sqlite3_column_text(st, c) != nullptr);
      for (int c : {1, 2, 4, 5, 7}) bytes += size_t(sqlite3_column_int64(st, c));
      const void* blob = sqlite3_column_blob(st, 9);
      const size_t size = size_t(sqlite3_column_bytes(st, 9));
      if (memory && size) {
        char* to = memory->take(size);
        if (!to) break;
        std::memcpy(to, blob, size);
      }
      bytes += size;
      ++n;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return bytes ? n : 0;
}

// Extra, no goal: the copying SELECT that also keeps every text column of every row in a string of
// its own on the heap: what the texts a cache keeps (a chunk's path, heading, preview and hash)
// cost in fresh heap pages when each has an allocation of its own; the cache lays them side by
// side in blocks instead.
inline size_t select_rows_with_texts(const std::filesystem::path& db, FreshMemory& memory,
                                     std::vector<std::string>& texts) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return sqlite3_close(h), 0;
  sqlite3_stmt* st = nullptr;
  size_t n = 0;
  if (sqlite3_prepare_v2(h, kChunkRows, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, quillo::embeddings::kProvider, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(st, 2, quillo::embeddings::kModel, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_int64(st, 3, int64_t(quillo::embeddings::kDimensions)) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c : {0, 3, 6, 8})
        if (const unsigned char* t = sqlite3_column_text(st, c))
          texts.emplace_back(reinterpret_cast<const char*>(t), size_t(sqlite3_column_bytes(st, c)));
      const void* blob = sqlite3_column_blob(st, 9);
      const size_t size = size_t(sqlite3_column_bytes(st, 9));
      char* to = size ? memory.take(size) : nullptr;
      if (size && !to) break;
      if (size) std::memcpy(to, blob, size);
      ++n;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// The product's cache load of `db`: its rows, or 0 on failure. The cache lives in `kept`.
inline size_t cache_load(const std::filesystem::path& db, std::optional<quillo::embeddings::EmbeddingCache>& kept) {
  auto c = quillo::embeddings::open_read_only(db);
  if (!c) return 0;
  auto cache = quillo::embeddings::load_cached_embeddings_snapshot(*c);
  if (!cache) return 0;
  kept = std::move(*cache);
  return kept->note_chunk_count();
}

// `--fresh MODE DB` in a new process: one run of MODE, its milliseconds printed with the rows.
inline int fresh_child(const std::string& mode, const std::filesystem::path& db) {
  size_t rows = 0;
  std::optional<quillo::embeddings::EmbeddingCache> kept;
  FreshMemory memory;
  std::vector<std::string> texts;
  double ms = time_ms([&] {
    if (mode == "load") rows = cache_load(db, kept);
    else if (mode == "select") rows = select_rows(db, &memory);
    else if (mode == "texts") rows = select_rows_with_texts(db, memory, texts);
    else if (mode == "bare") rows = select_rows(db, nullptr);
  });
  if (rows == 0) return 1;
  std::printf("%.3f %zu\n", ms, rows);
  return 0;
}

// The milliseconds of one `--fresh MODE DB` run in a new process of this program, after
// settle_memory(); negative when it failed.
inline double spawn_fresh(const std::string& mode, const std::filesystem::path& db, size_t rows) {
  settle_memory();
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return -1;
  self[n] = 0;
  // One OpenBLAS thread: a bench that links it would otherwise start a pool at load whose threads
  // spin for their first tens of milliseconds, beside the timed run, which no product process has.
  std::string cmd = "OPENBLAS_NUM_THREADS=1 '" + std::string(self) + "' --fresh " + mode + " '" + db.string() + "'";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  double ms = -1;
  size_t seen = 0;
  if (std::fscanf(f, "%lf %zu", &ms, &seen) != 2 || seen != rows) ms = -1;
  if (::pclose(f) != 0) ms = -1;
  return ms;
}

// Prints the cache load of the `rows` chunk rows of `db` against the copying SELECT: first loads in
// new processes (medians of `runs` alternating runs) and later loads in this process, each beside
// the plain bare loop. Goals: the load at most 1.3x the copying SELECT, both ways.
inline void print_cache_load(const std::filesystem::path& db, size_t rows, const std::string& what, int runs = 7) {
  std::vector<double> loads, selects, bares, with_texts;
  for (int i = 0; i < runs; ++i) {
    loads.push_back(spawn_fresh("load", db, rows));
    selects.push_back(spawn_fresh("select", db, rows));
    bares.push_back(spawn_fresh("bare", db, rows));
    with_texts.push_back(spawn_fresh("texts", db, rows));
  }
  for (double t : loads) if (t < 0) return (void)std::printf("cache load of %s: a fresh load failed\n", what.c_str());
  for (double t : selects) if (t < 0) return (void)std::printf("cache load of %s: a fresh SELECT failed\n", what.c_str());
  // Later loads: this process loads again and again, as a server reloads after a change.
  std::vector<double> later, later_selects, later_bares;
  std::optional<quillo::embeddings::EmbeddingCache> kept;
  FreshMemory memory;
  (void)cache_load(db, kept);
  kept.reset();
  (void)select_rows(db, &memory);
  for (int i = 0; i < runs; ++i) {
    // The cache of the previous load is dropped outside the timed part; the SELECT copies into the
    // memory of its previous run, as the load reuses the blocks of the previous load.
    later.push_back(time_ms([&] { (void)cache_load(db, kept); }));
    kept.reset();
    memory.reuse();
    later_selects.push_back(time_ms([&] { (void)select_rows(db, &memory); }));
    later_bares.push_back(time_ms([&] { (void)select_rows(db, nullptr); }));
  }
  const double load = median(loads), select = median(selects), bare = median(bares);
  const double l2 = median(later), s2 = median(later_selects), b2 = median(later_bares);
  std::printf("cache load of %s (%zu chunk rows; medians of %d alternating runs, each new process after a 2.5 s pause; %s):\n", what.c_str(), rows, runs,
              machine().c_str());
  std::printf("  first load in a fresh process %8.1f ms   copying SELECT in a fresh process %8.1f ms   %.2fx (goal <= "
              "1.3x fresh process)   plain bare loop %.1f ms\n",
              load, select, load / select, bare);
  std::printf("  later load in this process    %8.1f ms   copying SELECT in this process    %8.1f ms   %.2fx (goal <= "
              "1.3x copying SELECT)   plain bare loop %.1f ms\n",
              l2, s2, l2 / s2, b2);
  std::printf("  extras, no goal: copying SELECT keeping every text column in a heap string of its own, in a fresh "
              "process %.1f ms (first load / that %.2fx)\n",
              median(with_texts), load / median(with_texts));
}

}  // namespace quillo_bench
