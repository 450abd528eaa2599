// Decoding, target size, bicubic resampling, normalisation and patch order of model images.
// Built without floating-point contraction: the resampling sums and the normalisation are
// specified operation by operation, and a fused multiply-add would change their last bits.
#include "image_input_internal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>

#include "quillo/base/fs.hpp"
#include "quillo/images/decode.hpp"

namespace quillo::pplx::image_input {
namespace fs = std::filesystem;

namespace {

// The file's bytes, with an open failure, a read failure and a file over the size limit told
// apart; the limit is refused like the decoder's own, before anything of that size is read. The
// kind and size the read relies on are those of the descriptor. A folder fails on its read
// (EISDIR).
Result<std::string> read_opened(int fd, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_error(errno).context("opening " + path.string());
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return Error("not a regular file", EINVAL).context("opening " + path.string());
  auto bytes = images::read_file(fd);
  if (!bytes) {
    if (bytes.error().is(EFBIG)) return std::move(bytes).error().context("decoding " + path.string());
    return std::move(bytes).error().context("sniffing the format of " + path.string());
  }
  return bytes;
}

// The name is opened once, without blocking: a FIFO swapped in after the caller's look at the name
// would otherwise hold the open, and the model thread with it, until a writer came.
Result<std::string> read_whole(const fs::path& path) {
  const quillo::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno).context("opening " + path.string());
  return read_opened(fd.get(), path);
}

Result<RgbImage> decode_rgb(Result<std::string> bytes, const fs::path& path) {
  if (!bytes) return std::move(bytes).error();
  auto format = images::sniff(*bytes);
  if (!format) format = images::format_from_extension(path);
  if (!format) return Error("unknown image format").context("decoding " + path.string());
  const images::DecodeLimits limits{kMaxSide, kMaxSide, kMaxDecodeBytes};
  // The decoder refuses a zero side: the aspect-ratio check would divide by zero.
  auto decoded = images::decode(*bytes, *format, limits);
  if (!decoded) return std::move(decoded).error().context("decoding " + path.string());
  return to_rgb(std::move(*decoded));
}

}  // namespace

uint8_t composite_on_white(uint8_t c, uint8_t a) {
  const uint32_t x = uint32_t(c) * a + 128;
  const uint32_t r = (x + x / 256) / 256;
  return uint8_t((255u - a) + r);
}

RgbImage to_rgb(images::DecodedImage&& d) {
  RgbImage out;
  out.width = d.width;
  out.height = d.height;
  const size_t n = size_t(d.width) * d.height;
  out.pixels = std::move(d.pixels);
  if (d.channels == 3) return out;
  // Four bytes a pixel become three in place: pixel i is written at 3i, after 4i was read.
  const bool composite = d.source == images::SourceColor::Rgba;
  uint8_t* px = out.pixels.data();
  for (size_t i = 0; i < n; ++i) {
    const uint8_t r = px[i * 4], g = px[i * 4 + 1], b = px[i * 4 + 2], a = px[i * 4 + 3];
    px[i * 3] = composite ? composite_on_white(r, a) : r;
    px[i * 3 + 1] = composite ? composite_on_white(g, a) : g;
    px[i * 3 + 2] = composite ? composite_on_white(b, a) : b;
  }
  out.pixels.resize(n * 3);
  out.pixels.shrink_to_fit();
  return out;
}

Result<RgbImage> load_rgb(const fs::path& path) { return decode_rgb(read_whole(path), path); }

Result<RgbImage> load_rgb(int fd, const fs::path& name) { return decode_rgb(read_opened(fd, name), name); }

Result<std::pair<uint64_t, uint64_t>> smart_resize(uint64_t height, uint64_t width, uint64_t factor,
                                                   uint64_t min_pixels, uint64_t max_pixels) {
  if (height == 0 || width == 0)
    return Error("an image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels has no area");
  if (factor == 0) return Error("the patch grid factor must be at least 1");
  const double hd = double(height), wd = double(width), f = double(factor);
  const double ratio = std::max(hd, wd) / std::min(hd, wd);
  if (ratio > 200.0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", ratio);
    return Error(std::string("aspect ratio ") + text + " exceeds the 200 limit (" + std::to_string(width) + "x" +
                 std::to_string(height) + ")");
  }
  // nearbyint rounds halves to even in the default rounding mode.
  double h = std::max(f, std::nearbyint(hd / f) * f);
  double w = std::max(f, std::nearbyint(wd / f) * f);
  if (h * w > double(max_pixels)) {
    const double beta = std::sqrt(hd * wd / double(max_pixels));
    h = std::max(f, std::floor(hd / beta / f) * f);
    w = std::max(f, std::floor(wd / beta / f) * f);
  } else if (h * w < double(min_pixels)) {
    const double beta = std::sqrt(double(min_pixels) / (hd * wd));
    h = std::ceil(beta * hd / f) * f;
    w = std::ceil(beta * wd / f) * f;
  }
  return std::pair<uint64_t, uint64_t>{uint64_t(h), uint64_t(w)};
}

