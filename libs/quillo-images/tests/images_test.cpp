#include <gtest/gtest.h>

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <random>
#include <vector>

#include "image_fixtures.hpp"
#include "quillo/base/base64.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/images/decode.hpp"
#include "quillo/images/payload.hpp"
#include "quillo/images/resize.hpp"
#include "quillo/images/webp.hpp"
#include "quillo/test_support/process.hpp"

namespace {
namespace fs = std::filesystem;
using namespace quillo::images;
using quillo::imgtest::TempDir;
using quillo::images::load_image_payload;

// The payload of an image in a test folder, that folder taken as the vault.
quillo::Result<ImagePayload> load_image_payload(const fs::path& path) {
  auto folder = quillo::fs::RootFolder::open(path.parent_path());
  if (!folder) return std::move(folder).error();
  return load_image_payload(path, *folder);
}

uint8_t flat(uint32_t, uint32_t, int c) { return uint8_t(40 + 60 * c); }
uint8_t noise(uint32_t x, uint32_t y, int c) {
  uint32_t v = x * 73856093u ^ y * 19349663u ^ uint32_t(c) * 83492791u;
  v ^= v >> 13;
  v *= 0x5bd1e995u;
  return uint8_t(v >> 24);
}

ImageData image_of(const quillo::Result<ImagePayload>& p) {
  if (!p) {
    ADD_FAILURE() << p.error().to_string();
    return {};
  }
  if (auto* d = std::get_if<ImageData>(&*p)) return *d;
  ADD_FAILURE() << "an SVG source, not an image";
  return {};
}
// Loads `file` and checks what it comes back as; the image, for further checks.
ImageData expect_payload(const fs::path& file, std::string_view mime, uint32_t width, uint32_t height) {
  auto p = image_of(load_image_payload(file));
  EXPECT_EQ(p.mime, mime) << file;
  EXPECT_EQ(p.width, width) << file;
  EXPECT_EQ(p.height, height) << file;
  return p;
}
template <class T>
std::string failure_of(const quillo::Result<T>& p) {
  return p ? std::string("(no failure)") : p.error().to_string();
}

TEST(ImagePayload, RoutesByContentAndSize) {
  TempDir tmp;
  // A large-pixel PNG under the pass-through size comes back unchanged.
  std::string big_flat = quillo::imgtest::png_bytes(4000, 3000, 3, flat);
  ASSERT_LE(big_flat.size(), kPassThroughLimit);
  quillo::imgtest::write_file(tmp.path() / "big.png", big_flat);
  EXPECT_EQ(expect_payload(tmp.path() / "big.png", "image/png", 4000, 3000).data, quillo::base64::encode(big_flat));

  // PNG bytes under a .jpg name: the content decides.
  quillo::imgtest::write_file(tmp.path() / "photo.jpg", quillo::imgtest::png_bytes(64, 48, 3, noise));
  EXPECT_EQ(image_of(load_image_payload(tmp.path() / "photo.jpg")).mime, "image/png");

  // The pass-through boundary: exactly 1 MiB passes, one byte more is re-encoded.
  for (size_t size : {size_t(kPassThroughLimit), size_t(kPassThroughLimit + 1)}) {
    auto file = tmp.path() / ("pad" + std::to_string(size) + ".png");
    quillo::imgtest::write_file(file, quillo::imgtest::png_bytes(1000, 800, 3, flat, size));
    ASSERT_EQ(fs::file_size(file), size);
    expect_payload(file, size == kPassThroughLimit ? "image/png" : "image/webp", 1000, 800);
  }

  // A large photo is shrunk to a long side of 1568.
  std::string jpeg = quillo::imgtest::jpeg_bytes(4000, 3000, noise, 90);
  ASSERT_GT(jpeg.size(), kPassThroughLimit);
  quillo::imgtest::write_file(tmp.path() / "photo-big.jpeg", jpeg);
  auto webp = quillo::base64::decode(expect_payload(tmp.path() / "photo-big.jpeg", "image/webp", 1568, 1176).data);
  ASSERT_TRUE(webp);
  EXPECT_EQ(sniff(*webp), Format::Webp);

  // Formats that never pass through are re-encoded.
  quillo::imgtest::write_file(tmp.path() / "scan.bmp", quillo::imgtest::bmp_bytes(30, 20, noise));
  quillo::imgtest::write_file(tmp.path() / "scan.tif", quillo::imgtest::tiff_bytes(tmp.path() / "t.tif", 30, 20, noise));
  for (const char* name : {"scan.bmp", "scan.tif"}) expect_payload(tmp.path() / name, "image/webp", 30, 20);
}

TEST(ImagePayload, GifFramesAreBounded) {
  TempDir tmp;
  struct Case {
    const char* name;
    uint32_t frames, fw, fh;
    const char* mime;
  } cases[] = {
      {"hundred.gif", 100, 100, 100, "image/gif"},
      {"hundred-and-one.gif", 101, 100, 100, "image/webp"},
      // A frame larger than the logical screen is bounded too: no pass-through.
      {"oversized-frame.gif", 1, 400, 400, "image/webp"},
  };
  for (const auto& c : cases) {
    std::string bytes = quillo::imgtest::gif_bytes(100, 100, c.frames, c.fw, c.fh);
    ASSERT_LE(bytes.size(), kPassThroughLimit) << c.name;
    quillo::imgtest::write_file(tmp.path() / c.name, bytes);
    expect_payload(tmp.path() / c.name, c.mime, 100, 100);
  }
}

// Read from the vault, an image is reached as the vault reaches its files: a link or a folder
// swapped in that leads out is not followed, whatever was found before.
TEST(ImagePayload, FromTheVaultNeverFollowsALinkOut) {
  TempDir tmp;
  const fs::path vault = tmp.path() / "vault";
  quillo::imgtest::write_file(vault / "images" / "a.png", quillo::imgtest::png_bytes(4, 3, 3, flat));
  quillo::imgtest::write_file(tmp.path() / "out" / "a.png", quillo::imgtest::png_bytes(9, 9, 3, flat));
  quillo::imgtest::write_file(tmp.path() / "out" / "b.svg", "<svg/>");
  auto root = quillo::fs::RootFolder::open(vault);
  ASSERT_TRUE(root.ok());
  const fs::path found = root->path() / "images" / "a.png";
  EXPECT_EQ(image_of(load_image_payload(found, *root)).width, 4u);

  fs::create_symlink(tmp.path() / "out" / "b.svg", vault / "images" / "b.svg");
  const std::string svg = failure_of(load_image_payload(root->path() / "images" / "b.svg", *root));
  EXPECT_EQ(svg.rfind("Could not read image " + (root->path() / "images" / "b.svg").string() + ": ", 0), 0u) << svg;

  fs::rename(vault / "images", tmp.path() / "moved");
  fs::create_directory_symlink(tmp.path() / "out", vault / "images");
  const std::string swapped = failure_of(load_image_payload(found, *root));
  EXPECT_EQ(swapped.rfind("Could not read image " + found.string() + ": ", 0), 0u) << swapped;
}

// A FIFO or a device under an image's name is refused unread: the open does not wait for a
// writer (which held the whole server), and a device is not read up to the size bound. Each load
// runs in a child that must answer within 20 s.
TEST(ImagePayload, AFifoOrADeviceIsNotAnImage) {
  TempDir tmp;
  std::vector<fs::path> odd;
  for (const char* name : {"fifo.png", "fifo.svg"}) {
    ASSERT_EQ(::mkfifo((tmp.path() / name).c_str(), 0644), 0);
    odd.push_back(tmp.path() / name);
  }
  // /dev/zero's own numbers: a read of it never ends short of the bound.
  for (const char* name : {"zero.png", "zero.svg"}) {
    if (::mknod((tmp.path() / name).c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0)
      odd.push_back(tmp.path() / name);
    else
      std::printf("(no device case for %s: mknod needs root)\n", name);
  }
  for (const fs::path& file : odd) {
    SCOPED_TRACE(file.filename().string());
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(out[0]);
      const std::string text = failure_of(load_image_payload(file));
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(out[1]);
    const int status = quillo::test_support::wait_for_exit(pid, std::chrono::seconds(20));
    if (status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::string text(4096, '\0');
    const ssize_t n = ::read(out[0], text.data(), text.size());
    ::close(out[0]);
    ASSERT_EQ(status, 0) << "the load did not answer";
    text.resize(n > 0 ? size_t(n) : 0);
    EXPECT_EQ(text, "Could not read image " + file.string() + ": not a regular file");
  }
}

TEST(ImagePayload, SvgAndFailureTexts) {
  TempDir tmp;
  quillo::imgtest::write_file(tmp.path() / "ok.svg", std::string(kSvgSourceLimit, ' '));
  auto ok = load_image_payload(tmp.path() / "ok.svg");
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(std::get<SvgSource>(*ok).text.size(), kSvgSourceLimit);
  quillo::imgtest::write_file(tmp.path() / "big.svg", std::string(kSvgSourceLimit + 1, ' '));
  EXPECT_EQ(failure_of(load_image_payload(tmp.path() / "big.svg")),
            "SVG is too large to return (262145 bytes; limit is 262144).");
  // The extension alone picks the SVG path, so PNG bytes there are not UTF-8 text.
  quillo::imgtest::write_file(tmp.path() / "notes.svg", quillo::imgtest::png_bytes(8, 8, 3, noise));
  EXPECT_EQ(failure_of(load_image_payload(tmp.path() / "notes.svg")).rfind("Could not read SVG " + (tmp.path() / "notes.svg").string() + ": ", 0), 0u);

  EXPECT_EQ(failure_of(load_image_payload(tmp.path() / "missing.png"))
                .rfind("Could not read image " + (tmp.path() / "missing.png").string() + ": ", 0),
            0u);
  quillo::imgtest::write_file(tmp.path() / "text.png", "not an image at all");
  EXPECT_EQ(failure_of(load_image_payload(tmp.path() / "text.png")).rfind("Could not decode image ", 0), 0u);

  // A file over the read limit is refused unread, however large it claims to be.
  const fs::path huge = tmp.path() / "huge.png";
  quillo::imgtest::write_file(huge, quillo::imgtest::png_bytes(5, 3, 3, noise));
  for (uint64_t size : {kMaxImageFileBytes + 1, uint64_t(200) << 30}) {
    ASSERT_EQ(::truncate(huge.c_str(), off_t(size)), 0);
    auto r = load_image_payload(huge);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_TRUE(r.error().is(EFBIG)) << size;
    EXPECT_EQ(r.error().to_string(),
              "Could not decode image " + huge.string() + ": image file is larger than the limit of 536870912 bytes");
  }
  EXPECT_TRUE(load_image_payload(tmp.path() / "missing.png").error().is(ENOENT));

  EXPECT_EQ(failure_of(finish(std::string(4500000, 'A'), "image/png", 1, 1)),
            "Image is too large to return (4 MB after encoding).");
  EXPECT_TRUE(finish(std::string(kBase64Limit, 'A'), "image/png", 1, 1).ok());
}

// A direct (non-separable) Lanczos3 reference in double precision.
double lanczos(double x) {
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(M_PI * v) / (M_PI * v); };
  return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0;
}

TEST(Resize, MatchesDirectLanczos3AndFitsTarget) {
  uint32_t tw = 0, th = 0;
  fit_within(4000, 3000, 1568, 1176, &tw, &th);
  EXPECT_EQ(tw, 1568u);
  EXPECT_EQ(th, 1176u);

  const uint32_t w = 120, h = 90, dw = 47, dh = 35;
  std::vector<uint8_t> src(w * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) src[y * w + x] = uint8_t(((x / 7 + y / 5) % 2) * 200 + (x * 3 % 50));
  auto got = resize_lanczos3(src, w, h, 1, dw, dh);
  double sx = double(w) / dw, sy = double(h) / dh, total = 0;
  for (uint32_t oy = 0; oy < dh; ++oy)
    for (uint32_t ox = 0; ox < dw; ++ox) {
      double cx = (ox + 0.5) * sx, cy = (oy + 0.5) * sy, acc = 0, norm = 0;
      for (uint32_t y = 0; y < h; ++y) {
        double wy = lanczos((y + 0.5 - cy) / sy);
        if (wy == 0) continue;
        for (uint32_t x = 0; x < w; ++x) {
          double wgt = wy * lanczos((x + 0.5 - cx) / sx);
          acc += wgt * src[y * w + x];
          norm += wgt;
        }
      }
      double ref = std::clamp(acc / norm, 0.0, 255.0);
      total += std::abs(ref - got[oy * dw + ox]);
    }
  EXPECT_LT(total / (dw * dh), 1.0);
}

TEST(Decode, HostileAndTruncatedFilesFailCleanly) {
  TempDir tmp;
  auto png = quillo::imgtest::png_bytes(40, 30, 4, noise);
  auto jpeg = quillo::imgtest::jpeg_bytes(40, 30, noise, 80);
  auto gif = quillo::imgtest::gif_bytes(40, 30, 3, 40, 30);
  auto bmp = quillo::imgtest::bmp_bytes(40, 30, noise);
  auto tiff = quillo::imgtest::tiff_bytes(tmp.path() / "x.tif", 40, 30, noise);
  auto webp = encode_webp(std::vector<uint8_t>(40 * 30 * 3, 99), 40, 30, 3, 80);
  ASSERT_TRUE(webp.ok());

  // Huge announced dimensions: refused before allocating.
  std::string huge_png = png;
  // IHDR width and height sit at bytes 16..23; the CRC no longer matches, which must fail too.
  for (int i = 16; i < 24; ++i) huge_png[size_t(i)] = i % 4 == 0 ? '\x00' : '\x7f';
  std::string huge_bmp = bmp;
  huge_bmp[18] = huge_bmp[19] = huge_bmp[20] = '\x7f';
  huge_bmp[22] = huge_bmp[23] = huge_bmp[24] = '\x7f';
  std::string huge_gif = gif;
  huge_gif[6] = huge_gif[7] = huge_gif[8] = huge_gif[9] = '\xff';

  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"huge.png", huge_png}, {"huge.bmp", huge_bmp}, {"huge.gif", huge_gif},
      {"cut.png", png.substr(0, png.size() / 2)}, {"cut.jpg", jpeg.substr(0, 200)},
      {"cut.gif", gif.substr(0, 40)}, {"cut.bmp", bmp.substr(0, 80)},
      {"cut.tif", tiff.substr(0, tiff.size() / 3)}, {"cut.webp", webp->substr(0, webp->size() / 2)},
      {"empty.png", ""},
  };
  for (const auto& c : cases) {
    quillo::imgtest::write_file(tmp.path() / c.name, c.bytes);
    auto msg = failure_of(load_image_payload(tmp.path() / c.name));
    EXPECT_EQ(msg.rfind("Could not decode image " + (tmp.path() / c.name).string() + ": ", 0), 0u) << c.name << ": " << msg;
  }

