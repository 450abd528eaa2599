#include "quillo/images/payload.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <functional>

#include "quillo/base/base64.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/images/decode.hpp"
#include "quillo/images/resize.hpp"
#include "quillo/images/webp.hpp"

namespace quillo::images {
namespace fs = std::filesystem;

namespace {

Error read_failure(const fs::path& path, Error cause) {
  return std::move(cause).context("Could not read image " + path.string());
}
Error decode_failure(const fs::path& path, Error cause) {
  return std::move(cause).context("Could not decode image " + path.string());
}

std::string lower_extension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = name.substr(dot + 1);
  return ascii::to_lower(ext);
}

// How the file is reached: its status, and the file opened for reading.
struct Source {
  std::function<Result<struct stat>()> status;
  std::function<Result<quillo::fs::UniqueFd>()> open;
};

Result<ImagePayload> svg(const fs::path& path, uint64_t size, const Source& source) {
  if (size > kSvgSourceLimit)
    return Error("SVG is too large to return (" + std::to_string(size) + " bytes; limit is " +
                     std::to_string(kSvgSourceLimit) + ").",
                 EFBIG);
  auto fd = source.open();
  if (!fd) return std::move(fd).error().context("Could not read SVG " + path.string());
  auto text = quillo::fs::read_all(fd->get());
  if (!text) return std::move(text).error().context("Could not read SVG " + path.string());
  if (!utf8::is_valid(*text))
    return Error("stream did not contain valid UTF-8", EILSEQ).context("Could not read SVG " + path.string());
  return ImagePayload{SvgSource{std::move(*text)}};
}

// Returns nothing when the file should go the decoding path instead.
std::optional<Result<ImagePayload>> pass_through(const std::string& bytes) {
  auto format = sniff(bytes);
  if (!format) return std::nullopt;
  uint32_t w = 0, h = 0;
  switch (*format) {
    case Format::Png:
    case Format::Jpeg:
    case Format::Webp: {
      DecodeLimits limits;
      limits.max_bytes = kDecodeBudget;
      auto img = decode(bytes, *format, limits);
      if (!img.ok()) return std::nullopt;
      w = img->width;
      h = img->height;
      break;
    }
    case Format::Gif: {
      auto screen = gif_screen(bytes);
      if (!screen.ok()) return std::nullopt;
      uint64_t px = uint64_t(screen->width) * screen->height;
      if (px == 0 || px > kGifPixelBudget) return std::nullopt;
      uint32_t limit = static_cast<uint32_t>(std::min<uint64_t>(kGifPixelBudget / px, kGifFrameLimit));
      // Every frame is bounded as the screen is, so a small screen cannot hide a huge frame.
      auto scan = gif_scan_frames(bytes, limit + 1, px);
      if (!scan.ok() || scan->frames > limit) return std::nullopt;
      w = screen->width;
      h = screen->height;
      break;
    }
    default:
      return std::nullopt;
  }
  auto image = finish(base64::encode(bytes), format_mime(*format), w, h);
  if (!image) return Result<ImagePayload>(std::move(image).error());
  return Result<ImagePayload>(ImagePayload{std::move(*image)});
}

Result<ImagePayload> decode_and_encode(const fs::path& path, const std::string& bytes) {
  auto format = sniff(bytes);
  if (!format) format = format_from_extension(path);
  if (!format) return decode_failure(path, Error("unknown image format"));
  DecodeLimits limits;
  limits.max_bytes = kDecodeBudget;
  auto img = decode(bytes, *format, limits);
  if (!img.ok()) return decode_failure(path, std::move(img).error());
  DecodedImage& d = *img;
  uint32_t w = d.width, h = d.height;
  std::vector<uint8_t> pixels = std::move(d.pixels);
  uint32_t longer = std::max(w, h);
  if (longer > kLongerSide) {
    double factor = double(kLongerSide) / double(longer);
    auto scaled = [&](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(v * factor))); };
    uint32_t tw = 0, th = 0;
    fit_within(w, h, scaled(w), scaled(h), &tw, &th);
    pixels = resize_lanczos3(pixels, w, h, d.channels, tw, th);
    w = tw;
    h = th;
  }
  auto webp = encode_webp(pixels, w, h, d.channels, kWebpQuality);
  if (!webp.ok()) return std::move(webp).error().context("Failed to encode image as WebP");
  auto image = finish(base64::encode(*webp), "image/webp", w, h);
  if (!image) return std::move(image).error();
  return ImagePayload{std::move(*image)};
}

}  // namespace

Result<ImageData> finish(std::string data, std::string mime, uint32_t width, uint32_t height) {
  if (data.size() > kBase64Limit)
    return Error("Image is too large to return (" + std::to_string(data.size() / 1048576) + " MB after encoding).",
                 EFBIG);
  return ImageData{std::move(data), std::move(mime), width, height};
}

namespace {

Result<ImagePayload> load(const fs::path& path, const Source& source) {
  auto st = source.status();
  if (!st) return read_failure(path, std::move(st).error());
  uint64_t size = static_cast<uint64_t>(st->st_size);
  if (lower_extension(path) == "svg") return svg(path, size, source);
  // The pass-through and the decoding path share one read of the file, bounded like the decoder.
  auto fd = source.open();
  if (!fd) return read_failure(path, std::move(fd).error());
  auto bytes = read_file(fd->get());
  if (!bytes.ok()) {
    if (bytes.error().is(EFBIG)) return decode_failure(path, std::move(bytes).error());
    return read_failure(path, std::move(bytes).error());
  }
  if (bytes->size() <= kPassThroughLimit) {
    if (auto p = pass_through(*bytes)) return std::move(*p);
  }
  return decode_and_encode(path, *bytes);
}

}  // namespace

Result<ImagePayload> load_image_payload(const fs::path& path, const quillo::fs::RootFolder& vault) {
  return load(path, Source{[&] { return vault.stat(path); }, [&] { return vault.open_file(path); }});
}

}  // namespace quillo::images
