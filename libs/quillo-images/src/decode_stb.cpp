// BMP, TGA, PNM and Radiance HDR through stb_image, compiled here with an allocator that counts
// against the decode budget.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "decoders.hpp"

namespace {
// Each thread has its own counter, so decodes running at the same time do not spend one another's
// budget. The stb macros take no context argument, which is why the heap is reached through a
// variable at file level.
thread_local quillo::images::detail::CountedHeap g_heap;
}  // namespace

// These must be defined before stb_image.h is included, since the implementation is compiled with
// whatever allocator macros it finds there.
#define STBI_MALLOC(sz) g_heap.allocate(sz)
#define STBI_REALLOC(p, sz) g_heap.reallocate(p, sz)
#define STBI_FREE(p) g_heap.release(p)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_ONLY_TGA
#define STBI_ONLY_PNM
#define STBI_ONLY_HDR
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace quillo::images::detail {

namespace {
// Reads four bytes, lowest first, so the caller must ensure that at + 4 is within b. The uint8_t
// casts stop a signed char from spreading its sign bit: 36 00 00 00 in hex gives 54.
uint32_t le32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

// stb fills a short uncompressed bitmap with zeros; a cut file must fail instead.
Status check_bmp_length(std::string_view b, int w, int h) {
  // The last field read below is the four bytes at 30, which end at 34.
  if (b.size() < 34) return Error("bmp: truncated header");
  uint32_t offset = le32(b, 10), header = le32(b, 14);
  // A shorter header lays its fields out differently, so the offsets below would not apply and the
  // length goes unchecked.
  if (header < 40) return {};
  uint16_t bpp = uint16_t(uint8_t(b[28]) | uint8_t(b[29]) << 8);
  uint32_t compression = le32(b, 30);
  if (compression != 0 && compression != 3) return {};
  // Rows are padded to four bytes. A width of 3 at 24 bits gives (72 + 31) / 32 * 4 = 12 bytes for
  // 9 bytes of pixels.
  uint64_t row = (uint64_t(w) * bpp + 31) / 32 * 4;
  if (uint64_t(offset) + row * uint64_t(h) > b.size()) return Error("bmp: truncated pixel data");
  return {};
}
}  // namespace

Result<DecodedImage> decode_stb(std::string_view bytes, Format format, const DecodeLimits& limits) {
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // stb takes the length as an int, so this has to come before the cast.
  if (bytes.size() > INT32_MAX) return Error(std::string(format_name(format)) + ": file too large");
  int len = static_cast<int>(bytes.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(data, len, &w, &h, &comp))
    return Error(std::string(format_name(format)) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "invalid data"));
  bool is_hdr = stbi_is_hdr_from_memory(data, len);
  // HDR samples are counted as 4-byte floats, so three of them make 12 bytes a pixel. The check
  // below uses at least 4.
  uint64_t native_bpp = uint64_t(comp) * (is_hdr ? 4 : stbi_is_16_bit_from_memory(data, len) ? 2 : 1);
  if (auto s = check_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), std::max<uint64_t>(native_bpp, 4), limits); !s.ok())
    return Error(std::string(format_name(format)) + ": " + s.error().message());
  if (format == Format::Bmp) QUILLO_TRY(check_bmp_length(bytes, w, h));
  DecodedImage img;
  img.source = comp == 1 ? SourceColor::Grey : comp == 2 ? SourceColor::GreyAlpha : comp == 3 ? SourceColor::Rgb : SourceColor::Rgba;
  finish_channels(img);
  // Set afresh for each decode, before stb allocates the image; otherwise the count left on this
  // thread would carry over.
  g_heap.budget = limits.max_bytes;
  g_heap.used = 0;
  int ow = 0, oh = 0, oc = 0;
  // Asking for img.channels makes stb convert to that layout, and this entry point also brings HDR
  // and 16-bit data down to 8 bits.
  stbi_uc* px = stbi_load_from_memory(data, len, &ow, &oh, &oc, img.channels);
  if (!px) return Error(std::string(format_name(format)) + ": " + (stbi_failure_reason() ? stbi_failure_reason() : "decoding failed"));
  img.width = static_cast<uint32_t>(ow);
  img.height = static_cast<uint32_t>(oh);
  img.pixels.assign(px, px + uint64_t(ow) * oh * img.channels);
  // px came from g_heap, so it goes back through stb's own free after the copy.
  stbi_image_free(px);
  return img;
}

}  // namespace quillo::images::detail
