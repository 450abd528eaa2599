#include "search_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "index_command.hpp"
#include "quillo/embeddings/index.hpp"

namespace quillo::embed_cli::search {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Result<uint64_t> parse_count(std::string_view text, std::string_view option) {
  auto n = parse_number_option(option, text);
  // The option's sentence alone, without the parser's reason beneath it.
  if (!n) return Error(n.error().message());
  if (*n == 0) return Error("`" + std::string(option) + "` needs a number above zero");
  return *n;
}

double milliseconds(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (double(secs.count()) + double(nanos.count()) / 1e9) * 1000.0;
}

std::string format_results(const embeddings::SmartSearchResults& results) {
  std::string out = "notes:\n";
  for (const auto& hit : results.notes) {
    out += "  " + fixed(hit.score, 4) + "  " + hit.note_path + ":" + std::to_string(hit.line_start) + "  " +
           (hit.heading ? *hit.heading : std::string("-")) + "\n";
  }
  out += "images:\n";
  for (const auto& hit : results.images) {
    const size_t others = hit.note_paths.empty() ? 0 : hit.note_paths.size() - 1;
    out += "  " + fixed(hit.score, 4) + "  " + hit.image_path + "  \xE2\x86\x90 " +
           (hit.note_path.empty() ? std::string("no note") : hit.note_path) + " (+" + std::to_string(others) + ")\n";
  }
  return out;
}

std::string percentile_line(std::vector<std::chrono::nanoseconds> durations) {
  std::sort(durations.begin(), durations.end());
  const size_t n = durations.size();
  auto at = [&](double q) {
    size_t i = size_t(std::round(double(n - 1) * q));
    return durations[std::min(i, n - 1)];
  };
  return "search p50 " + fixed(milliseconds(at(0.5)), 1) + " ms / p95 " + fixed(milliseconds(at(0.95)), 1) +
         " ms over " + std::to_string(n) + " run(s) (query embedding + scan)\n";
}

Result<bool> run(const Args& args) {
  std::optional<std::string> vault_arg, query;
  uint64_t limit = 10, repeat = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--vault" && a != "--query" && a != "--limit" && a != "--repeat")
      return Error("unknown option `" + a + "`");
    auto v = option_value(args, i);
    if (!v) return std::move(v).error();
    if (a == "--vault") {
      vault_arg = std::move(*v);
    } else if (a == "--query") {
      query = std::move(*v);
    } else {
      auto n = parse_count(*v, a);
      if (!n) return std::move(n).error();
      (a == "--limit" ? limit : repeat) = *n;
    }
  }
  if (!query) return Error("`search` needs --query <text>");

  auto vault = index::resolve_vault(vault_arg);
  if (!vault) return std::move(vault).error();
  embeddings::EmbeddingIndexCache holder;
  auto opened = holder.open_existing(*vault);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<embeddings::VaultEmbeddingIndex> index = std::move(*opened);
  if (!index)
    return Error("no Smart Search index for " + vault->string() + " \xE2\x80\x94 build one with `quillo-embed index --vault " +
                 vault->string() + "`");

  // The first search may start the helper and load the model, so it stays out of the statistics.
  auto started = Clock::now();
  auto first = index->search(*query, limit, limit);
  if (!first) return std::move(first).error();
  std::fprintf(stderr, "quillo-embed: first search %s ms\n", fixed(milliseconds(Clock::now() - started), 1).c_str());

  // Each timed run embeds the query afresh: a cached query vector would time only the scan.
  std::vector<std::chrono::nanoseconds> durations;
  durations.reserve(size_t(std::min<uint64_t>(repeat, 1u << 16)));
  embeddings::SmartSearchResults last;
  for (uint64_t r = 0; r < repeat; ++r) {
    index->clear_query_cache();
    started = Clock::now();
    auto results = index->search(*query, limit, limit);
    durations.push_back(Clock::now() - started);
    if (!results) return std::move(results).error();
    last = std::move(*results);
  }
  std::fputs(format_results(last).c_str(), stdout);
  std::fputs(percentile_line(std::move(durations)).c_str(), stdout);
  // The process ends right after this, and its exit hands the index's memory back at once:
  // freeing its blocks, maps and records one by one first would add milliseconds to every run.
  // Held from a static, it stays reachable: no leak to a leak checker.
  static const auto* const kept = new std::pair(std::move(holder), std::move(index));
  (void)kept;
  return true;
}

}  // namespace quillo::embed_cli::search
