/*
 * Reads and writes SafeTensors files: an 8-byte little-endian header length, a JSON header, then
 * the raw tensor bytes. For reading, MappedFile::open maps the file, parse_header checks the
 * header against the file size, and data() turns a tensor's offset into a pointer into the
 * mapping. For writing, write_to lays out the header from dtypes and shapes alone, then pulls in
 * the data tensor by tensor through a buffered writer and compares the bytes that arrived with the
 * size it announced. Both directions share one dtype table.
 */
#include "safetensors_internal.hpp"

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
#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::safetensors {
namespace {

using fs::UniqueFd;

struct DtypeRow {
  Dtype dtype;
  std::string_view name;
  size_t size;
};
// Parser and writer both look dtypes up here, so a new Dtype needs a row: without one its name
// comes out as "?" and its size as 0.
constexpr DtypeRow kDtypes[] = {
    {Dtype::BOOL, "BOOL", 1}, {Dtype::U8, "U8", 1},     {Dtype::I8, "I8", 1},
    {Dtype::I16, "I16", 2},   {Dtype::U16, "U16", 2},   {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2}, {Dtype::I32, "I32", 4},   {Dtype::U32, "U32", 4},
    {Dtype::F32, "F32", 4},   {Dtype::F64, "F64", 8},   {Dtype::I64, "I64", 8},
    {Dtype::U64, "U64", 8},
};

// Headers beyond this are refused rather than parsed (the format's own limit).
constexpr uint64_t kMaxHeader = 100u * 1024 * 1024;

// The operands are taken by value, so `out` may be the same variable as one of them, as in the
// running products below.
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

// 4.0 is a float to nlohmann and is refused, as is -1.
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

// The product is unchecked; for tensors from parse_header it cannot wrap, because the same product
// was checked there.
uint64_t element_count(const TensorInfo& t) {
  uint64_t n = 1;
  for (auto d : t.shape) n *= d;
  return n;
}

// The pointer refers into `tensors`, so it lasts only as long as that vector is left unchanged.
const TensorInfo* Header::find(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

Result<Header> parse_header(const uint8_t* bytes, size_t available, uint64_t file_size) {
  if (file_size < 8 || available < 8) return Error("the file is too short for a header length");
  uint64_t n = 0;
  // Little-endian, so the highest byte is taken first: bytes 10 01 00 ... (hex) give 0x110 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | bytes[i];
  if (n > kMaxHeader) return Error("the header length " + std::to_string(n) + " is too large");
  // Compared by subtraction: file_size is at least 8 here, so nothing wraps, and data_size below
  // cannot wrap either.
  if (n > file_size - 8)
    return Error("the header length " + std::to_string(n) + " runs past the end of the file (" +
                 std::to_string(file_size) + " bytes)");
  if (available < 8 + n) return Error("the header is incomplete");
  std::string_view text(reinterpret_cast<const char*>(bytes + 8), n);
  if (!utf8::is_valid(text)) return Error("the header is not valid UTF-8");

  // nlohmann keeps the last of two equal keys; a tensor named twice must be refused.
  std::vector<std::set<std::string>> keys;
  std::string duplicate;
  // One set of keys per open object: "dtype" may recur in different tensors but not twice within
  // one. The callback can only keep or drop values, so the first duplicate is remembered and
  // reported after the parse.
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
    // Starting at 1 gives a scalar (shape []) one element; a zero dimension makes the count 0 and
    // the tensor empty.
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
    // This must precede the size check below, whose end - begin would otherwise wrap.
    if (t.begin > t.end) return Error(what + " has data offsets in the wrong order");
    if (t.end > data_size)
      return Error(what + " ends at byte " + std::to_string(t.end) + " of a data section of " +
                   std::to_string(data_size) + " bytes");
    uint64_t bytes_needed = 0;
    // The span must match exactly: F32 [2, 3] needs 6 x 4 = 24 bytes, so offsets 8 and 32 pass,
    // while 8 and 36 are refused.
    if (mul_overflows(count, dtype_size(t.dtype), bytes_needed) || bytes_needed != t.end - t.begin)
      return Error(what + " holds " + std::to_string(t.end - t.begin) + " bytes, but " +
                   std::string(dtype_name(t.dtype)) + " " + shape_text(t.shape) + " needs " +
                   std::to_string(count) + " x " + std::to_string(dtype_size(t.dtype)));
    h.tensors.push_back(std::move(t));
  }
  // Ties on begin go by end, so an empty tensor at 8..8 sorts before one at 8..24; the other way
  // round the check below would see 8 < 24 and report an overlap.
  std::sort(h.tensors.begin(), h.tensors.end(), [](const TensorInfo& a, const TensorInfo& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  // Comparing neighbours is enough: once each begin is at or after the previous end, the ends
  // never decrease. Gaps between tensors are accepted.
  for (size_t i = 1; i < h.tensors.size(); ++i) {
    const auto& p = h.tensors[i - 1];
    const auto& c = h.tensors[i];
    if (c.begin < p.end)
      return Error("tensors " + p.name + " and " + c.name + " overlap");
  }
  return h;
}

// The source is emptied so that its destructor does not unmap pages now owned here.
FileMap::FileMap(FileMap&& o) noexcept : data_(o.data_), size_(o.size_) {
  o.data_ = nullptr;
  o.size_ = 0;
}

FileMap& FileMap::operator=(FileMap&& o) noexcept {
  if (this != &o) {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

FileMap::~FileMap() {
  if (data_) munmap(const_cast<uint8_t*>(data_), size_);
}

// The descriptor is needed only until mmap returns; the mapping stays valid without it.
Result<FileMap> map_file(const std::string& path, bool private_writes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno).context("opening " + path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return os_error(errno).context("opening " + path);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file").context("opening " + path);
  FileMap m;
  m.size_ = static_cast<size_t>(st.st_size);
  if (m.size_ > 0) {  // an empty file has nothing to map (and mmap refuses length 0)
    // MAP_PRIVATE is what allows PROT_WRITE on a descriptor opened read-only: writes go to copied
    // pages, not to the file.
    void* p = mmap(nullptr, m.size_, private_writes ? PROT_READ | PROT_WRITE : PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) {
      m.size_ = 0;
      return os_error(errno).context("mapping " + path);
    }
    m.data_ = static_cast<const uint8_t*>(p);
  }
  return m;
}

Result<MappedFile> MappedFile::open(const std::string& path, bool private_writes) {
  auto m = map_file(path, private_writes);
  if (!m) return std::move(m).error();
  MappedFile f;
  f.path_ = path;
  f.map_ = std::move(*m);
  // The whole file is mapped, so available and total size are equal. An empty file has a null
  // pointer and size 0, and parse_header refuses it before reading a byte.
  auto h = parse_header(f.map_.data(), f.map_.size(), f.map_.size());
  if (!h) return std::move(h).error();
  f.header_ = std::move(*h);
  return f;
}

// `t` must come from this file's header, since its offsets count from the start of the data
// section. The pointer is valid while the mapping lives.
const uint8_t* MappedFile::data(const TensorInfo& t) const {
  return map_.data() + header_.data_offset + t.begin;
}

// Works on the magnitude bits as an integer, whose order matches that of the values, and puts the
// sign back at the end.
uint16_t f32_to_f16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  x &= 0x7fffffff;
  if (x > 0x7f800000) return uint16_t(sign | 0x7e00);  // NaN stays a (quiet) NaN
  // 0x477ff000 is 65520, halfway between the largest half, 65504, and 65536; the tie rounds up, so
  // infinity starts exactly here.
  if (x >= 0x477ff000) return uint16_t(sign | 0x7c00);  // rounds to beyond the largest half
  if (x < 0x38800000) {                                  // subnormal half or zero
    // Below 2^-25, half the smallest subnormal half, everything rounds to a signed zero.
    if (x < 0x33000000) return uint16_t(sign);
    const uint32_t e = x >> 23, m = (x & 0x7fffff) | 0x800000;
    // The result counts units of 2^-24, hence the shift of 126 - e, between 14 and 24 here. For
    // 2^-24 itself e is 103, the shift is 23 and h becomes 1.
    const uint32_t shift = 126 - e;
    uint32_t h = m >> shift;
    const uint32_t rest = m & ((1u << shift) - 1), half = 1u << (shift - 1);
    // Rounding up may carry into 0x400, which is the smallest normal half and so still the right
    // encoding.
    if (rest > half || (rest == half && (h & 1))) ++h;
    return uint16_t(sign | h);
  }
  // Drops 13 mantissa bits and moves the exponent bias from 127 to 15: 1.0 is 0x3f800000, which
  // gives 0x1fc00 - 0x1c000 = 0x3c00.
  uint32_t h = (x >> 13) - (112u << 10);
  const uint32_t rest = x & 0x1fff;
  // A carry out of the mantissa raises the exponent as it should: the float just below 2 gives
  // 0x3fff, then 0x4000, which is 2.0.
  if (rest > 0x1000 || (rest == 0x1000 && (h & 1))) ++h;
  return uint16_t(sign | h);
}

namespace {

// Buffered writes to a descriptor; large pieces bypass the buffer.
class FdWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  Status put(const uint8_t* p, size_t n) {
    // Flushing before a large piece bypasses the buffer keeps the bytes in order. The one large
    // piece that skips this flush is exactly kBuffer long and finds the buffer empty.
    if (buf_.size() + n > kBuffer) QUILLO_TRY(flush());
    if (n >= kBuffer) return write_all(p, n);
    buf_.insert(buf_.end(), p, p + n);
    return {};
  }
  // Must be called after the last put, since no destructor writes what is still buffered.
  Status flush() {
    Status s = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return s;
  }

 private:
  static constexpr size_t kBuffer = 1u << 20;
  Status write_all(const uint8_t* p, size_t n) {
    return fs::write_all(fd_, std::string_view(reinterpret_cast<const char*>(p), n));
  }
  int fd_;
  std::vector<uint8_t> buf_;
};

}  // namespace

Status write_to(int fd, const std::vector<TensorToWrite>& tensors,
                const std::map<std::string, std::string>& metadata) {
  // The ordered variant keeps the tensors in the order given; the plain json type would sort the
  // keys.
  nlohmann::ordered_json h = nlohmann::ordered_json::object();
  if (!metadata.empty()) {
    auto m = nlohmann::ordered_json::object();
    for (const auto& [k, v] : metadata) m[k] = v;
    h["__metadata__"] = m;
  }
  uint64_t offset = 0;
  std::set<std::string> names;
  std::vector<uint64_t> sizes;
  for (const auto& t : tensors) {
    if (!names.insert(t.name).second) return Error("tensor " + t.name + " is given twice");
    // Sizes come from dtype and shape before any data exists: F32 [2, 3] goes 4, 8, 24, so the
    // first tensor gets offsets 0 and 24 and the next one starts at 24.
    uint64_t bytes = dtype_size(t.dtype);
    for (auto d : t.shape)
      if (mul_overflows(bytes, d, bytes)) return Error("tensor " + t.name + " has a shape too large");
    h[t.name] = {{"dtype", dtype_name(t.dtype)}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
    sizes.push_back(bytes);
  }
  // Trailing spaces are valid JSON whitespace and count towards the header length: 61 characters
  // grow to 64, so the data starts at byte 72.
  std::string text = h.dump();
  while ((8 + text.size()) % 8 != 0) text.push_back(' ');

  FdWriter out(fd);
  uint8_t len[8];
  const uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (8 * i));
  QUILLO_TRY(out.put(len, 8));
  QUILLO_TRY(out.put(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  for (size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    uint64_t produced = 0;
    Status io_status;
    // Bytes beyond the announced size are refused before they reach the file, where they would
    // shift the tensors after them.
    const ByteSink sink = [&](const uint8_t* p, size_t k) -> Status {
      produced += k;
      if (produced > sizes[i]) return Error("too many bytes");
      Status put = out.put(p, k);
      // Kept apart from the stream's own result, so a write error is reported even if the stream
      // drops or rewords it.
      if (!put) io_status = put;
      return put;
    };
    Status s;
    // With neither callback set nothing is produced, which passes only for a tensor of zero bytes.
    if (t.stream) {
      s = t.stream(sink);
    } else if (t.bytes) {
      const auto data = t.bytes();
      s = sink(data.data(), data.size());
    }
    // The write error goes first because a failed write can also leave the byte count short, and
    // the count message would hide the cause.
    if (!io_status) return io_status;
    if (produced != sizes[i])
      return Error("tensor " + t.name + " produced " + std::to_string(produced) + " bytes, expected " +
                   std::to_string(sizes[i]));
    if (!s) return std::move(s).context("tensor " + t.name);
  }
  return out.flush();
}

Status write_file(const std::string& path, const std::vector<TensorToWrite>& tensors,
                  const std::map<std::string, std::string>& metadata) {
  // O_TRUNC discards earlier contents at once, so a later failure leaves a partial file at `path`.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_error(errno).context("creating " + path);
  if (auto s = write_to(fd.get(), tensors, metadata); !s) return std::move(s).context("writing " + path);
  // Closed explicitly so that an error reported by close reaches the caller.
  return fd.close().context("writing " + path);
}

}  // namespace quillo::safetensors
