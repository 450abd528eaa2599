#pragma once
// The loaded weights: the vision tower, the text decoder and the contextual projection.

#include <filesystem>
#include <vector>

#include "model/text_model.hpp"
#include "model/vision.hpp"
#include "quillo/pplx/config.hpp"

namespace quillo::pplx {

// A pooling span: the half-open positions [start, end) of one batch row.
struct PoolSpan {
  int64_t row = 0, start = 0, end = 0;
};

struct Projection {
  at::Tensor weight;  // (embedding_dim, hidden), F32
  int64_t in = 0, out = 0;

  // hidden (B, T, H) -> one F32 vector per span: the span's mean, times weight^T.
  Result<std::vector<std::vector<float>>> pool_and_project(const at::Tensor& hidden,
                                                           const std::vector<PoolSpan>& spans) const;
};

struct Model {
  VisionModel visual;
  TextModel text;
  Projection projection;
  Device device = Device::Cpu;
  DType dtype = DType::F32;

  static Result<Model> load(const std::filesystem::path& folder, const Config& cfg, Device device, DType dtype);
};

}  // namespace quillo::pplx
