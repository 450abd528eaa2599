#pragma once
// A deterministic generator of random model folders for tests (tiny) and benchmarks (full size):
// config.json, processor_config.json, a small byte-level BPE tokenizer.json, and both SafeTensors
// files. Nothing it writes is committed.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/pplx/safetensors.hpp"

namespace quillo::pplx::testing {

struct ModelDims {
  // text decoder
  uint64_t vocab = 320, hidden = 64, intermediate = 128;
  std::vector<std::string> layer_types = {"linear_attention", "linear_attention", "linear_attention",
                                          "full_attention"};
  uint64_t heads = 4, kv_heads = 2, head_dim = 16;
  double partial_rotary = 0.5;  // rotary width 8 < head_dim
  std::vector<uint64_t> mrope_section = {2, 1, 1};  // 4 frequencies: t, h, w, t
  double rope_theta = 10000.0, rms_eps = 1e-6;
  uint64_t conv_kernel = 4, linear_heads = 2, linear_head_dim = 16;
  // vision tower
  uint64_t v_depth = 2, v_hidden = 32, v_intermediate = 64, v_heads = 2, v_channels = 3;
  uint64_t v_patch = 16, v_merge = 2, v_temporal = 2, v_positions = 16;  // 4x4 grid, interpolated up
  std::string v_act = "gelu_pytorch_tanh";
  uint64_t embedding_dim = 1024;

  static ModelDims tiny() { return {}; }
  // About the published model's size, for benchmarks only.
  static ModelDims full_size();
};

// Special token texts of the generated tokenizer and config.
inline constexpr const char* kQueryPrefix = "<|query|>";
inline constexpr const char* kDocumentPrefix = "<|document|>";
inline constexpr const char* kBoundaryMarker = "<|band|>";
inline constexpr const char* kEndOfText = "<|endoftext|>";
inline constexpr const char* kVisionStart = "<|vision_start|>";
inline constexpr const char* kVisionEnd = "<|vision_end|>";
inline constexpr const char* kImagePad = "<|image_pad|>";

nlohmann::ordered_json config_json(const ModelDims& d);
nlohmann::ordered_json processor_json(const ModelDims& d);
nlohmann::ordered_json tokenizer_json(const ModelDims& d);

// Every tensor name and shape of the main file, in file order.
std::vector<std::pair<std::string, std::vector<uint64_t>>> main_tensor_shapes(const ModelDims& d);

// Writes the folder (created if needed). The main file is stored in `stored` (F32, F16 or BF16);
// the head file is always F32. The same seed gives the same bytes.
Status write_model_folder(const std::string& dir, const ModelDims& d,
                          safetensors::Dtype stored = safetensors::Dtype::F32, uint64_t seed = 1);

// The full-size benchmark model in `dir`, written (with a line on standard output) when its
// files are not there yet.
Status ensure_full_size_model(const std::string& dir);

// Deterministic standard normal numbers (splitmix64 + Box-Muller).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  double uniform();  // in (0, 1)
  double normal();

 private:
  uint64_t s_;
  bool has_spare_ = false;
  double spare_ = 0;
};

// F32 values to stored bytes of F32, F16 or BF16 (round to nearest even).
std::vector<uint8_t> encode(const std::vector<float>& v, safetensors::Dtype d);
uint16_t to_f16(float f);
uint16_t to_bf16(float f);

}  // namespace quillo::pplx::testing
