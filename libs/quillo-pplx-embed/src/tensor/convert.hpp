#pragma once
// Reading weights from a file into tensors of the model's element types.

#include <cstdint>
#include <optional>
#include <vector>

#include "quillo/base/error.hpp"
#include "tensor/aten.hpp"
#include "tensor/host_io.hpp"

namespace quillo::pplx::tensor {

// A tensor of `shape` in `as` from the elements of type `stored` at `offset` of `file`, read
// and converted (bit for bit as the library converts) in pieces on the pool, into storage from
// `arena`. A failed read is the reader's error.
Result<at::Tensor> read_converted(const FileReader& file, uint64_t offset, at::ScalarType stored,
                                  at::IntArrayRef shape, at::ScalarType as, WeightArena& arena);

// One tensor to read: where its elements are and the types from and to.
struct TensorRead {
  const FileReader* file;
  uint64_t offset;
  at::ScalarType stored;
  std::vector<int64_t> shape;
  at::ScalarType as;
};

// The tensors of `reads`, in order, as one job on the pool; the first failed read's error.
Result<std::vector<at::Tensor>> read_converted(const std::vector<TensorRead>& reads, WeightArena& arena);

// A tensor over the `type` elements at `offset` of the file's map, in place: it keeps the map
// alive, and its pages are the page cache's (made resident here), so loading neither copies it nor
// asks the system for fresh memory. Null when the file has no map or the offset is not aligned
// to the element size.
std::optional<at::Tensor> view_file(const FileReader& file, uint64_t offset, at::ScalarType type,
                                    at::IntArrayRef shape);

}  // namespace quillo::pplx::tensor
