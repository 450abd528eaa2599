#include "model/weights.hpp"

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

// Tensors of at least this many bytes may view the map in place.
constexpr uint64_t kViewFrom = uint64_t(1) << 20;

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
    // Tensors may view the map in place (see get_as); a write to one stays in its own copy.
    auto f = safetensors::MappedFile::open(p, /*private_writes=*/true);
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
    // Both devices hold their tensors in CPU memory (torch_device). A large tensor already of
    // the wanted type is the map itself: it keeps the map alive, and its pages are the file's
    // pages in the page cache, so loading neither copies it nor asks the system for new memory.
    const uint8_t* bytes = file->data(*info);
    if (*stored == as && info->end - info->begin >= kViewFrom &&
        reinterpret_cast<uintptr_t>(bytes) % safetensors::dtype_size(info->dtype) == 0)
      return tensor::view_mapped(bytes, as, shape, [keep = files_](void*) {});
    return tensor::convert_mapped(bytes, *stored, shape, as);
  });
}

}  // namespace quillo::pplx
