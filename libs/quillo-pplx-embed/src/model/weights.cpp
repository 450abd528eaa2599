#include "model/weights.hpp"

#include <cstring>
#include <set>

#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {

std::optional<at::ScalarType> library_type(safetensors::Dtype d) {
  using D = safetensors::Dtype;
  switch (d) {
    case D::F32: return at::kFloat;
    case D::F16: return at::kHalf;
    case D::BF16: return at::kBFloat16;
    case D::F64: return at::kDouble;
    default: return std::nullopt;  // integer tensors are no model weights
  }
}

std::string dims_text(const std::vector<int64_t>& s) {
  std::string t = "[";
  for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

}  // namespace

Result<WeightStore> WeightStore::open(const std::vector<std::string>& paths, DType dtype, Device device) {
  auto files = std::make_shared<Files>();
  std::set<std::string_view> names;
  for (const auto& p : paths) {
    auto f = safetensors::MappedFile::open(p);
    if (!f) return std::move(f).error();
    files->files.push_back(std::move(*f));
  }
  for (const auto& f : files->files)
    for (const auto& t : f.header().tensors)
      if (!names.insert(t.name).second) return Error("tensor " + t.name + " is held by two files");
  WeightStore s;
  s.files_ = std::move(files);
  s.dtype_ = dtype;
  s.device_ = device;
  return s;
}

WeightStore WeightStore::at(std::string_view part) const {
  WeightStore s = *this;
  s.prefix_ = full_name(part);
  return s;
}

std::string WeightStore::full_name(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string n = prefix_;
  n += '.';
  n += name;
  return n;
}

bool WeightStore::contains(std::string_view name) const {
  const std::string full = full_name(name);
  for (const auto& f : files_->files)
    if (f.find(full)) return true;
  return false;
}

Result<at::Tensor> WeightStore::get(std::string_view name, const std::vector<int64_t>& shape) const {
  return get_as(name, shape, tensor::storage_type(dtype_));
}

Result<at::Tensor> WeightStore::get(std::string_view name, const std::vector<int64_t>& shape, DType as) const {
  return get_as(name, shape, tensor::storage_type(as));
}

Result<at::Tensor> WeightStore::get_as(std::string_view name, const std::vector<int64_t>& shape,
                                       at::ScalarType as) const {
  const std::string full = full_name(name);
  const safetensors::MappedFile* file = nullptr;
  const safetensors::TensorInfo* info = nullptr;
  for (const auto& f : files_->files) {
    if ((info = f.find(full))) {
      file = &f;
      break;
    }
  }
  if (!info) return Error("the weights have no tensor " + full);
  bool same = info->shape.size() == shape.size();
  for (size_t i = 0; same && i < shape.size(); ++i) same = shape[i] >= 0 && info->shape[i] == uint64_t(shape[i]);
  if (!same)
    return Error("tensor " + full + " has shape " + safetensors::shape_text(info->shape) + ", expected " +
                 dims_text(shape));
  auto stored = library_type(info->dtype);
  if (!stored)
    return Error("tensor " + full + " is stored as " + std::string(safetensors::dtype_name(info->dtype)) +
                 ", which does not convert to " + std::string(c10::toString(as)));
  return tensor::guard([&] {
    const uint8_t* bytes = file->data(*info);
    const auto dev = tensor::torch_device(device_);
    if (reinterpret_cast<uintptr_t>(bytes) % safetensors::dtype_size(info->dtype) == 0) {
      // Convert straight from the read-only map; the copy gives the result storage of its own.
      auto view = at::from_blob(const_cast<uint8_t*>(bytes), shape, at::TensorOptions().dtype(*stored));
      return view.to(dev, as, /*non_blocking=*/false, /*copy=*/true);
    }
    // Data at an odd alignment is first copied into aligned storage.
    auto raw = at::empty(shape, at::TensorOptions().dtype(*stored));
    if (info->end > info->begin) std::memcpy(raw.data_ptr(), bytes, info->end - info->begin);
    return raw.to(dev, as);
  });
}

}  // namespace quillo::pplx
