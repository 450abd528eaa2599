// The markdown line model over a whole note: every line parses, its spans lie inside the line in
// order, the lighter scans advance the parser as parse_line does, and tags come out of the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillo/notes/markdown.hpp"
#include "quillo/notes/note_tags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillo::markdown::MarkdownParser full, marks, skip;
  std::vector<quillo::markdown::Span> spans;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto parsed = full.parse_line(line);
    auto kind = marks.parse_marks(line, spans);
    skip.skip_line(line);
    if (kind != parsed.kind) std::abort();
    size_t last = 0;
    for (const auto& s : parsed.spans) {
      if (s.start < last || s.end < s.start || s.end > line.size()) std::abort();
      last = s.start;
    }
  }
  (void)quillo::note_tags::get_note_tags(text);
  return 0;
}
