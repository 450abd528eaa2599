#include "quillo/base/heap.hpp"

#if defined(__linux__) && defined(__GLIBC__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>
#endif

namespace quillo::heap {

#if defined(__linux__) && defined(__GLIBC__)

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// The largest block taken from the heap during a build; larger ones are mapped on their own.
constexpr size_t kLargestBlock = size_t{32} << 20;
constexpr int kServingTrimThreshold = 16 << 20;
// glibc's own setting.
constexpr int kDefaultTopPad = 128 * 1024;
}  // namespace

// Set between prepare_for_bulk_build and finish_bulk_build.
std::atomic<bool> building{false};
// The part of the first heap grown ahead, huge-page aligned.
uintptr_t grown_from = 0, grown_to = 0;
// What the threads' heaps hold back of their first huge-page range during a build.
std::mutex held_mu;
std::vector<void*> held_ranges;

void prepare_for_bulk_build(size_t bytes) {
  // Blocks up to 32 MiB come from the heap too, and no free gives its end back meanwhile.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(kLargestBlock));
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // One allocation that finds the heap short makes it grow by the pad at once; the pad is then
  // put back, so that later growth is ordinary.
  const size_t pad = bytes < (size_t{1} << 30) ? bytes : size_t{1} << 30;
  auto* before = static_cast<char*>(::sbrk(0));
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  void* volatile probe = std::malloc(size_t{1} << 20);
  std::free(probe);
  mallopt(M_TOP_PAD, kDefaultTopPad);
  building = true;
  auto* after = static_cast<char*>(::sbrk(0));
  if (before == reinterpret_cast<char*>(-1) || after == reinterpret_cast<char*>(-1)) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) & ~(kHugePage - 1);
  if (reinterpret_cast<uintptr_t>(after) > from) {
    ::madvise(reinterpret_cast<void*>(from), reinterpret_cast<uintptr_t>(after) - from, MADV_HUGEPAGE);
    grown_from = from;
    grown_to = reinterpret_cast<uintptr_t>(after);
  }
}

void fill_ahead(size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  if (!building || grown_to <= grown_from) return;
  // The pages are backed without being written to: the heap may hand them out meanwhile.
  ::madvise(reinterpret_cast<void*>(grown_from), std::min<size_t>(bytes, grown_to - grown_from), MADV_POPULATE_WRITE);
#else
  (void)bytes;
#endif
}

void prepare_thread_for_bulk_build(size_t bytes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return;  // a sanitizer's own heap: nothing of glibc's to read
#endif
  if (!building) return;
  // glibc gives a thread other than the first a heap of its own (an "arena", unless there are
  // already many): one mapping of 64 MiB, aligned to its size, made usable as it grows. A
  // block's size word tells whether it lies in such a heap.
  constexpr uintptr_t kThreadHeap = uintptr_t{64} << 20;
  constexpr size_t kNotMainHeap = 4;
  void* p = std::malloc(64);
  if (!p) return;
  uintptr_t at = reinterpret_cast<uintptr_t>(p);
  __asm__("" : "+r"(at));  // the size word lies before the block, outside what the compiler sees of it
  size_t size_word;
  std::memcpy(&size_word, reinterpret_cast<const void*>(at - sizeof size_word), sizeof size_word);
  if (size_word & kNotMainHeap) {
    const uintptr_t base = at & ~(kThreadHeap - 1);
    ::madvise(reinterpret_cast<void*>(base), kThreadHeap, MADV_HUGEPAGE);
    // Made usable at once, so that huge pages can back it: grown a little at a time, each new
    // piece would be filled with small pages (and cost a system call). One block grows it, kept
    // below the size that the heap would map on its own instead; growing it marks the page at
    // its end in use, so `bytes` should not be more than the thread will fill.
    void* volatile ahead = std::malloc(std::min<size_t>(bytes, kLargestBlock - 4096) + kHugePage);
    std::free(ahead);
    // The heap's own header was written into its first page before the advice, so the first
    // huge page's range keeps small pages (and a fault each): what is left of that range is
    // held, untouched, until the build is done, and the thread's blocks start on the next one.
    auto* edge = static_cast<char*>(std::malloc(1));
    const uintptr_t next_range = base + kHugePage;
    // A block's chunk starts 16 bytes before it; one's size is its request plus 8, in 16s.
    const uintptr_t held_from = reinterpret_cast<uintptr_t>(edge) + 16;
    if (edge && next_range > held_from + 4096) {
      if (void* held = std::malloc(next_range - held_from - 8)) {
        std::lock_guard<std::mutex> lock(held_mu);
        held_ranges.push_back(held);
      }
    }
    std::free(edge);
  }
  std::free(p);
}

void finish_bulk_build() {
  building = false;
  {
    std::lock_guard<std::mutex> lock(held_mu);
    for (void* h : held_ranges) std::free(h);
    held_ranges.clear();
  }
  // Up to this much free memory stays at a heap's end: a tool answer of a few MiB, with the
  // copies made while it is written, would otherwise go back to the system when freed, and every
  // call would fault in fresh pages (at 50k notes that doubled get_links and get_tag_notes).
  mallopt(M_TRIM_THRESHOLD, kServingTrimThreshold);
}

#else

void prepare_for_bulk_build(size_t) {}
void prepare_thread_for_bulk_build(size_t) {}
void fill_ahead(size_t) {}
void finish_bulk_build() {}

#endif

}  // namespace quillo::heap
