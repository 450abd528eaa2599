#pragma once
// Internal: UTF-8 decoding and the Unicode White_Space property for the vault text code.

#include <unicode/uchar.h>

#include <cstddef>
#include <string_view>

namespace quillo::unicode_text {

// Decodes the character at `i` and advances `i`; an invalid byte decodes as U+FFFD, one byte.
inline char32_t next(std::string_view s, size_t& i) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  if (len == 1 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += len;
  return cp;
}

inline bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

// `s` without Unicode white space at both ends.
inline std::string_view trim(std::string_view s) {
  size_t a = 0;
  while (a < s.size()) {
    size_t j = a;
    if (!is_white_space(next(s, j))) break;
    a = j;
  }
  size_t b = s.size();
  while (b > a) {
    size_t start = b - 1;
    while (start > a && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t j = start;
    char32_t cp = next(s, j);
    if (j != b || !is_white_space(cp)) break;
    b = start;
  }
  return s.substr(a, b - a);
}

}  // namespace quillo::unicode_text
