/*
 * Builds a model folder on disk for tests: JSON configs, a tokenizer and safetensors weights
 * filled with repeatable random numbers, all sized by one ModelDims. The writer puts down the
 * configs and tokenizer first, then the main weights, then the projection head. Token ids in the
 * config are looked up in the same tokenizer that goes into the folder, so the two have to be
 * written together. Tensor names drive the weights: the shape list supplies them, and name plus
 * seed decide the values, which are then encoded to the stored type. The full-size entry point
 * reuses an existing folder when it finds the head file, while the tiny one is built once per
 * process.
 */
#include "model_folder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "../src/safetensors_internal.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::pplx::testing {
namespace fs = std::filesystem;
using safetensors::Dtype;

// Fields not set here keep their ModelDims defaults.
ModelDims ModelDims::full_size(std::string tokenizer_file) {
  ModelDims d;
  d.tokenizer_file = std::move(tokenizer_file);
  // Special tokens of the Qwen tokenizer: each prefix is one id, as the published model's are.
  d.query_prefix = "<|im_start|>";
  d.document_prefix = "<|object_ref_start|>";
  d.boundary_marker = "<|box_start|>";
  d.vocab = 248320;
  d.hidden = 1024;
  d.intermediate = 1024;
  // Emptied first, because the loop appends and any default entries would add extra layers in
  // front.
  d.layer_types.clear();
  // Every fourth layer is full attention: indices 3, 7, 11, 15, 19 and 23, so 6 of the 24, and the
  // other 18 are linear.
  for (int i = 0; i < 24; ++i) d.layer_types.push_back(i % 4 == 3 ? "full_attention" : "linear_attention");
  d.heads = 8;
  d.kv_heads = 2;
  d.head_dim = 256;
  d.partial_rotary = 0.25;
  // The sections add up to 32, which is half of the rotated part of a head: 256 * 0.25 = 64
  // dimensions, taken in pairs. A change to head_dim or partial_rotary has to keep this sum in
  // step.
  d.mrope_section = {11, 11, 10};
  d.rope_theta = 1e7;
  d.linear_heads = 16;
  d.linear_head_dim = 128;
  d.v_depth = 8;
  d.v_hidden = 768;
  d.v_intermediate = 3072;
  d.v_heads = 12;
  d.v_positions = 2304;
  d.embedding_dim = 1024;
  return d;
}

// The state moves by a fixed odd step, wrapping at 64 bits, and the output is a mixed copy of it,
// so one seed gives one sequence. Changing a constant or a shift changes every generated weight.
uint64_t Rng::next() {
  uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits, adds a half and divides by 2^53. The half keeps the result above 0, so
// normal() can take its logarithm; the top end may round to exactly 1, where the logarithm is
// simply 0.
double Rng::uniform() { return (double(next() >> 11) + 0.5) / 9007199254740992.0; }

// Box-Muller: two uniform draws give two independent normal values. The cosine one is returned and
// the sine one is kept for the next call, so the generator advances by two steps on every other
// call.
double Rng::normal() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // u is drawn before v; swapping them would change the whole sequence for a given seed.
  double u = uniform(), v = uniform();
  double r = std::sqrt(-2.0 * std::log(u));
  spare_ = r * std::sin(2 * M_PI * v);
  has_spare_ = true;
  return r * std::cos(2 * M_PI * v);
}

// Rounds to the nearest upper half, ties to even. The sum carries into the kept bits when the
// dropped half is above 0x8000, or equal to it with an odd kept half: 0x3f808000 gives 0x3f80, but
// 0x3f818000 gives 0x3f82. Values too large for the format carry into the exponent and become
// infinity.
uint16_t to_bf16(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  // Handled before rounding: a NaN such as 0x7f800001 has its payload only in the dropped half and
  // would come out as 0x7f80, infinity. Setting bit 0x40 keeps the mantissa nonzero.
  if ((x & 0x7fffffff) > 0x7f800000) return uint16_t((x >> 16) | 0x40);  // NaN stays NaN
  x += 0x7fff + ((x >> 16) & 1);
  return uint16_t(x >> 16);
}

