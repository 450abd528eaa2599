#include "vector_block.hpp"

#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#define QUILLO_VECTOR_PAGES_MMAP 1
#endif

namespace quillo::embeddings {
namespace {

constexpr std::size_t kBlockBytes = VectorBlocks::kVectorsPerBlock * kDimensions * sizeof(float);
constexpr std::size_t kHugePage = std::size_t(2) << 20;  // the x86-64 and arm64 huge page
static_assert(kBlockBytes % kHugePage == 0);

// Asks for huge pages over a block; advice only, and nothing where the system has none.
void advise_huge_pages(void* block) {
#if defined(QUILLO_VECTOR_PAGES_MMAP) && defined(MADV_HUGEPAGE)
  (void)::madvise(block, kBlockBytes, MADV_HUGEPAGE);
#else
  (void)block;
#endif
}

// Fresh memory of kBlockBytes aligned to kHugePage, or null.
void* map_block() {
#ifdef QUILLO_VECTOR_PAGES_MMAP
  // Mapped with one huge page more than needed, then cut down to the aligned part.
  const std::size_t span = kBlockBytes + kHugePage;
  void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  auto* start = static_cast<char*>(raw);
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > start) ::munmap(start, std::size_t(aligned - start));
  if (char* end = aligned + kBlockBytes; end < start + span) ::munmap(end, std::size_t(start + span - end));
  return aligned;
#else
  return ::operator new(kBlockBytes, std::align_val_t(kHugePage), std::nothrow);
#endif
}

void unmap_block(void* block) {
#ifdef QUILLO_VECTOR_PAGES_MMAP
  ::munmap(block, kBlockBytes);
#else
  ::operator delete(block, std::align_val_t(kHugePage));
#endif
}

// Blocks whose vectors are all gone, kept for the next load as malloc keeps its heap: memory
// handed back to the system and taken again is faulted in afresh, page by page, which costs
// about as much as reading the rows. The list never holds more blocks than were once in use at
// the same time.
class FreeBlocks {
 public:
  void* take() {
    std::lock_guard l(m_);
    if (blocks_.empty()) return nullptr;
    void* block = blocks_.back();
    blocks_.pop_back();
    return block;
  }
  void give(void* block) {
    std::lock_guard l(m_);
    blocks_.push_back(block);
  }

 private:
  std::mutex m_;
  std::vector<void*> blocks_;
};

FreeBlocks& free_blocks() {
  static FreeBlocks* blocks = new FreeBlocks;  // never destroyed: vectors may outlive static destruction
  return *blocks;
}

}  // namespace

struct VectorBlocks::Block {
  explicit Block(bool huge) {
    void* block = free_blocks().take();  // as it was advised when made
    if (!block) {
      block = map_block();
      if (!block) throw std::bad_alloc();
      if (huge) advise_huge_pages(block);
    }
    values = static_cast<float*>(block);
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() {
    try {
      free_blocks().give(values);
    } catch (...) {
      unmap_block(values);  // the list could not grow
    }
  }

  float* values;
  std::span<const float> views[kVectorsPerBlock];
};

std::pair<std::span<float>, EmbeddingVector> VectorBlocks::add() {
  if (!block_ || used_ == kVectorsPerBlock) {
    block_ = std::make_shared<Block>(blocks_ > 0);
    ++blocks_;
    used_ = 0;
  }
  std::span<float> room(block_->values + used_ * kDimensions, kDimensions);
  std::span<const float>& view = block_->views[used_++];
  view = room;
  return {room, EmbeddingVector(block_, &view)};
}

}  // namespace quillo::embeddings
