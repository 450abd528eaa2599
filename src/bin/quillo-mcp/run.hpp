#pragma once
// Start-up and the two races that end the process.

#include <chrono>
#include <string>
#include <vector>

namespace quillo::mcp {

// The start-up sequence; returns the exit status (0 or 1).
int run(const std::vector<std::string>& args);

}  // namespace quillo::mcp
