#include "query_export_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::pplx {
namespace {

namespace sf = safetensors;
using fs::UniqueFd;

constexpr const char* kMainFile = "model-00001-of-00001.safetensors";
constexpr const char* kHeadFile = "contextual_head.safetensors";
constexpr const char* kProjection = "contextual_projection.weight";
constexpr const char* kTokenTable = "language_model.embed_tokens.weight";

// Output produced per call of the sink: bounded, so no converted tensor is ever held whole.
constexpr size_t kPiece = 1u << 20;

bool starts_with(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

Status not_f32(const sf::TensorInfo& t) {
  if (t.dtype == sf::Dtype::F32) return {};
  return Error(t.name + " is " + std::string(sf::dtype_name(t.dtype)) + ", expected F32");
}

struct Named {
  std::string name;
  OutputTensor tensor;
};

// Temporary files of one export. Each is created exclusively under a name of its own (never
// through a link, never shared with another export); whatever is not renamed into place is
// removed when the export ends, so a failed export leaves nothing that a later one trips over.
class TempFiles {
 public:
  TempFiles(const fs::Folder& dir, std::filesystem::path folder) : dir_(dir), folder_(std::move(folder)) {}
  TempFiles(const TempFiles&) = delete;
  TempFiles& operator=(const TempFiles&) = delete;
  ~TempFiles() {
    for (const auto& n : names_)
      if (!n.empty()) (void)dir_.unlink(n);
  }

  // Creates a temporary file for `final_name`, "<final_name>.<random>.tmp": its index here. On
  // failure the error names the path last tried under `what` ("writing {}", "copying x to {}").
  Result<size_t> create(const std::string& final_name, const std::string& what, UniqueFd& fd) {
    std::random_device rd;
    for (int attempt = 0;; ++attempt) {
      char tag[24];
      std::snprintf(tag, sizeof tag, "%08x%08x", unsigned(rd()), unsigned(rd()));
      std::string name = final_name + "." + tag + ".tmp";
      auto opened = dir_.open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
      if (opened) {
        fd = std::move(*opened);
        names_.push_back(std::move(name));
        return names_.size() - 1;
      }
      if (!opened.error().is(EEXIST) || attempt == 15)
        return std::move(opened).error().context(what + (folder_ / name).string());
    }
  }
  std::string path(size_t i) const { return (folder_ / names_[i]).string(); }
  Status rename(size_t i, const std::string& final_name) {
    if (auto moved = dir_.rename(names_[i], dir_, final_name); !moved)
      return std::move(moved).error().context("renaming " + path(i) + " to " + (folder_ / final_name).string());
    names_[i].clear();
    return {};
  }

 private:
  const fs::Folder& dir_;
  std::filesystem::path folder_;
  std::vector<std::string> names_;
};

// The whole of the regular file `from` (read without waiting at its open), written to `to` and
// synced.
Status copy_into(const std::filesystem::path& from, int to) {
  auto bytes = fs::read_file(from);
  if (!bytes) return std::move(bytes).error();
  return fs::write_all_and_sync(to, *bytes);
}

float load_f32(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);  // the format is little-endian, as are the hosts we build for
  return f;
}

}  // namespace

std::vector<std::string> quantized_matrices(const std::vector<LayerType>& layer_types) {
  static constexpr const char* kLinear[] = {"linear_attn.in_proj_qkv", "linear_attn.in_proj_z",
                                            "linear_attn.in_proj_a", "linear_attn.in_proj_b",
                                            "linear_attn.out_proj"};
  static constexpr const char* kFull[] = {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj",
                                          "self_attn.o_proj"};
  static constexpr const char* kMlp[] = {"mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"};
  std::vector<std::string> out;
  for (size_t i = 0; i < layer_types.size(); ++i) {
    const std::string p = "language_model.layers." + std::to_string(i) + ".";
    auto add = [&](const auto& names) {
      for (const char* n : names) out.push_back(p + n + ".weight");
    };
    if (layer_types[i] == LayerType::LinearAttention) add(kLinear);
    else add(kFull);
    add(kMlp);
  }
  out.push_back(kTokenTable);
  return out;
}

namespace {

// Four lanes at a time (the baseline vector width): the scalar loops the format describes ran the
// export at a few hundred MB/s, far below the copy of its inputs.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

F4 load4(const uint8_t* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The largest |x| of `n` F32 values at `p` (any alignment), NaNs ignored, starting from 0: each
// lane keeps the largest of its values as `a > m ? a : m` does, and the largest of a set does
// not depend on the order it is taken in.
float max_abs(const uint8_t* p, size_t n) {
  const I4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
  F4 m4 = {0, 0, 0, 0};
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const F4 a = F4(I4(load4(p + 4 * j)) & magnitude);
    m4 = a > m4 ? a : m4;  // a NaN never wins the comparison
  }
  float m = 0;
  for (int k = 0; k < 4; ++k) m = m4[k] > m ? m4[k] : m;
  for (; j < n; ++j) {
    const float a = std::fabs(load_f32(p + 4 * j));
    m = a > m ? a : m;
  }
  return m;
}

// One value's code: NaN gives 0; otherwise rounded half away from zero and clamped to ±127.
int8_t code_of(float q) {
  if (std::isnan(q)) return 0;
  return int8_t(std::clamp(std::round(q), -127.0f, 127.0f));
}

}  // namespace

