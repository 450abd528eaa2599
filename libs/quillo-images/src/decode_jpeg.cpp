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

Result<DecodedImage> decode_jpeg(std::string_view bytes, const DecodeLimits& limits) {
  jpeg_decompress_struct cinfo{};
  ErrorMgr err{};
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = error_exit;
  err.pub.output_message = output_message;
  DecodedImage img;
  std::vector<uint8_t> cmyk;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return Error(std::string("jpeg: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  cinfo.mem->max_memory_to_use = static_cast<long>(std::min<uint64_t>(limits.max_bytes, LONG_MAX));
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  bool is_cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  bool grey = cinfo.jpeg_color_space == JCS_GRAYSCALE;
  img.source = grey ? SourceColor::Grey : SourceColor::Rgb;
  img.channels = 3;
  if (auto s = check_size(cinfo.image_width, cinfo.image_height, is_cmyk ? 4 : 3, limits); !s.ok()) {
    jpeg_destroy_decompress(&cinfo);
    return Error("jpeg: " + s.error().message());
  }
  cinfo.out_color_space = is_cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  img.width = cinfo.output_width;
  img.height = cinfo.output_height;
  img.pixels.resize(uint64_t(img.width) * img.height * 3);
  std::vector<uint8_t> row(uint64_t(img.width) * cinfo.output_components);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW r = row.data();
    uint32_t y = cinfo.output_scanline;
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
      std::copy(row.begin(), row.end(), out);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return img;
}

}  // namespace quillo::images::detail
