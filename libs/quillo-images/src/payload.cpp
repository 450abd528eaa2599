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

// The file opened without blocking (a FIFO would hold the open, and the tool with it, until a
// writer came) and checked on the descriptor itself, so that a name swapped after the status was
// read is caught too: only a regular file is read, and its size is the one the limits see.
struct Opened {
  quillo::fs::UniqueFd fd;
  uint64_t size = 0;
};
// A folder is opened as before and fails on its read (EISDIR).
bool readable_kind(const struct stat& st) { return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode); }
Error not_a_file(const fs::path& path) { return read_failure(path, Error("not a regular file", EINVAL)); }

// Any other kind of file fails as an unreadable image; a failed open or status is `failed`'s.
Result<Opened> open_regular(const fs::path& path, const Source& source,
                            const std::function<Error(Error)>& failed) {
  auto fd = source.open();
  if (!fd) return failed(std::move(fd).error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return failed(os_error(errno));
  if (!readable_kind(st)) return not_a_file(path);
  return Opened{std::move(*fd), static_cast<uint64_t>(st.st_size)};
}

Result<ImagePayload> svg(const fs::path& path, uint64_t size, const Source& source) {
  const auto too_large = [&](uint64_t bytes) {
    return Error("SVG is too large to return (" + std::to_string(bytes) + " bytes; limit is " +
                     std::to_string(kSvgSourceLimit) + ").",
                 EFBIG);
  };
  if (size > kSvgSourceLimit) return too_large(size);
  auto opened = open_regular(path, source, [&](Error e) { return std::move(e).context("Could not read SVG " + path.string()); });
  if (!opened) return std::move(opened).error();
  if (opened->size > kSvgSourceLimit) return too_large(opened->size);
  auto text = quillo::fs::read_all(opened->fd.get(), kSvgSourceLimit);
  if (!text && text.error().is(EFBIG)) return too_large(kSvgSourceLimit + 1);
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
  if (!readable_kind(*st)) return not_a_file(path);
  uint64_t size = static_cast<uint64_t>(st->st_size);
  if (lower_extension(path) == "svg") return svg(path, size, source);
  // The pass-through and the decoding path share one read of the file, bounded like the decoder.
  auto opened = open_regular(path, source, [&](Error e) { return read_failure(path, std::move(e)); });
  if (!opened) return std::move(opened).error();
  auto bytes = read_file(opened->fd.get());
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
  return load(path, Source{[&] { return vault.stat(path); }, [&] { return vault.open_file(path, O_RDONLY | O_NONBLOCK | O_NOCTTY); }});
}

}  // namespace quillo::images
