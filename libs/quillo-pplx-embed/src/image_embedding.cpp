// The host half of image embedding: preparation with the embedder's settings and the pooling
// of band vectors. Built without floating-point contraction, like the preparation itself: the
// pooled sum is a multiply, then an add.
#include <algorithm>

#include "quillo/pplx/embedder.hpp"
#include "image_input_internal.hpp"

namespace quillo::pplx {

// Prepares an image as patches plus a prompt, and merges the vectors of its bands into one
// embedding. Both prepare_image forms load RGB pixels and pass them to prepare_rgb, which cuts the
// patches first because the prompt is built from the resulting grid. pool_bands weighs each band
// by its share of the visual tokens, so bands of 4 and 2 tokens count 2/3 and 1/3, and quantizes
// the sum. Unequal counts or no tokens at all are an error, so the division by the total never
// meets zero.
Result<std::vector<float>> pool_bands(const Vectors& bands, const std::vector<BandSpan>& spans) {
  size_t total = 0;
  for (const auto& [start, end] : spans) total += end - start;
  if (bands.size() != spans.size() || total == 0)
    return Error(std::to_string(bands.size()) + " band vectors for " + std::to_string(spans.size()) +
                 " band spans of " + std::to_string(total) + " visual tokens");
  std::vector<float> sum(kEmbeddingWidth, 0.0f);
  for (size_t k = 0; k < bands.size(); ++k) {
    const float weight = float(spans[k].second - spans[k].first) / float(total);
    // A shorter band vector adds nothing to the remaining places, and values past kEmbeddingWidth
    // are ignored.
    const size_t n = std::min(bands[k].size(), kEmbeddingWidth);
    for (size_t i = 0; i < n; ++i) {
      const float part = weight * bands[k][i];
      sum[i] = sum[i] + part;
    }
  }
  return quantize(sum);
}

Result<PreparedImageInput> Embedder::prepare_rgb(const RgbImage& image) const {
  auto patches = image_input::prepare(image, image_preprocessing_, max_image_pixels_);
  if (!patches) return std::move(patches).error();
  PreparedImageInput in;
  in.patches = std::move(patches->patches);
  in.grid_h = patches->grid_h;
  in.grid_w = patches->grid_w;
  in.height = patches->height;
  in.width = patches->width;
  auto prompt = image_prompt::build(image_prompt_ids(), in.grid_thw(), uint32_t(image_preprocessing_.merge_size));
  if (!prompt) return std::move(prompt).error();
  in.prompt = std::move(*prompt);
  return in;
}

Result<PreparedImageInput> Embedder::prepare_image(const std::filesystem::path& path) const {
  auto rgb = image_input::load_rgb(path);
  if (!rgb) return std::move(rgb).error();
  return prepare_rgb(*rgb);
}

Result<PreparedImageInput> Embedder::prepare_image(int fd, const std::filesystem::path& name) const {
  auto rgb = image_input::load_rgb(fd, name);
  if (!rgb) return std::move(rgb).error();
  return prepare_rgb(*rgb);
}

}  // namespace quillo::pplx
