#pragma once
// Unicode pieces of the tokenizer: strings whose every byte remembers the byte range of the
// original text it came from, and NFC normalisation that keeps that alignment the way the
// reference library does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::tokenizer::detail {

// Byte range in the original text. Every byte of one character carries the same range.
struct Align {
  uint32_t start;
  uint32_t end;
};

struct NormStr {
  std::string text;
  std::vector<Align> align;  // one per byte of text

  void clear() {
    text.clear();
    align.clear();
  }
};

// A piece of a NormStr (or of the original text with its own alignment).
struct View {
  const char* text = nullptr;
  const Align* align = nullptr;
  size_t size = 0;

  View sub(size_t begin, size_t end) const { return {text + begin, align + begin, end - begin}; }
  std::string_view str() const { return {text, size}; }
};

inline View view_of(const NormStr& s) { return {s.text.data(), s.align.data(), s.text.size()}; }

// Decodes the code point at text[i] (text is valid UTF-8) and returns its byte length.
inline size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  if (c < 0xE0) {
    cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
    return 2;
  }
  if (c < 0xF0) {
    cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
    return 3;
  }
  cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 12) |
       ((static_cast<unsigned char>(text[i + 2]) & 0x3Fu) << 6) |
       (static_cast<unsigned char>(text[i + 3]) & 0x3Fu);
  return 4;
}

inline size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// Appends `src` (valid UTF-8) with the alignment of an untouched text starting at byte `base`:
// each byte maps to the range of its whole character.
void append_identity(NormStr& out, std::string_view src, uint32_t base);

// out = NFC(in), every output byte aligned as the reference library aligns it. `out` is
// overwritten; it must not be `in`.
void nfc(View in, NormStr& out);

// Unicode classes used by added-token matching.
bool is_word_char(char32_t cp);   // \w: alphabetic, marks, decimal digits, connectors, joiners
bool is_whitespace(char32_t cp);  // White_Space

}  // namespace quillo::tokenizer::detail
