#pragma once
// The export's pieces that its tests check one by one: which matrices become int8 rows, the row
// quantisation, the scales and the tensors computed as the writer reaches them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/query_export.hpp"
#include "safetensors_internal.hpp"

namespace quillo::pplx {

inline constexpr const char* kQueryModelFormat = "quillo-query-model";

// The matrices stored as int8 rows, in layer order (mixer, then MLP), the token table last.
std::vector<std::string> quantized_matrices(const std::vector<LayerType>& layer_types);

// One row of F32 values to int8 codes: the scale is the largest magnitude / 127 (NaN ignored);
// codes are value / scale rounded half away from zero, clamped to [-127, 127], NaN as 0; an
// all-zero row has scale 0 and codes 0. Returns the scale.
float quantize_row(const float* row, size_t n, int8_t* codes);

// Little-endian F32 bytes of one scale per row of the row-major F32 bytes.
std::vector<uint8_t> row_scales(const uint8_t* f32_bytes, size_t byte_count, size_t row_len);

enum class OutputEncoding { Int8Rows, RowScales, F16Copy, F32Copy };

// One tensor of the export; it refers to the mapped source bytes and computes its own bytes only
// when the writer reaches it, a bounded piece at a time.
struct OutputTensor {
  std::vector<uint64_t> shape;
  const uint8_t* source = nullptr;  // little-endian F32
  size_t source_size = 0;
  size_t row_len = 0;  // values per row for Int8Rows and RowScales, 0 otherwise
  OutputEncoding encoding = OutputEncoding::F32Copy;
  safetensors::Dtype dtype = safetensors::Dtype::F32;

  Status write(const safetensors::ByteSink& sink) const;
};

}  // namespace quillo::pplx