  // The model's limits: sides of at most 16384.
  DecodeLimits model{16384, 16384, 536870912};
  auto wide = quillo::imgtest::png_bytes(16385, 1, 3, flat);
  EXPECT_FALSE(decode(wide, Format::Png, model).ok());
  EXPECT_TRUE(decode(quillo::imgtest::png_bytes(16384, 1, 3, flat), Format::Png, model).ok());
}

// Errors that come after the decoder allocated the image: a JPEG with a bad marker where the end
// marker belongs, a PNG cut inside its pixel data. What the decoder allocated must be freed on
// the library's error jump too. (Under AddressSanitizer the leak checker sees it; elsewhere the
// heap in use must not grow.)
TEST(Decode, AnErrorJumpAfterTheImageIsAllocatedLeaksNothing) {
  std::string jpeg = quillo::imgtest::jpeg_bytes(8192, 1, noise, 80);
  ASSERT_EQ(jpeg.substr(jpeg.size() - 2), "\xff\xd9");
  jpeg.back() = '\xf4';
  const std::string png = quillo::imgtest::png_bytes(8192, 4, 3, noise);
  struct {
    Format format;
    std::string bytes, error;
  } cases[] = {
      {Format::Jpeg, jpeg, "jpeg: Unsupported marker type 0xf4"},
      {Format::Png, png.substr(0, png.size() - 200), "png: unexpected end of data"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.bytes, c.format, {});
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(decode(c.bytes, c.format, {}).ok());
    EXPECT_LT(mallinfo2().uordblks, before + 8192 * 3 * 10) << c.error;  // a leak was 24 KiB or more each
  }
}

