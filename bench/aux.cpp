// The tag and link index on the generated vault: a full build against its 1 s goal, and one
// note re-read, one new note and one rename (each re-files backlinks) against the 5 ms goal of
// a single-note update.

#include <unistd.h>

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
#include "vault_generator.hpp"

namespace fs = std::filesystem;
using namespace quillo;
using Clock = std::chrono::steady_clock;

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
  std::string text = *aux_index::read_note_text(key);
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

}  // namespace

int main() {
  char tmpl[] = "/tmp/quillo-bench-XXXXXX";
  fs::path base = ::mkdtemp(tmpl);
  for (size_t n : {size_t{1000}, size_t{10000}}) {
    fs::path v = base / ("vault-" + std::to_string(n));
    bench::generate_vault(v, n);
    run(fs::canonical(v), n);
    fs::remove_all(v);
  }
  fs::remove_all(base);
  return 0;
}
