/*
 * Trims and lowercases a tag's name: normalize_tag strips outer whitespace and leading '#'
 * characters, and lowercases only what is_valid_tag accepts.
 */
#include "quillo/notes/tag_syntax.hpp"
#include "quillo/base/ascii.hpp"

#include "quillo/notes/unicode.hpp"

namespace quillo::tag_syntax {

// Slashes split the tag into segments, and none may be empty, so "a/b" passes while "a//b" and
// "a/" fail. Invalid UTF-8 fails too.
bool is_valid_tag(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  bool segment_empty = true;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '/') {
      if (segment_empty) return false;
      segment_empty = true;
      ++i;
      continue;
    }
    if (c == '-' || c == '_') {
      segment_empty = false;
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::decode(text, i);
    if (!d.valid || !unicode::is_alphanumeric(d.code_point)) return false;
    segment_empty = false;
    i += d.length;
  }
  return !segment_empty;
}

std::optional<std::string> normalize_tag(std::string_view text) {
  std::string_view rest = unicode::trim(text);
  while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (!is_valid_tag(rest)) return std::nullopt;
  return ascii::to_lower(rest);
}

}  // namespace quillo::tag_syntax
