#pragma once
// The query-only model export: the text decoder with its large matrices as int8 codes and one F32
// scale per row, every other text tensor as F16, the contextual projection as F32, no vision
// tower. Works on the memory-mapped SafeTensors files alone (no device, no model object).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/safetensors.hpp"

namespace quillo::pplx {

struct ExportSummary {
  uint64_t int8_matrices = 0;  // each written as an ".int8" and a ".scale" tensor
  uint64_t f16_tensors = 0;
  uint64_t f32_tensors = 0;    // besides the scales: the contextual projection
  uint64_t weight_bytes = 0;   // size of the final query-model.safetensors
};

inline constexpr const char* kQueryModelFile = "query-model.safetensors";
inline constexpr const char* kQueryModelFormat = "quillo-query-model";

// Reads <model folder>/config.json, model-00001-of-00001.safetensors, contextual_head.safetensors
// and tokenizer.json, and writes query-model.safetensors, config.json and tokenizer.json into
// `out_folder` (created when missing). Every tensor is checked before anything is written; the
// three files are written under fresh temporary names and only then renamed into place, in that
// order, so an earlier export stays whole until its files are replaced one by one.
Result<ExportSummary> export_query_model(const std::filesystem::path& model_folder,
                                         const std::filesystem::path& out_folder,
                                         const std::string& source_revision);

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
