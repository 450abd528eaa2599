/*
 * Chooses an image's format and passes its bytes to the decoder for it. sniff goes by the first
 * bytes and format_from_extension by the file name; either result can be given to decode, which
 * does not check that the bytes match the format. read_file supplies the bytes under the size
 * limit. No state is kept between calls, and the decoders get the caller's limits unchanged.
 */
#include "quillo/images/decode.hpp"
#include "quillo/base/ascii.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "quillo/base/fs.hpp"

#include "decoders.hpp"

namespace quillo::images {
namespace fs = std::filesystem;

const char* format_name(Format f) {
  switch (f) {
    case Format::Png: return "png";
    case Format::Jpeg: return "jpeg";
    case Format::Gif: return "gif";
    case Format::Webp: return "webp";
    case Format::Tiff: return "tiff";
    case Format::Bmp: return "bmp";
    case Format::Tga: return "tga";
    case Format::Pnm: return "pnm";
    case Format::Hdr: return "hdr";
    case Format::OpenExr: return "openexr";
  }
  return "unknown";
}

const char* format_mime(Format f) {
  switch (f) {
    case Format::Png: return "image/png";
    case Format::Jpeg: return "image/jpeg";
    case Format::Gif: return "image/gif";
    case Format::Webp: return "image/webp";
    default: return "";
  }
}

// Tga has no test here, so such a file gives nullopt unless its first bytes happen to match
// another format; its extension is then the way to name it.
std::optional<Format> sniff(std::string_view b) {
  auto starts = [&](std::string_view sig) { return b.size() >= sig.size() && b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return Format::Png;
  if (starts("\xFF\xD8\xFF")) return Format::Jpeg;
  if (starts("GIF87a") || starts("GIF89a")) return Format::Gif;
  // RIFF also holds other kinds of file, so the tag at bytes 8 to 11 decides; bytes 4 to 7, a
  // length, are skipped.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return Format::Webp;
  // The length is given because these signatures contain a zero byte, at which a view made from
  // the bare literal would end: "II*" alone would match more than TIFF.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return Format::Tiff;
  if (starts(std::string_view("\x76\x2f\x31\x01", 4))) return Format::OpenExr;
  if (starts("#?RADIANCE") || starts("#?RGBE")) return Format::Hdr;
  if (starts("BM")) return Format::Bmp;
  if (b.size() >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') return Format::Pnm;
  return std::nullopt;
}

std::optional<Format> format_from_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  // extension() keeps its dot: "a.JPG" gives ".JPG", then "JPG", then "jpg" for the comparisons
  // below. A name without an extension stays empty and matches none.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  ext = ascii::to_lower(ext);
  if (ext == "png" || ext == "apng") return Format::Png;
  if (ext == "jpg" || ext == "jpeg" || ext == "jpe" || ext == "jfif") return Format::Jpeg;
  if (ext == "gif") return Format::Gif;
  if (ext == "webp") return Format::Webp;
  if (ext == "tif" || ext == "tiff") return Format::Tiff;
  if (ext == "bmp") return Format::Bmp;
  if (ext == "tga" || ext == "icb" || ext == "vda" || ext == "vst") return Format::Tga;
  if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return Format::Pnm;
  if (ext == "hdr") return Format::Hdr;
  if (ext == "exr") return Format::OpenExr;
  return std::nullopt;
}

Result<std::string> read_file(int fd) {
  auto bytes = quillo::fs::read_all(fd, kMaxImageFileBytes);
  // Only the size failure is reworded, with its code kept; other errors pass through with the text
  // and errno of the read.
  if (!bytes && bytes.error().is(EFBIG)) return Error(file_too_large_text(), EFBIG);
  return bytes;
}

std::string file_too_large_text() {
  return "image file is larger than the limit of " + std::to_string(kMaxImageFileBytes) + " bytes";
}

Result<DecodedImage> decode(std::string_view bytes, Format format, const DecodeLimits& limits) {
  switch (format) {
    case Format::Png: return detail::decode_png(bytes, limits);
    case Format::Jpeg: return detail::decode_jpeg(bytes, limits);
    case Format::Gif: return detail::decode_gif(bytes, limits);
    case Format::Webp: return detail::decode_webp(bytes, limits);
    case Format::Tiff: return detail::decode_tiff(bytes, limits);
    case Format::OpenExr: return detail::decode_exr(bytes, limits);
    // These four share one decoder, so it is also told which format was chosen.
    case Format::Bmp:
    case Format::Tga:
    case Format::Pnm:
    case Format::Hdr: return detail::decode_stb(bytes, format, limits);
  }
  // Reached only by a value outside the enum, since the switch covers each named format.
  return Error("unsupported image format");
}

}  // namespace quillo::images

namespace quillo::images {
Result<GifScan> gif_screen(std::string_view bytes) { return detail::gif_screen_impl(bytes); }
Result<GifScan> gif_scan_frames(std::string_view bytes, uint32_t max_frames, uint64_t max_frame_pixels) {
  return detail::gif_scan_frames_impl(bytes, max_frames, max_frame_pixels);
}
}  // namespace quillo::images
