#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::images {

// Lossy WebP at `quality` with the alpha plane compressed; other settings are libwebp's defaults.
// The error text is libwebp's error code name, e.g. "VP8_ENC_ERROR_BAD_DIMENSION".
Result<std::string> encode_webp(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height,
                                int channels, float quality);

}  // namespace quillo::images
