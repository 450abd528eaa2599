#include "quillo/pplx/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "quillo/base/utf8.hpp"

namespace quillo::safetensors {
namespace {

struct DtypeRow {
  Dtype dtype;
  std::string_view name;
  size_t size;
};
constexpr DtypeRow kDtypes[] = {
    {Dtype::BOOL, "BOOL", 1}, {Dtype::U8, "U8", 1},     {Dtype::I8, "I8", 1},
    {Dtype::I16, "I16", 2},   {Dtype::U16, "U16", 2},   {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2}, {Dtype::I32, "I32", 4},   {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},   {Dtype::F64, "F64", 8},   {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
};

// Headers beyond this are refused rather than parsed (the format's own limit).
constexpr uint64_t kMaxHeader = 100u * 1024 * 1024;

bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

Result<uint64_t> as_u64(const nlohmann::json& v, const std::string& what) {
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return v.get<uint64_t>();
    return Error(what + " is not a non-negative integer");
  }
  return v.get<uint64_t>();
}

}  // namespace

std::string_view dtype_name(Dtype d) {
  for (const auto& r : kDtypes)
    if (r.dtype == d) return r.name;
  return "?";
}

std::optional<Dtype> parse_dtype(std::string_view name) {
  for (const auto& r : kDtypes)
    if (r.name == name) return r.dtype;
  return std::nullopt;
}

size_t dtype_size(Dtype d) {
  for (const auto& r : kDtypes)
    if (r.dtype == d) return r.size;
  return 0;
}

std::string shape_text(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

uint64_t TensorInfo::element_count() const {
  uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

const TensorInfo* Header::find(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

Result<Header> parse_header(const uint8_t* bytes, size_t available, uint64_t file_size) {
  if (file_size < 8 || available < 8) return Error("the file is too short for a header length");
  uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[i];
  if (n > kMaxHeader) return Error("the header length " + std::to_string(n) + " is too large");
  if (n > file_size - 8)
    return Error("the header length " + std::to_string(n) + " runs past the end of the file (" +
                 std::to_string(file_size) + " bytes)");
  if (available < 8 + n) return Error("the header is incomplete");
  std::string_view text(reinterpret_cast<const char*>(bytes + 8), n);
  if (!utf8::is_valid(text)) return Error("the header is not valid UTF-8");

  // nlohmann keeps the last of two equal keys; a tensor named twice must be refused.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    else if (ev == E::object_end) { if (!keys.empty()) keys.pop_back(); }
    else if (ev == E::key && !keys.empty()) {
      auto k = parsed.get<std::string>();
      if (!keys.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return Error(std::string("the header is not valid JSON: ") + e.what());
  }
  if (!duplicate.empty()) return Error("the header names \"" + duplicate + "\" twice");
  if (!j.is_object()) return Error("the header is not a JSON object");

  Header h;
  h.data_offset = 8 + n;
  const uint64_t data_size = file_size - h.data_offset;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& name = it.key();
    const auto& v = it.value();
    if (name == "__metadata__") {
      if (!v.is_object()) return Error("__metadata__ is not an object");
      for (auto m = v.begin(); m != v.end(); ++m) {
        if (!m.value().is_string()) return Error("metadata " + m.key() + " is not a string");
        h.metadata[m.key()] = m.value().get<std::string>();
      }
      continue;
    }
    const std::string what = "tensor " + name;
    if (!v.is_object()) return Error(what + " is not an object");
    if (!v.contains("dtype") || !v.contains("shape") || !v.contains("data_offsets"))
      return Error(what + " lacks dtype, shape or data_offsets");
    TensorInfo t;
    t.name = name;
    if (!v["dtype"].is_string()) return Error(what + " has a dtype that is not a string");
    auto dt = parse_dtype(v["dtype"].get<std::string>());
    if (!dt) return Error(what + " has the unknown dtype " + v["dtype"].get<std::string>());
    t.dtype = *dt;
    if (!v["shape"].is_array()) return Error(what + " has a shape that is not a list");
    uint64_t count = 1;
    for (const auto& d : v["shape"]) {
      auto dim = as_u64(d, what + " shape entry");
      if (!dim) return dim.error();
      t.shape.push_back(*dim);
      if (mul_overflows(count, *dim, count)) return Error(what + " has a shape too large");
    }
    const auto& off = v["data_offsets"];
    if (!off.is_array() || off.size() != 2) return Error(what + " needs two data_offsets");
    auto b = as_u64(off[0], what + " data offset");
    if (!b) return b.error();
    auto e = as_u64(off[1], what + " data offset");
    if (!e) return e.error();
    t.begin = *b;
    t.end = *e;
    if (t.begin > t.end) return Error(what + " has data offsets in the wrong order");
    if (t.end > data_size)
      return Error(what + " ends at byte " + std::to_string(t.end) + " of a data section of " +
                   std::to_string(data_size) + " bytes");
    uint64_t bytes_needed = 0;
    if (mul_overflows(count, dtype_size(t.dtype), bytes_needed) || bytes_needed != t.end - t.begin)
      return Error(what + " holds " + std::to_string(t.end - t.begin) + " bytes, but " +
                   std::string(dtype_name(t.dtype)) + " " + shape_text(t.shape) + " needs " +
                   std::to_string(count) + " x " + std::to_string(dtype_size(t.dtype)));
    h.tensors.push_back(std::move(t));
  }
  std::sort(h.tensors.begin(), h.tensors.end(), [](const TensorInfo& a, const TensorInfo& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  for (size_t i = 1; i < h.tensors.size(); ++i) {
    const auto& p = h.tensors[i - 1];
    const auto& c = h.tensors[i];
    if (c.begin < p.end)
      return Error("tensors " + p.name + " and " + c.name + " overlap");
  }
  return h;
}

Result<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error(errno).context("opening " + path);
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return os_error(e).context("opening " + path);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(path + " is not a regular file");
  }
  MappedFile f;
  f.path_ = path;
  f.size_ = static_cast<size_t>(st.st_size);
  if (f.size_ > 0) {
    void* p = mmap(nullptr, f.size_, PROT_READ, MAP_PRIVATE, fd, 0);
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return os_error(e);
    f.map_ = static_cast<const uint8_t*>(p);
  } else {
    ::close(fd);
  }
  auto h = parse_header(f.map_, f.size_, f.size_);
  if (!h) return std::move(h).error();
  f.header_ = std::move(*h);
  return f;
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : path_(std::move(o.path_)), header_(std::move(o.header_)), map_(o.map_), size_(o.size_) {
  o.map_ = nullptr;
  o.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (map_) munmap(const_cast<uint8_t*>(map_), size_);
    path_ = std::move(o.path_);
    header_ = std::move(o.header_);
    map_ = o.map_;
    size_ = o.size_;
    o.map_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (map_) munmap(const_cast<uint8_t*>(map_), size_);
}

const uint8_t* MappedFile::data(const TensorInfo& t) const { return map_ + header_.data_offset + t.begin; }

Status write_file(const std::string& path, const std::vector<TensorToWrite>& tensors,
                  const std::map<std::string, std::string>& metadata) {
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    auto m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
    h["__metadata__"] = m;
  }
  uint64_t offset = 0;
  std::set<std::string> names;
  for (const auto& t : tensors) {
    if (!names.insert(t.name).second) return Error("tensor " + t.name + " is given twice");
    uint64_t count = 1;
    for (auto d : t.shape) count *= d;
    uint64_t bytes = count * dtype_size(t.dtype);
    h[t.name] = {{"dtype", dtype_name(t.dtype)}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = h.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');

  FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return os_error(errno).context("creating " + path);
  auto fail = [&](int e) {
    std::fclose(f);
    return os_error(e).context("writing " + path);
  };
  uint8_t len[8];
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  if (std::fwrite(len, 1, 8, f) != 8 || std::fwrite(text.data(), 1, text.size(), f) != text.size())
    return fail(errno);
  for (const auto& t : tensors) {
    uint64_t count = 1;
    for (auto d : t.shape) count *= d;
    auto data = t.bytes ? t.bytes() : std::vector<uint8_t>{};
    if (data.size() != count * dtype_size(t.dtype)) {
      std::fclose(f);
      return Error("tensor " + t.name + " produced " + std::to_string(data.size()) + " bytes, expected " +
                   std::to_string(count * dtype_size(t.dtype)));
    }
    if (!data.empty() && std::fwrite(data.data(), 1, data.size(), f) != data.size()) return fail(errno);
  }
  if (std::fclose(f) != 0) return os_error(errno).context("writing " + path);
  return {};
}

}  // namespace quillo::safetensors
