// The search command's pieces: counts, result rows and the percentile line.

#include <gtest/gtest.h>

#include "search_command.hpp"

namespace quillo::embed_cli::search {
namespace {

using us = std::chrono::microseconds;
using ms = std::chrono::milliseconds;

// Each case holds either the parsed number or the whole error text, so one comparison covers both
// outcomes. A leading plus is dropped, zero has its own message, and 18446744073709551616, one
// past the largest 64-bit value, is refused like text that is no number.
TEST(SearchCommand, Counts) {
  struct Case {
    std::string text;
    std::string expect;
  } cases[] = {
      {"7", "7"},
      {"+12", "12"},
      {"18446744073709551615", "18446744073709551615"},
      {"0", "`--limit` needs a number above zero"},
      {"+0", "`--limit` needs a number above zero"},
      {"-1", "`--limit` needs a number, got `-1`"},
      {"", "`--limit` needs a number, got ``"},
      {"+", "`--limit` needs a number, got `+`"},
      {"1e3", "`--limit` needs a number, got `1e3`"},
      {"18446744073709551616", "`--limit` needs a number, got `18446744073709551616`"},
  };
  for (const auto& c : cases) {
    auto n = parse_count(c.text, "--limit");
    EXPECT_EQ(n ? std::to_string(*n) : n.error().to_string(), c.expect) << c.text;
  }
}

TEST(SearchCommand, Rows) {
  embeddings::SmartSearchResults r;
  // The row shows the score to four decimals, the path with the 3, and the heading; the 9 and the
  // preview stay out.
  r.notes.push_back({"/v/a.md", std::string("Intro"), 3, 9, "preview", 0.87654f});
  // Without a heading the row ends in a dash.
  r.notes.push_back({"/v/b.md", std::nullopt, 1, 1, "", -0.25f});
  // The count in brackets leaves out the note already named: three in the list give +2.
  r.images.push_back({"/v/pic.png", "/v/a.md", {"/v/a.md", "/v/b.md", "/v/c.md"}, 0.5f});
  // An empty list must give +0, not one less than zero.
  r.images.push_back({"/v/lone.png", "", {}, 0.125f});
  EXPECT_EQ(format_results(r),
            "notes:\n"
            "  0.8765  /v/a.md:3  Intro\n"
            "  -0.2500  /v/b.md:1  -\n"
            "images:\n"
            "  0.5000  /v/pic.png  \xE2\x86\x90 /v/a.md (+2)\n"
            "  0.1250  /v/lone.png  \xE2\x86\x90 no note (+0)\n");
  // Both headings stay when nothing was found.
  EXPECT_EQ(format_results({}), "notes:\nimages:\n");
}

TEST(SearchCommand, Percentiles) {
  // With a single run both percentiles fall on position 0.
  EXPECT_EQ(percentile_line({us(12345)}),
            "search p50 12.3 ms / p95 12.3 ms over 1 run(s) (query embedding + scan)\n");
  // Four runs: p50 at position round(1.5) = 2, p95 at round(2.85) = 3 of the sorted list.
  EXPECT_EQ(percentile_line({ms(40), ms(10), ms(30), ms(20)}),
            "search p50 30.0 ms / p95 40.0 ms over 4 run(s) (query embedding + scan)\n");
  // Twenty runs: p95 at round(18.05) = 18.
  std::vector<std::chrono::nanoseconds> runs;
  // Pushed longest first, so the result depends on sorting: sorted position i then holds i + 1 ms.
  for (int i = 20; i >= 1; --i) runs.push_back(ms(i));
  // p50 is at round(9.5) = 10, which holds 11 ms.
  EXPECT_EQ(percentile_line(runs), "search p50 11.0 ms / p95 19.0 ms over 20 run(s) (query embedding + scan)\n");
}

}  // namespace
}  // namespace quillo::embed_cli::search
