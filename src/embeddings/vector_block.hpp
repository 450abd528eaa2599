#pragma once
// Storage for the vectors of one cache load. A load makes hundreds of megabytes of vectors at
// once; one allocation per vector, each page faulted in on its own, costs about as much as
// reading the rows. Here the vectors are laid side by side in blocks of 2 MiB, each block is
// asked for as one huge page once a load has filled a first block (so that a small index does
// not take 2 MiB for a few vectors), every vector of a block shares the block's reference count,
// and a block whose vectors are all gone is kept for the next load.

#include "quillo/embeddings/cache.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace quillo::embeddings {

class VectorBlocks {
 public:
  VectorBlocks() = default;  // vectors of kDimensions values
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
  std::size_t blocks_ = 0;   // blocks made so far
};

}  // namespace quillo::embeddings
