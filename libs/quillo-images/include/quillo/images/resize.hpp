#pragma once
// Lanczos3 resampling of 8-bit interleaved images.

#include <cstdint>
#include <vector>

namespace quillo::images {

// Resizes `src` (width x height x channels, rows from the top) to dst_width x dst_height with a
// separable Lanczos3 filter (support widened by the scale factor when shrinking).
std::vector<uint8_t> resize_lanczos3(const std::vector<uint8_t>& src, uint32_t width, uint32_t height,
                                     int channels, uint32_t dst_width, uint32_t dst_height);

// The size that fits within (max_width, max_height) keeping the aspect ratio, each side at least 1.
void fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height,
                uint32_t* out_width, uint32_t* out_height);

}  // namespace quillo::images