float quantize_row(const float* row, size_t n, int8_t* codes) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(row);
  const float m = max_abs(bytes, n);
  const float scale = m / 127.0f;
  if (scale == 0) {
    std::memset(codes, 0, n);
    return scale;
  }
  // |row[j]| <= m, so every quotient that is not NaN lies within 127 and a few ulps: its integer
  // part converts exactly, and the part left over is exact too, so rounding half away from zero
  // is the integer part moved one away from zero when what is left is at least a half.
  const F4 s4 = {scale, scale, scale, scale};
  const F4 zero = {0, 0, 0, 0};
  const I4 top = {127, 127, 127, 127}, bottom = -top;
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    F4 q = load4(bytes + 4 * j) / s4;
    q = q == q ? q : zero;  // NaN codes 0
    I4 t = __builtin_convertvector(q, I4);
    const F4 rest = q - __builtin_convertvector(t, F4);
    t -= rest >= 0.5f;   // a true comparison is -1
    t += rest <= -0.5f;
    t = t > top ? top : t;
    t = t < bottom ? bottom : t;
    for (int k = 0; k < 4; ++k) codes[j + k] = int8_t(t[k]);
  }
  for (; j < n; ++j) codes[j] = code_of(row[j] / scale);
  return scale;
}

std::vector<uint8_t> row_scales(const uint8_t* f32_bytes, size_t byte_count, size_t row_len) {
  const size_t rows = row_len ? byte_count / 4 / row_len : 0;
  std::vector<uint8_t> out(rows * 4);
  for (size_t r = 0; r < rows; ++r) {
    const float scale = max_abs(f32_bytes + r * row_len * 4, row_len) / 127.0f;
    std::memcpy(out.data() + 4 * r, &scale, 4);
  }
  return out;
}

Status OutputTensor::write(const sf::ByteSink& sink) const {
  switch (encoding) {
    case OutputEncoding::F32Copy:
      for (size_t at = 0; at < source_size; at += kPiece)
        QUILLO_TRY(sink(source + at, std::min(kPiece, source_size - at)));
      return {};
    case OutputEncoding::F16Copy: {
      std::vector<uint8_t> out(kPiece / 2);
      for (size_t at = 0; at < source_size; at += kPiece) {
        const size_t n = std::min(kPiece, source_size - at) / 4;
        for (size_t i = 0; i < n; ++i) {
          const uint16_t h = sf::f32_to_f16(load_f32(source + at + 4 * i));
          out[2 * i] = uint8_t(h);
          out[2 * i + 1] = uint8_t(h >> 8);
        }
        QUILLO_TRY(sink(out.data(), 2 * n));
      }
      return {};
    }
    case OutputEncoding::Int8Rows:
    case OutputEncoding::RowScales: {
      if (row_len == 0) return Error("a row length of 0");
      const size_t row_bytes = row_len * 4, rows = source_size / row_bytes;
      const size_t per_piece = std::max<size_t>(1, kPiece / row_bytes);
      std::vector<float> values(row_len);
      std::vector<int8_t> codes(per_piece * row_len);
      std::vector<uint8_t> scales;
      for (size_t r0 = 0; r0 < rows; r0 += per_piece) {
        const size_t n = std::min(per_piece, rows - r0);
        if (encoding == OutputEncoding::RowScales) {
          scales = row_scales(source + r0 * row_bytes, n * row_bytes, row_len);
          QUILLO_TRY(sink(scales.data(), scales.size()));
          continue;
        }
        for (size_t r = 0; r < n; ++r) {
          std::memcpy(values.data(), source + (r0 + r) * row_bytes, row_bytes);
          quantize_row(values.data(), row_len, codes.data() + r * row_len);
        }
        QUILLO_TRY(sink(reinterpret_cast<const uint8_t*>(codes.data()), n * row_len));
      }
      return {};
    }
  }
  return {};
}

