#pragma once
// Reading weights from a file into tensors of the model's element types.

#include <cstdint>

#include "quillo/base/error.hpp"
#include "tensor/aten.hpp"
#include "tensor/host_io.hpp"

namespace quillo::pplx::tensor {

// A tensor of `shape` in `as` from the elements of type `stored` at `offset` of `file`, read
// and converted (bit for bit as the library converts) in pieces on the pool, into storage from
// `arena`. A failed read is the reader's error.
Result<at::Tensor> read_converted(const FileReader& file, uint64_t offset, at::ScalarType stored,
                                  at::IntArrayRef shape, at::ScalarType as, WeightArena& arena);

}  // namespace quillo::pplx::tensor
