#pragma once
// Where a library's lines for the user go. The library never writes to standard error itself: the
// program that runs it hands it a sink (the programs write each line there), and tests keep the
// lines to look at. An empty sink drops them.

#include <functional>
#include <string_view>

namespace quillo {

// Takes one line, without its newline.
using Report = std::function<void(std::string_view line)>;

inline void report_line(const Report& report, std::string_view line) {
  if (report) report(line);
}

}  // namespace quillo
