/*
 * Measures how fast the embedding model loads and runs, and prints the figures as a table. The run
 * function parses the options, loads one embedder and passes it to text_part and then image_part.
 * The image part changes the embedder's pixel budget as it goes, so the starting budget is read
 * beforehand and handed in. It ends by running a query from inside an image pass, through
 * QueryDuringImage, to time it and to see whether the interruption alters the image's embedding.
 */
#include "bench.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "quillo/base/utf8.hpp"
#include "quillo/pplx/image_input.hpp"

namespace quillo::bench {
namespace {

using Clock = std::chrono::steady_clock;
using embed_cli::fixed;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Flushing after each piece lets rows appear as soon as they are measured.
void put(std::FILE* out, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), out);
  std::fflush(out);
}

// One untimed run, then one timed: the milliseconds of the timed one.
template <class F>
Result<double> timed(F&& call) {
  // The first run absorbs one-time costs such as filling caches; if it fails, nothing is timed.
  if (auto warm = call(); !warm) return std::move(warm).error();
  const auto t0 = Clock::now();
  auto r = call();
  // Taken before the result is examined, so that only the call itself is counted.
  const double ms = ms_since(t0);
  if (!r) return std::move(r).error();
  return ms;
}

size_t word_count(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    // The range from tab to carriage return covers the other ASCII whitespace. Bytes of multi-byte
    // characters count as parts of words.
    const bool space = c == ' ' || (c >= '\t' && c <= '\r');
    // Counts where words begin, so runs of spaces add nothing: "a  b" gives 2.
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

std::string image_label(const std::filesystem::path& path, uint64_t budget) {
  // A path that ends in a slash has no filename, so the full path is used.
  const std::string name = path.has_filename() ? path.filename().string() : path.string();
  return "image " + utf8::lossy(name) + " @ " + std::to_string(budget) + " px";
}

}  // namespace

std::string document_sample() {
  std::string s;
  while (s.size() < kDocumentBytes) s += kDocumentSentence;
  // Whole sentences may overshoot the size; the cut makes the sample exactly kDocumentBytes long.
  s.resize(kDocumentBytes);
  return s;
}

void QueryDuringImage::yield_now() {
  // NaN marks that no query has been timed yet, so only the first yield point of a pass runs one.
  if (!std::isnan(query_ms)) return;
  pplx::NoYield no_yield;
  const auto t0 = Clock::now();
  // The inner query gets a NoYield, so it cannot call back into this object.
  auto v = embedder_.embed_queries({std::string(kQuerySample)}, 1, no_yield);
  query_ms = ms_since(t0);
  result = std::move(v);
}

Result<double> query_time(const QueryDuringImage& q) {
  // An empty result means yield_now was never called, and query_ms would then hold no measurement.
  if (!q.result) return Error("the image pass never reached a yield point");
  if (!*q.result) return q.result->error().context("query inside image pass");
  return q.query_ms;
}

double peak_rss_mb() {
  struct rusage usage {};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
#if defined(__APPLE__)
  return double(usage.ru_maxrss) / 1048576.0;  // bytes on macOS
#else
  return double(usage.ru_maxrss) * 1024.0 / 1048576.0;  // kilobytes on Linux
#endif
}

Result<std::optional<std::filesystem::path>> largest_image(const std::vector<std::filesystem::path>& images) {
  std::optional<std::filesystem::path> best;
  uint64_t best_area = 0;
  for (const auto& path : images) {
    // Each image is loaded just to learn its size, and one that fails to load ends the search with
    // its error.
    auto rgb = pplx::image_input::load_rgb(path);
    if (!rgb) return std::move(rgb).error();
    // Widened before multiplying, so a large image cannot overflow a narrower type.
    const uint64_t area = uint64_t(rgb->width) * rgb->height;
    // The first image is taken whatever its area, and a tie keeps the earlier one. An empty list
    // gives no path.
    if (!best || area > best_area) {
      best = path;
      best_area = area;
    }
  }
  return best;
}