uint16_t to_f16(float f) { return safetensors::f32_to_f16(f); }

// F32 is copied as it lies in memory. F16 gets its own conversion, and any other type is written
// as bf16.
std::vector<uint8_t> encode(const std::vector<float>& v, Dtype d) {
  std::vector<uint8_t> out;
  if (d == Dtype::F32) {
    out.resize(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  }
  out.resize(v.size() * 2);
  for (size_t i = 0; i < v.size(); ++i) {
    uint16_t h = d == Dtype::F16 ? to_f16(v[i]) : to_bf16(v[i]);
    // Low byte first, whatever the host order: 1.0 as bf16 is 0x3f80 and is stored as 80 3f.
    out[2 * i] = uint8_t(h);
    out[2 * i + 1] = uint8_t(h >> 8);
  }
  return out;
}

namespace {

// The added tokens of the folder's tokenizer (none when the file cannot be read).
nlohmann::ordered_json added_tokens(const ModelDims& d) {
  // Follows the same choice as write_tokenizer_and_config: the generated table when no file is
  // named, otherwise that file. This keeps the ids in the config equal to those in the folder.
  if (d.tokenizer_file.empty()) return tokenizer_json(d)["added_tokens"];
  std::ifstream in(d.tokenizer_file, std::ios::binary);
  // With exceptions off, a missing or malformed file parses to a discarded value, which is not an
  // object and so ends as an empty list.
  auto j = nlohmann::ordered_json::parse(in, nullptr, false);
  if (!j.is_object() || !j.contains("added_tokens")) return nlohmann::ordered_json::array();
  return j["added_tokens"];
}

}  // namespace

nlohmann::ordered_json config_json(const ModelDims& d) {
  using J = nlohmann::ordered_json;
  // Key and value heads of the linear layers share one size and count, because main_tensor_shapes
  // makes the key and value widths equal.
  J text = {
      {"model_type", "tiny_hybrid"},  // not read: unknown keys are ignored
      {"vocab_size", d.vocab},
      {"hidden_size", d.hidden},
      {"intermediate_size", d.intermediate},
      {"num_hidden_layers", d.layer_types.size()},
      {"num_attention_heads", d.heads},
      {"num_key_value_heads", d.kv_heads},
      {"head_dim", d.head_dim},
      {"rms_norm_eps", d.rms_eps},
      {"attn_output_gate", true},
      {"is_causal", false},
      {"layer_types", d.layer_types},
      {"linear_conv_kernel_dim", d.conv_kernel},
      {"linear_key_head_dim", d.linear_head_dim},
      {"linear_num_key_heads", d.linear_heads},
      {"linear_value_head_dim", d.linear_head_dim},
      {"linear_num_value_heads", d.linear_heads},
      {"rope_parameters",
       {{"rope_type", "default"},
        {"rope_theta", d.rope_theta},
        {"partial_rotary_factor", d.partial_rotary},
        {"mrope_section", d.mrope_section},
        {"mrope_interleaved", true}}},
  };
  // out_hidden_size is the text width, since the merger's last layer projects image features to
  // d.hidden.
  J vision = {
      {"depth", d.v_depth},
      {"hidden_size", d.v_hidden},
      {"out_hidden_size", d.hidden},
      {"hidden_act", d.v_act},
      {"intermediate_size", d.v_intermediate},
      {"num_heads", d.v_heads},
      {"in_channels", d.v_channels},
      {"patch_size", d.v_patch},
      {"spatial_merge_size", d.v_merge},
      {"temporal_patch_size", d.v_temporal},
      {"num_position_embeddings", d.v_positions},
      {"deepstack_visual_indexes", J::array()},
  };
  const auto specials = added_tokens(d);
  // The first entry with this content wins. An absent token yields 0 instead of an error, so a
  // tokenizer without the vision tokens still gives a complete config.
  auto id_of = [&](const char* text) -> uint64_t {
    for (const auto& t : specials)
      if (t["content"] == text) return t["id"].get<uint64_t>();
    return 0;
  };
  return J{
      {"architectures", {"TinyHybridEmbedding"}},
      {"text_config", text},
      {"vision_config", vision},
      {"image_token_id", id_of(kImagePad)},
      {"vision_start_token_id", id_of(kVisionStart)},
      {"vision_end_token_id", id_of(kVisionEnd)},
      {"embedding_dim", d.embedding_dim},
      {"query_prefix", d.query_prefix},
      {"document_prefix", d.document_prefix},
      {"boundary_marker", d.boundary_marker},
  };
}

nlohmann::ordered_json processor_json(const ModelDims& d) {
  // Patch, merge and temporal sizes come from the same fields as the vision config and must agree
  // with it. The factor is 1/255, so rescaling and then normalising takes a pixel of 0 to -1 and
  // one of 255 to 1.
  return {{"processor_class", "TinyProcessor"},
          {"image_processor",
           {{"image_mean", {0.5, 0.5, 0.5}},
            {"image_std", {0.5, 0.5, 0.5}},
            {"rescale_factor", 0.00392156862745098},
            {"patch_size", d.v_patch},
            {"merge_size", d.v_merge},
            {"temporal_patch_size", d.v_temporal},
            {"do_resize", true}}}};
}

namespace {

// The byte-level alphabet: printable bytes stand for themselves, the others for code points from
// U+0100 on, so that every byte is one visible character.
std::vector<std::string> byte_alphabet() {
  // Code points for unprintable bytes are handed out in byte order, so the loop order is part of
  // the mapping. Bytes 0 to 32 come first: newline (10) becomes U+010A and space (32) becomes
  // U+0120. The ByteLevel steps named in the tokenizer use this same mapping, so a different one
  // would leave bytes without a vocabulary entry.
  std::vector<std::string> out(256);
  uint32_t next = 256;
  for (uint32_t b = 0; b < 256; ++b) {
    bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    uint32_t cp = printable ? b : next++;
    std::string s;
    utf8::append(s, cp);
    out[b] = s;
  }
  return out;
}

}  // namespace

nlohmann::ordered_json tokenizer_json(const ModelDims& d) {
  using J = nlohmann::ordered_json;
  const auto alphabet = byte_alphabet();
  J vocab = J::object();
  // Its length is the next free id, so each new token is stored under by_id.size() and then pushed
  // at once. Single bytes get ids equal to their values, merges follow from 256, and the added
  // tokens come last.
  std::vector<std::string> by_id;
  for (uint32_t b = 0; b < 256; ++b) {
    vocab[alphabet[b]] = by_id.size();
    by_id.push_back(alphabet[b]);
  }
  // Merges that build a few common words left to right.
  J merges = J::array();
  const char* words[] = {" the", " and", " of", " to", " in", "ing", " is", "er", " a",  "on",
                         " notes", " search", "12", " ca", " caf", "ed", " it", "'s", "  ", "\n\n"};
  // Each word adds the merges for its prefixes. " the" adds space+t, then h, then e, as ids 256 to
  // 258; " to" later reuses space+t and adds only one merge. The left side of a merge is thus
  // already in the vocabulary when the merge is listed.
  for (const char* w : words) {
    std::string cur;
    for (const char* p = w; *p; ++p) {
      // The cast keeps the index within 0 to 255 where char is signed.
      const std::string sym = alphabet[uint8_t(*p)];
      if (cur.empty()) {
        cur = sym;
        continue;
      }
      std::string merged = cur + sym;
      // A prefix already built by an earlier word is skipped, as a second entry would give the
      // same token a new id.
      if (!vocab.contains(merged)) {
        merges.push_back(J::array({cur, sym}));
        vocab[merged] = by_id.size();
        by_id.push_back(merged);
      }
      cur = merged;
    }
  }
  J added = J::array();
  const char* specials[] = {kEndOfText, kQueryPrefix, kDocumentPrefix, kBoundaryMarker,
                            kVisionStart, kVisionEnd,  kImagePad};
  // These go only into the added list, not into the BPE vocabulary, and continue its numbering
  // without a gap.
  for (const char* s : specials) {
    uint64_t id = by_id.size();
    by_id.push_back(s);
    added.push_back({{"id", id},
                     {"content", s},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  }
  (void)d;  // the table is fixed; its size stays below the tiny vocabulary
  // A single space is taken together with the letters after it, which is why most words in the
  // merge list begin with one. In a run of spaces the lookahead leaves the last one to the next
  // word: "a  b" splits into "a", " " and " b".
  const char* pattern =
      R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?[\p{L}\p{M}]+|\p{N}| ?[^\s\p{L}\p{M}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
  // Split has to run before ByteLevel, because the pattern needs the real characters and not their
  // byte alphabet. ByteLevel has use_regex off so that it only maps bytes and does not split a
  // second time.
  return J{
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         J::array({J{{"type", "Split"}, {"pattern", {{"Regex", pattern}}}, {"behavior", "Isolated"}, {"invert", false}},
                   J{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}})}}},
      {"post_processor", nullptr},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", nullptr},
        {"end_of_word_suffix", nullptr},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"ignore_merges", false},
        {"vocab", vocab},
        {"merges", merges}}},
  };
}

