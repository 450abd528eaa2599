#pragma once
// SafeTensors files: a read-only memory-mapped reader with a fully validated header, and a writer.
// Layout: u64 little-endian header length n, n bytes of JSON header, then the data section.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::safetensors {

enum class Dtype { BOOL, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

std::string_view dtype_name(Dtype d);  // "F32", ...
std::optional<Dtype> parse_dtype(std::string_view name);
size_t dtype_size(Dtype d);

std::string shape_text(const std::vector<uint64_t>& shape);  // "[2, 3]"

struct TensorInfo {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // offsets into the data section
  uint64_t end = 0;
  uint64_t element_count() const;
};

// A parsed header: tensors in file order of their offsets, and the string metadata.
struct Header {
  std::vector<TensorInfo> tensors;
  std::map<std::string, std::string> metadata;
  uint64_t data_offset = 0;  // 8 + header length
  const TensorInfo* find(std::string_view name) const;
};

// Parses and validates a header against a file of `file_size` bytes, given the file's first
// bytes (at least 8 + header length of them, or all of the file). Every offset, byte count,
// overlap and dtype is checked, so readers never step outside the file.
Result<Header> parse_header(const uint8_t* bytes, size_t available, uint64_t file_size);

// A read-only memory map of a SafeTensors file. Movable, not copyable.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path);
  MappedFile(MappedFile&&) noexcept;
  MappedFile& operator=(MappedFile&&) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::string& path() const { return path_; }
  const Header& header() const { return header_; }
  const TensorInfo* find(std::string_view name) const { return header_.find(name); }
  // The bytes of a tensor of this file's header.
  const uint8_t* data(const TensorInfo& t) const;

 private:
  MappedFile() = default;
  std::string path_;
  Header header_;
  const uint8_t* map_ = nullptr;
  size_t size_ = 0;
};

// One tensor to write. `bytes` supplies the data (called once, when the tensor is written), so
// large tensors need not be held in memory all at once; it must produce exactly the byte count
// of dtype and shape.
struct TensorToWrite {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  std::function<std::vector<uint8_t>()> bytes;
};

// Writes the tensors in the given order (header keys sorted, data 8-byte aligned after the header).
Status write_file(const std::string& path, const std::vector<TensorToWrite>& tensors,
                  const std::map<std::string, std::string>& metadata = {});

}  // namespace quillo::safetensors
