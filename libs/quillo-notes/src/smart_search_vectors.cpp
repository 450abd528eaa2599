/*
 * Writes a shard of note and image vectors as one byte string, squeezes float vectors into signed
 * bytes, and maps shard ids to file names and back. The encoder writes a header, then the notes,
 * then the images, each group after its count and sorted by path, so the order the items came in
 * matters only among equal paths. Numbers are little-endian.
 */
#include "quillo/notes/smart_search_vectors.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace quillo::smart_search_vectors {

namespace {

constexpr size_t kMaxShort = 65535;

template <class T>
void put(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * i)) & 0xFF));
}

// Text beyond 65535 bytes is cut to fit its 16-bit length prefix. When a two-byte character
// straddles that limit, n drops to 65534 and the character is left out.
void put_text(std::string& out, std::string_view text) {
  size_t n = std::min(text.size(), kMaxShort);
  // Back off continuation bytes so the cut never splits a character.
  while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  put<uint16_t>(out, static_cast<uint16_t>(n));
  out.append(text.data(), n);
}

// No length is written, so the vector must hold exactly the shard's `dimensions` values for what
// follows it to be found.
void put_vector(std::string& out, const std::vector<int8_t>& v) {
  out.append(reinterpret_cast<const char*>(v.data()), v.size());
}

template <class T>
std::vector<const T*> by_path(const std::vector<T>& items) {
  std::vector<const T*> refs;
  refs.reserve(items.size());
  for (const T& item : items) refs.push_back(&item);
  std::stable_sort(refs.begin(), refs.end(), [](const T* a, const T* b) { return a->path < b->path; });
  return refs;
}

}  // namespace

std::string encode(const VectorShard& shard) {
  std::string out;
  out.append(kMagic);
  put<uint16_t>(out, kVersion);
  put_text(out, shard.model);
  put<uint16_t>(out, shard.dimensions);
  put<uint32_t>(out, static_cast<uint32_t>(shard.notes.size()));
  for (const VectorNote* note : by_path(shard.notes)) {
    put_text(out, note->path);
    put<uint64_t>(out, note->stamp);
    size_t count = std::min(note->chunks.size(), kMaxShort);
    put<uint16_t>(out, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
      const VectorChunk& c = note->chunks[i];
      put<uint32_t>(out, c.line_start);
      put<uint32_t>(out, c.line_end);
      put_text(out, c.heading);
      put_text(out, c.preview);
      put_vector(out, c.vector);
    }
  }
  put<uint32_t>(out, static_cast<uint32_t>(shard.images.size()));
  for (const VectorImage* image : by_path(shard.images)) {
    put_text(out, image->path);
    put<uint64_t>(out, image->stamp);
    std::vector<const std::string*> notes;
    notes.reserve(image->note_paths.size());
    for (const auto& p : image->note_paths) notes.push_back(&p);
    std::stable_sort(notes.begin(), notes.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    // The cap comes after the sort, so the paths kept are the first 65535 in byte order.
    size_t count = std::min(notes.size(), kMaxShort);
    put<uint16_t>(out, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) put_text(out, *notes[i]);
    put_vector(out, image->vector);
  }
  return out;
}

// Scales the largest magnitude to 127: {0.5, -1, 0.25} gives {64, -127, 32}. A NaN becomes 0, and
// input that is all zero or holds an infinity gives all zeros.
std::vector<int8_t> quantize(std::span<const float> values) {
  float m = 0.0f;
  for (float x : values) {
    if (!std::isnan(x)) m = std::max(m, std::fabs(x));
  }
  std::vector<int8_t> out(values.size(), 0);
  if (m == 0.0f || std::isinf(m)) return out;
  const float scale = 127.0f / m;
  for (size_t i = 0; i < values.size(); ++i) {
    float product = values[i] * scale;
    if (std::isnan(product)) continue;
    float r = std::round(product);  // halves away from zero
    // A tiny m can make scale infinite. Nonzero values then clamp to 127 or -127, while 0 times
    // infinity is NaN and was left at 0 above.
    out[i] = static_cast<int8_t>(std::clamp(r, -127.0f, 127.0f));
  }
  return out;
}

std::string shard_file_name(uint16_t id) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%03x.vectors", static_cast<unsigned>(id));
  return buf;
}

// Accepts just the three-digit lowercase form, so "01A.vectors" is refused. For "01a.vectors" id
// goes 0, 1, then 1 * 16 + 10 = 26.
std::optional<uint16_t> shard_from_file_name(std::string_view name) {
  if (name.size() != 11 || name.substr(3) != ".vectors") return std::nullopt;
  unsigned id = 0;
  for (size_t i = 0; i < 3; ++i) {
    char c = name[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') d = unsigned(c - 'a' + 10);
    else return std::nullopt;
    id = id * 16 + d;
  }
  if (id >= kShardCount) return std::nullopt;
  return static_cast<uint16_t>(id);
}

}  // namespace quillo::smart_search_vectors
