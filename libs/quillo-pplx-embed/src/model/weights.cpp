/*
 * Opens a set of SafeTensors files and hands out their tensors by prefixed name, checked for shape
 * and brought to a wanted element type. Opening parses each header and refuses duplicate names;
 * the stores derived from one another then share the same files, arena and read-ahead map through
 * one pointer. A lookup goes from name to header entry to shape and type checks, and only then to
 * the data: a tensor read ahead, a view of the mapped file, or a converting read. Reading ahead is
 * optional and fills the map that later lookups drain.
 */
#include "model/weights.hpp"

#include <set>

#include "safetensors_internal.hpp"
#include "tensor/convert.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {
namespace {

// An empty result makes get_as fail with an error, while read_ahead just skips the tensor.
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

// Tensors of at least this many bytes may view the file's map in place.
constexpr uint64_t kViewFrom = uint64_t(1) << 20;

// The header of a file: its length, then (when the length is plausible) the header itself; the
// parser refuses the rest.
Result<safetensors::Header> read_header(const tensor::FileReader& r) {
  constexpr uint64_t kLargestHeader = uint64_t(100) << 20;  // the format's own limit
  // A file shorter than 8 bytes gives a shorter buffer, which goes to the parser as it is.
  std::vector<uint8_t> bytes(size_t(std::min<uint64_t>(r.size(), 8)));
  QUILLO_TRY(r.read(bytes.data(), bytes.size(), 0));
  if (bytes.size() == 8) {
    uint64_t n = 0;
    // The length is little-endian, so the loop starts at the last byte: 10 01 00 00 00 00 00 00
    // (hex) gives 0x110 = 272, and the buffer grows to 280 bytes.
    for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[size_t(i)];
    // Checked before the resize, so a corrupt length cannot cause a huge allocation. The
    // subtraction cannot wrap, since 8 bytes were read.
    if (n <= kLargestHeader && n <= r.size() - 8) {
      bytes.resize(size_t(8 + n));
      QUILLO_TRY(r.read(bytes.data() + 8, size_t(n), 8));
    }
  }
  return safetensors::parse_header(bytes.data(), bytes.size(), r.size());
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
    auto reader = tensor::FileReader::open(p);
    if (!reader) return std::move(reader).error();
    auto header = read_header(*reader);
    if (!header) return std::move(header).error();
    files->files.push_back(File{std::move(*header), std::move(*reader)});
  }
  // Runs only once the vector is complete: the set holds views into the header strings, which a
  // reallocation during the first loop could leave dangling.
  for (const auto& f : files->files)
    for (const auto& t : f.header.tensors)
      if (!names.insert(t.name).second) return Error("tensor " + t.name + " is held by two files");
  WeightStore s;
  s.files_ = std::move(files);
  s.dtype_ = dtype;
  s.device_ = device;
  return s;
}

WeightStore WeightStore::at(std::string_view part) const {
  // The copy shares files_, so a tensor read ahead through one store can be taken through another
  // with a different prefix.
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
    if (f.header.find(full)) return true;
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
  const File* file = nullptr;
  const safetensors::TensorInfo* info = nullptr;
  for (const auto& f : files_->files) {
    if ((info = f.header.find(full))) {
      file = &f;
      break;
    }
  }
  if (!info) return Error("the weights have no tensor " + full);
  bool same = info->shape.size() == shape.size();
  // The sign test comes first because -1 cast to uint64_t would become a huge dimension instead of
  // a mismatch.
  for (size_t i = 0; same && i < shape.size(); ++i) same = shape[i] >= 0 && info->shape[i] == uint64_t(shape[i]);
  if (!same)
    return Error("tensor " + full + " has shape " + safetensors::shape_text(info->shape) + ", expected " +
                 dims_text(shape));
  auto stored = library_type(info->dtype);
  if (!stored)
    return Error("tensor " + full + " is stored as " + std::string(safetensors::dtype_name(info->dtype)) +
                 ", which does not convert to " + std::string(c10::toString(as)));
  // An entry of another type stays in the map and the file is read instead. A hit is moved out and
  // erased, so asking again for the same tensor goes back to the file.
  if (auto it = files_->ahead.find(full); it != files_->ahead.end() && it->second.scalar_type() == as) {
    auto t = std::move(it->second);
    files_->ahead.erase(it);
    return t;
  }
  // Both devices hold their tensors in CPU memory (torch_device). A large tensor already of the
  // wanted type views the file's pages in place; the others are read and converted.
  const uint64_t offset = file->header.data_offset + info->begin;
  auto t = tensor::guard([&]() -> Result<at::Tensor> {
    if (views(*file, *info, as))
      if (auto view = tensor::view_file(file->reader, offset, as, shape)) return std::move(*view);
    return tensor::read_converted(file->reader, offset, *stored, shape, as, files_->arena);
  });
  // Two results are nested here: the outer one is the guard's, the inner one the read's own, and
  // only the latter gets the tensor name added.
  if (!t) return std::move(t).error();
  if (!*t) return std::move(*t).error().context("tensor " + full);
  return std::move(**t);
}

bool WeightStore::views(const File& file, const safetensors::TensorInfo& t, at::ScalarType as) {
  const auto stored = library_type(t.dtype);
  // An unsupported stored type is an empty optional and never equals `as`. The start must also be
  // a multiple of the element size: for F32, byte 1004 passes and 1006 does not.
  return stored == as && t.end - t.begin >= kViewFrom && file.reader.map() &&
         (file.header.data_offset + t.begin) % c10::elementSize(as) == 0;
}

void WeightStore::read_ahead() const {
  const auto as = tensor::storage_type(dtype_);
  std::vector<tensor::TensorRead> reads;
  std::vector<const std::string*> names;
  for (const auto& f : files_->files)
    for (const auto& t : f.header.tensors) {
      const auto stored = library_type(t.dtype);
      // Skipping names already in the map lets a repeated call read only what is absent.
      if (!stored || views(f, t, as) || files_->ahead.count(t.name)) continue;
      std::vector<int64_t> shape(t.shape.begin(), t.shape.end());
      reads.push_back({&f.reader, f.header.data_offset + t.begin, *stored, std::move(shape), as});
      // Kept in step with `reads`, so result i belongs to name i; the pointers stay valid because
      // files_ holds the headers.
      names.push_back(&t.name);
    }
  auto got = tensor::guard([&] { return tensor::read_converted(reads, files_->arena); });
  if (!got || !*got) return;
  for (size_t i = 0; i < names.size(); ++i) files_->ahead.emplace(*names[i], std::move((**got)[i]));
}

}  // namespace quillo::pplx