// Weight matrices are listed as output size by input size. The contextual head is not in this
// list; write_model_folder puts it in a file of its own.
std::vector<std::pair<std::string, std::vector<uint64_t>>> main_tensor_shapes(const ModelDims& d) {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> t;
  // M2 is the number of patches joined into one merger input: with a merge size of 2 and a width
  // of 768, the merger works on 4 * 768 = 3072 values.
  const uint64_t D = d.v_hidden, I = d.v_intermediate, M2 = d.v_merge * d.v_merge;
  t.push_back({"visual.patch_embed.proj.weight", {D, d.v_channels, d.v_temporal, d.v_patch, d.v_patch}});
  t.push_back({"visual.patch_embed.proj.bias", {D}});
  t.push_back({"visual.pos_embed.weight", {d.v_positions, D}});
  for (uint64_t j = 0; j < d.v_depth; ++j) {
    const std::string p = "visual.blocks." + std::to_string(j) + ".";
    for (const char* n : {"norm1", "norm2"}) {
      t.push_back({p + n + ".weight", {D}});
      t.push_back({p + n + ".bias", {D}});
    }
    // One matrix yields query, key and value together, hence three times the width.
    t.push_back({p + "attn.qkv.weight", {3 * D, D}});
    t.push_back({p + "attn.qkv.bias", {3 * D}});
    t.push_back({p + "attn.proj.weight", {D, D}});
    t.push_back({p + "attn.proj.bias", {D}});
    t.push_back({p + "mlp.linear_fc1.weight", {I, D}});
    t.push_back({p + "mlp.linear_fc1.bias", {I}});
    t.push_back({p + "mlp.linear_fc2.weight", {D, I}});
    t.push_back({p + "mlp.linear_fc2.bias", {D}});
  }
  t.push_back({"visual.merger.norm.weight", {D}});
  t.push_back({"visual.merger.norm.bias", {D}});
  t.push_back({"visual.merger.linear_fc1.weight", {D * M2, D * M2}});
  t.push_back({"visual.merger.linear_fc1.bias", {D * M2}});
  t.push_back({"visual.merger.linear_fc2.weight", {d.hidden, D * M2}});
  t.push_back({"visual.merger.linear_fc2.bias", {d.hidden}});

  const uint64_t H = d.hidden;
  t.push_back({"language_model.embed_tokens.weight", {d.vocab, H}});
  for (size_t i = 0; i < d.layer_types.size(); ++i) {
    const std::string p = "language_model.layers." + std::to_string(i) + ".";
    // Any other layer type takes the linear branch.
    if (d.layer_types[i] == "full_attention") {
      // The query projection is twice as wide as what o_proj takes in, in line with
      // attn_output_gate being true in the config. At full size it has 2 * 8 * 256 = 4096 rows
      // against 2048 inputs of o_proj, while keys and values have 2 * 256 = 512.
      t.push_back({p + "self_attn.q_proj.weight", {2 * d.heads * d.head_dim, H}});
      t.push_back({p + "self_attn.k_proj.weight", {d.kv_heads * d.head_dim, H}});
      t.push_back({p + "self_attn.v_proj.weight", {d.kv_heads * d.head_dim, H}});
      t.push_back({p + "self_attn.o_proj.weight", {H, d.heads * d.head_dim}});
      t.push_back({p + "self_attn.q_norm.weight", {d.head_dim}});
      t.push_back({p + "self_attn.k_norm.weight", {d.head_dim}});
    } else {
      // Query, key and value share one projection and one convolution, so their widths are summed:
      // at full size 16 * 128 = 2048 each and 6144 together. The middle 1 in the convolution shape
      // means one filter per channel.
      const uint64_t kd = d.linear_heads * d.linear_head_dim, vd = kd, conv = 2 * kd + vd;
      t.push_back({p + "linear_attn.conv1d.weight", {conv, 1, d.conv_kernel}});
      t.push_back({p + "linear_attn.A_log", {d.linear_heads}});
      t.push_back({p + "linear_attn.dt_bias", {d.linear_heads}});
      t.push_back({p + "linear_attn.in_proj_qkv.weight", {conv, H}});
      t.push_back({p + "linear_attn.in_proj_z.weight", {vd, H}});
      t.push_back({p + "linear_attn.in_proj_b.weight", {d.linear_heads, H}});
      t.push_back({p + "linear_attn.in_proj_a.weight", {d.linear_heads, H}});
      t.push_back({p + "linear_attn.out_proj.weight", {H, vd}});
      t.push_back({p + "linear_attn.norm.weight", {d.linear_head_dim}});
    }
    t.push_back({p + "input_layernorm.weight", {H}});
    t.push_back({p + "post_attention_layernorm.weight", {H}});
    t.push_back({p + "mlp.gate_proj.weight", {d.intermediate, H}});
    t.push_back({p + "mlp.up_proj.weight", {d.intermediate, H}});
    t.push_back({p + "mlp.down_proj.weight", {H, d.intermediate}});
  }
  t.push_back({"language_model.norm.weight", {H}});
  return t;
}

