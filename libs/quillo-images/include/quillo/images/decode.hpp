#pragma once
// One image decoding layer for every caller (agents' image views and the embedding model):
// format detection by content (extension only as a fallback), decoding of the first image under
// a budget that is checked before anything large is allocated, and conversion to 8-bit RGB/RGBA.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

#include "quillo/images/limits.hpp"

namespace quillo::images {

enum class Format { Png, Jpeg, Gif, Webp, Tiff, Bmp, Tga, Pnm, Hdr, OpenExr };

// Lower-case name of a format, e.g. "png".
const char* format_name(Format f);
// MIME type of the formats that may be passed through unchanged ("image/png", ...), else "".
const char* format_mime(Format f);

// The format whose signature starts `bytes`, if any.
std::optional<Format> sniff(std::string_view bytes);
// The format that a file name's extension names (ASCII case-insensitive), if any.
std::optional<Format> format_from_extension(const std::filesystem::path& path);

// The bytes of the open image file `fd`, at most kMaxImageFileBytes of them; nothing larger is
// read or allocated. A larger file fails with file_too_large_text() (EFBIG), a read failure with
// the system's error. The model's image input and agents' image views read through it; Smart
// Search's image discovery refuses with the same text.
Result<std::string> read_file(int fd);
// "image file is larger than the limit of {kMaxImageFileBytes} bytes"
std::string file_too_large_text();

struct DecodeLimits {
  uint32_t max_width = UINT32_MAX;
  uint32_t max_height = UINT32_MAX;
  // Most bytes the decoded image (at its own sample depth) and the decoder may take.
  uint64_t max_bytes = 134217728;
};

// The colour layout the file itself had, before conversion.
enum class SourceColor { Grey, GreyAlpha, Rgb, Rgba };

struct DecodedImage {
  uint32_t width = 0;
  uint32_t height = 0;
  SourceColor source = SourceColor::Rgb;
  // 3 (RGB) or 4 (RGBA); 4 exactly when the source had an alpha channel.
  int channels = 3;
  // Rows from the top, no padding.
  std::vector<uint8_t> pixels;
};

// Decodes the first image (first frame of an animation) of `bytes` in format `format`.
// Errors are the decoder's own texts, in lower case.
Result<DecodedImage> decode(std::string_view bytes, Format format, const DecodeLimits& limits);

// The logical screen of a GIF and how many of its frames decode, stopping after `max_frames`.
struct GifScan {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frames = 0;
};
// Reads the logical screen size only.
Result<GifScan> gif_screen(std::string_view bytes);
// Decodes frames one after another, at most `max_frames` of them (frames stays at most that);
// each frame must lie within `max_frame_pixels`. Any frame error fails.
Result<GifScan> gif_scan_frames(std::string_view bytes, uint32_t max_frames, uint64_t max_frame_pixels);

}  // namespace quillo::images
