#pragma once
// `quillo-embed bench`: load time, query, document, batch and image timings of the embedder on
// this machine, a query served inside an image pass (as the helper serves queries between
// layers), and the process's peak resident memory.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "quillo/pplx/embedder.hpp"

namespace quillo::bench {

// 67 characters, 12 words.
inline constexpr const char* kQuerySample = "screenshot of a chat window where the team agreed the release dates";
// 101 bytes ending in a blank, repeated and cut to 1500 bytes.
inline constexpr const char* kDocumentSentence =
    "- tag the release, update the changelog; run the full test suite; sign the build; publish the notes. ";
inline constexpr size_t kDocumentBytes = 1500;
inline constexpr size_t kBatch = 8;
inline constexpr size_t kQueryRuns = 20;
inline constexpr uint64_t kSecondBudget = 655360;

std::string document_sample();

// The yield point of the query-inside-an-image-pass measurement: its first call embeds the query
// sample and keeps the time and the result; later calls do nothing.
class QueryDuringImage final : public pplx::YieldPoint {
 public:
  explicit QueryDuringImage(const pplx::Embedder& e) : embedder_(e) {}
  void yield_now() override;

  double query_ms = std::numeric_limits<double>::quiet_NaN();
  std::optional<Result<pplx::Vectors>> result;  // empty until the query ran

 private:
  const pplx::Embedder& embedder_;
};

// The measured time, or why there is none: "the image pass never reached a yield point", or the
// query's error under "query inside image pass".
Result<double> query_time(const QueryDuringImage& q);

// The peak resident size of this process in MiB; 0 when the system does not report it.
double peak_rss_mb();

// The first of the images with the largest width x height; none for no images; the error of the
// first image that cannot be decoded.
Result<std::optional<std::filesystem::path>> largest_image(const std::vector<std::filesystem::path>& images);

// "--images a,b": the comma-separated paths, empty items skipped.
std::vector<std::filesystem::path> image_list(std::string_view value);

// A report row: the label in 58 characters, then two right-aligned columns of 10.
std::string row(const std::string& label, const std::string& second, const std::string& third);

// The query, document and batch timings, then the load line and the first four rows.
Status text_part(std::FILE* out, const pplx::Embedder& e, double load_secs);
// Two rows per image (the first budget, then 655360) and the query-inside-an-image-pass lines;
// nothing without images. The embedder is left at the first budget.
Status image_part(std::FILE* out, pplx::Embedder& e, const std::vector<std::filesystem::path>& images,
                  uint64_t first_budget);

Result<bool> run(const embed_cli::Args& args, std::FILE* out);
Result<bool> run(const embed_cli::Args& args);

}  // namespace quillo::bench
