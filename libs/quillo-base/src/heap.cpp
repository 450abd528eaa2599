#include "quillo/base/heap.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace quillo::heap {

#if defined(__linux__) && defined(__GLIBC__)

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// glibc's own settings.
constexpr int kDefaultTrimThreshold = 128 * 1024;
constexpr int kDefaultTopPad = 128 * 1024;
}  // namespace

void prepare_for_bulk_build(size_t bytes) {
  // Thread arenas would each grow in small pages of their own; the threads' small-block caches
  // keep one shared heap from becoming a point of contention.
  mallopt(M_ARENA_MAX, 1);
  // Blocks up to 32 MiB come from the heap too, and no free gives its end back meanwhile.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // One allocation that finds the heap short makes it grow by the pad at once; the pad is then
  // put back, so that later growth is ordinary.
  const size_t pad = bytes < (size_t{1} << 30) ? bytes : size_t{1} << 30;
  auto* before = static_cast<char*>(::sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  void* volatile probe = std::malloc(size_t{1} << 20);
  std::free(probe);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  auto* after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after == reinterpret_cast<char*>(-1)) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) & ~(kHugePage - 1);
  if (reinterpret_cast<uintptr_t>(after) > from)
    ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(after) - from, MADV_HUGEPAGE);
}

void finish_bulk_build() { mallopt(M_TRIM_THRESHOLD, kDefaultTrimThreshold); }

#else

void prepare_for_bulk_build(size_t) {}
void finish_bulk_build() {}

#endif

}  // namespace quillo::heap
