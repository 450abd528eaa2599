#pragma once
// SafeTensors files: a read-only memory-mapped reader with a fully validated header.
// Layout: u64 little-endian header length n, n bytes of JSON header, then the data section.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::safetensors {

enum class Dtype { BOOL, U8, I8, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

struct TensorInfo {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // offsets into the data section
  uint64_t end = 0;
};

// A parsed header: tensors in file order of their offsets, and the string metadata.
struct Header {
  std::vector<TensorInfo> tensors;
  std::map<std::string, std::string> metadata;
  uint64_t data_offset = 0;  // 8 + header length
  const TensorInfo* find(std::string_view name) const;
};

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

}  // namespace quillo::safetensors
