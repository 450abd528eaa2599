#pragma once
// What the library's own code and tests share of SafeTensors beyond the reader: dtype names and
// sizes, the header parser, the file mapping, half precision and the writer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/safetensors.hpp"

namespace quillo::safetensors {

std::string_view dtype_name(Dtype d);  // "F32", ...
std::optional<Dtype> parse_dtype(std::string_view name);
size_t dtype_size(Dtype d);

std::string shape_text(const std::vector<uint64_t>& shape);  // "[2, 3]"
// The product of the tensor's shape (1 for a scalar).
uint64_t element_count(const TensorInfo& t);

// Parses and validates a header against a file of `file_size` bytes, given the file's first
// bytes (at least 8 + header length of them, or all of the file). Every offset, byte count,
// overlap and dtype is checked, so readers never step outside the file.
Result<Header> parse_header(const uint8_t* bytes, size_t available, uint64_t file_size);

// Maps `path`: "opening {}" or "mapping {}" (the path) over the system's error. With
// `private_writes` the pages may be written, each write landing in a private copy (the file never
// changes).
Result<FileMap> map_file(const std::string& path, bool private_writes = false);

// IEEE half precision from F32, rounding to nearest even; beyond the half range gives infinity.
uint16_t f32_to_f16(float f);

// Receives a tensor's bytes in order, in pieces of any size.
using ByteSink = std::function<Status(const uint8_t* data, size_t size)>;

// One tensor to write. Its data comes from `stream` when set (pieces handed to the sink, so a
// large tensor is never held whole), otherwise from `bytes` (all at once). Either is called once,
// when the writer reaches the tensor, and must produce exactly the byte count of dtype and shape.
struct TensorToWrite {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  std::function<std::vector<uint8_t>()> bytes;
  std::function<Status(const ByteSink&)> stream = nullptr;
};

// Writes the tensors in the given order (header keys in that order, data 8-byte aligned after the
// header) to a file created or truncated at `path`.
Status write_file(const std::string& path, const std::vector<TensorToWrite>& tensors,
                  const std::map<std::string, std::string>& metadata = {});

// The same into an open file descriptor, from its current position; the descriptor is neither
// synced nor closed, and errors carry no file name.
Status write_to(int fd, const std::vector<TensorToWrite>& tensors,
                const std::map<std::string, std::string>& metadata = {});

}  // namespace quillo::safetensors
