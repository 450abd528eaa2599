#pragma once
// The token prompt of one image: the document prefix, vision start, one placeholder per merged
// patch row by row with boundary tokens between at most eight bands, vision end; with the
// three-axis positions of every token and the spans of each band's placeholders.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::pplx {

// Four parallel lists: token ids and their (t, h, w) positions. Positions are floats because
// boundary tokens sit between grid rows.
struct Sequence {
  std::vector<uint32_t> ids;
  std::vector<float> t, h, w;

  static Sequence with_capacity(size_t n);
  void push(uint32_t id, const std::array<float, 3>& position);
  // Entries [start, end) of `other`; the range must lie inside it.
  void extend_from(const Sequence& other, size_t start, size_t end);
  size_t size() const { return ids.size(); }
};

// Half-open token range of one band's placeholders.
using BandSpan = std::pair<size_t, size_t>;

struct ImagePrompt {
  Sequence sequence;
  std::vector<BandSpan> band_spans;  // at most 8, in order
};

// The special ids of an image prompt, in the embedder's order.
struct ImagePromptIds {
  uint32_t document_prefix = 0, vision_start = 0, image = 0, vision_end = 0, boundary = 0;
};

namespace image_prompt {

inline constexpr size_t kMaxBands = 8;

// grid_thw = [frames, patch rows, patch columns].
Result<ImagePrompt> build(const ImagePromptIds& ids, const std::array<uint32_t, 3>& grid_thw, uint32_t merge);

}  // namespace image_prompt
}  // namespace quillo::pplx
