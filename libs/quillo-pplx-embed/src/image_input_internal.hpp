#pragma once
// Image preparation for the model: the patch-grid target size, bicubic resampling, normalisation
// and flattened patches, and the RGB conversion of decoded images. Host arrays only.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/images/decode.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/image_input.hpp"

namespace quillo::pplx {

// The contributions of source coordinates start, start + 1, ... to one target coordinate.
struct Taps {
  size_t start = 0;
  std::vector<float> weights;
};

// Patch rows of one image and the resized size they were cut from.
struct PreparedPatches {
  std::vector<float> patches;  // grid_h x grid_w rows of 3 x T x P x P values, in merge-block order
  uint32_t grid_h = 0, grid_w = 0;
  uint32_t height = 0, width = 0;  // resized, multiples of patch x merge
};

namespace image_input {

inline constexpr uint32_t kMaxSide = 16384;
inline constexpr uint64_t kMaxDecodeBytes = 536870912;  // 512 MiB
inline constexpr uint64_t kMinPixels = 16384;

// RGBA composited on white; grey, grey with alpha (alpha dropped) and RGB taken as they are.
// The decoded buffer becomes the result's.
RgbImage to_rgb(images::DecodedImage&& decoded);
// c x a / 255 rounded to nearest in integers, plus the white showing through: (255 - a) + that.
uint8_t composite_on_white(uint8_t c, uint8_t a);

// (height, width) on the grid of `factor`, within the pixel bounds; f64 arithmetic throughout.
Result<std::pair<uint64_t, uint64_t>> smart_resize(uint64_t height, uint64_t width, uint64_t factor,
                                                   uint64_t min_pixels, uint64_t max_pixels);

// Keys' cubic (a = -0.5), widened when downscaling, normalised: one entry per target coordinate.
std::vector<Taps> bicubic_taps(size_t source, size_t target);

// Resized (when the size changes), normalised and cut into patch rows.
Result<PreparedPatches> prepare(const RgbImage& image, const ImagePreprocessing& pre, uint64_t max_pixels);

}  // namespace image_input
}  // namespace quillo::pplx
