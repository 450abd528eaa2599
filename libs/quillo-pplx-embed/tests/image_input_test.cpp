// Image decoding to RGB, target sizes, resampling taps, patch order, the image prompt and band
// pooling: the host half of image embedding, without the model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>

#include "model_test_support.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/pplx/embedder.hpp"
#include "image_input_internal.hpp"
#include "quillo/pplx/image_prompt.hpp"

namespace quillo::pplx {
namespace {
using testing::TempDir;

void write_bytes(const std::string& path, const std::string& bytes) {
  test_support::write_file(path, bytes);
}

std::string ppm(uint32_t w, uint32_t h, const std::vector<uint8_t>& rgb) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  s.append(rgb.begin(), rgb.end());
  return s;
}

TEST(SmartResize, TheSizeTable) {
  struct Case {
    uint64_t height, width;
    uint64_t want_h, want_w;
    std::string error;
  };
  const Case cases[] = {
      {20, 4020, 0, 0, "aspect ratio 201.0 exceeds the 200 limit (4020x20)"},
      {20, 4000, 32, 4000, ""},      // exactly 200 passes
      {1000, 1000, 992, 992, ""},
      {3000, 4000, 960, 1312, ""},   // shrunk under 1310720 pixels
      {48, 800, 64, 800, ""},        // 1.5 rounds to 2
      {80, 800, 64, 800, ""},        // 2.5 rounds to 2
      {32, 32, 128, 128, ""},        // grown to 16384 pixels
      {100, 100, 128, 128, ""},
      {1, 200, 32, 1824, ""},        // growth does not keep the aspect ratio
      {0, 5, 0, 0, "an image of 5x0 pixels has no area"},
  };
  for (const auto& c : cases) {
    auto r = image_input::smart_resize(c.height, c.width, 32, 16384, 1310720);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.height << "x" << c.width;
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->first, c.want_h) << c.height << "x" << c.width;
    EXPECT_EQ(r->second, c.want_w) << c.height << "x" << c.width;
  }
}

TEST(BicubicTaps, NormalisedAndWidenedWhenDownscaling) {
  for (auto [s, d] : {std::pair<size_t, size_t>{100, 25}, {25, 100}, {7, 7}}) {
    auto taps = image_input::bicubic_taps(s, d);
    ASSERT_EQ(taps.size(), d);
    for (const auto& t : taps) {
      float sum = 0;
      for (float w : t.weights) sum += w;
      EXPECT_NEAR(sum, 1.0f, 1e-6f);
      EXPECT_LE(t.start + t.weights.size(), s);
    }
    // Support 2 x scale on each side when shrinking by 4: about 16 taps inside the image.
    if (s == 100) {
      EXPECT_EQ(taps[10].weights.size(), 16u);
    } else if (s == 25) {
      EXPECT_LE(taps[50].weights.size(), 5u);
    }
  }
  // The same size gives the identity in the middle: weight 1 on the source pixel itself.
  auto same = image_input::bicubic_taps(7, 7);
  const auto& mid = same[3];
  for (size_t k = 0; k < mid.weights.size(); ++k)
    EXPECT_FLOAT_EQ(mid.weights[k], mid.start + k == 3 ? 1.0f : 0.0f);
}

