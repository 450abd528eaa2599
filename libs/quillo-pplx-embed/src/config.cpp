/*
 * Turns the two JSON files of a model folder into typed settings and refuses values the model code
 * does not support. Both load functions go through load_file, which reads the text, parses it with
 * the read_json overloads and puts the path into any error. The overloads nest: reading a Config
 * reads its text and vision parts, which in turn read the layer types, rope settings and
 * activation. Parsing only fills fields; limits on the numbers are tested afterwards, in
 * Config::check for config.json and in ImagePreprocessing::load for the processor file.
 */
#include "quillo/base/fs.hpp"
#include "quillo/pplx/config.hpp"

#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "quillo/base/utf8.hpp"

namespace quillo::pplx {
namespace {
using json::read_record;
using json::required;

// The call must stay qualified: a plain read_text(path) would find this function itself and
// recurse.
Result<std::string> read_text(const std::filesystem::path& path) {
  return quillo::fs::read_text(path).context("reading " + path.string());
}

// T needs a read_json overload for json::from_text to use. A file problem is reported as "reading"
// and a content problem as "parsing", each with the path.
template <class T>
Result<T> load_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::move(text).error();
  auto v = json::from_text<T>(*text);
  if (!v) return std::move(v).error().context("parsing " + path.string());
  return v;
}

// Parses into a vector first, since the length is known only afterwards. `out` is written only
// when there are exactly 3 values, so a list of 2 or 4 gives an error and leaves it untouched.
Status read_floats3(const json::Value& v, std::array<float, 3>& out) {
  std::vector<float> list;
  QUILLO_TRY(json::read_json(v, list));
  if (list.size() != 3) return json::invalid_length(v, list.size(), "an array of length 3");
  for (size_t i = 0; i < 3; ++i) out[i] = list[i];
  return {};
}

// Turns a condition into a Status for QUILLO_TRY. The message is an ordinary argument, built even
// when the check passes, so its expression must be valid to evaluate in both cases.
Status need(bool ok, std::string message) { return ok ? Status{} : Status(Error(std::move(message))); }

}  // namespace

Status read_json(const json::Value& v, LayerType& out) {
  return json::read_enum(v, out, {{"linear_attention", LayerType::LinearAttention},
                                  {"full_attention", LayerType::FullAttention}});
}

Status read_json(const json::Value& v, Activation& out) {
  return json::read_enum(v, out,
                         {{"gelu", Activation::Gelu},
                          {"gelu_pytorch_tanh", Activation::GeluPytorchTanh},
                          {"gelu_new", Activation::GeluPytorchTanh},
                          {"quick_gelu", Activation::QuickGelu},
                          {"silu", Activation::Silu},
                          {"swish", Activation::Silu},
                          {"relu", Activation::Relu},
                          {"sigmoid", Activation::Sigmoid}});
}

Status read_json(const json::Value& v, RopeParameters& o) {
  return read_record(v, "struct RopeParameters",
                     {required("rope_theta", o.rope_theta),
                      required("partial_rotary_factor", o.partial_rotary_factor),
                      required("mrope_section", o.mrope_section),
                      required("mrope_interleaved", o.mrope_interleaved)});
}

// That layer_types has one entry per layer is not tested here but in Config::check, once both
// fields are filled.
Status read_json(const json::Value& v, TextConfig& o) {
  return read_record(v, "struct TextConfig",
                     {required("vocab_size", o.vocab_size),
                      required("hidden_size", o.hidden_size),
                      required("intermediate_size", o.intermediate_size),
                      required("num_hidden_layers", o.num_hidden_layers),
                      required("num_attention_heads", o.num_attention_heads),
                      required("num_key_value_heads", o.num_key_value_heads),
                      required("head_dim", o.head_dim),
                      required("rms_norm_eps", o.rms_norm_eps),
                      required("attn_output_gate", o.attn_output_gate),
                      required("is_causal", o.is_causal),
                      required("layer_types", o.layer_types),
                      required("linear_conv_kernel_dim", o.linear_conv_kernel_dim),
                      required("linear_key_head_dim", o.linear_key_head_dim),
                      required("linear_num_key_heads", o.linear_num_key_heads),
                      required("linear_value_head_dim", o.linear_value_head_dim),
                      required("linear_num_value_heads", o.linear_num_value_heads),
                      required("rope_parameters", o.rope_parameters)});
}

