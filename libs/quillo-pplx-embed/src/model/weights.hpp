#pragma once
// The weight store: a read-only view of SafeTensors files with a target element type, device and
// name prefix. Reading a tensor checks its shape and converts it into storage of its own.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/device.hpp"
#include "quillo/pplx/safetensors.hpp"
#include "tensor/aten.hpp"
#include "tensor/host_io.hpp"

namespace quillo::pplx {

class WeightStore {
 public:
  // Opens the files and parses their headers; fails when one cannot be opened, read or parsed,
  // or when two of them hold the same tensor name.
  static Result<WeightStore> open(const std::vector<std::string>& paths, DType dtype, Device device);

  // The store moved to a sub-prefix: `at("language_model").at("norm")` reads
  // "language_model.norm.weight" for "weight". A part may itself hold dots ("layers.3").
  WeightStore at(std::string_view part) const;

  const std::string& prefix() const { return prefix_; }
  DType dtype() const { return dtype_; }
  Device device() const { return device_; }
  std::string full_name(std::string_view name) const;
  bool contains(std::string_view name) const;

  // The tensor `name` under the prefix, which must have `shape`, converted to the store's
  // dtype (or `as` for this one read) on its device. A result owns its storage (the converted
  // tensors of one store lie together in memory that outlives the store), or, when it is a large
  // tensor stored in the wanted type, views the file's map, which it keeps alive.
  Result<at::Tensor> get(std::string_view name, const std::vector<int64_t>& shape) const;
  Result<at::Tensor> get(std::string_view name, const std::vector<int64_t>& shape, DType as) const;
  // The same, to an exact library element type (F32 reads of norms and gates).
  Result<at::Tensor> get_as(std::string_view name, const std::vector<int64_t>& shape,
                            at::ScalarType as) const;

  // Reads now, as one job on the pool, every tensor of the files that `get` in the store's dtype
  // would read and convert (all but those that view the map); such a `get` then takes its tensor
  // from here, once. A failed read leaves the error to the `get` of that tensor.
  void read_ahead() const;

 private:
  struct File {
    safetensors::Header header;
    tensor::FileReader reader;
  };
  struct Files {
    std::vector<File> files;
    // Loading is single-threaded.
    mutable tensor::WeightArena arena;
    mutable std::map<std::string, at::Tensor, std::less<>> ahead;  // by full name
  };
  // Whether `get` as `as` views the map for this tensor of `file`.
  static bool views(const File& file, const safetensors::TensorInfo& t, at::ScalarType as);
  std::shared_ptr<const Files> files_;
  DType dtype_ = DType::F32;
  Device device_ = Device::Cpu;
  std::string prefix_;
};

}  // namespace quillo::pplx
