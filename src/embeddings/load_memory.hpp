#pragma once
// The memory of one cache load: its vectors, its texts, and its chunk lists and map nodes. A load
// makes hundreds of megabytes of vectors and tens of megabytes of texts at once; one allocation each, each page faulted in on its
// own, costs about as much as reading the rows. Here they are laid side by side in blocks of
// 2 MiB, each block is asked for as one huge page once a load has filled a first block (so that a
// small index does not take 2 MiB for a few rows) or from the first when the load is known to be
// large, everything in a block shares the block's reference count, and a block whose contents
// are all gone is kept for the next load.

#include "quillo/embeddings/cache.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::embeddings {

class VectorBlocks {
 public:
  explicit VectorBlocks(bool large = false) : blocks_(large) {}  // vectors of kDimensions values
  VectorBlocks(const VectorBlocks&) = delete;
  VectorBlocks& operator=(const VectorBlocks&) = delete;

  // Room for one more vector, uninitialised, with the shared vector that shows it. The room may
  // be written until the vector is handed to readers; it lives as long as any vector of its block.
  // Throws std::bad_alloc when no memory is left.
  std::pair<std::span<float>, EmbeddingVector> add();

  static constexpr std::size_t kVectorsPerBlock = 512;

 private:
  struct Block;
  std::shared_ptr<Block> block_;
  std::size_t used_ = 0;     // vectors handed out of block_
  std::size_t blocks_ = 0;   // blocks made so far, counting 1 more for a large load
  // The views of many blocks side by side in a block of their own, which each of them keeps.
  std::shared_ptr<void> view_block_;
  std::span<const float>* next_views_ = nullptr;
  std::size_t views_left_ = 0;
};

// While it lives, the blocks of a large load are faulted in ahead of it on threads of their own:
// in a new process the system zeroes every fresh page on the thread that first writes it, which
// costs more than reading the rows, and several threads zero pages side by side. It makes at most
// `blocks_at_most` blocks and keeps a few ready ahead of what the load has taken; what is left
// when it ends goes back to the system. One load at a time has it; a second one goes without.
class BlockPrefault {
 public:
  explicit BlockPrefault(std::size_t blocks_at_most);
  BlockPrefault(const BlockPrefault&) = delete;
  BlockPrefault& operator=(const BlockPrefault&) = delete;
  ~BlockPrefault();

  // The blocks of kBlockBytes it can make for a load from a database of `bytes`: every row holds a
  // vector of as many bytes as the database gives it, and what the load keeps beside the vectors
  // is smaller than the rows' other columns plus an eighth.
  static std::size_t blocks_for_database(std::size_t bytes);

  struct State;  // opaque

 private:
  std::unique_ptr<State> state_;
};

// The chunk lists and map nodes of a load (LoadMemory in cache.hpp hands them out), side by side
// in blocks. Used by one thread at a time.
class LoadArena {
 public:
  explicit LoadArena(bool large = false) : large_(large) {}
  LoadArena(const LoadArena&) = delete;
  LoadArena& operator=(const LoadArena&) = delete;
  ~LoadArena();

  // Room for `bytes` at `align`, or null when sealed or for a long list (the heap takes those).
  void* allocate(std::size_t bytes, std::size_t align);
  bool owns(const void* p) const noexcept;
  // Ends the load: later lists and growth go to the heap.
  void seal() noexcept { sealed_ = true; }

 private:
  std::vector<void*> blocks_;  // ascending addresses
  char* next_ = nullptr;
  std::size_t left_ = 0;
  bool large_ = false;
  bool sealed_ = false;
};

class TextBlocks {
 public:
  explicit TextBlocks(bool large = false) : blocks_(large) {}
  TextBlocks(const TextBlocks&) = delete;
  TextBlocks& operator=(const TextBlocks&) = delete;

  // A copy of `text` in the blocks (a long text gets storage of its own). Throws std::bad_alloc
  // when no memory is left.
  CachedText add(std::string_view text);

 private:
  struct Block;
  std::shared_ptr<Block> block_;
  std::size_t used_ = 0;    // bytes handed out of block_
  std::size_t blocks_ = 0;  // blocks made so far, counting 1 more for a large load
};

}  // namespace quillo::embeddings
