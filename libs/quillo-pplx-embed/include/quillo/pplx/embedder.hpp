#pragma once
// The loaded embedding model: texts to snapped, unit-length vectors. Read-only after loading, so
// operations are re-entrant through a YieldPoint (a nested embed between two layers is safe).

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/device.hpp"
#include "quillo/pplx/image_input.hpp"
#include "quillo/pplx/image_prompt.hpp"
#include "quillo/pplx/yield_point.hpp"
#include "quillo/tokenizer/tokenizer.hpp"

namespace quillo::pplx {

struct Model;

inline constexpr size_t kMaxTextIds = 2048;
inline constexpr size_t kEmbeddingWidth = 1024;
inline constexpr uint64_t kDefaultMaxImagePixels = 1310720;  // 1280 x 1024

// One tokenised text: at most 2048 ids and the half-open span of positions that are pooled.
struct TextInput {
  std::vector<uint32_t> ids;
  size_t span_start = 0, span_end = 0;
};

using Vectors = std::vector<std::vector<float>>;

// One image made ready for the model: its patch rows and its prompt.
struct PreparedImageInput {
  std::vector<float> patches;
  uint32_t grid_h = 0, grid_w = 0;
  uint32_t height = 0, width = 0;
  ImagePrompt prompt;

  std::array<uint32_t, 3> grid_thw() const { return {1, grid_h, grid_w}; }
};

namespace tokenization {
// [prefix id] + the first 2047 ids of the query text encoded alone.
Result<std::vector<uint32_t>> query_ids(const tokenizer::Tokenizer& tok, std::string_view text, uint32_t prefix_id);
}  // namespace tokenization

// tanh(x) x 127 rounded half to even, clamped to -128..127, then scaled to unit length (all zero
// when every value snaps to 0).
std::vector<float> quantize(const std::vector<float>& v);

// One image vector from its band vectors: each weighted by its span's share of the visual
// tokens, summed into 1024 values, then snapped as quantize does.
Result<std::vector<float>> pool_bands(const Vectors& bands, const std::vector<BandSpan>& spans);

class Embedder {
 public:
  static Result<Embedder> load(const std::filesystem::path& model_folder, Device device, DType dtype);

  Result<std::vector<uint32_t>> query_ids(std::string_view text) const;
  Result<TextInput> document_ids(std::string_view text) const;

  // Raw projected vectors, in input order.
  Result<Vectors> project_queries(const std::vector<std::string>& texts, size_t batch_size, YieldPoint& yield) const;
  Result<Vectors> project_documents(const std::vector<std::string>& texts, size_t batch_size, YieldPoint& yield) const;
  // The same, snapped as quantize does.
  Result<Vectors> embed_queries(const std::vector<std::string>& texts, size_t batch_size, YieldPoint& yield) const;
  Result<Vectors> embed_documents(const std::vector<std::string>& texts, size_t batch_size, YieldPoint& yield) const;
  // Shortest first (stable), in batches padded with the padding id; results in input order.
  Result<Vectors> project_texts(const std::vector<TextInput>& inputs, size_t batch_size, YieldPoint& yield) const;

  // Images: prepared with the embedder's settings and pixel limit, then run through the vision
  // tower and the decoder. project_* give the raw projection of every band;
  // embed_image_pooled gives the band vectors averaged by band size and snapped (1024 values of
  // unit length).
  Result<PreparedImageInput> prepare_rgb(const RgbImage& image) const;
  Result<PreparedImageInput> prepare_image(const std::filesystem::path& path) const;
  Result<Vectors> project_prepared_image(const PreparedImageInput& image, YieldPoint& yield) const;
  Result<Vectors> project_image(const std::filesystem::path& path, YieldPoint& yield) const;
  Result<std::vector<float>> embed_image_pooled(const std::filesystem::path& path, YieldPoint& yield) const;
  // The image already open at `fd`, named `name` in the errors and for the extension.
  Result<PreparedImageInput> prepare_image(int fd, const std::filesystem::path& name) const;
  Result<std::vector<float>> embed_image_pooled(int fd, const std::filesystem::path& name, YieldPoint& yield) const;

  Device device() const { return device_; }
  DType dtype() const { return dtype_; }
  const Config& config() const { return config_; }
  const tokenizer::Tokenizer& tokenizer() const { return tokenizer_; }
  const Model& model() const { return *model_; }

  uint32_t image_token_id() const { return image_token_id_; }
  ImagePromptIds image_prompt_ids() const {
    return {document_prefix_id_, vision_start_id_, image_token_id_, vision_end_id_, boundary_id_};
  }

  uint64_t max_image_pixels() const { return max_image_pixels_; }
  void set_max_image_pixels(uint64_t pixels) { max_image_pixels_ = pixels; }

 private:
  Embedder(tokenizer::Tokenizer tok) : tokenizer_(std::move(tok)) {}

  Device device_ = Device::Cpu;
  DType dtype_ = DType::F32;
  Config config_;
  ImagePreprocessing image_preprocessing_;
  tokenizer::Tokenizer tokenizer_;
  std::shared_ptr<const Model> model_;
  uint64_t max_image_pixels_ = kDefaultMaxImagePixels;
  uint32_t query_prefix_id_ = 0, padding_id_ = 0, document_prefix_id_ = 0, vision_start_id_ = 0,
           image_token_id_ = 0, vision_end_id_ = 0, boundary_id_ = 0;
};

}  // namespace quillo::pplx
