#include <cstdio>
// jpeglib.h needs FILE and size_t first.
#include <jerror.h>
#include <jpeglib.h>

#include <climits>
#include <csetjmp>

#include "decoders.hpp"

namespace quillo::images::detail {
namespace {

struct ErrorMgr {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
  auto* e = reinterpret_cast<ErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  longjmp(e->jump, 1);
}
void output_message(j_common_ptr) {}

}  // namespace

namespace {

enum class Outcome { Decoded, Refused, Failed };

// The part that libjpeg may jump out of. A longjmp skips destructors and gives back this frame's
// registers as they were at setjmp, so nothing in this frame owns memory: the image is the
// caller's, the row comes from libjpeg's pool (freed with the decompressor).
Outcome read_image(jpeg_decompress_struct& cinfo, ErrorMgr& err, std::string_view bytes,
                   const DecodeLimits& limits, DecodedImage& img, std::string& refusal) {
  if (setjmp(err.jump)) return Outcome::Failed;
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limits.max_bytes, LONG_MAX));
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  const bool is_cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  img.source = grey ? SourceColor::Grey : SourceColor::Rgb;
  img.channels = 3;
  if (auto s = check_size(cinfo.image_width, cinfo.image_height, is_cmyk ? 4 : 3, limits); !s.ok()) {
    refusal = s.error().message();
    return Outcome::Refused;
  }
  cinfo.out_color_space = is_cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.pixels.resize(uint64_t(img.width) * img.height * 3);
  JSAMPROW row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                            img.width * cinfo.output_components, 1)[0];
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row;
    const uint32_t y = cinfo.output_scanline;
    jpeg_read_scanlines(&cinfo, &r, 1);
    uint8_t* out = img.pixels.data() + uint64_t(y) * img.width * 3;
    if (is_cmyk) {
      // Adobe writes inverted CMYK; libjpeg hands it back as stored.
      for (uint32_t x = 0; x < img.width; ++x) {
        unsigned c = row[x * 4], m = row[x * 4 + 1], yy = row[x * 4 + 2], k = row[x * 4 + 3];
        out[x * 3] = static_cast<uint8_t>((c * k + 127) / 255);
        out[x * 3 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
        out[x * 3 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
      }
    } else {
      std::copy(row, row + uint64_t(img.width) * 3, out);
    }
  }
  jpeg_finish_decompress(&cinfo);
  return Outcome::Decoded;
}

}  // namespace

Result<DecodedImage> decode_jpeg(std::string_view bytes, const DecodeLimits& limits) {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = output_message;
  DecodedImage img;
  std::string refusal;
  const Outcome outcome = read_image(cinfo, err, bytes, limits, img, refusal);
  jpeg_destroy_decompress(&cinfo);  // also after a failed create: it checks what exists
  if (outcome == Outcome::Failed) return Error(std::string("jpeg: ") + err.message);
  if (outcome == Outcome::Refused) return Error("jpeg: " + refusal);
  return img;
}

}  // namespace quillo::images::detail
