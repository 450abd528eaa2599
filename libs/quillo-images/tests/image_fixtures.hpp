#pragma once
// Writers for test images, through the same libraries the decoders use.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "quillo/test_support/temp.hpp"

namespace quillo::imgtest {

// Pixel at (x, y), channel c.
using PixelFn = std::function<uint8_t(uint32_t x, uint32_t y, int c)>;

// PNG bytes; when pad_to is larger than the natural size, a private ancillary chunk pads the
// file to exactly that many bytes.
std::string png_bytes(uint32_t w, uint32_t h, int channels, const PixelFn& px, size_t pad_to = 0);
std::string jpeg_bytes(uint32_t w, uint32_t h, const PixelFn& px, int quality);
// A GIF with a screen of sw x sh and `frames` frames of fw x fh each at (0, 0).
std::string gif_bytes(uint32_t sw, uint32_t sh, uint32_t frames, uint32_t fw, uint32_t fh);
std::string bmp_bytes(uint32_t w, uint32_t h, const PixelFn& px);
std::string tiff_bytes(const std::filesystem::path& scratch, uint32_t w, uint32_t h, const PixelFn& px);
// Half-float RGB (RGBA with `alpha`), the samples px/255.
std::string exr_bytes(const std::filesystem::path& scratch, uint32_t w, uint32_t h, bool alpha, const PixelFn& px);

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

}  // namespace quillo::imgtest
