/*
 * Joins prefix, message and newline first, so one fwrite puts out the whole warning.
 */
#include "tool_support.hpp"

#include <cstdio>

namespace quillo::mcp::tools {

void warn(const std::string& message) {
  const std::string line = "quillo-mcp: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace quillo::mcp::tools
