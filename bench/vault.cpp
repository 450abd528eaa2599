// Vault index and search against their anchors: building the index against reading every note
// (find | xargs cat), text search against ripgrep, fuzzy file search against its time goal.
// `bench-vault --generate DIR COUNT` only writes a vault.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"
#include "quillo/vault_search/vault_search.hpp"
#include "vault_generator.hpp"

namespace fs = std::filesystem;
namespace vault_index = quillo::vault_index;
namespace vault_search = quillo::vault_search;
using Clock = std::chrono::steady_clock;

namespace {

// Runs f the given number of times and returns the middle time, which one slow run hardly moves.
// Five runs give index 2 of the sorted times; an even number gives the upper of the two middle
// ones. At least one run is needed, or there is no element to return.
double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Reports only a shell that could not be started. Other exit statuses are ignored, as rg returns 1
// when it merely finds nothing.
void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) == -1) std::perror("system");
}

void run(const fs::path& vault, size_t notes, bool have_rg) {
  std::printf("-- %zu notes\n", notes);
  std::string q = "'" + vault.native() + "'";
  // Names are passed with NUL between them because the generated titles contain spaces, at which
  // xargs would otherwise split.
  double raw = median_ms(5, [&] { shell("find " + q + " -name '*.md' -print0 | xargs -0 cat > /dev/null"); });
  size_t indexed = 0;
  double build = median_ms(5, [&] {
    auto index = vault_index::VaultIndex::build(vault);
    index.ensure_full_scan();
    indexed = index.entries().size();
  });
  std::printf("build+full scan %8.1f ms | find|xargs cat %8.1f ms | ratio %.2f (goal <= 2) [%zu notes]\n", build,
              raw, build / raw, indexed);

  // Built once more outside the timing; all the queries below share this one snapshot, taken after
  // the full scan.
  auto index = vault_index::VaultIndex::build(vault);
  index.ensure_full_scan();
  auto snap = index.snapshot();
  struct Q {
    const char* label;
    const char* text;
  } queries[] = {{"common word", "project"}, {"rare word", "zephyrine"}, {"two-word phrase", "meeting notes"},
                 {"misspelling", "projcet"}};
  for (const auto& qu : queries) {
    vault_search::TextSearchOptions opt{snap.size(), 30, 2};
    size_t hits = 0;
    double ours = median_ms(5, [&] { hits = vault_search::search_text(snap, qu.text, opt).size(); });
    if (have_rg) {
      double rg = median_ms(5, [&] {
        // The query texts go between single quotes unescaped, so a new one must not contain a
        // single quote.
        shell(std::string("rg -i --max-count 2 -- '") + qu.text + "' " + q + " > /dev/null");
      });
      std::printf("search_text %-16s %7.1f ms | rg -i %7.1f ms | ratio %.2f (goal <= 2) [%zu hits]\n", qu.label, ours,
                  rg, ours / rg, hits);
    } else {
      std::printf("search_text %-16s %7.1f ms | rg not installed [%zu hits]\n", qu.label, ours, hits);
    }
  }
  // The goal is 10 ms for the vaults of 1000 and 10000 notes, and 50 ms for the one of 50000.
  double goal = notes <= 10000 ? 10.0 : 50.0;
  const char* fq[] = {"meet", "plan 12", "rdmp", "garden/recipe"};
  double total = 0;
  for (const char* f : fq) total += median_ms(21, [&] { vault_search::fuzzy_file_paths(snap, f, 20); });
  // The mean of the four medians, so a single slow query is softened by the others.
  double per_call = total / (sizeof fq / sizeof *fq);
  std::printf("fuzzy_file_paths per call %.2f ms | goal %.0f ms | ratio %.3f (goal <= 1)\n", per_call, goal,
              per_call / goal);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--generate") {
    bench::generate_vault(argv[2], std::strtoull(argv[3], nullptr, 10));
    return 0;
  }
  // The shell's own lookup returns 0 only when it finds rg.
  bool have_rg = std::system("command -v rg > /dev/null 2>&1") == 0;
  const quillo::test_support::TempDir tmp("quillo-bench");
  const fs::path& base = tmp.path();
  std::printf("processors: %u\n", std::thread::hardware_concurrency());
  for (size_t n : {size_t{1000}, size_t{10000}, size_t{50000}}) {
    fs::path v = base / ("vault-" + std::to_string(n));
    bench::generate_vault(v, n);
    run(v, n, have_rg);
    // Removed before the next size is generated, so the disk holds one vault at a time.
    fs::remove_all(v);
  }
  return 0;
}
