/*
 * Checks, decodes, repairs and writes UTF-8. One decoder, decode_length, holds the rules for
 * well-formed sequences, and validation, decoding and repair all rest on it, so they agree on what
 * is valid. Repair first runs the validity check and walks the text sequence by sequence only if
 * that fails. Nothing is shared between calls.
 */
#include "quillo/base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace quillo::utf8 {
namespace {

// Returns the length of a well-formed sequence at `s`, or 0, and in `maximal` the length of the
// maximal subpart that is a prefix of some well-formed sequence (at least 1 when invalid).
size_t decode_length(std::string_view s, size_t* maximal) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (n == 0) {
    if (maximal) *maximal = 0;
    return 0;
  }
  unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  size_t need;
  // Only the second byte has a narrower range, set by the first: E0 and F0 exclude overlong forms,
  // ED excludes surrogates (U+D800 to U+DFFF), and F4 excludes values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    if (maximal) *maximal = 1;
    return 0;
  }
  size_t i = 1;
  for (; i < need; ++i) {
    if (i >= n) break;
    unsigned char b = p[i];
    unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  // On success maximal is left unwritten. For E2 82 41 the loop stops at i = 2, so the result is 0
  // and maximal is 2.
  if (i == need) return need;
  if (maximal) *maximal = i;
  return 0;
}

}  // namespace

size_t valid_prefix_sequence_length(std::string_view text) { return decode_length(text, nullptr); }

// pos must be inside the text and on a byte of 0x80 or above, since the masks below don't fit
// ASCII. A malformed sequence yields U+FFFD and advances one byte, not a whole maximal subpart.
Decoded detail::decode_multibyte(std::string_view text, size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  size_t len = decode_length(text.substr(pos), nullptr);
  if (len == 0) return {0xFFFD, 1, false};
  char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  return {cp, len, true};
}

bool is_valid(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Notes are mostly ASCII: eight bytes at a time while none has its high bit set.
    while (i + 8 <= text.size()) {
      uint64_t word;
      // memcpy allows any alignment, and the mask is the same in either byte order.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = decode_length(text.substr(i), nullptr);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy(std::string_view text) {
  std::string out;
  // Valid text, the usual case, is copied in one piece.
  if (is_valid(text)) {
    out.assign(text);
    return out;
  }
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t maximal = 0;
    size_t len = decode_length(text.substr(i), &maximal);
    if (len) {
      out.append(text.data() + i, len);
      i += len;
    } else {
      // U+FFFD in UTF-8, one for each maximal subpart: E2 82 41 becomes one replacement followed
      // by "A". A lone bad byte grows to three, so the output can outgrow the reserved size.
      out.append("\xEF\xBF\xBD");
      i += maximal ? maximal : 1;
    }
  }
  return out;
}

// cp must be a Unicode scalar value; surrogates and values above 0x10FFFF aren't checked for here
// and would give malformed output.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace quillo::utf8
