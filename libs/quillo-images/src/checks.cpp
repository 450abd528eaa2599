// The checks that every decoder shares, the OpenEXR module's too (it is built with this file).
#include <algorithm>
#include <string>

#include "decoders.hpp"

namespace quillo::images {
namespace detail {

Status check_size(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, const DecodeLimits& limits) {
  if (width == 0 || height == 0) return Error("image has zero width or height");
  if (width > limits.max_width || height > limits.max_height)
    return Error("image dimensions " + std::to_string(width) + "x" + std::to_string(height) +
                 " exceed the limit of " + std::to_string(limits.max_width) + "x" +
                 std::to_string(limits.max_height));
  // Both sides are below 2^32, so the product fits; guard the multiply by bpp.
  uint64_t px = width * height;
  if (px > limits.max_bytes / std::max<uint64_t>(bytes_per_pixel, 1))
    return Error("image of " + std::to_string(width) + "x" + std::to_string(height) +
                 " would exceed the decode budget of " + std::to_string(limits.max_bytes) + " bytes");
  return {};
}

void finish_channels(DecodedImage& img) { img.channels = (img.source == SourceColor::GreyAlpha || img.source == SourceColor::Rgba) ? 4 : 3; }

}  // namespace detail

}  // namespace quillo::images
