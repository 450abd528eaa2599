/*
 * Decodes a PNG held in memory into 8-bit RGB or RGBA pixels through libpng. One PngState, local
 * to decode_png, serves as byte source, allocator and error store; libpng holds it as a raw
 * pointer, so it must outlive the png struct. The header is read first and its size checked
 * against the limits before the pixel buffer is allocated. A libpng error jumps back to the setjmp
 * in decode_png, which frees the structs and returns the saved message.
 */
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "decoders.hpp"

namespace quillo::images::detail {
namespace {

struct PngState {
  std::string_view bytes;
  size_t pos = 0;
  CountedHeap heap;
  std::string error;
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* s = static_cast<PngState*>(png_get_io_ptr(png));
  // pos stays at or below bytes.size(), so the subtraction cannot wrap. With 10 bytes, pos 8 and n
  // 4, 2 < 4 ends the decode instead of copying a partial read.
  if (s->bytes.size() - s->pos < n) png_error(png, "unexpected end of data");
  std::memcpy(out, s->bytes.data() + s->pos, n);
  s->pos += n;
}

void error_fn(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngState*>(png_get_error_ptr(png));
  // Copied before the jump, because png_longjmp does not return and the setjmp branch builds its
  // Error from this text.
  s->error = msg;
  png_longjmp(png, 1);
}
void warn_fn(png_structp, png_const_charp) {}

// Allocations are counted against the decode budget.
png_voidp malloc_fn(png_structp png, png_alloc_size_t n) {
  return static_cast<PngState*>(png_get_mem_ptr(png))->heap.allocate(n);
}
void free_fn(png_structp png, png_voidp ptr) { static_cast<PngState*>(png_get_mem_ptr(png))->heap.release(ptr); }

}  // namespace

Result<DecodedImage> decode_png(std::string_view bytes, const DecodeLimits& limits) {
  PngState st;
  st.bytes = bytes;
  st.heap.budget = limits.max_bytes;
  png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &st, error_fn, warn_fn, &st, malloc_fn, free_fn);
  if (!png) return Error("could not create the png decoder");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return Error("could not create the png decoder");
  }
  // Declared ahead of setjmp so that a jump back does not leave the lifetime of either object and
  // skip its destructor.
  DecodedImage img;
  std::vector<png_bytep> rows;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error("png: " + (st.error.empty() ? std::string("decoding failed") : st.error));
  }
  png_set_user_limits(png, std::min<uint32_t>(limits.max_width, PNG_USER_WIDTH_MAX),
                      std::min<uint32_t>(limits.max_height, PNG_USER_HEIGHT_MAX));
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_set_read_fn(png, &st, read_fn);
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  bool trns = png_get_valid(png, info, PNG_INFO_tRNS);
  // Palette images carry the colour bit, so they count as colour, not grey. A tRNS chunk counts as
  // alpha even when the colour type has none.
  bool grey = !(color & PNG_COLOR_MASK_COLOR);
  bool alpha = (color & PNG_COLOR_MASK_ALPHA) || trns;
  img.source = grey ? (alpha ? SourceColor::GreyAlpha : SourceColor::Grey) : (alpha ? SourceColor::Rgba : SourceColor::Rgb);
  finish_channels(img);
  // The image at its own depth is what the budget bounds.
  int samples = png_get_channels(png, info);
  // 16-bit RGBA gives 4 * 2 = 8 bytes a pixel. An 8-bit palette image gives 1, so the larger
  // output channel count is used in the check.
  uint64_t native_bpp = uint64_t(samples) * (depth == 16 ? 2 : 1);
  if (auto s = check_size(w, h, std::max<uint64_t>(native_bpp, uint64_t(img.channels)), limits); !s.ok()) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error("png: " + s.error().message());
  }
  // The transforms must be registered before png_read_update_info, which recomputes the channel
  // count compared below.
  png_set_expand(png);
  if (depth == 16) png_set_scale_16(png);
  if (grey) png_set_gray_to_rgb(png);
  if (trns) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != img.channels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return Error("png: unexpected channel layout");
  }
  img.width = w;
  img.height = h;
  img.pixels.resize(uint64_t(w) * h * img.channels);
  rows.resize(h);
  // These point into img.pixels, which must not be resized until png_read_image has filled it.
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.pixels.data() + uint64_t(y) * w * img.channels;
  png_read_image(png, rows.data());
  // Reads on to the end chunk, so a file cut after its pixel data still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return img;
}

}  // namespace quillo::images::detail
