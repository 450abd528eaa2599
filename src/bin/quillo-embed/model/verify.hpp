#pragma once
// `quillo-embed verify`: recomputes what the embedder computes for the records of a reference
// file (token ids, pooling spans, image layouts, raw and snapped vectors) on the chosen device
// and element type, prints how close each record comes, and ends with a PASS or FAIL verdict.

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "options.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/pplx/embedder.hpp"

namespace quillo::verify {

inline constexpr const char* kDefaultReference = "/tmp/quillo-pplx-eval/fixtures/reference.json";

// One reference record. Unknown keys are ignored, null reads as absent.
struct Record {
  std::string id;
  std::string task;  // "document", "query" or "image"
  std::optional<std::string> text;
  std::optional<std::string> image_path;
  std::optional<std::array<uint32_t, 2>> size;
  std::vector<uint32_t> input_ids;
  std::optional<std::array<uint64_t, 2>> pool_span;
  std::optional<std::vector<float>> projected;
  std::optional<std::vector<float>> embedding;
  std::optional<std::array<uint32_t, 3>> grid_thw;
  std::optional<std::vector<std::array<uint64_t, 2>>> band_spans;
  std::optional<std::vector<std::vector<float>>> position_ids;
  std::optional<std::vector<std::vector<float>>> projected_bands;
  std::optional<std::vector<std::vector<float>>> embedding_bands;
};

Status read_json(const json::Value& v, Record& out);
// The file's text as a JSON array of records.
Result<std::vector<Record>> parse_records(std::string_view text);

// The reference file's text, read through one descriptor as fs::read_text reads it (its errors
// under "reading {}"). With `own_only`, for the default path in the shared temporary folder where
// any user may put a file, a file that another user owns is refused.
Result<std::string> read_reference(const std::string& path, bool own_only);

struct Row {
  std::string id;
  std::string kind;
  size_t seq = 0;
  size_t bands = 0;
  bool ids = false;
  bool layout = false;
  float cos_projected = 0;
  float cos_embedding = 0;
  double secs = 0;
  std::vector<std::pair<float, float>> band_cosines;  // images only: (projected, embedding)
};

struct Thresholds {
  float text_projected, text_embedding, image_projected, image_embedding;
  static Thresholds for_dtype(pplx::DType dtype);
};

// ids and layout hold and both cosines reach the thresholds of the row's kind (NaN never does).
bool row_passes(const Row& row, const Thresholds& t);

// PASS: the batched minimum (when something was compared) reaches the text threshold and every
// row passes.
bool verdict(const std::vector<Row>& rows, std::optional<float> batched, const Thresholds& t);

// The cosine of verify's comparisons: two all-zero vectors of one length agree (1); anything
// else is embed_cli::cosine. The empty document pools nothing, so both sides are zero there.
Result<float> agreement(const std::vector<float>& ours, const std::vector<float>& reference);

// Prints the input_ids line to `out` when the lists differ; true when they are equal.
bool compare_ids(std::FILE* out, const std::string& id, const std::vector<uint32_t>& ours,
                 const std::vector<uint32_t>& reference);

// The prompt's positions against the reference's three rows; prints why they differ.
bool positions_match(std::FILE* out, const Record& r, const pplx::Sequence& prompt);

// The image record's row, its lines printed to `out`.
Result<Row> check_image(std::FILE* out, const pplx::Embedder& e, const Record& r);
// The text record's row (task "document" or "query").
Result<Row> check_text(std::FILE* out, const pplx::Embedder& e, const Record& r);

// The smallest cosine of the batched text path against `projected`, over the selected records;
// none when no record was compared.
Result<std::optional<float>> check_batched(const pplx::Embedder& e, const std::vector<const Record*>& selected);

void print_table(std::FILE* out, const std::vector<Row>& rows);
Status print_timings(std::FILE* out, const pplx::Embedder& e, const std::vector<Record>& all, double load_secs);

// `verify` with its arguments after the command word: true for PASS, false for FAIL.
Result<bool> run(const embed_cli::Args& args, std::FILE* out);
Result<bool> run(const embed_cli::Args& args);

}  // namespace quillo::verify