TEST(Decode, ConvertsColourLayouts) {
  auto grey = decode(quillo::imgtest::png_bytes(3, 2, 1, noise), Format::Png, {});
  ASSERT_TRUE(grey.ok());
  EXPECT_EQ(grey->source, SourceColor::Grey);
  EXPECT_EQ(grey->channels, 3);
  EXPECT_EQ(grey->pixels[0], grey->pixels[1]);
  auto rgba = decode(quillo::imgtest::png_bytes(3, 2, 4, noise), Format::Png, {});
  ASSERT_TRUE(rgba.ok());
  EXPECT_EQ(rgba->channels, 4);
  EXPECT_EQ(rgba->pixels[3], noise(0, 0, 3));
  auto bmp = decode(quillo::imgtest::bmp_bytes(5, 4, noise), Format::Bmp, {});
  ASSERT_TRUE(bmp.ok());
  EXPECT_EQ(bmp->pixels[(1 * 5 + 2) * 3 + 1], noise(2, 1, 1));
}

// The OpenEXR decoder lives in a module of its own, loaded on first use.
TEST(Decode, OpenExrThroughItsModule) {
  TempDir tmp;
  struct {
    bool alpha;
    SourceColor source;
    int channels;
  } cases[] = {{false, SourceColor::Rgb, 3}, {true, SourceColor::Rgba, 4}};
  for (const auto& c : cases) {
    auto exr = quillo::imgtest::exr_bytes(tmp.path() / "x.exr", 5, 3, c.alpha, noise);
    EXPECT_EQ(sniff(exr), Format::OpenExr);
    auto img = decode(exr, Format::OpenExr, {});
    ASSERT_TRUE(img.ok()) << img.error().to_string();
    EXPECT_EQ(img->width, 5u);
    EXPECT_EQ(img->height, 3u);
    EXPECT_EQ(img->source, c.source);
    ASSERT_EQ(img->channels, c.channels);
    // Half floats hold n/255 to better than half a step.
    for (uint32_t y = 0; y < 3; ++y)
      for (uint32_t x = 0; x < 5; ++x)
        for (int ch = 0; ch < c.channels; ++ch)
          EXPECT_EQ(img->pixels[(size_t(y) * 5 + x) * c.channels + ch], noise(x, y, ch)) << x << "," << y << "," << ch;
    EXPECT_EQ(decode(exr, Format::OpenExr, {16, 16, 5 * 3 * 8 - 1}).error().to_string(),
              "openexr: image of 5x3 would exceed the decode budget of 119 bytes");
    auto cut = decode(exr.substr(0, exr.size() / 2), Format::OpenExr, {});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().to_string().rfind("openexr: ", 0), 0u) << cut.error().to_string();
  }
}

