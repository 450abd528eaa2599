// The image prompt: special tokens, placeholders in bands and their three-axis positions.
#include "quillo/pplx/image_prompt.hpp"

#include <algorithm>
#include <cassert>
#include <string>

namespace quillo::pplx {

// Lays out the token ids of an image prompt with a three-axis position for each, in parallel
// arrays that push and extend_from keep at equal length. build first writes the undivided prompt,
// then copies it band by band with a boundary token between neighbours, recording where each band
// lands.
Sequence Sequence::with_capacity(size_t n) {
  Sequence s;
  s.ids.reserve(n);
  s.t.reserve(n);
  s.h.reserve(n);
  s.w.reserve(n);
  return s;
}

void Sequence::push(uint32_t id, const std::array<float, 3>& position) {
  ids.push_back(id);
  t.push_back(position[0]);
  h.push_back(position[1]);
  w.push_back(position[2]);
}

// Appends the half-open range [start, end) of another sequence; it must not be this one, since
// growing the arrays would invalidate the iterators being read.
void Sequence::extend_from(const Sequence& other, size_t start, size_t end) {
  assert(start <= end && end <= other.size());
  const auto a = std::ptrdiff_t(start), b = std::ptrdiff_t(end);
  ids.insert(ids.end(), other.ids.begin() + a, other.ids.begin() + b);
  t.insert(t.end(), other.t.begin() + a, other.t.begin() + b);
  h.insert(h.end(), other.h.begin() + a, other.h.begin() + b);
  w.insert(w.end(), other.w.begin() + a, other.w.begin() + b);
}

namespace image_prompt {

Result<ImagePrompt> build(const ImagePromptIds& ids, const std::array<uint32_t, 3>& grid, uint32_t merge) {
  if (grid[0] != 1) return Error("only single-frame images are supported, got " + std::to_string(grid[0]) + " frames");
  if (merge == 0 || grid[1] < merge || grid[2] < merge)
    return Error("the image grid [" + std::to_string(grid[0]) + ", " + std::to_string(grid[1]) + ", " +
                 std::to_string(grid[2]) + "] is smaller than one merge block");
  // Both are at least 1 after the checks above, so there is at least one band to divide the rows
  // among.
  const size_t rows = grid[1] / merge, cols = grid[2] / merge;

  Sequence plain = Sequence::with_capacity(rows * cols + 3);
  plain.push(ids.document_prefix, {0, 0, 0});
  plain.push(ids.vision_start, {1, 1, 1});
  for (size_t i = 0; i < rows; ++i)
    for (size_t j = 0; j < cols; ++j) plain.push(ids.image, {2.0f, float(i + 2), float(j + 2)});
  // One past the largest position used by the image tokens on either axis.
  const float g = float(std::max(rows, cols) + 2);
  plain.push(ids.vision_end, {g, g, g});

  // Whole merged rows per band, the earlier bands the larger ones.
  const size_t bands = std::min(rows, kMaxBands), base = rows / bands, rest = rows % bands;
  ImagePrompt out;
  out.sequence = Sequence::with_capacity(plain.size() + bands - 1);
  out.sequence.extend_from(plain, 0, 2);
  size_t from = 2;  // next image token of the plain sequence
  for (size_t k = 0; k < bands; ++k) {
    // With 7 rows in 3 bands, base is 2 and rest is 1, giving bands of 3, 2 and 2 rows.
    const size_t n = (base + (k < rest ? 1 : 0)) * cols;
    const size_t start = out.sequence.size();
    out.sequence.extend_from(plain, from, from + n);
    // Spans index the output sequence and leave out the boundary tokens.
    out.band_spans.push_back({start, start + n});
    from += n;
    if (k + 1 < bands) {
      // Halfway between the rows on either side: 4 and 5 give 4.5. The width is the middle column,
      // 3.5 for four columns at 2..5.
      const float h = (plain.h[from - 1] + plain.h[from]) * 0.5f;
      const float w = (float(cols - 1) + 2.0f + 2.0f) * 0.5f;
      out.sequence.push(ids.boundary, {plain.t[from - 1], h, w});
    }
  }
  out.sequence.extend_from(plain, from, plain.size());
  return out;
}

}  // namespace image_prompt
}  // namespace quillo::pplx
