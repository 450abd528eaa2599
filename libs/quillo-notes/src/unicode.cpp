/*
 * Classifies characters and trims text held as UTF-8. ASCII is answered by direct comparison, and
 * other characters are decoded and looked up in ICU. The trim functions return views into the
 * caller's text, so that text must outlive them.
 */
#include "quillo/notes/unicode.hpp"

#include <unicode/uchar.h>

#include "quillo/base/utf8.hpp"

namespace quillo::unicode {

size_t char_length(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  return decode(text, pos).length;
}

bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
  // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 'a' (0x61).
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto cp = static_cast<UChar32>(c);
  if (u_isUAlphabetic(cp)) return true;
  int8_t type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Unlike is_whitespace, this leaves out the vertical tab (0x0B).
bool is_ascii_whitespace(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

bool is_ascii_alphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_punctuation(char c) {
  return c > 0x20 && c < 0x7F && !is_ascii_alphanumeric(c);
}

namespace {
bool is_ascii_space_byte(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }
}  // namespace

std::string_view trim_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are told apart here; only other characters need decoding.
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (!is_ascii_space_byte(b)) break;
      ++i;
      continue;
    }
    Decoded d = decode(text, i);
    if (!d.valid || !is_whitespace(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    const auto b = static_cast<unsigned char>(text[end - 1]);
    if (b < 0x80) {
      if (!is_ascii_space_byte(b)) break;
      --end;
      continue;
    }
    // U+3000 is E3 80 80, so start moves from end - 1 to end - 3. Four bytes is the longest UTF-8
    // sequence, which bounds the walk.
    size_t start = end - 1;
    // Step back over continuation bytes to the start of the last character.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Decoded d = decode(text, start);
    // The character must finish exactly at end; otherwise stray continuation bytes follow it, and
    // they are kept.
    if (!d.valid || start + d.length != end || !is_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

}  // namespace quillo::unicode
