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

// A read-only memory mapping of a whole file; the file is opened for reading only and closed
// once mapped. Movable, not copyable.
class FileMap {
 public:
  FileMap() = default;
  FileMap(FileMap&&) noexcept;
  FileMap& operator=(FileMap&&) noexcept;
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;
  ~FileMap();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  friend Result<FileMap> map_file(const std::string& path, bool private_writes);
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Maps `path`: "opening {}" or "mapping {}" (the path) over the system's error. With
// `private_writes` the pages may be written, each write landing in a private copy (the file never
// changes).
Result<FileMap> map_file(const std::string& path, bool private_writes = false);

// A read-only memory map of a SafeTensors file with its parsed header. Movable, not copyable.
class MappedFile {
 public:
  static Result<MappedFile> open(const std::string& path, bool private_writes = false);
  MappedFile(MappedFile&&) noexcept = default;
  MappedFile& operator=(MappedFile&&) noexcept = default;

  const std::string& path() const { return path_; }
  const Header& header() const { return header_; }
  const TensorInfo* find(std::string_view name) const { return header_.find(name); }
  // The bytes of a tensor of this file's header.
  const uint8_t* data(const TensorInfo& t) const;

 private:
  MappedFile() = default;
  std::string path_;
  Header header_;
  FileMap map_;
};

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
