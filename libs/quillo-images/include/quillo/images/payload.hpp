#pragma once
// Turns a vault image into something that fits an MCP answer.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"

namespace quillo::images {

inline constexpr uint64_t kSvgSourceLimit = 262144;
inline constexpr uint64_t kPassThroughLimit = 1048576;
inline constexpr uint64_t kDecodeBudget = 134217728;
inline constexpr uint64_t kGifPixelBudget = 67108864;
inline constexpr uint32_t kGifFrameLimit = 100;
inline constexpr uint32_t kLongerSide = 1568;
inline constexpr float kWebpQuality = 80.0f;
inline constexpr size_t kBase64Limit = 4194304;

struct SvgSource {
  std::string text;
};
struct ImageData {
  std::string data;  // base64
  std::string mime;
  uint32_t width = 0;
  uint32_t height = 0;
};
using ImagePayload = std::variant<SvgSource, ImageData>;

// The image file at `path` below the vault as an answer's payload, reached as the vault reaches
// its files: never through a link that leads out. A failure's text is the whole message for the
// agent; its code is the errno of a failed read, EFBIG for anything over a size limit, EILSEQ for
// an SVG that is not UTF-8, and 0 for a decoding or encoding failure.
Result<ImagePayload> load_image_payload(const std::filesystem::path& path, const quillo::fs::RootFolder& vault);
// The image payload, or a failure (EFBIG) when the base64 text is longer than kBase64Limit.
Result<ImageData> finish(std::string data, std::string mime, uint32_t width, uint32_t height);

}  // namespace quillo::images
