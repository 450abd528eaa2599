#pragma once
// The query-only model export: the text decoder with its large matrices as int8 codes and one F32
// scale per row, every other text tensor as F16, the contextual projection as F32, no vision
// tower. Works on the memory-mapped SafeTensors files alone (no device, no model object).

#include <cstdint>
#include <filesystem>
#include <string>

#include "quillo/base/error.hpp"

namespace quillo::pplx {

struct ExportSummary {
  uint64_t int8_matrices = 0;  // each written as an ".int8" and a ".scale" tensor
  uint64_t f16_tensors = 0;
  uint64_t f32_tensors = 0;    // besides the scales: the contextual projection
  uint64_t weight_bytes = 0;   // size of the final query-model.safetensors
};

inline constexpr const char* kQueryModelFile = "query-model.safetensors";

// Reads <model folder>/config.json, model-00001-of-00001.safetensors, contextual_head.safetensors
// and tokenizer.json, and writes query-model.safetensors, config.json and tokenizer.json into
// `out_folder` (created when missing). Every tensor is checked before anything is written; the
// three files are written under fresh temporary names and only then renamed into place, in that
// order, so an earlier export stays whole until its files are replaced one by one.
Result<ExportSummary> export_query_model(const std::filesystem::path& model_folder,
                                         const std::filesystem::path& out_folder,
                                         const std::string& source_revision);

}  // namespace quillo::pplx
