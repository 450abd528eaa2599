/*
 * Times one text query, the second argument, on the vault named by the first, and prints median
 * wall time, mean CPU time and hits. The searches share one snapshot, taken after the full scan.
 */
#include "quillo/vault_index/vault_index.hpp"
#include "quillo/vault_search/vault_search.hpp"
#include "bench_util.hpp"
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
// User plus system time of the whole process in milliseconds, all threads together, so it can
// exceed the wall time.
static double cpu(){struct rusage r; getrusage(RUSAGE_SELF,&r); return r.ru_utime.tv_sec*1e3+r.ru_utime.tv_usec/1e3+r.ru_stime.tv_sec*1e3+r.ru_stime.tv_usec/1e3;}
int main(int argc, char** argv) {
  auto index = quillo::vault_index::VaultIndex::build(argv[1]);
  index.ensure_full_scan();
  auto snap = index.snapshot();
  int runs = argc > 3 ? atoi(argv[3]) : 11;
  quillo::vault_search::TextSearchOptions opt{snap.size(), 30, 2};
  size_t hits = 0;
  double c0 = cpu();
  double ms = quillo_bench::median_ms(runs, [&] { hits = quillo::vault_search::search_text(snap, argv[2], opt).size(); });
  std::printf("%s %.2f ms cpu/run %.2f ms %zu\n", argv[2], ms, (cpu() - c0) / runs, hits);
  if (getenv("SHOW")) for (auto& m : quillo::vault_search::search_text(snap, argv[2], opt)) std::printf("%s:%zu %s\n", m.path.c_str(), m.line, m.preview.c_str());
}