Status read_json(const json::Value& v, VisionConfig& o) {
  return read_record(v, "struct VisionConfig",
                     {required("depth", o.depth),
                      required("hidden_size", o.hidden_size),
                      required("out_hidden_size", o.out_hidden_size),
                      required("hidden_act", o.hidden_act),
                      required("intermediate_size", o.intermediate_size),
                      required("num_heads", o.num_heads),
                      required("in_channels", o.in_channels),
                      required("patch_size", o.patch_size),
                      required("spatial_merge_size", o.spatial_merge_size),
                      required("temporal_patch_size", o.temporal_patch_size),
                      required("num_position_embeddings", o.num_position_embeddings),
                      required("deepstack_visual_indexes", o.deepstack_visual_indexes)});
}

// The image and vision token ids are read as numbers, but the two prefixes and the boundary marker
// as text; nothing here turns them into ids.
Status read_json(const json::Value& v, Config& o) {
  return read_record(v, "struct Config",
                     {required("text_config", o.text_config),
                      required("vision_config", o.vision_config),
                      required("image_token_id", o.image_token_id),
                      required("vision_start_token_id", o.vision_start_token_id),
                      required("vision_end_token_id", o.vision_end_token_id),
                      required("embedding_dim", o.embedding_dim),
                      required("query_prefix", o.query_prefix),
                      required("document_prefix", o.document_prefix),
                      required("boundary_marker", o.boundary_marker)});
}

// Mean and std go through read_floats3 so that a list of the wrong length fails during parsing.
Status read_json(const json::Value& v, ImagePreprocessing& o) {
  return read_record(v, "struct ImagePreprocessing",
                     {json::field_with("image_mean", [&](const json::Value& x) { return read_floats3(x, o.image_mean); }, true),
                      json::field_with("image_std", [&](const json::Value& x) { return read_floats3(x, o.image_std); }, true),
                      required("rescale_factor", o.rescale_factor),
                      required("patch_size", o.patch_size),
                      required("merge_size", o.merge_size),
                      required("temporal_patch_size", o.temporal_patch_size)});
}

// The settings sit one level down in the file, under image_processor; this record only unwraps
// that level.
Status read_json(const json::Value& v, ProcessorFile& o) {
  return read_record(v, "struct ProcessorFile", {required("image_processor", o.image_processor)});
}

