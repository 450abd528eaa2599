#pragma once
// Per-library decoders behind decode(). Each checks the announced size against the limits
// before it allocates the image.

#include "quillo/images/decode.hpp"

namespace quillo::images::detail {

// Allocations counted against a decode budget, for the libraries that take an allocator: each
// block records its size in a 16-byte header. allocate gives nullptr past the budget.
struct CountedHeap {
  uint64_t budget = 0;
  uint64_t used = 0;

  void* allocate(size_t n);
  void release(void* block);
  void* reallocate(void* block, size_t n);
};

Status check_size(uint64_t width, uint64_t height, uint64_t bytes_per_pixel, const DecodeLimits& limits);
void finish_channels(DecodedImage& img);

Result<DecodedImage> decode_png(std::string_view bytes, const DecodeLimits& limits);
Result<DecodedImage> decode_jpeg(std::string_view bytes, const DecodeLimits& limits);
Result<DecodedImage> decode_gif(std::string_view bytes, const DecodeLimits& limits);
Result<GifScan> gif_screen_impl(std::string_view bytes);
Result<GifScan> gif_scan_frames_impl(std::string_view bytes, uint32_t max_frames, uint64_t max_frame_pixels);
Result<DecodedImage> decode_webp(std::string_view bytes, const DecodeLimits& limits);
Result<DecodedImage> decode_tiff(std::string_view bytes, const DecodeLimits& limits);
// Loads the OpenEXR module on first use; an error when it cannot be loaded.
Result<DecodedImage> decode_exr(std::string_view bytes, const DecodeLimits& limits);
using ExrDecoder = Result<DecodedImage> (*)(std::string_view bytes, const DecodeLimits& limits);
Result<DecodedImage> decode_stb(std::string_view bytes, Format format, const DecodeLimits& limits);

}  // namespace quillo::images::detail
