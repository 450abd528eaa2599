#pragma once
// Image files to the model's input: decoding to 8-bit RGB (the preparation for the model is the
// library's own). Host arrays only; no tensor is created.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::pplx {

// 8-bit RGB, rows from the top, three bytes a pixel, no padding.
struct RgbImage {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

namespace image_input {

// Decodes `path` (format from the content, the extension only when nothing matches) to RGB.
// Errors: "opening {}", "sniffing the format of {}", "decoding {}" with the cause beneath; a file
// of more than images::kMaxImageFileBytes is refused as "decoding {}" (code EFBIG) before it is read.
Result<RgbImage> load_rgb(const std::filesystem::path& path);
// The same for the file already open at `fd` (read from its current offset), named `name` in the
// errors and for the extension.
Result<RgbImage> load_rgb(int fd, const std::filesystem::path& name);

}  // namespace image_input
}  // namespace quillo::pplx