namespace {

double cubic(double x) {
  const double u = std::abs(x);
  if (u < 1.0) return ((1.5 * u - 2.5) * u) * u + 1.0;
  if (u < 2.0) return -0.5 * (((u - 5.0) * u + 8.0) * u - 4.0);
  return 0.0;
}

// One resampling pass along rows (`horizontal`) or columns of an 8-bit RGB image.
std::vector<uint8_t> resample(const std::vector<uint8_t>& src, size_t sw, size_t sh, size_t tw, size_t th,
                              bool horizontal) {
  const auto taps = bicubic_taps(horizontal ? sw : sh, horizontal ? tw : th);
  std::vector<uint8_t> out(tw * th * 3);
  auto to_byte = [](float s) { return uint8_t(std::clamp(std::floor(s + 0.5f), 0.0f, 255.0f)); };
  if (horizontal) {
    for (size_t y = 0; y < sh; ++y) {
      const uint8_t* row = &src[y * sw * 3];
      uint8_t* dst = &out[y * tw * 3];
      for (size_t j = 0; j < tw; ++j) {
        const Taps& t = taps[j];
        float s[3] = {0.0f, 0.0f, 0.0f};
        for (size_t k = 0; k < t.weights.size(); ++k) {
          const uint8_t* p = row + (t.start + k) * 3;
          for (int c = 0; c < 3; ++c) s[c] = s[c] + t.weights[k] * float(p[c]);
        }
        for (int c = 0; c < 3; ++c) dst[j * 3 + size_t(c)] = to_byte(s[c]);
      }
    }
  } else {
    std::vector<float> acc(sw * 3);
    for (size_t i = 0; i < th; ++i) {
      const Taps& t = taps[i];
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (size_t k = 0; k < t.weights.size(); ++k) {
        const uint8_t* row = &src[(t.start + k) * sw * 3];
        const float w = t.weights[k];
        for (size_t x = 0; x < sw * 3; ++x) acc[x] = acc[x] + w * float(row[x]);
      }
      uint8_t* dst = &out[i * tw * 3];
      for (size_t x = 0; x < sw * 3; ++x) dst[x] = to_byte(acc[x]);
    }
  }
  return out;
}

}  // namespace

std::vector<Taps> bicubic_taps(size_t source, size_t target) {
  std::vector<Taps> out(target);
  const double scale = double(source) / double(target);
  const double support = scale >= 1.0 ? 2.0 * scale : 2.0;
  const double fs = scale >= 1.0 ? 1.0 / scale : 1.0;
  for (size_t i = 0; i < target; ++i) {
    const double centre = (double(i) + 0.5) * scale;
    const int64_t start = std::max<int64_t>(0, int64_t(centre - support + 0.5));
    const int64_t stop = std::min<int64_t>(std::max<int64_t>(0, int64_t(centre + support + 0.5)), int64_t(source));
    std::vector<double> w;
    for (int64_t x = start; x < stop; ++x) w.push_back(cubic((double(x) - centre + 0.5) * fs));
    double sum = 0.0;
    for (double v : w) sum += v;
    Taps& t = out[i];
    t.start = size_t(start);
    t.weights.reserve(w.size());
    for (double v : w) t.weights.push_back(float(v / sum));
  }
  return out;
}

Result<PreparedPatches> prepare(const RgbImage& image, const ImagePreprocessing& pre, uint64_t max_pixels) {
  const uint64_t p = pre.patch_size, m = pre.merge_size, frames = pre.temporal_patch_size;
  auto size = smart_resize(image.height, image.width, p * m, kMinPixels, max_pixels);
  if (!size) return std::move(size).error();
  const auto [height, width] = *size;
  if (image.pixels.size() != size_t(image.width) * image.height * 3)
    return Error("an RGB image of " + std::to_string(image.width) + "x" + std::to_string(image.height) + " holds " +
                 std::to_string(image.pixels.size()) + " bytes");
  // Resize only when the size changes; then both passes always run.
  std::vector<uint8_t> resized;
  const std::vector<uint8_t>* px = &image.pixels;
  if (height != image.height || width != image.width) {
    auto mid = resample(image.pixels, image.width, image.height, width, image.height, true);
    resized = resample(mid, width, image.height, width, height, false);
    px = &resized;
  }
  // Every byte of a channel normalises to the same value: a table of 256 per channel.
  float table[3][256];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) {
      const float scaled = pre.rescale_factor * float(v);
      const float centred = scaled - pre.image_mean[size_t(c)];
      table[c][v] = centred / pre.image_std[size_t(c)];
    }
  PreparedPatches out;
  out.height = uint32_t(height);
  out.width = uint32_t(width);
  out.grid_h = uint32_t(height / p);
  out.grid_w = uint32_t(width / p);
  const size_t row_len = 3 * frames * p * p;
  out.patches.resize(size_t(out.grid_h) * out.grid_w * row_len);
  float* dst = out.patches.data();
  for (uint64_t br = 0; br < out.grid_h / m; ++br)
    for (uint64_t bc = 0; bc < out.grid_w / m; ++bc)
      for (uint64_t r = 0; r < m; ++r)
        for (uint64_t c = 0; c < m; ++c) {
          const uint64_t prow = br * m + r, pcol = bc * m + c;
          for (int k = 0; k < 3; ++k)
            for (uint64_t f = 0; f < frames; ++f)
              for (uint64_t y = 0; y < p; ++y) {
                const uint8_t* src = &(*px)[((prow * p + y) * width + pcol * p) * 3 + size_t(k)];
                for (uint64_t x = 0; x < p; ++x) *dst++ = table[k][src[x * 3]];
              }
        }
  return out;
}

}  // namespace quillo::pplx::image_input