TEST(ImageInput, CompositesRgbaOnWhiteAndDropsGreyAlpha) {
  images::DecodedImage rgba;
  rgba.width = 3;
  rgba.height = 1;
  rgba.source = images::SourceColor::Rgba;
  rgba.channels = 4;
  rgba.pixels = {0, 0, 0, 0, 200, 100, 50, 255, 0, 0, 0, 128};
  auto grey = rgba;
  EXPECT_EQ(image_input::to_rgb(std::move(rgba)).pixels,
            (std::vector<uint8_t>{255, 255, 255, 200, 100, 50, 127, 127, 127}));
  grey.source = images::SourceColor::GreyAlpha;
  grey.pixels = {90, 90, 90, 0, 10, 10, 10, 255, 40, 40, 40, 7};
  EXPECT_EQ(image_input::to_rgb(std::move(grey)).pixels, (std::vector<uint8_t>{90, 90, 90, 10, 10, 10, 40, 40, 40}));
  // RGB is taken over as decoded, not copied.
  images::DecodedImage rgb;
  rgb.width = 2;
  rgb.height = 1;
  rgb.pixels = {1, 2, 3, 4, 5, 6};
  const uint8_t* buffer = rgb.pixels.data();
  auto taken = image_input::to_rgb(std::move(rgb));
  EXPECT_EQ(taken.pixels.data(), buffer);
  EXPECT_EQ(taken.pixels, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  // The integer formula equals c x a / 255 rounded, plus 255 - a.
  for (int c = 0; c < 256; c += 5)
    for (int a = 0; a < 256; a += 3)
      EXPECT_EQ(int(image_input::composite_on_white(uint8_t(c), uint8_t(a))),
                255 - a + int(std::lround(double(c) * a / 255.0)))
          << c << " " << a;
}

// A file the caller opened is read through its descriptor, whatever its name leads to now; the
// name only labels the errors and gives the extension.
TEST(ImageInput, LoadsAnOpenedFileUnderItsName) {
  TempDir dir;
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};
  write_bytes(dir.file("a.ppm"), ppm(2, 1, px));
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = 2;
  tga[14] = 1;
  tga[16] = 24;
  tga[17] = 0x20;
  tga += std::string("\x03\x02\x01\x06\x05\x04", 6);
  write_bytes(dir.file("t.bin"), tga);
  struct Case {
    std::string file, name;
    bool ok;
  } cases[] = {
      {"a.ppm", "/elsewhere/b.png", true},  // by content
      {"t.bin", "/elsewhere/t.tga", true},  // by the name's extension
      {"t.bin", "/elsewhere/t.bin", false},
  };
  for (const Case& c : cases) {
    const int fd = ::open(dir.file(c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto got = image_input::load_rgb(fd, c.name);
    ::close(fd);
    ASSERT_EQ(got.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(got->pixels, px) << c.name;
    } else {
      EXPECT_EQ(got.error().to_string(), "decoding " + c.name + ": unknown image format");
    }
  }
}

TEST(ImageInput, LoadsByContentThenExtensionAndReportsEachStep) {
  TempDir dir;
  const std::vector<uint8_t> px = {1, 2, 3, 4, 5, 6};
  // Content wins over a wrong extension.
  write_bytes(dir.file("really-ppm.png"), ppm(2, 1, px));
  auto a = image_input::load_rgb(dir.file("really-ppm.png"));
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->width, 2u);
  EXPECT_EQ(a->pixels, px);
  // A link is followed, as the helper's look at the name follows it.
  ASSERT_EQ(::symlink(dir.file("really-ppm.png").c_str(), dir.file("link.png").c_str()), 0);
  auto linked = image_input::load_rgb(dir.file("link.png"));
  ASSERT_TRUE(linked.ok()) << linked.error().to_string();
  EXPECT_EQ(linked->pixels, px);
  // A format without a signature is found by its extension: an uncompressed top-down TGA.
  std::string tga(18, '\0');
  tga[2] = 2;
  tga[12] = 2;  // width 2
  tga[14] = 1;  // height 1
  tga[16] = 24;
  tga[17] = 0x20;
  tga += std::string("\x03\x02\x01\x06\x05\x04", 6);  // BGR
  write_bytes(dir.file("t.tga"), tga);
  auto b = image_input::load_rgb(dir.file("t.tga"));
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->pixels, px);

  auto missing = image_input::load_rgb(dir.file("none.png"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + dir.file("none.png"));
  EXPECT_EQ(missing.error().to_string(), "opening " + dir.file("none.png") + ": " + os_error_text(ENOENT));
  auto folder = image_input::load_rgb(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message(), "sniffing the format of " + dir.path());
  write_bytes(dir.file("notes.txt"), "hello");
  auto unknown = image_input::load_rgb(dir.file("notes.txt"));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().to_string(), "decoding " + dir.file("notes.txt") + ": unknown image format");
  // A side of zero is refused by the decoder, before any size arithmetic.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{0, 4}, {4, 0}}) {
    write_bytes(dir.file("empty.ppm"), ppm(w, h, {}));
    auto e = image_input::load_rgb(dir.file("empty.ppm"));
    ASSERT_FALSE(e.ok()) << w << "x" << h;
    EXPECT_EQ(e.error().message(), "decoding " + dir.file("empty.ppm"));
    EXPECT_EQ(e.error().to_string(), "decoding " + dir.file("empty.ppm") + ": pnm: image has zero width or height");
  }
  // Beyond 16384 pixels a side.
  write_bytes(dir.file("wide.ppm"), "P6\n16385 1\n255\n" + std::string(16385 * 3, '\0'));
  auto wide = image_input::load_rgb(dir.file("wide.ppm"));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().message(), "decoding " + dir.file("wide.ppm"));
}

