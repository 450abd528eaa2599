#pragma once
// `search` queries a vault's Smart Search index and times the queries.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "quillo/embeddings/search.hpp"

namespace quillo::embed_cli::search {

// A positive decimal count with an optional leading "+": "`{option}` needs a number, got `{text}`"
// otherwise, "`{option}` needs a number above zero" for 0.
Result<uint64_t> parse_count(std::string_view text, std::string_view option);

// (whole seconds + nanoseconds / 1e9) x 1000.
double milliseconds(std::chrono::nanoseconds d);

// The "notes:" and "images:" blocks of standard output.
std::string format_results(const embeddings::SmartSearchResults& results);

// "search p50 {} ms / p95 {} ms over {} run(s) (query embedding + scan)\n"; `durations` holds at
// least one run, in any order.
std::string percentile_line(std::vector<std::chrono::nanoseconds> durations);

Result<bool> run(const Args& args);

}  // namespace quillo::embed_cli::search
