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

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quillo/base/parallel.hpp"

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

// Memory taken fresh from the system in blocks of 2 MiB (the load's block: 512 vectors), each asked
// for as a huge page, and faulted in ahead of the copy on as many threads of their own as the
// load's prefault starts (all cores but the reading and the checking one, 1 to 4), each keeping
// 4 blocks ready; when none is ready the copy takes a block itself and faults it in as it writes.
// Anchor "copying SELECT, faulted ahead": what a load that zeroes its fresh pages side by side,
// as the product does, must pay at the least.
class PrefaultedMemory {
 public:
  static constexpr size_t kBlock = size_t(2) << 20;
  explicit PrefaultedMemory(size_t blocks_at_most) : to_make_(blocks_at_most) {
    if (blocks_at_most == 0) return;
    const unsigned cores = quillo::parallel::worker_count();
    const unsigned threads = std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 4u);
    ahead_ = 4 * threads;
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  PrefaultedMemory(const PrefaultedMemory&) = delete;
  PrefaultedMemory& operator=(const PrefaultedMemory&) = delete;
  ~PrefaultedMemory() {
    {
      std::lock_guard l(m_);
      stopping_ = true;
    }
    wanted_.notify_all();
    for (auto& t : threads_) t.join();
    for (void* b : ready_) ::munmap(b, kBlock);
    for (void* b : taken_) ::munmap(b, kBlock);
  }
  char* take(size_t n) {
    if (left_ < n) {
      if (n > kBlock) return nullptr;
      void* block = nullptr;
      {
        std::lock_guard l(m_);
        if (!ready_.empty()) {
          block = ready_.back();
          ready_.pop_back();
        }
      }
      wanted_.notify_one();
      if (!block) block = map_block();
      if (!block) return nullptr;
      taken_.push_back(block);
      next_ = static_cast<char*>(block);
      left_ = kBlock;
    }
    char* out = next_;
    next_ += n;
    left_ -= n;
    return out;
  }

 private:
  static void* map_block() {
    const size_t span = kBlock * 2;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    char* start = static_cast<char*>(raw);
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kBlock - 1) & ~(kBlock - 1));
    if (aligned > start) ::munmap(start, size_t(aligned - start));
    if (char* end = aligned + kBlock; end < start + span) ::munmap(end, size_t(start + span - end));
#ifdef MADV_HUGEPAGE
    (void)::madvise(aligned, kBlock, MADV_HUGEPAGE);
#endif
    return aligned;
  }
  void work() {
    std::unique_lock l(m_);
    for (;;) {
      wanted_.wait(l, [&] { return stopping_ || (to_make_ > 0 && ready_.size() + making_ < ahead_); });
      if (stopping_) return;
      --to_make_;
      ++making_;
      l.unlock();
      void* block = map_block();
      if (block)
        for (size_t at = 0; at < kBlock; at += 4096) static_cast<volatile char*>(block)[at] = 0;
      l.lock();
      --making_;
      if (!block) to_make_ = 0;
      else ready_.push_back(block);
    }
  }
  std::mutex m_;
  std::condition_variable wanted_;
  std::vector<void*> ready_, taken_;
  size_t to_make_, making_ = 0, ahead_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  char* next_ = nullptr;
  size_t left_ = 0;
};