// A file over the size limit is refused as a decoding failure before it is read: a valid image
// padded past the limit, and a sparse file far larger than memory.
TEST(ImageInput, RefusesAFileOverTheSizeLimitUnread) {
  TempDir dir;
  for (uint64_t size : {images::kMaxImageFileBytes + 1, uint64_t(200) << 30}) {
    const std::string path = dir.file("padded.png");
    write_bytes(path, ppm(2, 1, {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(::truncate(path.c_str(), off_t(size)), 0);
    auto r = image_input::load_rgb(path);
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_TRUE(r.error().is(EFBIG)) << size;
    EXPECT_EQ(r.error().to_string(), "decoding " + path + ": image file is larger than the limit of 536870912 bytes");
  }
}

// A name that is no regular file is refused from the descriptor it was opened as: a FIFO that
// nothing writes to does not hold the open, and a device (here through a link) is not read up
// to the size bound.
TEST(ImageInput, RefusesWhatIsNoRegularFileWithoutReadingIt) {
  TempDir dir;
  const std::string fifo = dir.file("fifo.png"), zero = dir.file("zero.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  for (const std::string& path : {fifo, zero}) {
    auto loading = std::async(std::launch::async, [&path] { return image_input::load_rgb(path); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << path << " held the load";
      // A writer lets a blocked open go on, so that the test ends.
      const int w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
    auto r = loading.get();
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().to_string(), "opening " + path + ": not a regular file");
  }
}

ImagePreprocessing identity_preprocessing() {
  ImagePreprocessing p;
  p.image_mean = {0, 0, 0};
  p.image_std = {1, 1, 1};
  p.rescale_factor = 1;
  p.patch_size = 16;
  p.merge_size = 2;
  p.temporal_patch_size = 2;
  return p;
}

TEST(ImageInput, PatchesFollowMergeBlocksChannelsFramesRowsColumns) {
  // 128 x 160 is already on the grid: the bytes are used as decoded, and each pixel says where
  // it is (row in red, column in green, a mix in blue).
  RgbImage img;
  img.height = 128;
  img.width = 160;
  for (uint32_t y = 0; y < img.height; ++y)
    for (uint32_t x = 0; x < img.width; ++x)
      for (uint8_t v : {uint8_t(y), uint8_t(x), uint8_t((y * 160 + x) % 251)}) img.pixels.push_back(v);
  auto p = image_input::prepare(img, identity_preprocessing(), 1310720);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(p->height, 128u);
  EXPECT_EQ(p->width, 160u);
  EXPECT_EQ(p->grid_h, 8u);
  EXPECT_EQ(p->grid_w, 10u);
  const size_t row_len = 3 * 2 * 16 * 16;
  ASSERT_EQ(p->patches.size(), 80 * row_len);
  size_t row = 0, mismatches = 0;
  for (uint32_t br = 0; br < 4; ++br)
    for (uint32_t bc = 0; bc < 5; ++bc)
      for (uint32_t r = 0; r < 2; ++r)
        for (uint32_t c = 0; c < 2; ++c, ++row) {
          const uint32_t prow = br * 2 + r, pcol = bc * 2 + c;
          size_t i = row * row_len;
          for (int k = 0; k < 3; ++k)
            for (int f = 0; f < 2; ++f)
              for (uint32_t y = 0; y < 16; ++y)
                for (uint32_t x = 0; x < 16; ++x, ++i) {
                  const uint32_t py = prow * 16 + y, px = pcol * 16 + x;
                  const float want = float(img.pixels[(py * 160 + px) * 3 + size_t(k)]);
                  if (p->patches[i] != want) ++mismatches;
                }
        }
  EXPECT_EQ(mismatches, 0u);

  // With the model's normalisation every byte maps to (r x p - mean) / std in three steps.
  ImagePreprocessing pre = identity_preprocessing();
  pre.image_mean = {0.48145466f, 0.4578275f, 0.40821073f};
  pre.image_std = {0.26862954f, 0.26130258f, 0.27577711f};
  pre.rescale_factor = 0.00392156862745098f;
  auto n = image_input::prepare(img, pre, 1310720);
  ASSERT_TRUE(n.ok());
  for (size_t i : {size_t(0), size_t(300), size_t(700), size_t(row_len * 37 + 1000)}) {
    const int k = int((i % row_len) / 512);
    const float byte = p->patches[i];
    volatile float scaled = pre.rescale_factor * byte;
    volatile float centred = scaled - pre.image_mean[size_t(k)];
    const float want = centred / pre.image_std[size_t(k)];
    EXPECT_EQ(n->patches[i], want) << i;
  }
}

TEST(ImageInput, ResizesOnlyWhenTheSizeChanges) {
  RgbImage flat;
  flat.width = 100;
  flat.height = 100;
  flat.pixels.assign(100 * 100 * 3, 77);
  auto p = image_input::prepare(flat, identity_preprocessing(), 1310720);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->height, 128u);
  EXPECT_EQ(p->width, 128u);
  // A flat image stays flat through both normalised passes.
  for (float v : p->patches) ASSERT_EQ(v, 77.0f);
  auto wrong = flat;
  wrong.pixels.pop_back();
  EXPECT_FALSE(image_input::prepare(wrong, identity_preprocessing(), 1310720).ok());
  auto ratio = image_input::prepare(RgbImage{4020, 20, std::vector<uint8_t>(4020 * 20 * 3)}, identity_preprocessing(),
                                    1310720);
  ASSERT_FALSE(ratio.ok());
  EXPECT_EQ(ratio.error().to_string(), "aspect ratio 201.0 exceeds the 200 limit (4020x20)");
}

const ImagePromptIds kIds{10, 11, 12, 13, 14};

TEST(ImagePrompt, TwoByThreeGrid) {
  auto p = image_prompt::build(kIds, {1, 4, 6}, 2);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  const auto& s = p->sequence;
  EXPECT_EQ(s.ids, (std::vector<uint32_t>{10, 11, 12, 12, 12, 14, 12, 12, 12, 13}));
  EXPECT_EQ(s.t, (std::vector<float>{0, 1, 2, 2, 2, 2, 2, 2, 2, 5}));
  EXPECT_EQ(s.h, (std::vector<float>{0, 1, 2, 2, 2, 2.5f, 3, 3, 3, 5}));
  EXPECT_EQ(s.w, (std::vector<float>{0, 1, 2, 3, 4, 3, 2, 3, 4, 5}));
  EXPECT_EQ(p->band_spans, (std::vector<BandSpan>{{2, 5}, {6, 9}}));
}

TEST(ImagePrompt, BandsRowsAndErrors) {
  // 30 x 41 merged tokens: 8 bands of 4, 4, 4, 4, 4, 4, 3, 3 rows and 7 boundary tokens.
  auto big = image_prompt::build(kIds, {1, 60, 82}, 2);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->sequence.size(), 1240u);
  ASSERT_EQ(big->band_spans.size(), 8u);
  size_t boundaries = 0;
  for (uint32_t id : big->sequence.ids) boundaries += id == kIds.boundary;
  EXPECT_EQ(boundaries, 7u);
  const size_t rows[] = {4, 4, 4, 4, 4, 4, 3, 3};
  for (size_t k = 0; k < 8; ++k) {
    const auto [a, b] = big->band_spans[k];
    EXPECT_EQ(b - a, rows[k] * 41) << k;
    for (size_t i = a; i < b; ++i) ASSERT_EQ(big->sequence.ids[i], kIds.image);
    if (k > 0) {
      EXPECT_EQ(big->sequence.ids[a - 1], kIds.boundary);
    }
  }
  EXPECT_EQ(big->sequence.h[2 + 4 * 41], 5.5f);  // between merged rows 3 and 4
  EXPECT_EQ(big->sequence.w[2 + 4 * 41], 22.0f);  // midway between columns 2 and 42
  EXPECT_EQ(big->sequence.t.back(), 43.0f);      // max(30, 41) + 2

  auto one = image_prompt::build(kIds, {1, 2, 10}, 2);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->sequence.size(), 8u);
  EXPECT_EQ(one->band_spans, (std::vector<BandSpan>{{2, 7}}));

  auto small = image_prompt::build(kIds, {1, 1, 4}, 2);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().to_string(), "the image grid [1, 1, 4] is smaller than one merge block");
  auto frames = image_prompt::build(kIds, {2, 4, 4}, 2);
  ASSERT_FALSE(frames.ok());
  EXPECT_EQ(frames.error().to_string(), "only single-frame images are supported, got 2 frames");
}

