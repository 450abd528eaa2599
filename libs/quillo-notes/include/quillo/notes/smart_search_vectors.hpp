#pragma once
// The vector shard file that the app reads from the vault: up to 1024 files, each holding the
// quantised vectors of some notes and images with what is needed to show a hit. Pure functions:
// no I/O, no state.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::smart_search_vectors {

inline constexpr std::string_view kMagic{"QLOVECS\0", 8};
inline constexpr uint16_t kVersion = 1;
inline constexpr uint16_t kShardCount = 1024;

struct VectorChunk {
  std::string heading;  // empty when the chunk has none
  std::string preview;
  std::vector<int8_t> vector;
  uint32_t line_start = 0;  // 1-based, inclusive
  uint32_t line_end = 0;
  bool operator==(const VectorChunk&) const = default;
};

struct VectorNote {
  std::string path;  // vault-relative, "/" separators
  uint64_t stamp = 0;
  std::vector<VectorChunk> chunks;
  bool operator==(const VectorNote&) const = default;
};

struct VectorImage {
  std::string path;
  uint64_t stamp = 0;
  std::vector<std::string> note_paths;
  std::vector<int8_t> vector;
  bool operator==(const VectorImage&) const = default;
};

struct VectorShard {
  std::string model;
  uint16_t dimensions = 0;
  std::vector<VectorNote> notes;
  std::vector<VectorImage> images;
  bool operator==(const VectorShard&) const = default;
};

// The file's bytes: little-endian, notes and images ordered by path, texts cut on a character
// boundary at 65535 bytes, counts capped at 65535.
std::string encode(const VectorShard& shard);

// Scaled so that the largest magnitude becomes 127, halves rounded away from zero; all zeros when
// the largest magnitude is 0 or infinite; NaN becomes 0.
std::vector<int8_t> quantize(std::span<const float> values);

// "000.vectors" to "3ff.vectors".
std::string shard_file_name(uint16_t id);
// The id of a name that shard_file_name gives for an id below 1024; nothing otherwise.
std::optional<uint16_t> shard_from_file_name(std::string_view name);

}  // namespace quillo::smart_search_vectors