// The module is loaded from beside the running program and from nowhere else: a copy of this
// test program in a folder without the module finds none, though the build's own module exists.
TEST(Decode, OpenExrModuleOnlyBesideTheProgram) {
  constexpr const char* kAlone = "QUILLO_TEST_EXR_PROGRAM_ALONE";
  TempDir tmp;
  auto exr = quillo::imgtest::exr_bytes(tmp.path() / "x.exr", 5, 3, false, noise);
  if (std::getenv(kAlone)) {
    auto img = decode(exr, Format::OpenExr, {});
    ASSERT_FALSE(img.ok());
    EXPECT_EQ(img.error().to_string(), "openexr: the decoder module quillo-exr.so is missing");
    return;
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  ASSERT_TRUE(fs::exists(self.parent_path() / "quillo-exr.so")) << "the build puts the module beside its tests";
  const fs::path alone = tmp.path() / "alone" / self.filename();
  fs::create_directories(alone.parent_path());
  fs::copy_file(self, alone);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kAlone) + "=1");
  const auto run = quillo::test_support::run_program(
      alone, {"--gtest_filter=Decode.OpenExrModuleOnlyBesideTheProgram"}, env);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

// Random corruptions of small valid files of every format: decoding must fail or succeed,
// never crash or allocate past the budget.
TEST(DecodeFuzz, MutatedFilesNeverCrash) {
  TempDir tmp;
  auto webp = encode_webp(std::vector<uint8_t>(24 * 16 * 4, 120), 24, 16, 4, 80);
  ASSERT_TRUE(webp.ok());
  std::vector<std::pair<Format, std::string>> seeds = {
      {Format::Png, quillo::imgtest::png_bytes(24, 16, 4, noise)},
      {Format::Jpeg, quillo::imgtest::jpeg_bytes(24, 16, noise, 70)},
      {Format::Gif, quillo::imgtest::gif_bytes(24, 16, 2, 24, 16)},
      {Format::Bmp, quillo::imgtest::bmp_bytes(24, 16, noise)},
      {Format::Tiff, quillo::imgtest::tiff_bytes(tmp.path() / "f.tif", 24, 16, noise)},
      {Format::Webp, *webp},
  };
  std::mt19937 rng(12345);
  DecodeLimits limits;
  limits.max_bytes = 1 << 22;
  int decoded = 0;
  for (int round = 0; round < 400; ++round) {
    for (const auto& [format, seed] : seeds) {
      std::string b = seed;
      int edits = 1 + int(rng() % 8);
      for (int e = 0; e < edits; ++e) {
        size_t at = rng() % b.size();
        switch (rng() % 3) {
          case 0: b[at] = char(rng()); break;
          case 1: b.resize(at + 1); break;
          default: b[at] = char(0xff); break;
        }
      }
      auto r = decode(b, format, limits);
      if (r.ok()) {
        ++decoded;
        EXPECT_EQ(r->pixels.size(), uint64_t(r->width) * r->height * r->channels);
      }
    }
  }
  SUCCEED() << decoded << " mutated files still decoded";
}

}  // namespace
