// The image references: whatever a note writes, a normalised reference holds no NUL byte, and
// no candidate is absolute, climbs out with "..", or names the images or attachments folder
// itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillo/notes/image_paths.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view ref(reinterpret_cast<const char*>(data), size);
  (void)quillo::image_paths::decode_percent_encoded_path(ref);
  auto normalized = quillo::image_paths::normalize_markdown_image_path(ref);
  if (normalized && normalized->find('\0') != std::string::npos) std::abort();
  auto candidates = quillo::image_paths::image_resource_relative_path_candidates(ref);
  if (!candidates) return 0;
  if (!normalized || candidates->empty()) std::abort();
  for (const auto& c : *candidates) {
    if (c.empty() || c.front() == '/' || c.find('\0') != std::string::npos) std::abort();
    if (c == "images" || c == "attachments") std::abort();
    for (size_t at = 0; at <= c.size();) {
      size_t end = c.find('/', at);
      if (end == std::string::npos) end = c.size();
      std::string_view part(c.data() + at, end - at);
      if (part == ".." || part == "." || part.empty()) std::abort();
      at = end + 1;
    }
  }
  return 0;
}
