/*
 * Decodes WebP data in memory, choosing between two libwebp paths from the header features. An
 * animated file goes through the animation decoder, and its first composed frame is returned as
 * RGBA. A still image is decoded straight into the result's own buffer, as RGB or RGBA depending
 * on its alpha flag. Both paths check the size against the limits before sizing that buffer.
 */
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>

#include "decoders.hpp"

namespace quillo::images::detail {

Result<DecodedImage> decode_webp(std::string_view bytes, const DecodeLimits& limits) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(data, bytes.size(), &f) != VP8_STATUS_OK) return Error("webp: invalid or truncated data");
  DecodedImage img;
  img.source = f.has_alpha ? SourceColor::Rgba : SourceColor::Rgb;
  finish_channels(img);
  if (f.has_animation) {
    // wd borrows the input, which must stay alive until the decoder is deleted.
    WebPData wd{data, bytes.size()};
    WebPAnimDecoderOptions opts;
    WebPAnimDecoderOptionsInit(&opts);
    // Set after the init call, which fills in defaults and would overwrite it.
    opts.color_mode = MODE_RGBA;
    WebPAnimDecoder* dec = WebPAnimDecoderNew(&wd, &opts);
    if (!dec) return Error("webp: invalid animation");
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(dec, &info);
    // The animation decoder keeps two canvases.
    if (auto s = check_size(info.canvas_width, info.canvas_height, 8, limits); !s.ok()) {
      WebPAnimDecoderDelete(dec);
      return Error("webp: " + s.error().message());
    }
    uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec, &buf, &ts)) {
      WebPAnimDecoderDelete(dec);
      return Error("webp: could not decode the first frame");
    }
    img.width = info.canvas_width;
    img.height = info.canvas_height;
    // Canvas frames come out as RGBA whatever the alpha flag said, so the source and channel count
    // chosen above are replaced.
    img.source = SourceColor::Rgba;
    img.channels = 4;
    // buf belongs to the decoder, so the pixels are copied before it is deleted.
    img.pixels.assign(buf, buf + uint64_t(img.width) * img.height * 4);
    WebPAnimDecoderDelete(dec);
    return img;
  }
  if (auto s = check_size(static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height), img.channels, limits); !s.ok())
    return Error("webp: " + s.error().message());
  img.width = static_cast<uint32_t>(f.width);
  img.height = static_cast<uint32_t>(f.height);
  img.pixels.resize(uint64_t(img.width) * img.height * img.channels);
  // Rows are packed without padding: 100 pixels of RGB take 300 bytes. This must agree with the
  // buffer size passed below.
  int stride = static_cast<int>(img.width) * img.channels;
  uint8_t* ok = img.channels == 4
                    ? WebPDecodeRGBAInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride)
                    : WebPDecodeRGBInto(data, bytes.size(), img.pixels.data(), img.pixels.size(), stride);
  if (!ok) return Error("webp: decoding failed");
  return img;
}

}  // namespace quillo::images::detail