std::vector<std::filesystem::path> image_list(std::string_view value) {
  std::vector<std::filesystem::path> paths;
  while (true) {
    const size_t comma = value.find(',');
    // Without a comma, substr takes all that remains. Empty pieces are dropped, so "a.png,,b.png,"
    // gives two paths.
    const std::string_view item = value.substr(0, comma);
    if (!item.empty()) paths.emplace_back(std::string(item));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return paths;
}

std::string row(const std::string& label, const std::string& second, const std::string& third) {
  return embed_cli::pad(label, 58, true) + " " + embed_cli::pad(second, 10, false) + " " +
         embed_cli::pad(third, 10, false) + "\n";
}

Status text_part(std::FILE* out, const pplx::Embedder& e, double load_secs) {
  pplx::NoYield no_yield;
  // Each run gets a fresh copy of the sample.
  auto query = [&] { return e.embed_queries({std::string(kQuerySample)}, 1, no_yield); };
  // An untimed query first, so the slow first call does not distort the percentiles.
  if (auto warm = query(); !warm) return std::move(warm).error();
  std::vector<double> query_ms;
  for (size_t i = 0; i < kQueryRuns; ++i) {
    const auto q0 = Clock::now();
    auto v = query();
    query_ms.push_back(ms_since(q0));
    if (!v) return std::move(v).error();
  }
  std::sort(query_ms.begin(), query_ms.end());
  // Indexes into the sorted times: with 20 runs these would be entries 9 and 18, the 10th and 19th
  // fastest. At least two runs are needed, or the subtraction would wrap.
  const double p50 = query_ms[kQueryRuns / 2 - 1], p95 = query_ms[kQueryRuns * 95 / 100 - 1];

  const std::string doc = document_sample();
  auto single = timed([&] { return e.embed_documents({doc}, 1, no_yield); });
  if (!single) return std::move(single).error();
  auto batch = timed([&] { return e.embed_documents(std::vector<std::string>(kBatch, doc), kBatch, no_yield); });
  if (!batch) return std::move(batch).error();

  // The peak is read after the text runs, so it includes them and not just the load.
  put(out, "\nload " + fixed(load_secs, 1) + "s   peak rss " + fixed(peak_rss_mb(), 0) + " MB\n");
  put(out, row("case", "ms", "ms p95"));
  put(out, row("query, " + std::to_string(word_count(kQuerySample)) + " words, single", fixed(p50, 1), fixed(p95, 1)));
  put(out, row("document, " + std::to_string(kDocumentBytes) + " chars, single", fixed(*single, 1), "-"));
  // Divided by the batch size, so this is time per document and compares directly with the single
  // row above.
  put(out, row("document, " + std::to_string(kDocumentBytes) + " chars, batch of " + std::to_string(kBatch),
               fixed(*batch / double(kBatch), 1), "-"));
  return {};
}

Status image_part(std::FILE* out, pplx::Embedder& e, const std::vector<std::filesystem::path>& images,
                  uint64_t first_budget) {
  pplx::NoYield no_yield;
  for (const auto& path : images)
    for (uint64_t budget : {first_budget, kSecondBudget}) {
      // The budget stays set on the embedder after the loop, which is why it is set again before
      // the yield comparison.
      e.set_max_image_pixels(budget);
      auto ms = timed([&] { return e.embed_image_pooled(path, no_yield); });
      if (!ms) return std::move(ms).error();
      put(out, row(image_label(path, budget), fixed(*ms, 1), "-"));
    }
  // Without --images the benchmark ends with the text figures, and `**largest` below can rely on
  // there being an image.
  if (images.empty()) return {};
  auto largest = largest_image(images);
  if (!largest) return std::move(largest).error();
  e.set_max_image_pixels(first_budget);
  // The same image runs twice at the same budget, first undisturbed and then with a query inside,
  // so the cosine shows what the interruption changed.
  auto a = e.embed_image_pooled(**largest, no_yield);
  if (!a) return std::move(a).error();
  QueryDuringImage inside(e);
  auto b = e.embed_image_pooled(**largest, inside);
  if (!b) return std::move(b).error();
  auto ms = query_time(inside);
  if (!ms) return std::move(ms).error();
  auto c = embed_cli::cosine(*a, *b);
  if (!c) return std::move(c).error();
  put(out, "\nquery inside image pass: " + fixed(*ms, 1) + " ms\n");
  put(out, "image embedding with vs without yield: cosine " + fixed(*c, 5) + "\n");
  return {};
}

Result<bool> run(const embed_cli::Args& args, std::FILE* out) {
  std::vector<std::filesystem::path> images;
  std::optional<uint64_t> max_pixels;
  auto common = embed_cli::parse_common(args, [&](const embed_cli::Args& a, size_t& i) -> Result<bool> {
    if (a[i] == "--images") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      images = image_list(*v);
      return true;
    }
    if (a[i] == "--max-pixels") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      auto n = embed_cli::parse_u64(*v);
      if (!n) return std::move(n).error();
      max_pixels = *n;
      return true;
    }
    // Declines other options, leaving them to parse_common.
    return false;
  });
  if (!common) return std::move(common).error();

  // Printed before loading, so the chosen model, device and type are visible even if the load
  // fails.
  put(out, "model " + common->model_dir.string() + " on " + std::string(pplx::device_name(common->device)) + " in " +
               std::string(pplx::dtype_name(common->dtype)) + "\n");
  const auto t0 = Clock::now();
  auto loaded = pplx::Embedder::load(common->model_dir, common->device, common->dtype);
  if (!loaded) return std::move(loaded).error();
  const double load_secs = ms_since(t0) / 1000.0;
  pplx::Embedder& e = *loaded;
  if (max_pixels) e.set_max_image_pixels(*max_pixels);
  // Read back after any --max-pixels override, so it holds either that value or the embedder's own
  // default.
  const uint64_t first_budget = e.max_image_pixels();
  QUILLO_TRY(text_part(out, e, load_secs));
  QUILLO_TRY(image_part(out, e, images, first_budget));
  put(out, "\npeak rss " + fixed(peak_rss_mb(), 0) + " MB\n");
  return true;
}

Result<bool> run(const embed_cli::Args& args) { return run(args, stdout); }

}  // namespace quillo::bench
