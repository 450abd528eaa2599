// The OpenEXR decoder, built as a module of its own that decode_exr loads on first use: the
// OpenEXR libraries (four of them, C++ with many relocations) would otherwise be loaded and
// relocated at every start of every program that can decode images, ~4 ms of quillo-mcp's.
#include <ImfHeader.h>
#include <ImfIO.h>
#include <ImfRgbaFile.h>
#include <ImathBox.h>

#include <cmath>
#include <cstring>

#include "../src/decoders.hpp"

namespace quillo::images::detail {
namespace {

class MemoryStream : public Imf::IStream {
 public:
  explicit MemoryStream(std::string_view bytes) : Imf::IStream("image"), bytes_(bytes) {}
  bool read(char c[], int n) override {
    if (n < 0 || static_cast<uint64_t>(n) > bytes_.size() - std::min<uint64_t>(pos_, bytes_.size()))
      throw std::runtime_error("unexpected end of data");
    std::memcpy(c, bytes_.data() + pos_, static_cast<size_t>(n));
    pos_ += static_cast<uint64_t>(n);
    return pos_ < bytes_.size();
  }
  uint64_t tellg() override { return pos_; }
  void seekg(uint64_t pos) override { pos_ = pos; }

 private:
  std::string_view bytes_;
  uint64_t pos_ = 0;
};

uint8_t to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  return static_cast<uint8_t>(std::lround(v * 255.0f));
}

Result<DecodedImage> decode_exr_here(std::string_view bytes, const DecodeLimits& limits) {
  try {
    MemoryStream stream(bytes);
    Imf::RgbaInputFile file(stream);
    const Imath::Box2i dw = file.dataWindow();
    int64_t w64 = int64_t(dw.max.x) - dw.min.x + 1, h64 = int64_t(dw.max.y) - dw.min.y + 1;
    if (w64 <= 0 || h64 <= 0 || w64 > UINT32_MAX || h64 > UINT32_MAX) return Error("openexr: invalid data window");
    uint32_t w = static_cast<uint32_t>(w64), h = static_cast<uint32_t>(h64);
    // Half-float RGBA is what the library decodes into.
    if (auto s = check_size(w, h, sizeof(Imf::Rgba), limits); !s.ok()) return Error("openexr: " + s.error().message());
    bool alpha = (file.channels() & Imf::WRITE_A) != 0;
    bool grey = (file.channels() & Imf::WRITE_RGB) == 0 && (file.channels() & Imf::WRITE_Y);
    std::vector<Imf::Rgba> px(uint64_t(w) * h);
    file.setFrameBuffer(px.data() - dw.min.x - int64_t(dw.min.y) * w, 1, w);
    file.readPixels(dw.min.y, dw.max.y);
    DecodedImage img;
    img.width = w;
    img.height = h;
    img.source = grey ? (alpha ? SourceColor::GreyAlpha : SourceColor::Grey) : (alpha ? SourceColor::Rgba : SourceColor::Rgb);
    finish_channels(img);
    img.pixels.resize(uint64_t(w) * h * img.channels);
    for (uint64_t i = 0; i < px.size(); ++i) {
      uint8_t* p = img.pixels.data() + i * img.channels;
      p[0] = to_byte(px[i].r);
      p[1] = to_byte(px[i].g);
      p[2] = to_byte(px[i].b);
      if (img.channels == 4) p[3] = to_byte(px[i].a);
    }
    return img;
  } catch (const std::exception& e) {
    return Error(std::string("openexr: ") + e.what());
  }
}

}  // namespace

}  // namespace quillo::images::detail

// The module's one entry: the decoder, of the type ExrDecoder names. Both sides are built from
// the same tree with the same C++ runtime, so C++ values cross as they are.
extern "C" __attribute__((visibility("default"))) const void* quillo_exr_decoder() {
  quillo::images::detail::ExrDecoder f = &quillo::images::detail::decode_exr_here;
  return reinterpret_cast<const void*>(f);
}