// For example, head_dim 128 with a factor of 0.25 gives 32, while 90 with 0.25 gives 22.5, cut to
// 22.
uint64_t TextConfig::rotary_dim() const {
  const double r = double(head_dim) * rope_parameters.partial_rotary_factor;
  // Written as a negation because every comparison with NaN is false: `r <= 0` would let NaN
  // through to the cast.
  if (!(r > 0)) return 0;  // negative or NaN
  // The constant is 2^64, the first value too large for uint64_t. Casting a double outside the
  // target range is undefined behaviour, so both ends are handled before the cast.
  if (r >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// The first failed check returns, so the order decides which message is reported. It also protects
// the arithmetic: each modulo or division here is reached only once its divisor is known not to be
// zero.
Status Config::check() const {
  const TextConfig& t = text_config;
  const VisionConfig& v = vision_config;
  const RopeParameters& rope = t.rope_parameters;
  QUILLO_TRY(need(t.layer_types.size() == t.num_hidden_layers,
                  "layer_types has " + std::to_string(t.layer_types.size()) + " entries for " +
                      std::to_string(t.num_hidden_layers) + " layers"));
  QUILLO_TRY(need(t.attn_output_gate, "only attn_output_gate = true is supported"));
  QUILLO_TRY(need(!t.is_causal, "only bidirectional full attention (is_causal = false) is supported"));
  // The three sections correspond to the three position axes (t, h, w) of a token.
  QUILLO_TRY(need(rope.mrope_interleaved && rope.mrope_section.size() == 3,
                  "only interleaved M-RoPE with three sections is supported"));
  QUILLO_TRY(need(t.linear_num_key_heads == t.linear_num_value_heads,
                  "linear attention needs equal key and value head counts"));
  QUILLO_TRY(need(t.linear_key_head_dim == t.linear_value_head_dim,
                  "linear attention needs equal key and value head dims"));
  // The conditional keeps the modulo from dividing by zero; zero key/value heads pass only with
  // zero attention heads. 16 heads over 4 pass, while 16 over 3 leave a remainder of 1 and fail.
  QUILLO_TRY(need(t.num_key_value_heads == 0 ? t.num_attention_heads == 0
                                             : t.num_attention_heads % t.num_key_value_heads == 0,
                  "attention heads must be a multiple of key/value heads"));
  // Rotary embedding turns values in pairs, so the size must be even and fit in the head. With
  // head_dim 128, a factor of 0.25 gives 32 and passes; 1.5 gives 192 and fails.
  const uint64_t rot = t.rotary_dim();
  QUILLO_TRY(need(rot <= t.head_dim && rot % 2 == 0, "invalid rotary dim " + std::to_string(rot)));
  QUILLO_TRY(need(v.deepstack_visual_indexes.empty(), "DeepStack vision mergers are not supported"));
  QUILLO_TRY(need(v.out_hidden_size == t.hidden_size, "the vision tower must output the text hidden size"));

  // Sizes the checks above let through but later steps divide by or index with.
  QUILLO_TRY(need(t.vocab_size > 0, "vocab_size must be at least 1"));
  QUILLO_TRY(need(t.head_dim > 0, "head_dim must be at least 1"));
  QUILLO_TRY(need(t.linear_key_head_dim > 0, "linear_key_head_dim must be at least 1"));
  QUILLO_TRY(need(t.linear_conv_kernel_dim > 0, "linear_conv_kernel_dim must be at least 1"));
  QUILLO_TRY(need(v.num_heads > 0, "vision num_heads must be at least 1"));
  // Must follow the num_heads check above, which keeps this modulo and the division below from
  // dividing by zero.
  QUILLO_TRY(need(v.hidden_size % v.num_heads == 0,
                  "vision hidden_size " + std::to_string(v.hidden_size) + " is not a multiple of num_heads " +
                      std::to_string(v.num_heads)));
  const uint64_t vhd = v.hidden_size / v.num_heads;
  // Zero is tested separately because 0 % 4 is 0, and a hidden_size of 0 passes the multiple test
  // above. 1152 over 16 heads gives 72 and passes; 1056 over 16 gives 66, which leaves 2 and
  // fails.
  QUILLO_TRY(need(vhd > 0 && vhd % 4 == 0, "vision head dim " + std::to_string(vhd) + " is not a multiple of 4"));
  QUILLO_TRY(need(v.num_position_embeddings > 0, "num_position_embeddings must be at least 1"));
  QUILLO_TRY(need(v.temporal_patch_size == 2, "only temporal_patch_size = 2 is supported"));
  QUILLO_TRY(need(v.patch_size > 0, "vision patch_size must be at least 1"));
  QUILLO_TRY(need(v.spatial_merge_size > 0, "vision spatial_merge_size must be at least 1"));
  return {};
}

// A Config returned from here has passed check(); one filled through read_json alone has not.
Result<Config> Config::load(const std::filesystem::path& model_folder) {
  auto c = load_file<Config>(model_folder / "config.json");
  if (!c) return c;
  QUILLO_TRY(c->check());
  return c;
}

Result<ImagePreprocessing> ImagePreprocessing::load(const std::filesystem::path& model_folder) {
  auto p = load_file<ProcessorFile>(model_folder / "processor_config.json");
  // `p` holds a ProcessorFile, not the type returned here, so only its error is passed on.
  if (!p) return std::move(p).error();
  // Refers into `p`, which lives until the function ends; the return copies the settings out.
  const ImagePreprocessing& ip = p->image_processor;
  // Image preparation divides by these.
  QUILLO_TRY(need(ip.patch_size > 0, "image patch_size must be at least 1"));
  QUILLO_TRY(need(ip.merge_size > 0, "image merge_size must be at least 1"));
  return ip;
}

}  // namespace quillo::pplx