// Steps through every chunk row of `db` and reads each column (the text and blob columns by their
// bytes); with `memory`, each vector blob and each text is also copied there, side by side. The
// rows seen, or 0 on failure.
// Anchor "copying SELECT": SQLite's own row loop plus one copy of every vector and every text into
// fresh memory is what any load into memory must pay; the cache load adds only its maps, chunk
// records and checks.
// The connection is opened without SQLite's per-call lock, as the load's own is.
template <class Memory>
size_t select_rows(const std::filesystem::path& db, Memory* memory) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return sqlite3_close(h), 0;
  sqlite3_stmt* st = nullptr;
  size_t n = 0, bytes = 0;
  if (sqlite3_prepare_v2(h, kChunkRows, -1, &st, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(st, 1, quillo::embeddings::kProvider, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_text(st, 2, quillo::embeddings::kModel, -1, SQLITE_STATIC) == SQLITE_OK &&
      sqlite3_bind_int64(st, 3, int64_t(quillo::embeddings::kDimensions)) == SQLITE_OK) {
    const char* last_path = nullptr;  // the copy of the path of the rows before
    size_t last_path_size = 0;
    bool full = false;
    while (!full && sqlite3_step(st) == SQLITE_ROW) {
      for (int c : {0, 3, 6, 8}) {
        const unsigned char* text = sqlite3_column_text(st, c);
        const size_t size = size_t(sqlite3_column_bytes(st, c));
        bytes += size + (text != nullptr);
        // Every text is kept once, a note's path once for its chunks, as a cache must keep them.
        if (!memory || !text || size == 0) continue;
        if (c == 0 && last_path && size == last_path_size && std::memcmp(last_path, text, size) == 0) continue;
        char* to = memory->take(size);
        if (!to) {
          full = true;
          break;
        }
        std::memcpy(to, text, size);
        if (c == 0) last_path = to, last_path_size = size;
      }
      if (full) break;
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
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
    return sqlite3_close(h), 0;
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
  std::error_code ec;
  const size_t bytes = std::filesystem::file_size(db, ec);
  std::optional<PrefaultedMemory> ahead;  // given back after the clock stops, as the cache's memory is kept
  double ms = time_ms([&] {
    if (mode == "load") {
      rows = cache_load(db, kept);
    } else if (mode == "select") {
      rows = select_rows(db, &memory);
    } else if (mode == "prefaulted") {
      // As many blocks at most as the load's prefault makes for a database of this size, and none
      // for a database of 8 MiB or less, which the load reads without a prefault.
      const bool large = !ec && bytes > (size_t(8) << 20);
      ahead.emplace(large ? bytes / PrefaultedMemory::kBlock + bytes / PrefaultedMemory::kBlock / 8 + 2 : 0);
      rows = select_rows(db, &*ahead);
    } else if (mode == "texts") {
      rows = select_rows_with_texts(db, memory, texts);
    } else if (mode == "bare") {
      rows = select_rows(db, static_cast<FreshMemory*>(nullptr));
    }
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
// new processes (medians of `runs` alternating runs) against the SELECT whose fresh memory is
// faulted in ahead on the load's own number of threads, and later loads in this process (whose
// memory is reused, nothing to fault in) against the one-thread copy, each beside the plain bare
// loop. Goals: the load at most 1.3x the copying SELECT, both ways.
// The fresh-process anchors it measured (medians, ms), for a bench whose other floors hold the same
// SELECT: measured once in a run, so that every figure that rests on it rests on the same value.
struct FreshSelects {
  double one_thread = -1, faulted_ahead = -1;
};
inline FreshSelects print_cache_load(const std::filesystem::path& db, size_t rows, const std::string& what,
                                     int runs = 7) {
  std::vector<double> loads, selects, ahead, bares, with_texts;
  for (int i = 0; i < runs; ++i) {
    loads.push_back(spawn_fresh("load", db, rows));
    ahead.push_back(spawn_fresh("prefaulted", db, rows));
    selects.push_back(spawn_fresh("select", db, rows));
    bares.push_back(spawn_fresh("bare", db, rows));
    with_texts.push_back(spawn_fresh("texts", db, rows));
  }
  for (double t : loads) if (t < 0) return std::printf("cache load of %s: a fresh load failed\n", what.c_str()), FreshSelects{};
  for (double t : selects) if (t < 0) return std::printf("cache load of %s: a fresh SELECT failed\n", what.c_str()), FreshSelects{};
  for (double t : ahead)
    if (t < 0) return std::printf("cache load of %s: a fresh SELECT faulted ahead failed\n", what.c_str()), FreshSelects{};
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
    later_bares.push_back(time_ms([&] { (void)select_rows(db, static_cast<FreshMemory*>(nullptr)); }));
  }
  const double load = median(loads), select = median(selects), bare = median(bares), faulted = median(ahead);
  const double l2 = median(later), s2 = median(later_selects), b2 = median(later_bares);
  std::printf("cache load of %s (%zu chunk rows; medians of %d alternating runs, each new process after a 2.5 s pause; %s):\n", what.c_str(), rows, runs,
              machine().c_str());
  const unsigned cores = quillo::parallel::worker_count();
  std::printf("  first load in a fresh process %8.1f ms   copying SELECT faulted ahead      %8.1f ms   %.2fx (goal <= "
              "1.3x copying SELECT faulted ahead, fresh process)   plain bare loop %.1f ms\n",
              load, faulted, load / faulted, bare);
  std::printf("    (the anchor copies every vector and text into fresh 2 MiB blocks that %u thread(s) fault in ahead, as the "
              "load's prefault does on %u cores)\n",
              std::clamp(cores > 2 ? cores - 2 : 1u, 1u, 4u), cores);
  std::printf("  extras, no goal: copying SELECT in a fresh process on one thread %.1f ms (first load / that %.2fx; "
              "faulted ahead / that %.2fx)\n",
              select, load / select, faulted / select);
  std::printf("  later load in this process    %8.1f ms   copying SELECT in this process    %8.1f ms   %.2fx (goal <= "
              "1.3x copying SELECT)   plain bare loop %.1f ms\n",
              l2, s2, l2 / s2, b2);
  std::printf("  extras, no goal: copying SELECT keeping every text column in a heap string of its own, in a fresh "
              "process %.1f ms (first load / that %.2fx)\n",
              median(with_texts), load / median(with_texts));
  return {select, faulted};
}

}  // namespace quillo_bench
