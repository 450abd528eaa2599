/*
 * Writes the server's diagnostics to standard error, flushed line by line, and loads whole files
 * as text, turning a failed read or invalid UTF-8 into an Error for the caller.
 */
#include "tool_support.hpp"

#include <quillo/base/fs.hpp>
#include <quillo/base/utf8.hpp>

#include <cstdio>

namespace quillo::mcp {

void warn(const std::string& message) {
  const std::string line = "quillo-mcp: " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::string text;
  if (auto ec = quillo::fs::read_file(path, text)) return os_error(ec.value());
  if (!utf8::is_valid(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace quillo::mcp
