#pragma once
// The model folder's configuration: config.json (architecture and special tokens) and
// processor_config.json (image preprocessing). Every key is required; unknown keys are ignored.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"

namespace quillo::pplx {

enum class LayerType { LinearAttention, FullAttention };

// Activations the vision feed-forward block may name.
enum class Activation {
  Gelu,             // "gelu": exact, with the error function
  GeluPytorchTanh,  // "gelu_pytorch_tanh", also "gelu_new": the tanh approximation
  QuickGelu,        // "quick_gelu": x * sigmoid(1.702 x)
  Silu,             // "silu", also "swish"
  Relu,             // "relu"
  Sigmoid,          // "sigmoid"
};

struct RopeParameters {
  double rope_theta = 0;
  double partial_rotary_factor = 0;
  std::vector<uint64_t> mrope_section;
  bool mrope_interleaved = false;
};

struct TextConfig {
  uint64_t vocab_size = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_key_value_heads = 0;
  uint64_t head_dim = 0;
  double rms_norm_eps = 0;
  bool attn_output_gate = false;
  bool is_causal = false;
  std::vector<LayerType> layer_types;
  uint64_t linear_conv_kernel_dim = 0;
  uint64_t linear_key_head_dim = 0;
  uint64_t linear_num_key_heads = 0;
  uint64_t linear_value_head_dim = 0;
  uint64_t linear_num_value_heads = 0;
  RopeParameters rope_parameters;

  // trunc(head_dim x partial_rotary_factor) in double precision, saturating at both ends.
  uint64_t rotary_dim() const;
};

struct VisionConfig {
  uint64_t depth = 0;
  uint64_t hidden_size = 0;
  uint64_t out_hidden_size = 0;
  Activation hidden_act = Activation::Gelu;
  uint64_t intermediate_size = 0;
  uint64_t num_heads = 0;
  uint64_t in_channels = 0;
  uint64_t patch_size = 0;
  uint64_t spatial_merge_size = 0;
  uint64_t temporal_patch_size = 0;
  uint64_t num_position_embeddings = 0;
  std::vector<uint64_t> deepstack_visual_indexes;
};

struct Config {
  TextConfig text_config;
  VisionConfig vision_config;
  uint32_t image_token_id = 0;
  uint32_t vision_start_token_id = 0;
  uint32_t vision_end_token_id = 0;
  uint64_t embedding_dim = 0;
  std::string query_prefix;
  std::string document_prefix;
  std::string boundary_marker;

  // Reads <folder>/config.json: "reading {}" (with the system's error), "parsing {}" (with the
  // reader's error), or the message of the first failed check.
  static Result<Config> load(const std::filesystem::path& model_folder);
  // The checks of load, in order; also refuses sizes that would divide by zero later.
  Status check() const;
};

struct ImagePreprocessing {
  std::array<float, 3> image_mean{};
  std::array<float, 3> image_std{};
  float rescale_factor = 0;
  uint64_t patch_size = 0;
  uint64_t merge_size = 0;
  uint64_t temporal_patch_size = 0;

  // Reads <folder>/processor_config.json's `image_processor`.
  static Result<ImagePreprocessing> load(const std::filesystem::path& model_folder);
};

struct ProcessorFile {
  ImagePreprocessing image_processor;
};

// Readers for the strict JSON record reader (found by argument-dependent lookup).
Status read_json(const json::Value& v, LayerType& out);
Status read_json(const json::Value& v, Activation& out);
Status read_json(const json::Value& v, RopeParameters& out);
Status read_json(const json::Value& v, TextConfig& out);
Status read_json(const json::Value& v, VisionConfig& out);
Status read_json(const json::Value& v, Config& out);
Status read_json(const json::Value& v, ImagePreprocessing& out);
Status read_json(const json::Value& v, ProcessorFile& out);

}  // namespace quillo::pplx
