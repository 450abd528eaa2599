/*
 * Builds small image files in memory for tests, in PNG, JPEG, GIF, BMP, TIFF and EXR. Apart from
 * the GIF, whose pattern is fixed, the pixels come from a PixelFn called with x, y and a channel
 * index. PNG, JPEG and GIF go through library writers that target memory, and the BMP is assembled
 * byte by byte. TIFF and EXR are written to a scratch path and read back, so that file is replaced
 * on each call.
 */
#include "image_fixtures.hpp"

#include <ImfRgbaFile.h>
#include <gif_lib.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <stdexcept>

namespace quillo::imgtest {
namespace fs = std::filesystem;

namespace {
void png_write_fn(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Nothing is buffered on the way to the string, so there is nothing to flush.
void png_flush_fn(png_structp) {}

std::string png_once(uint32_t w, uint32_t h, int channels, const PixelFn& px, size_t pad_len) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng errors in the calls below jump back here and surface as an exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, png_write_fn, png_flush_fn);
  int type = channels == 4 ? PNG_COLOR_TYPE_RGBA : channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
  png_set_IHDR(png, info, w, h, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The filler chunk sits between the header and the pixel data. Its lowercase first letter marks
  // it as ancillary, so a reader that does not know it may skip it.
  if (pad_len) {
    std::vector<png_byte> pad(pad_len, 'x');
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("prVt"), pad.data(), pad.size());
  }
  std::vector<png_byte> row(size_t(w) * channels);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) row[size_t(x) * channels + c] = px(x, y, c);
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}
}  // namespace

// Encodes once to learn the natural size, then again with filler to reach pad_to exactly. From 100
// bytes to 150 the filler is 50 - 12 = 38. A target at or below the natural size returns the plain
// file.
std::string png_bytes(uint32_t w, uint32_t h, int channels, const PixelFn& px, size_t pad_to) {
  std::string plain = png_once(w, h, channels, px, 0);
  if (pad_to <= plain.size()) return plain;
  // A chunk costs 12 bytes beyond its data.
  if (pad_to < plain.size() + 13) throw std::runtime_error("cannot pad by so little");
  std::string padded = png_once(w, h, channels, px, pad_to - plain.size() - 12);
  if (padded.size() != pad_to) throw std::runtime_error("padding missed");
  return padded;
}

std::string jpeg_bytes(uint32_t w, uint32_t h, const PixelFn& px, int quality) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  // The standard handler ends the process on a fatal error, so no failure path follows here.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the output and updates mem and size through these pointers; the final values
  // are there after jpeg_finish_compress.
  jpeg_mem_dest(&cinfo, &mem, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the input fields are set first; the quality comes
  // after, or it would be overwritten.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(size_t(w) * 3);
  // jpeg_write_scanlines advances next_scanline, which is what ends the loop.
  while (cinfo.next_scanline < h) {
    uint32_t y = cinfo.next_scanline;
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = px(x, y, c);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  std::string out(reinterpret_cast<char*>(mem), size);
  jpeg_destroy_compress(&cinfo);
  // The memory destination's buffer comes from malloc and is not freed by jpeg_destroy_compress.
  std::free(mem);
  return out;
}

namespace {
int gif_write_fn(GifFileType* g, const GifByteType* data, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), size_t(n));
  // giflib takes a count other than n as a write failure.
  return n;
}
}  // namespace

// The screen size and the frame size are separate, so a test can declare frames larger than the
// screen they belong to.
std::string gif_bytes(uint32_t sw, uint32_t sh, uint32_t frames, uint32_t fw, uint32_t fh) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gif_write_fn, &err);
  if (!g) throw std::runtime_error("gif open failed");
  // Selects GIF89a, the version that defines the graphic control extension written for each frame.
  EGifSetGifVersion(g, true);
  GifColorType colors[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  ColorMapObject* cmap = GifMakeMapObject(4, colors);
  EGifPutScreenDesc(g, int(sw), int(sh), 2, 0, cmap);
  std::vector<GifPixelType> line(fw);
  for (uint32_t f = 0; f < frames; ++f) {
    // The second byte is the low half of the delay, in hundredths of a second, so 10 means 100 ms.
    unsigned char gce[4] = {0, 10, 0, 0};
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, gce);
    EGifPutImageDesc(g, 0, 0, int(fw), int(fh), false, nullptr);
    for (uint32_t y = 0; y < fh; ++y) {
      // Diagonal stripes of the four colours that shift by one each frame, so frames differ: x 1,
      // y 2, frame 3 gives 6 % 4 = 2, green.
      for (uint32_t x = 0; x < fw; ++x) line[x] = GifPixelType((x + y + f) % 4);
      EGifPutLine(g, line.data(), int(fw));
    }
  }
  EGifCloseFile(g, &err);
  // The screen descriptor took its own copy of the map, so this one is still ours to free.
  GifFreeMapObject(cmap);
  return out;
}

std::string bmp_bytes(uint32_t w, uint32_t h, const PixelFn& px) {
  // Rounds the row up to a multiple of four: a width of 5 needs 15 bytes and takes 16.
  uint32_t row = (w * 3 + 3) & ~3u;
  std::string out;
  auto u16 = [&](uint32_t v) { out.push_back(char(v & 255)); out.push_back(char(v >> 8)); };
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 255)); };
  out += "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, and so also where the pixels
  // start. A 3x2 image has two rows of 12, giving 78 bytes in all.
  u32(54 + row * h); u32(0); u32(54);
  u32(40); u32(w); u32(h); u16(1); u16(24); u32(0); u32(row * h); u32(2835); u32(2835); u32(0); u32(0);
  for (uint32_t yy = 0; yy < h; ++yy) {
    // A positive height means the bottom row is stored first. Within a pixel the order is blue,
    // green, red.
    uint32_t y = h - 1 - yy;
    for (uint32_t x = 0; x < w; ++x) {
      out.push_back(char(px(x, y, 2)));
      out.push_back(char(px(x, y, 1)));
      out.push_back(char(px(x, y, 0)));
    }
    for (uint32_t p = w * 3; p < row; ++p) out.push_back(0);
  }
  return out;
}

std::string tiff_bytes(const fs::path& scratch, uint32_t w, uint32_t h, const PixelFn& px) {
  TIFF* t = TIFFOpen(scratch.c_str(), "w");
  if (!t) throw std::runtime_error("tiff open failed");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Puts the whole image in a single strip.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<unsigned char> row(size_t(w) * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) row[size_t(x) * 3 + c] = px(x, y, c);
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  // Closing writes out the remaining data and the directory, so it must come before the file is
  // read.
  TIFFClose(t);
  return read_file(scratch);
}

std::string exr_bytes(const fs::path& scratch, uint32_t w, uint32_t h, bool alpha, const PixelFn& px) {
  std::vector<Imf::Rgba> pixels(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      pixels[size_t(y) * w + x] = Imf::Rgba(px(x, y, 0) / 255.0f, px(x, y, 1) / 255.0f, px(x, y, 2) / 255.0f,
                                            alpha ? px(x, y, 3) / 255.0f : 1.0f);
  {
    // The scope destroys the writer, which completes the file, before read_file opens it.
    // WRITE_RGB leaves the alpha channel out.
    Imf::RgbaOutputFile out(scratch.c_str(), int(w), int(h), alpha ? Imf::WRITE_RGBA : Imf::WRITE_RGB);
    // Strides are counted in pixels, not bytes: 1 between neighbours and w between rows.
    out.setFrameBuffer(pixels.data(), 1, w);
    out.writePixels(int(h));
  }
  return read_file(scratch);
}

}  // namespace quillo::imgtest
