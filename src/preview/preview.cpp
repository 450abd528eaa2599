/*
 * Builds a short preview of a line in one pass: outer whitespace vanishes, each inner run becomes
 * one space, and "..." marks a cut once limit characters are out. Text is appended, so what the
 * caller's string already holds stays. A line with no word yields "(blank line)".
 */
#include "quillo/preview/preview.hpp"

#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::preview {

namespace {

bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

}  // namespace

void append_trim_preview(std::string& out, std::string_view line, size_t limit) {
  size_t count = 0;
  bool any_word = false;
  bool pending_space = false;
  size_t i = 0;
  while (i < line.size()) {
    const size_t start = i;
    const auto b = static_cast<unsigned char>(line[i]);
    // ASCII goes byte by byte without decoding; a run of word bytes is copied at once.
    const bool ascii = b < 0x80;
    const bool space = ascii ? is_ascii_space(b) : unicode::is_whitespace(utf8::next(line, i));
    if (ascii) ++i;
    if (space) {
      // Whitespace is only noted here and written when another word follows, so trailing blanks
      // never cause a cut.
      if (any_word) pending_space = true;
      continue;
    }
    if (pending_space) {
      if (count >= limit) {
        out += "...";
        return;
      }
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    // "hello world" gives "hello..." at limit 5, but "hello ..." at limit 6, where the space takes
    // the last place.
    if (count >= limit) {
      out += "...";
      return;
    }
    ++count;
    if (ascii) {
      while (i < line.size() && count < limit && static_cast<unsigned char>(line[i]) < 0x80 &&
             !is_ascii_space(static_cast<unsigned char>(line[i]))) {
        ++i;
        ++count;
      }
    }
    out.append(line.substr(start, i - start));
    any_word = true;
  }
  if (!any_word) out += "(blank line)";
}

std::string trim_preview(std::string_view line, size_t limit) {
  std::string out;
  append_trim_preview(out, line, limit);
  return out;
}

}  // namespace quillo::preview
