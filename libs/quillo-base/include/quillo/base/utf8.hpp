#pragma once
// UTF-8 validity and lossy decoding (invalid sequences become U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is invalid or empty.
size_t valid_prefix_sequence_length(std::string_view text);

// `text` with every maximal invalid subpart replaced by U+FFFD, as the WHATWG/Unicode
// "substitution of maximal subparts" rule does.
std::string lossy(std::string_view text);

// Appends the UTF-8 encoding of code point `cp` to `out`.
void append(std::string& out, char32_t cp);

struct Decoded {
  char32_t code_point;  // U+FFFD for an invalid byte
  size_t length;        // bytes taken: 1 for an invalid byte, 0 only at the end
  bool valid;
};

namespace detail {
Decoded decode_multibyte(std::string_view text, size_t pos);
}

// The character starting at byte `pos` of `text`. A byte that does not start a well-formed
// sequence decodes as U+FFFD one byte long, so a walk over any bytes moves on.
inline Decoded decode(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {0, 0, false};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  return detail::decode_multibyte(text, pos);
}

// The character at `pos` (which must be before the end), moving `pos` past it.
inline char32_t next(std::string_view text, size_t& pos) {
  const Decoded d = decode(text, pos);
  pos += d.length;
  return d.code_point;
}

}  // namespace quillo::utf8
