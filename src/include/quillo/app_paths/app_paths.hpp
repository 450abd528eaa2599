#pragma once
// Paths relative to the running program.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quillo/base/error.hpp"

namespace quillo::app_paths {

// The running executable's path as the platform reports it, or the system's error.
Result<std::filesystem::path> current_executable();

// <folder of the running executable>/<name> when that names an existing regular file (a
// symbolic link to one counts).
std::optional<std::filesystem::path> sibling_executable(std::string_view name);

}  // namespace quillo::app_paths
