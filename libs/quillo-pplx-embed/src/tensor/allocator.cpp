// A caching CPU allocator for the tensor library. A forward pass allocates and frees the same
// few dozen sizes in every layer; served by malloc, each block of more than 128 KiB is a fresh
// mapping whose pages fault in one by one (several times the cost of the arithmetic on it in a
// virtual machine, and serialised over all threads). Freed blocks are kept by size class and
// handed out again, up to a bound on the bytes kept (the sizes used longest ago go first).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <c10/core/CPUAllocator.h>

#include "tensor/tensor.hpp"

namespace quillo::pplx::tensor {
namespace {

constexpr size_t kAlign = 64;                      // also the header holding the block's class
constexpr size_t kMaxKept = size_t(512) << 20;     // free bytes kept for reuse
constexpr size_t kSmall = size_t(32) << 10;        // smaller blocks go straight to malloc

// Size classes: multiples of 4 KiB up to 1 MiB, then eight steps per power of two, so a slightly
// different length (another query) still finds a block.
size_t size_class(size_t n) {
  if (n <= (size_t(1) << 20)) return (n + 4095) / 4096 * 4096;
  size_t p = size_t(1) << 20;
  while (p * 2 < n) p *= 2;
  const size_t step = p / 8;
  return (n + step - 1) / step * step;
}

class CachingAllocator final : public at::Allocator {
 public:
  at::DataPtr allocate(size_t n) const override {
    const size_t cls = n < kSmall ? n : size_class(n);
    void* base = nullptr;
    if (cls >= kSmall) {
      std::lock_guard lock(mutex_);
      auto it = free_.find(cls);
      if (it != free_.end() && !it->second.blocks.empty()) {
        base = it->second.blocks.back();
        it->second.blocks.pop_back();
        it->second.used = ++clock_;
        kept_ -= cls;
      }
    }
    if (!base && posix_memalign(&base, kAlign, cls + kAlign) != 0) base = nullptr;
    TORCH_CHECK(base, "out of memory: cannot allocate ", n, " bytes");
    *static_cast<size_t*>(base) = cls;
    void* data = static_cast<char*>(base) + kAlign;
    return {data, data, &release, at::Device(at::kCPU)};
  }

  at::DeleterFnPtr raw_deleter() const override { return &release; }

 private:
  struct Kept {
    std::vector<void*> blocks;
    uint64_t used = 0;  // when a block of this size was last taken or given back
  };

  static void release(void* data) {
    if (!data) return;
    void* base = static_cast<char*>(data) - kAlign;
    const size_t cls = *static_cast<size_t*>(base);
    if (cls < kSmall || cls > kMaxKept) return std::free(base);
    auto& self = instance();
    std::vector<void*> evicted;
    {
      std::lock_guard lock(self.mutex_);
      // When the bound is reached, the sizes used longest ago make room: a pass of other shapes
      // (an image after documents) then finds its own blocks again instead of fresh mappings.
      while (self.kept_ + cls > kMaxKept) {
        Kept* oldest = nullptr;
        size_t oldest_cls = 0;
        for (auto& [c, k] : self.free_)
          if (c != cls && !k.blocks.empty() && (!oldest || k.used < oldest->used)) {
            oldest = &k;
            oldest_cls = c;
          }
        if (!oldest) break;
        evicted.push_back(oldest->blocks.back());
        oldest->blocks.pop_back();
        self.kept_ -= oldest_cls;
      }
      if (self.kept_ + cls <= kMaxKept) {
        auto& k = self.free_[cls];
        k.blocks.push_back(base);
        k.used = ++self.clock_;
        self.kept_ += cls;
        base = nullptr;
      }
    }
    for (void* b : evicted) std::free(b);
    if (base) std::free(base);
  }

 public:
  static CachingAllocator& instance() {
    static CachingAllocator* a = new CachingAllocator();  // lives as long as any tensor
    return *a;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<size_t, Kept> free_;
  mutable size_t kept_ = 0;
  mutable uint64_t clock_ = 0;
};

}  // namespace

void use_caching_allocator() {
  static const bool once = [] {
    c10::SetCPUAllocator(&CachingAllocator::instance(), /*priority=*/1);
    return true;
  }();
  (void)once;
}

}  // namespace quillo::pplx::tensor
