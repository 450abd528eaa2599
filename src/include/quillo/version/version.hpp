#pragma once

namespace quillo {
// The release that both programs report.
inline constexpr const char* kVersion = "0.1.128";
}  // namespace quillo
