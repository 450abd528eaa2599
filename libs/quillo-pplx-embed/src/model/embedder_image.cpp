// Images through the embedder: preparation with its settings, the vision tower, the splice of
// merged patches over the prompt's placeholders, the decoder over the prompt's positions, and
// one vector per band, pooled by band size into the image vector.
#include <c10/core/InferenceMode.h>

#include <algorithm>

#include "model/model.hpp"
#include "quillo/pplx/embedder.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {

// Turns one prepared image and its prompt into a vector per band. The patches go through the
// vision tower while the prompt ids are embedded as ordinary tokens; the tower's rows then replace
// the placeholder embeddings, and the decoder runs over the mixed sequence. The band spans of the
// prompt drive both the splice and the pooling, so they must match the tower's output in total.
// The path and descriptor entry points prepare an image first and then come through here.
Result<Vectors> Embedder::project_prepared_image(const PreparedImageInput& image, YieldPoint& yield) const {
  c10::InferenceMode inference;
  const auto grid = image.grid_thw();
  const int64_t n_patches = int64_t(image.grid_h) * image.grid_w;
  // The zero test comes first because the remainder and the division below would otherwise divide
  // by zero. A 4x6 grid needs a multiple of 24 values.
  if (n_patches == 0 || image.patches.size() % size_t(n_patches) != 0)
    return Error(std::to_string(image.patches.size()) + " patch values do not fill a grid of " +
                 std::to_string(image.grid_h) + "x" + std::to_string(image.grid_w) + " patches");
  const auto& seq = image.prompt.sequence;
  const int64_t n = int64_t(seq.size());
  const auto device = tensor::torch_device(device_);
  auto inputs = tensor::guard([&] {
    auto patches = at::from_blob(const_cast<float*>(image.patches.data()),
                                 {n_patches, int64_t(image.patches.size()) / n_patches}, at::kFloat)
                       .to(device, tensor::storage_type(dtype_), false, true);
    // kLong reads 64-bit integers, so the ids are copied into int64_t first. This vector dies with
    // the lambda, which is why the tensor made from it must be a forced copy.
    std::vector<int64_t> ids(seq.ids.begin(), seq.ids.end());
    auto id_tensor = at::from_blob(ids.data(), {1, n}, at::kLong).to(device, at::kLong, false, true);
    return std::pair{patches, id_tensor};
  });
  if (!inputs) return std::move(inputs).error();
  auto tokens = model_->text.token_table().embed(inputs->second);
  if (!tokens) return std::move(tokens).error();
  auto merged = model_->visual.forward(inputs->first, grid, yield);
  if (!merged) return std::move(merged).error();

  const auto& spans = image.prompt.band_spans;
  size_t placeholders = 0;
  for (const auto& [start, end] : spans) placeholders += end - start;
  // The splice takes rows by running count, so a mismatch would read past the tower's output or
  // leave some of it unused.
  if (int64_t(placeholders) != merged->size(0))
    return Error("the vision tower produced " + std::to_string(merged->size(0)) + " embeddings for " +
                 std::to_string(placeholders) + " placeholder tokens");
  auto spliced = tensor::guard([&] {
    // at::cat joins along the position axis, so the image rows take the tokens' dtype and a
    // leading batch dimension of 1.
    auto image_rows = merged->to(tokens->scalar_type()).unsqueeze(0);
    std::vector<at::Tensor> pieces;
    int64_t text = 0, row = 0;
    // Spans must be ascending and disjoint. For 10 tokens with spans 2..5 and 7..9, the pieces are
    // text 0..2, image rows 0..3, text 5..7, image rows 3..5 and text 9..10: still 10 positions.
    for (const auto& [start, end] : spans) {
      const int64_t s = int64_t(start), len = int64_t(end - start);
      // Skips an empty text piece when a span opens the prompt or directly follows another.
      if (s > text) pieces.push_back(tokens->narrow(1, text, s - text));
      pieces.push_back(image_rows.narrow(1, row, len));
      text = s + len;
      row += len;
    }
    if (n > text) pieces.push_back(tokens->narrow(1, text, n - text));
    return at::cat(pieces, 1);
  });
  if (!spliced) return std::move(spliced).error();
  auto hidden = model_->text.forward(*spliced, {n}, Positions{seq.t, seq.h, seq.w}, yield);
  if (!hidden) return std::move(hidden).error();
  std::vector<PoolSpan> pool;
  // The splice kept the sequence length, so the same spans locate the bands in the hidden states;
  // the row is 0 because the batch holds one prompt.
  for (const auto& [start, end] : spans) pool.push_back(PoolSpan{0, int64_t(start), int64_t(end)});
  return model_->projection.pool_and_project(*hidden, pool);
}

Result<Vectors> Embedder::project_image(const std::filesystem::path& path, YieldPoint& yield) const {
  auto prepared = prepare_image(path);
  if (!prepared) return std::move(prepared).error();
  return project_prepared_image(*prepared, yield);
}

namespace {
// Taking the Result itself lets both overloads share the handling of a failed preparation. The
// prepared input stays alive here because its band spans are needed again after the projection.
Result<std::vector<float>> pooled(const Embedder& e, Result<PreparedImageInput> prepared, YieldPoint& yield) {
  if (!prepared) return std::move(prepared).error();
  auto bands = e.project_prepared_image(*prepared, yield);
  if (!bands) return std::move(bands).error();
  return pool_bands(*bands, prepared->prompt.band_spans);
}
}  // namespace

Result<std::vector<float>> Embedder::embed_image_pooled(const std::filesystem::path& path, YieldPoint& yield) const {
  return pooled(*this, prepare_image(path), yield);
}

Result<std::vector<float>> Embedder::embed_image_pooled(int fd, const std::filesystem::path& name,
                                                        YieldPoint& yield) const {
  return pooled(*this, prepare_image(fd, name), yield);
}

}  // namespace quillo::pplx
