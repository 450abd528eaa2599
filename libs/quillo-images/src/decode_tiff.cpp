/*
 * Decodes a TIFF held in memory through libtiff's client interface. The callbacks treat Mem as a
 * read-only file with a position, and the error handler stores its message in the same object, so
 * Mem must outlive the TIFF handle. decode_tiff reads the tags, checks the size, lets libtiff
 * render the image into packed 32-bit pixels, then unpacks those into three or four bytes each.
 * Every return after a successful open closes the handle first.
 */
#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "decoders.hpp"

namespace quillo::images::detail {
namespace {

struct Mem {
  std::string_view bytes;
  uint64_t pos = 0;
  std::string error;
};

tmsize_t read_proc(thandle_t h, void* buf, tmsize_t n) {
  auto* m = static_cast<Mem*>(h);
  // Seeking may leave pos past the end, so this test comes before the subtraction, which would
  // otherwise wrap. A read that crosses the end returns the bytes that remain.
  if (n <= 0 || m->pos >= m->bytes.size()) return 0;
  uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(n), m->bytes.size() - m->pos);
  std::memcpy(buf, m->bytes.data() + m->pos, take);
  m->pos += take;
  return static_cast<tmsize_t>(take);
}
tmsize_t write_proc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<Mem*>(h);
  uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->bytes.size();
  // toff_t is unsigned, so a backward seek arrives as a huge value and relies on wraparound: 100
  // plus the wrapped form of -10 gives 90.
  m->pos = base + off;
  return m->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Mem*>(h)->bytes.size(); }
// Zero means no mapping is offered, so libtiff goes through read_proc and seek_proc.
int map_proc(thandle_t, void**, toff_t*) { return 0; }
void unmap_proc(thandle_t, void*, toff_t) {}

int on_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  auto* m = static_cast<Mem*>(user);
  // The first message is kept, as later ones tend to be consequences of it. Text beyond 511
  // characters is cut.
  if (m->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    m->error = buf;
  }
  // Nonzero marks the message as handled, which keeps libtiff from passing it to its global
  // handler.
  return 1;
}
int on_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<DecodedImage> decode_tiff(std::string_view bytes, const DecodeLimits& limits) {
  Mem mem;
  mem.bytes = bytes;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  // Limits any single libtiff allocation, not their sum. The clamp keeps the value within the
  // signed tmsize_t.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(std::min<uint64_t>(limits.max_bytes, INT64_MAX)));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &mem);
  TIFF* tif = TIFFClientOpenExt("image", "rm", &mem, read_proc, write_proc, seek_proc, close_proc, size_proc,
                                map_proc, unmap_proc, opts);
  // libtiff copies the settings at open, so the options can go even though the handle lives on.
  TIFFOpenOptionsFree(opts);
  auto fail = [&](const std::string& what) {
    return Error("tiff: " + (mem.error.empty() ? what : mem.error));
  };
  if (!tif) return fail("could not open");
  uint32_t w = 0, h = 0;
  uint16_t spp = 1, extra = 0, photometric = 0;
  uint16_t* extra_types = nullptr;
  // w and h keep their 0 when the tag is absent.
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  // The RGBA reader always produces four bytes a pixel.
  if (auto s = check_size(w, h, 4, limits); !s.ok()) {
    TIFFClose(tif);
    return Error("tiff: " + s.error().message());
  }
  bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // Any extra sample counts as alpha, whatever type it declares.
  bool alpha = extra > 0;
  DecodedImage img;
  img.source = grey ? (alpha ? SourceColor::GreyAlpha : SourceColor::Grey) : (alpha ? SourceColor::Rgba : SourceColor::Rgb);
  finish_channels(img);
  std::vector<uint32_t> raster(uint64_t(w) * h);
  // TOPLEFT asks for the top row first, the order the copy below keeps; the plain RGBA call would
  // start from the bottom.
  if (!TIFFReadRGBAImageOriented(tif, w, h, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    TIFFClose(tif);
    return fail("could not decode");
  }
  TIFFClose(tif);
  img.width = w;
  img.height = h;
  img.pixels.resize(uint64_t(w) * h * img.channels);
  for (uint64_t i = 0; i < raster.size(); ++i) {
    uint32_t v = raster[i];
    uint8_t* p = img.pixels.data() + i * img.channels;
    p[0] = static_cast<uint8_t>(TIFFGetR(v));
    p[1] = static_cast<uint8_t>(TIFFGetG(v));
    p[2] = static_cast<uint8_t>(TIFFGetB(v));
    // With three channels p[3] belongs to the next pixel, and for the last pixel it lies past the
    // buffer.
    if (img.channels == 4) p[3] = static_cast<uint8_t>(TIFFGetA(v));
  }
  return img;
}

}  // namespace quillo::images::detail