namespace {

bool ends_with(const std::string& s, std::string_view e) {
  // The length test comes first, since the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

// Values for one tensor, by its role: norm offsets near 0 (so 1 + w is near 1), layer-norm
// weights and gated-norm weights near 1, decay logs log U(1, 16), everything else N(0, 0.02).
std::vector<float> values_for(const std::string& name, uint64_t count, uint64_t seed) {
  // The generator is seeded from the seed and the tensor's name alone, so a tensor keeps its
  // values when others are added, removed or generated in another order.
  uint64_t h = seed * 0x100000001b3ull;
  for (char c : name) h = (h ^ uint8_t(c)) * 0x100000001b3ull;
  Rng rng(h);
  std::vector<float> v(count);
  const bool layer_norm = name.rfind("visual.", 0) == 0 && (name.find("norm") != std::string::npos);
  for (auto& x : v) {
    // The order of these tests matters: "linear_attn.norm.weight" and "visual.merger.norm.weight"
    // also end in "norm.weight" and would get values near 0 instead of near 1 if the general test
    // came first. Layer-norm biases match none of the norm cases and fall through to the small
    // default.
    if (ends_with(name, "A_log")) x = float(std::log(1.0 + 15.0 * rng.uniform()));
    else if (ends_with(name, "dt_bias")) x = float(0.5 * rng.normal());
    else if (ends_with(name, "linear_attn.norm.weight")) x = float(1.0 + 0.1 * rng.normal());
    else if (layer_norm && ends_with(name, ".weight")) x = float(1.0 + 0.1 * rng.normal());
    else if (ends_with(name, "norm.weight") || ends_with(name, "layernorm.weight")) x = float(0.1 * rng.normal());
    else if (name == "language_model.embed_tokens.weight" || name == "visual.pos_embed.weight")
      x = float(rng.normal());
    else x = float(0.02 * rng.normal());
  }
  return v;
}

Status write_text(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  // Closed before the check, so that a failure while flushing the last buffered bytes is reported
  // too. A file that could not be opened ends in the same error.
  f.close();
  if (!f) return Error("writing " + p.string());
  return {};
}

Status write_tokenizer_and_config(const fs::path& root, const ModelDims& d) {
  if (d.tokenizer_file.empty()) {
    QUILLO_TRY(write_text(root / "tokenizer.json", tokenizer_json(d).dump(1)));
  } else {
    std::error_code ec;
    // Overwriting is needed because ensure_full_size_model calls this on a folder that already has
    // a tokenizer.
    fs::copy_file(d.tokenizer_file, root / "tokenizer.json", fs::copy_options::overwrite_existing, ec);
    if (ec) return Error("copying " + d.tokenizer_file + ": " + ec.message());
  }
  // Rewritten along with the tokenizer, as its image and vision token ids are looked up there.
  return write_text(root / "config.json", config_json(d).dump(2));
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  // A file that cannot be opened counts as different, which makes the caller write it again.
  if (!fa || !fb) return false;
  // With both end iterators given, files of different length compare unequal even when one is a
  // prefix of the other.
  return std::equal(std::istreambuf_iterator<char>(fa), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(fb), std::istreambuf_iterator<char>());
}

}  // namespace

Status write_model_folder(const std::string& dir, const ModelDims& d, Dtype stored, uint64_t seed) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("creating " + dir + ": " + ec.message());
  const fs::path root(dir);
  QUILLO_TRY(write_text(root / "processor_config.json", processor_json(d).dump(2)));
  QUILLO_TRY(write_tokenizer_and_config(root, d));

