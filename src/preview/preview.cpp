#include "quillo/preview/preview.hpp"

#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::preview {

std::string trim_preview(std::string_view line, size_t limit) {
  std::string out;
  size_t count = 0;
  bool any_word = false;
  bool pending_space = false;
  size_t i = 0;
  while (i < line.size()) {
    size_t start = i;
    char32_t cp = utf8::next(line, i);
    if (unicode::is_whitespace(cp)) {
      if (any_word) pending_space = true;
      continue;
    }
    if (pending_space) {
      if (count >= limit) return out + "...";
      out.push_back(' ');
      ++count;
      pending_space = false;
    }
    if (count >= limit) return out + "...";
    out.append(line.substr(start, i - start));
    ++count;
    any_word = true;
  }
  if (!any_word) return "(blank line)";
  return out;
}

}  // namespace quillo::preview