Result<ExportSummary> export_query_model(const std::filesystem::path& model_folder,
                                         const std::filesystem::path& out_folder,
                                         const std::string& source_revision) {
  auto config = Config::load(model_folder);
  if (!config) return std::move(config).error();

  auto main_map = sf::map_file((model_folder / kMainFile).string());
  if (!main_map) return std::move(main_map).error();
  auto head_map = sf::map_file((model_folder / kHeadFile).string());
  if (!head_map) return std::move(head_map).error();
  auto main = sf::parse_header(main_map->data(), main_map->size(), main_map->size());
  if (!main) return std::move(main).error().context(std::string("reading ") + kMainFile);
  auto head = sf::parse_header(head_map->data(), head_map->size(), head_map->size());
  if (!head) return std::move(head).error().context(std::string("reading ") + kHeadFile);

  auto source = [&](const sf::Header& h, const sf::FileMap& m, const sf::TensorInfo& t) {
    return m.data() + h.data_offset + t.begin;
  };

  std::vector<Named> out;
  const std::vector<std::string> matrices = quantized_matrices(config->text_config.layer_types);
  const std::set<std::string> quantized(matrices.begin(), matrices.end());
  for (const auto& name : matrices) {
    const sf::TensorInfo* t = main->find(name);
    if (!t) return Error("the model has no " + name);
    QUILLO_TRY(not_f32(*t));
    if (t->shape.size() != 2)
      return Error(name + " has shape " + sf::shape_text(t->shape) + ", expected 2 dims");
    if (t->shape[0] == 0 || t->shape[1] == 0) return Error(name + " is empty");
    const uint8_t* bytes = source(*main, *main_map, *t);
    const size_t size = t->end - t->begin, cols = t->shape[1];
    out.push_back({name + ".int8", {t->shape, bytes, size, cols, OutputEncoding::Int8Rows, sf::Dtype::I8}});
    out.push_back({name + ".scale", {{t->shape[0]}, bytes, size, cols, OutputEncoding::RowScales, sf::Dtype::F32}});
  }
  uint64_t f16 = 0;
  for (const auto& t : main->tensors) {
    if (quantized.count(t.name)) continue;
    if (starts_with(t.name, "visual.")) continue;
    if (!starts_with(t.name, "language_model."))
      return Error("unexpected tensor " + t.name + " in " + kMainFile);
    QUILLO_TRY(not_f32(t));
    out.push_back({t.name, {t.shape, source(*main, *main_map, t), t.end - t.begin, 0, OutputEncoding::F16Copy,
                            sf::Dtype::F16}});
    ++f16;
  }
  const sf::TensorInfo* proj = head->find(kProjection);
  if (!proj) return Error(std::string(kHeadFile) + " has no " + kProjection);
  QUILLO_TRY(not_f32(*proj));
  out.push_back({kProjection, {proj->shape, source(*head, *head_map, *proj), proj->end - proj->begin, 0,
                               OutputEncoding::F32Copy, sf::Dtype::F32}});

  std::error_code ec;
  std::filesystem::create_directories(out_folder, ec);
  if (ec) return Error(ec.message()).context("creating " + out_folder.string());
  auto dir = fs::Folder::open_path(out_folder);
  if (!dir) return std::move(dir).error().context("creating " + out_folder.string());
  TempFiles temps(*dir, out_folder);

  UniqueFd weights_fd;
  auto weights = temps.create(kQueryModelFile, "writing ", weights_fd);
  if (!weights) return std::move(weights).error();
  {
    std::vector<sf::TensorToWrite> tensors;
    tensors.reserve(out.size());
    for (const auto& o : out) {
      const OutputTensor* t = &o.tensor;
      tensors.push_back({o.name, t->dtype, t->shape, nullptr,
                         [t](const sf::ByteSink& sink) { return t->write(sink); }});
    }
    const std::map<std::string, std::string> metadata = {
        {"format", kQueryModelFormat}, {"version", "1"}, {"source_revision", source_revision}};
    Status s = sf::write_to(weights_fd.get(), tensors, metadata);
    if (s.ok()) s = fs::sync(weights_fd.get());
    if (!s) return std::move(s).context("writing " + temps.path(*weights)).error();
  }

  std::vector<size_t> copies;
  for (const char* name : {"config.json", "tokenizer.json"}) {
    const std::string what = std::string("copying ") + name + " to ";
    UniqueFd fd;
    auto tmp = temps.create(name, what, fd);
    if (!tmp) return std::move(tmp).error();
    if (auto s = copy_into(model_folder / name, fd.get()); !s) return std::move(s).context(what + temps.path(*tmp)).error();
    copies.push_back(*tmp);
  }

  QUILLO_TRY(temps.rename(*weights, kQueryModelFile));
  QUILLO_TRY(temps.rename(copies[0], "config.json"));
  QUILLO_TRY(temps.rename(copies[1], "tokenizer.json"));
  // The renames are durable only once the folder is synced: until then a crash may undo them.
  if (auto synced = dir->sync(); !synced) return std::move(synced).error().context("syncing " + out_folder.string());

  struct stat st {};
  if (::fstat(weights_fd.get(), &st) != 0) return os_error(errno);
  ExportSummary summary;
  summary.int8_matrices = matrices.size();
  summary.f16_tensors = f16;
  summary.f32_tensors = 1;
  summary.weight_bytes = uint64_t(st.st_size);
  return summary;
}

}  // namespace quillo::pplx
