/*
 * Encodes RGB or RGBA pixels as a lossy WebP held in a string. The pixels are imported into a
 * WebPPicture, the encoder writes into a growing memory writer, and the result is copied out
 * before both are freed. Failures are returned as the name of the libwebp error code.
 */
#include <webp/encode.h>

#include "quillo/images/webp.hpp"

namespace quillo::images {
namespace {

const char* error_name(WebPEncodingError e) {
  switch (e) {
    case VP8_ENC_OK: return "VP8_ENC_OK";
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "VP8_ENC_ERROR_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "VP8_ENC_ERROR_NULL_PARAMETER";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "VP8_ENC_ERROR_INVALID_CONFIGURATION";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "VP8_ENC_ERROR_BAD_DIMENSION";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "VP8_ENC_ERROR_PARTITION0_OVERFLOW";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "VP8_ENC_ERROR_PARTITION_OVERFLOW";
    case VP8_ENC_ERROR_BAD_WRITE: return "VP8_ENC_ERROR_BAD_WRITE";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "VP8_ENC_ERROR_FILE_TOO_BIG";
    case VP8_ENC_ERROR_USER_ABORT: return "VP8_ENC_ERROR_USER_ABORT";
    case VP8_ENC_ERROR_LAST: return "VP8_ENC_ERROR_LAST";
  }
  // Reached for a value outside the enumerators above.
  return "VP8_ENC_ERROR_UNKNOWN";
}

}  // namespace

Result<std::string> encode_webp(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height, int channels,
                                float quality) {
  WebPConfig config;
  // The init calls return false when the header and the linked library disagree on their ABI
  // version. They also write the defaults, so the settings follow them.
  if (!WebPConfigInit(&config)) return Error("VP8_ENC_ERROR_INVALID_CONFIGURATION");
  config.quality = quality;
  config.lossless = 0;
  config.alpha_compression = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return Error("VP8_ENC_ERROR_INVALID_CONFIGURATION");
  // The import then converts to YUV, plus an alpha plane where needed, which is what the lossy
  // encoder works on.
  pic.use_argb = 0;
  // Comes before the casts and the stride, so both fit an int: at most 16383 * 4 = 65532.
  if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return Error("VP8_ENC_ERROR_BAD_DIMENSION");
  pic.width = static_cast<int>(width);
  pic.height = static_cast<int>(height);
  int stride = static_cast<int>(width) * channels;
  // Any channel count other than 4 is read as packed RGB.
  int ok = channels == 4 ? WebPPictureImportRGBA(&pic, pixels.data(), stride) : WebPPictureImportRGB(&pic, pixels.data(), stride);
  if (!ok) {
    // An import can fail with the code still at OK, which would name a success; out of memory is
    // reported instead.
    std::string e = error_name(pic.error_code == VP8_ENC_OK ? VP8_ENC_ERROR_OUT_OF_MEMORY : pic.error_code);
    WebPPictureFree(&pic);
    return Error(e);
  }
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) {
    std::string e = error_name(pic.error_code);
    WebPPictureFree(&pic);
    WebPMemoryWriterClear(&writer);
    return Error(e);
  }
  // writer.mem is released by the clear below, so the bytes are copied first.
  std::string out(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPPictureFree(&pic);
  WebPMemoryWriterClear(&writer);
  return out;
}

}  // namespace quillo::images