TEST(ImagePrompt, SequenceCopiesRanges) {
  auto s = Sequence::with_capacity(4);
  s.push(1, {0, 0, 0});
  s.push(2, {1, 2, 3});
  s.push(3, {4, 5, 6});
  Sequence t;
  t.extend_from(s, 1, 3);
  EXPECT_EQ(t.ids, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(t.h, (std::vector<float>{2, 5}));
  t.extend_from(s, 0, 0);
  EXPECT_EQ(t.size(), 2u);
}

TEST(BandPooling, WeightsBandsByTheirTokensThenSnaps) {
  // Nine merged rows of one column: bands of 2, 1, 1, 1, 1, 1, 1, 1 rows.
  auto p = image_prompt::build(kIds, {1, 18, 2}, 2);
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(p->band_spans.size(), 8u);
  Vectors bands(8, std::vector<float>(1024, 0.0f));
  for (size_t k = 0; k < 8; ++k) bands[k][k] = 1.0f;
  auto pooled = pool_bands(bands, p->band_spans);
  ASSERT_TRUE(pooled.ok());
  std::vector<float> want(1024, 0.0f);
  want[0] = 2.0f / 9.0f;
  for (size_t k = 1; k < 8; ++k) want[k] = 1.0f / 9.0f;
  EXPECT_EQ(*pooled, quantize(want));
  // One band: its own vector, snapped.
  auto single = pool_bands({bands[3]}, {{2, 7}});
  ASSERT_TRUE(single.ok());
  EXPECT_EQ(*single, quantize(bands[3]));
  auto bad = pool_bands({bands[0], bands[1]}, {{2, 5}, {6, 9}, {10, 19}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "2 band vectors for 3 band spans of 15 visual tokens");
  auto none = pool_bands({}, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "0 band vectors for 0 band spans of 0 visual tokens");
}

}  // namespace
}  // namespace quillo::pplx
