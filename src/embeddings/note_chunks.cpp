#include "note_chunks.hpp"

#include "quillo/base/utf8.hpp"
#include "quillo/notes/markdown.hpp"
#include "quillo/notes/unicode.hpp"

namespace quillo::embeddings {

namespace {

bool is_char_boundary(std::string_view text, size_t pos) {
  return pos >= text.size() || (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
}

// Byte length of the first `chars` characters of `text` (all of it when it is shorter).
size_t prefix_bytes(std::string_view text, size_t chars) {
  size_t pos = 0;
  for (size_t n = 0; n < chars && pos < text.size(); ++n) pos += unicode::char_length(text, pos);
  return pos;
}

// Where the first line of the note's body is, skipping front matter.
size_t body_start(const std::vector<std::string_view>& lines) {
  if (lines.size() < 2 || unicode::trim_end(lines[0]) != "---") return 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view t = unicode::trim_end(lines[i]);
    if (t == "---" || t == "...") return i + 1;
  }
  return 0;
}

}  // namespace

void push_note_chunk(std::vector<NoteChunk>& chunks, std::optional<std::string> heading,
                     std::span<const LineRecord> lines) {
  size_t first = 0;
  while (first < lines.size() && unicode::is_blank(lines[first].text)) ++first;
  if (first == lines.size()) return;
  size_t last = lines.size() - 1;
  while (unicode::is_blank(lines[last].text)) --last;
  NoteChunk chunk;
  size_t bytes = last - first;
  for (size_t i = first; i <= last; ++i) bytes += lines[i].text.size();
  chunk.text.reserve(bytes);
  for (size_t i = first; i <= last; ++i) {
    if (i > first) chunk.text += '\n';
    chunk.text += lines[i].text;
  }
  chunk.heading = std::move(heading);
  chunk.index = chunks.size();
  chunk.line_start = lines[first].number;
  chunk.line_end = lines[last].number;
  chunks.push_back(std::move(chunk));
}

void push_long_line(std::vector<NoteChunk>& chunks, std::optional<std::string> heading,
                    uint64_t line_number, std::string_view line) {
  std::vector<std::string_view> pieces;
  std::string_view rest = line;
  while (rest.size() > kMaxChunkBytes) {
    size_t cut = kMaxChunkBytes;
    while (!is_char_boundary(rest, cut)) --cut;
    const size_t limit = cut;
    // Walk back over whole characters for a whitespace one that does not open the line.
    for (size_t pos = limit; pos > 0;) {
      size_t start = pos - 1;
      while (start > 0 && !is_char_boundary(rest, start)) --start;
      unicode::Decoded d = unicode::decode(rest, start);
      if (start > 0 && d.valid && start + d.length == pos && unicode::is_whitespace(d.code_point)) {
        cut = start;
        break;
      }
      pos = start;
    }
    pieces.push_back(rest.substr(0, cut));
    rest = unicode::trim_start(rest.substr(cut));
  }
  if (!rest.empty()) pieces.push_back(rest);
  for (std::string_view piece : pieces) {
    LineRecord record{line_number, piece};
    push_note_chunk(chunks, heading, std::span<const LineRecord>(&record, 1));
  }
}

std::optional<std::string> chunk_heading(std::string_view line) {
  std::string_view t = unicode::trim(line);
  size_t hashes = t.find_first_not_of('#');
  t = unicode::trim(hashes == std::string_view::npos ? std::string_view() : t.substr(hashes));
  if (t.empty()) return std::nullopt;
  return std::string(t.substr(0, prefix_bytes(t, kMaxHeadingChars)));
}

std::vector<NoteChunk> chunk_note_text(std::string_view text) {
  std::vector<std::string_view> lines = markdown::note_lines(text);
  std::vector<NoteChunk> chunks;
  markdown::MarkdownParser parser;
  std::optional<std::string> heading;
  std::vector<LineRecord> current;
  size_t size = 0;

  auto flush = [&] {
    push_note_chunk(chunks, heading, current);
    current.clear();
    size = 0;
  };

  for (size_t i = body_start(lines); i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const uint64_t number = i + 1;
    // Only the line's kind matters here, which the parser keeps for every line that is not blank
    // (a heading never is); cutting the line into inline spans would be wasted.
    parser.skip_line(line);
    const bool is_heading = parser.previous_kind && parser.previous_kind->value == markdown::LineKind::Heading;
    if (is_heading) {
      flush();
      heading = chunk_heading(line);
      if (line.size() <= kMaxChunkBytes) {
        current.push_back({number, line});
        size = line.size();
      } else {
        push_long_line(chunks, heading, number, line);
      }
      continue;
    }
    if (!current.empty()) {
      if (size + line.size() + 1 <= kMaxChunkBytes) {
        current.push_back({number, line});
        size += line.size() + 1;
        continue;
      }
      flush();
    }
    if (line.size() <= kMaxChunkBytes) {
      current.push_back({number, line});
      size = line.size();
    } else {
      push_long_line(chunks, heading, number, line);
    }
  }
  flush();
  return chunks;
}

std::string chunk_label(std::string_view title, const std::optional<std::string>& heading) {
  std::string label(title);
  if (heading) {
    label += kLabelSeparator;
    label += *heading;
  }
  return label;
}

std::string chunk_embedded_text(std::string_view label, std::string_view text) {
  std::string out;
  out.reserve(label.size() + 2 + text.size());
  out += label;
  out += "\n\n";
  out += text;
  return out;
}

std::string chunk_preview(std::string_view text) {
  size_t bytes = prefix_bytes(text, kPreviewChars);
  if (bytes == text.size()) return std::string(text);
  std::string out(text.substr(0, bytes));
  out += "\xE2\x80\xA6";
  return out;
}

std::string vault_relative_status_path(std::string_view p_text,
                                       const std::filesystem::path& vault_root) {
  // The usual case in plain text: the path is the root, one separator and a rest that has no
  // empty component. Anything else goes component by component.
  const std::string& r_text = vault_root.native();
  if (!r_text.empty() && r_text.back() != '/' && r_text.find("//") == std::string::npos &&
      p_text.size() > r_text.size() + 1 && p_text.compare(0, r_text.size(), r_text) == 0 &&
      p_text[r_text.size()] == '/') {
    std::string_view rest = p_text.substr(r_text.size() + 1);
    if (rest.front() != '/' && rest.back() != '/' && rest.find("//") == std::string_view::npos)
      return utf8::lossy(rest);
  }
  // Taken apart only here: a path object of every note cost more than the rest of its look.
  const std::filesystem::path path(p_text);
  auto p = path.begin();
  for (auto r = vault_root.begin(); r != vault_root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return utf8::lossy(path.native());
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  if (rest.empty()) return utf8::lossy(path.native());
  return utf8::lossy(rest.native());
}

}  // namespace quillo::embeddings
