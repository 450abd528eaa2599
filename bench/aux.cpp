// The tag and link index on the generated vault: a full build against its 1 s goal, and one
// note re-read, one new note and one rename (each re-files backlinks) against the 5 ms goal of
// a single-note update; then the build on the 50k-note vault of bench/make_vault.py (seed 1):
// its time and the heap it holds once built and at most while building, beside the 150 MB that
// quillo-mcp may take in all (bench-mcp measures that).

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "quillo/aux_index/aux_index.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/heap.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/test_support/temp.hpp"
#include "vault_generator.hpp"

namespace fs = std::filesystem;
namespace aux_index = quillo::aux_index;
namespace vault_files = quillo::vault_files;
namespace heap = quillo::heap;
namespace parallel = quillo::parallel;
namespace test_support = quillo::test_support;
using Clock = std::chrono::steady_clock;

namespace {

// Heap bytes in use and their high-water mark, counted while `counting` is set.
std::atomic<bool> counting{false};
std::atomic<long> heap_live{0}, heap_peak{0};

void count(long delta) {
  if (!counting.load(std::memory_order_relaxed)) return;
  long now = heap_live.fetch_add(delta, std::memory_order_relaxed) + delta;
  long peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  count(long(malloc_usable_size(p)));
  return p;
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  count(-long(malloc_usable_size(p)));
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

void run(const fs::path& vault, size_t notes) {
  std::printf("-- %zu notes\n", notes);
  size_t tags = 0;
  double build = quillo_bench::median_ms(3, [&] { tags = aux_index::VaultAuxIndex::build(vault).tags().all_tags().size(); });
  std::printf("VaultAuxIndex::build %8.1f ms | goal 1000 ms | ratio %.3f (goal <= 1) [%zu tags]\n", build,
              build / 1000.0, tags);

  auto aux = aux_index::VaultAuxIndex::build(vault);
  std::string key;
  for (const auto& p : vault_files::walk_vault_note_files(vault, vault)) {
    key = p.native();
    break;
  }
  std::string text = *quillo::fs::read_text(key);
  int flip = 0;
  double update = quillo_bench::median_ms(21, [&] {
    aux.update_note(key, text + (flip++ % 2 ? "\nSee [[Nowhere]] #benchtag\n" : "\n"));
  });
  std::printf("update_note (known note) %8.2f ms | goal 5 ms | ratio %.3f (goal <= 1)\n", update, update / 5.0);

  const fs::path fresh = vault / "bench-fresh-note.md";
  double created = quillo_bench::median_ms(5, [&] {
    std::ofstream(fresh) << "new [[Nowhere]]\n";
    aux.update_note(fresh.native(), "new [[Nowhere]]\n");
    fs::remove(fresh);
    aux.remove_path(fresh.native());
  });
  std::printf("update_note (new note) + remove_path %8.2f ms | goal 5 ms | ratio %.3f\n", created, created / 5.0);

  const fs::path a = key, b = fs::path(key).parent_path() / "bench renamed note.md";
  bool there = false;
  double rename = quillo_bench::median_ms(9, [&] {
    const fs::path& from = there ? b : a;
    const fs::path& to = there ? a : b;
    fs::rename(from, to);
    aux.rename_path(from.native(), to.native());
    there = !there;
  });
  if (there) fs::rename(b, a);
  std::printf("rename_path (one note) %8.2f ms | goal 5 ms | ratio %.3f\n", rename, rename / 5.0);
}

long minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// CPU time of the whole process (every thread), in ms.
double cpu_ms() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The open's two serial steps on their own, with the heap set up as the server's open does:
// every note read and parsed first (on all cores), then the entering in walk order and the final
// filing, each with its time and fresh pages.
void phases(const fs::path& v) {
  heap::prepare_for_bulk_build(size_t{256} << 20);
  auto listings = std::make_shared<vault_files::WalkListings>();
  const auto keys = vault_files::walk_vault_note_paths(v, v, listings.get());
  std::vector<std::optional<aux_index::NoteParse>> parsed(keys.size());
  const auto vault = quillo::fs::RootFolder::open(v);
  const std::string root = vault_files::normalize_path_text(v.native());
  parallel::for_each_index(vault ? keys.size() : 0, [&](size_t i) {
    if (auto text = aux_index::read_note_text(*vault, root, keys[i])) parsed[i] = aux_index::parse_note(*text);
  });
  auto t0 = Clock::now();
  long f0 = minor_faults();
  aux_index::VaultAuxIndex::Builder builder(v);
  builder.use_walk_listings(std::move(listings));
  for (size_t i = 0; i < keys.size(); ++i)
    if (parsed[i]) builder.add(keys[i], std::move(*parsed[i]));
  auto t1 = Clock::now();
  long f1 = minor_faults();
  double c1 = cpu_ms();
  auto aux = std::move(builder).finish();
  auto t2 = Clock::now();
  long f2 = minor_faults();
  double c2 = cpu_ms();
  auto ms = [](auto a, auto b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
  std::printf("entering (Builder::add, walk order) %8.1f ms, %ld fresh pages | final filing (finish) %8.1f ms, "
              "%.0f ms CPU, %ld fresh pages\n",
              ms(t0, t1), f1 - f0, ms(t1, t2), c2 - c1, f2 - f1);
  heap::finish_bulk_build();
}

void measure_make_vault(const fs::path& v);

// The build on the vault of bench/make_vault.py, with the heap it takes.
void run_make_vault(const fs::path& base, size_t notes) {
  fs::path v = base / ("make-vault-" + std::to_string(notes));
  const std::string cmd = "/usr/bin/python3 '" + (fs::path(QUILLO_SOURCE_DIR) / "bench/make_vault.py").string() + "' '" +
                          v.string() + "' " + std::to_string(notes) + " 1 > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("make_vault.py failed for %zu notes\n", notes);
    return;
  }
  v = fs::canonical(v);
  std::printf("-- make_vault.py %zu 1\n", notes);
  measure_make_vault(v);
  fs::remove_all(v);
}

void measure_make_vault(const fs::path& v) {
  // First, while the heap has not been grown and given back by earlier builds.
  phases(v);
  double build = quillo_bench::median_ms(3, [&] { aux_index::VaultAuxIndex::build(v); });
  std::printf("VaultAuxIndex::build %8.1f ms | goal 1000 ms | ratio %.3f (goal <= 1)\n", build, build / 1000.0);
  // Counted from here: a fresh build, kept, then dropped.
  heap_live = 0;
  heap_peak = 0;
  counting = true;
  long held = 0;
  {
    auto aux = aux_index::VaultAuxIndex::build(v);
    held = heap_live.load();
  }
  counting = false;
  std::printf("aux index heap %8.1f MiB once built, %.1f MiB at most while building | quillo-mcp in all: goal 150 MB\n",
              held / 1048576.0, heap_peak.load() / 1048576.0);
}

}  // namespace

int main(int argc, char** argv) {
  // With a vault named, only its build figures (with "phases" after it, only the phases).
  if (argc > 1) {
    if (argc > 2 && std::string_view(argv[2]) == "phases") phases(fs::canonical(argv[1]));
    else measure_make_vault(fs::canonical(argv[1]));
    return 0;
  }
  const quillo::test_support::TempDir tmp("quillo-bench");
  const fs::path& base = tmp.path();
  for (size_t n : {size_t{1000}, size_t{10000}}) {
    fs::path v = base / ("vault-" + std::to_string(n));
    bench::generate_vault(v, n);
    run(fs::canonical(v), n);
    fs::remove_all(v);
  }
  run_make_vault(base, 50000);
  return 0;
}