  std::vector<safetensors::TensorToWrite> main;
  for (const auto& [name, shape] : main_tensor_shapes(d)) {
    uint64_t count = 1;
    for (auto s : shape) count *= s;
    // Each entry holds a function instead of data, so building the list generates no weights. The
    // captures are copies, because the function runs after the loop variables are gone.
    main.push_back({name, stored, shape, [name = name, count, stored, seed] {
                      return encode(values_for(name, count, seed), stored);
                    }});
  }
  QUILLO_TRY(safetensors::write_file((root / "model-00001-of-00001.safetensors").string(), main,
                                     {{"format", "pt"}}));
  const std::string head = "contextual_projection.weight";
  const uint64_t head_count = d.embedding_dim * d.hidden;
  // Stored as F32 whatever type the main weights use. It is written last on purpose of order:
  // ensure_full_size_model takes this file as the sign that everything before it succeeded.
  return safetensors::write_file((root / "contextual_head.safetensors").string(),
                                 {{head, Dtype::F32, {d.embedding_dim, d.hidden},
                                   [=] { return encode(values_for(head, head_count, seed), Dtype::F32); }}});
}

Status ensure_full_size_model(const std::string& dir) {
  const ModelDims d = ModelDims::full_size(QUILLO_TOKENIZER_FIXTURE);
  if (!fs::exists(d.tokenizer_file)) return Error("no tokenizer at " + d.tokenizer_file + " (make node-packages)");
  const fs::path root(dir);
  // A run that stopped before the head was written is done again from the start. For a finished
  // folder only the tokenizer is compared, so after a change to the dimensions the folder has to
  // be removed by hand.
  if (fs::exists(root / "contextual_head.safetensors")) {
    if (same_bytes(root / "tokenizer.json", d.tokenizer_file)) return {};
    std::printf("writing the real tokenizer into %s ...\n", dir.c_str());
    std::fflush(stdout);
    // The weights can stay, since their values depend on names, shapes and seed and not on the
    // tokenizer.
    return write_tokenizer_and_config(root, d);
  }
  std::printf("writing a full-size random model to %s ...\n", dir.c_str());
  std::fflush(stdout);
  return write_model_folder(dir, d);
}

const std::string& tiny_model_folder() {
  // dir is declared before path because path is initialised from it.
  struct Folder {
    test_support::TempDir dir{"qmodel-tiny"};
    std::string path = dir.path().string();
    Folder() {
      // Throwing leaves the static below uninitialised, so a later call tries again.
      if (Status st = write_model_folder(path, ModelDims::tiny()); !st)
        throw std::runtime_error("writing the tiny model: " + st.error().to_string());
    }
  };
  // Built on the first call and kept until the process exits, so the returned reference stays
  // valid and tests share one folder, which they should treat as read-only.
  static const Folder folder;
  return folder.path;
}

}  // namespace quillo::pplx::testing
