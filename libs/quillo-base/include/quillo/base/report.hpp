#pragma once
// Where a library's lines for the user go: instead of writing to standard error, a library says
// them to the sink that the program running it hands it (the programs print each line there), and
// tests keep them to look at. An empty sink drops them.

#include <functional>
#include <string_view>

namespace quillo {

// Takes one line, without its newline.
using Report = std::function<void(std::string_view line)>;

inline void report_line(const Report& report, std::string_view line) {
  if (report) report(line);
}

}  // namespace quillo
