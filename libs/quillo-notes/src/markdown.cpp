#include "quillo/notes/markdown.hpp"
#include "markdown_internal.hpp"

#include <algorithm>
#include <set>

#include "quillo/notes/tag_syntax.hpp"
#include "quillo/notes/unicode.hpp"

#include "markdown_images.hpp"
#include "markdown_inline.hpp"

namespace quillo::markdown {
namespace {

bool is_bullet_char(char c) { return c == '*' || c == '+' || c == '-'; }

size_t run_length(std::string_view text, size_t pos, char c) {
  size_t i = pos;
  while (i < text.size() && text[i] == c) ++i;
  return i - pos;
}

bool is_task_marker(std::string_view text) {
  return text.size() > 5 && is_bullet_char(text[0]) && text[1] == ' ' && text[2] == '[' &&
         (text[3] == ' ' || text[3] == 'x' || text[3] == 'X') && text[4] == ']' && text[5] == ' ';
}

bool is_bullet_marker(std::string_view text) {
  return text.size() >= 2 && is_bullet_char(text[0]) && text[1] == ' ';
}

// Length of "<digits>. " or "<digits>) " at the start of `text`, or 0.
size_t ordered_marker_length(std::string_view text) {
  size_t d = 0;
  while (d < text.size() && text[d] >= '0' && text[d] <= '9') ++d;
  if (d == 0 || d + 1 >= text.size()) return 0;
  if ((text[d] != '.' && text[d] != ')') || text[d + 1] != ' ') return 0;
  return d + 2;
}

bool looks_like_list_item(std::string_view text) {
  return is_task_marker(text) || is_bullet_marker(text) || ordered_marker_length(text) > 0;
}

bool is_list_kind(const std::optional<LineKind>& kind) {
  if (!kind) return false;
  switch (kind->value) {
    case LineKind::BulletItem:
    case LineKind::OrderedItem:
    case LineKind::TaskOpen:
    case LineKind::TaskDone:
      return true;
    default:
      return false;
  }
}

bool is_code_indentation(std::string_view indentation) {
  auto starts = [&](std::string_view p) { return indentation.substr(0, p.size()) == p; };
  return starts("\t") || starts(" \t") || starts("  \t") || starts("    ") || starts("   \t");
}

bool is_rule(std::string_view text) {
  if (text.empty() || (text[0] != '*' && text[0] != '-' && text[0] != '_')) return false;
  char marker = text[0];
  size_t count = 0;
  bool whitespace = false;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == marker) {
      ++count;
      ++i;
      continue;
    }
    unicode::Decoded d = unicode::decode(text, i);
    if (!d.valid || !unicode::is_whitespace(d.code_point)) return false;
    whitespace = true;
    i += d.length;
  }
  if (count < 3) return false;
  // "****" reads as an empty bold, not as a rule.
  if (marker == '*' && !whitespace && count % 2 == 0) return false;
  return true;
}

// Appends the marker's Syntax span from `indent`, then the inline spans of the rest of the line
// (with `marks_only` the tags and wikilinks alone).
void add_marker_spans(std::vector<Span>& spans, std::string_view line, size_t indent, size_t marker_length,
                      bool marks_only) {
  size_t end = indent + marker_length;
  if (marks_only) {
    if (end < line.size()) append_inline_marks(line.substr(end), end, spans);
    return;
  }
  spans.push_back({span::Syntax{}, indent, end});
  if (end < line.size()) {
    auto rest = parse_inline_spans(line.substr(end), end);
    spans.insert(spans.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  }
}

// Appends the tag and wikilink spans of the cells of a table row.
void add_table_row_marks(std::vector<Span>& spans, std::string_view line, const std::vector<size_t>& pipes,
                         size_t indent) {
  auto add = [&](size_t from, size_t to) {
    if (to > from) append_inline_marks(line.substr(from, to - from), from, spans);
  };
  size_t pos = 0;
  for (size_t pipe : pipes) {
    add(pos, indent + pipe);
    pos = indent + pipe + 1;
  }
  add(pos, line.size());
}

std::vector<Span> whole_line(SpanKind kind, size_t length) {
  if (length == 0) return {};
  return {Span{std::move(kind), 0, length}};
}

// Whether a tag may start in `line`: a tag is a "#" followed by at least one character that
// tags admit ("-", "_", "/", an ASCII letter or digit, or one that is not ASCII).
bool may_hold_tag(std::string_view line) {
  for (size_t i = line.find('#'); i != std::string_view::npos && i + 1 < line.size(); i = line.find('#', i + 1)) {
    const auto c = static_cast<unsigned char>(line[i + 1]);
    if (c >= 0x80 || c == '-' || c == '_' || c == '/' || unicode::is_ascii_alphanumeric(static_cast<char>(c)))
      return true;
  }
  return false;
}

// The number of cells `table_cells` gives, and a walk over them that stops at the first call of
// `f` that returns false (false then); the table checks of every line need no list.
size_t cell_count(std::string_view text, const std::vector<size_t>& pipes) {
  if (pipes.empty()) return 0;
  return (pipes.front() != 0) + (pipes.size() - 1) + (pipes.back() + 1 != text.size());
}

template <class F>
bool for_each_cell(std::string_view text, const std::vector<size_t>& pipes, F&& f) {
  if (pipes.empty()) return true;
  if (pipes.front() != 0 && !f(text.substr(0, pipes.front()))) return false;
  for (size_t i = 0; i + 1 < pipes.size(); ++i)
    if (!f(text.substr(pipes[i] + 1, pipes[i + 1] - pipes[i] - 1))) return false;
  if (pipes.back() + 1 != text.size() && !f(text.substr(pipes.back() + 1))) return false;
  return true;
}

// unescaped_pipe_positions into `pipes`.
void pipe_positions(std::string_view text, std::vector<size_t>& pipes) {
  pipes.clear();
  if (text.find('|') == std::string_view::npos) return;
  CodeSpanMemo code_spans;
  bool look_for_wikilinks = true;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '`') {
      size_t k = run_length(text, i, '`');
      auto close = code_span_close(text, i, code_spans);
      i = close ? *close + k : i + k;
    } else if (c == '[' && look_for_wikilinks && i + 1 < text.size() && text[i + 1] == '[') {
      size_t close = text.find("]]", i + 2);
      if (close == std::string_view::npos) {
        look_for_wikilinks = false;
        ++i;
      } else {
        i = close + 2;
      }
    } else {
      if (c == '|') pipes.push_back(i);
      ++i;
    }
  }
}

// The kind of a line that opens or closes a fence, or of a fence-like line inside one, with the
// parser's fence state moved on; nothing for any other line. `text` is the line after its
// `indentation`.
std::optional<LineKind> fence_step(MarkdownParser& p, std::string_view text, std::string_view indentation) {
  if (text.empty() || (text[0] != '`' && text[0] != '~') || indentation.size() > 3 ||
      indentation.find_first_not_of(' ') != std::string_view::npos)
    return std::nullopt;
  const char c = text[0];
  const size_t run = run_length(text, 0, c);
  if (run < 3) return std::nullopt;
  const std::string_view rest = text.substr(run);
  if (p.in_fence) {
    if (c == p.fence_char && run >= *p.fence_len && unicode::is_blank(rest)) {
      p.in_fence = false;
      p.fence_char.reset();
      p.fence_len.reset();
      return LineKind(LineKind::CodeFence);
    }
    return LineKind(LineKind::CodeBlock);
  }
  if (c == '`' && rest.find('`') != std::string_view::npos) return std::nullopt;
  p.in_fence = true;
  p.fence_char = c;
  p.fence_len = run;
  return LineKind(LineKind::CodeFence);
}

// Moves `p` past a line as `skip_line` does, as far as a later line's reading looks back: the
// fence, and whether the line was blank or a list item (its exact kind is not worked out: a
// list item stands as a bullet item, any other line as a paragraph). For the lines of a note
// that hold neither tag nor wikilink, most of its lines, which then need no table or image
// checks.
void pass_line(MarkdownParser& p, std::string_view line) {
  const std::string_view text = unicode::trim_start(line);
  if (text.empty()) {
    p.previous_kind.reset();
    return;
  }
  const std::string_view indentation = line.substr(0, line.size() - text.size());
  bool list = false;
  if (!fence_step(p, text, indentation) && !p.in_fence) {
    // Only a rule among the kinds read before the list items can look like one.
    list = looks_like_list_item(text) && (!is_code_indentation(indentation) || is_list_kind(p.previous_kind)) &&
           !is_rule(text);
  }
  p.previous_kind = list ? LineKind::BulletItem : LineKind::Paragraph;
}

}  // namespace

std::string_view line_kind_name(LineKind kind) {
  static constexpr std::string_view names[] = {
      "Paragraph", "Heading",  "Blockquote",  "CodeFence", "CodeBlock", "ImageLine",      "Rule",
      "BulletItem", "OrderedItem", "TaskOpen", "TaskDone", "TableRow", "TableDelimiter"};
  return names[kind.value];
}

ParsedLine MarkdownParser::parse_line(std::string_view line) { return parse(line, true, false); }

ParsedLine MarkdownParser::parse_marks(std::string_view line) { return parse(line, true, true); }

LineKind MarkdownParser::parse_marks(std::string_view line, std::vector<Span>& spans) {
  spans.clear();
  return read(line, true, true, spans);
}

void MarkdownParser::skip_line(std::string_view line) {
  std::vector<Span> none;
  read(line, false, false, none);
}

ParsedLine MarkdownParser::parse(std::string_view line, bool inline_spans, bool marks_only) {
  ParsedLine out;
  out.kind = read(line, inline_spans, marks_only, out.spans);
  return out;
}

LineKind MarkdownParser::read(std::string_view line, bool inline_spans, bool marks_only, std::vector<Span>& spans) {
  std::string_view text = unicode::trim_start(line);
  size_t indent = line.size() - text.size();
  std::string_view indentation = line.substr(0, indent);
  // Without inline spans only the kind is wanted: no span is made. Spans of whole lines are
  // neither tags nor wikilinks.
  const bool all_spans = inline_spans && !marks_only;
  auto whole = [&](LineKind kind, SpanKind span_kind) {
    if (all_spans && !line.empty()) spans.push_back(Span{std::move(span_kind), 0, line.size()});
    return finish_line(line, kind);
  };
  auto marked = [&](LineKind kind, size_t marker) {
    if (inline_spans) add_marker_spans(spans, line, indent, marker, marks_only);
    return finish_line(line, kind);
  };

  // 1. Fences.
  if (auto fence = fence_step(*this, text, indentation)) {
    return whole(*fence, fence->value == LineKind::CodeFence ? SpanKind{span::Syntax{}} : SpanKind{span::Code{}});
  }

  // 2. Inside a fence.
  if (in_fence) return whole(LineKind::CodeBlock, span::Code{});

  // 4. Indented code, unless it is a list item nested under a list item.
  if (is_code_indentation(indentation) && !text.empty() &&
      !(looks_like_list_item(text) && is_list_kind(previous_kind))) {
    return whole(LineKind::CodeBlock, span::Code{});
  }

  // 5. Thematic break.
  if (is_rule(text)) return whole(LineKind::Rule, span::Syntax{});

  // 6. Heading.
  if (auto level = heading_level(text)) return marked(LineKind::heading(*level), std::min<size_t>(*level + 1, text.size()));

  // 7. Blockquote.
  if (!text.empty() && text[0] == '>') return marked(LineKind::Blockquote, text.size() > 1 && text[1] == ' ' ? 2 : 1);

  // 8. Task item.
  if (is_task_marker(text)) return marked(text[3] == ' ' ? LineKind::TaskOpen : LineKind::TaskDone, 6);

  // 9. Bullet item.
  if (is_bullet_marker(text)) return marked(LineKind::BulletItem, 2);

  // 10. Ordered item.
  if (size_t marker = ordered_marker_length(text)) return marked(LineKind::OrderedItem, marker);

  // 11. A line holding nothing but one image.
  std::optional<ParsedImage> image = parse_obsidian_image_embed(text, 0, indent);
  if (!(image && unicode::is_blank(text.substr(image->end)))) {
    image.reset();
    if (text.substr(0, 2) == "![") {
      image = parse_standalone_markdown_image(text, indent);
      if (image && !unicode::is_blank(text.substr(image->end))) image.reset();
    }
  }
  if (image) {
    // An image is neither tag nor wikilink.
    if (all_spans) {
      auto parsed = parsed_standalone_image_line(line.size(), indent, std::move(image->spans), image->end);
      spans.insert(spans.end(), std::make_move_iterator(parsed.spans.begin()), std::make_move_iterator(parsed.spans.end()));
    }
    return finish_line(line, LineKind::ImageLine);
  }

  // 12. Tables. Most lines hold no "|"; those that do reuse the thread's list.
  thread_local std::vector<size_t> pipes;
  pipe_positions(text, pipes);
  if (is_table_delimiter(text, pipes)) return whole(LineKind::TableDelimiter, span::Syntax{});
  if (looks_like_table_row(text, pipes)) {
    if (marks_only) {
      if (inline_spans) add_table_row_marks(spans, line, pipes, indent);
    } else if (inline_spans) {
      auto row = parse_table_row_spans(line, pipes, indent);
      spans.insert(spans.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
    }
    return finish_line(line, LineKind::TableRow);
  }

  // 13. Paragraph.
  if (inline_spans) {
    if (marks_only) {
      append_inline_marks(line, 0, spans);
    } else {
      auto all = parse_inline_spans(line, 0);
      spans.insert(spans.end(), std::make_move_iterator(all.begin()), std::make_move_iterator(all.end()));
    }
  }
  return finish_line(line, LineKind::Paragraph);
}

LineKind MarkdownParser::finish_line(std::string_view line, LineKind kind) {
  if (unicode::is_blank(line)) {
    previous_kind.reset();
  } else {
    previous_kind = kind;
  }
  return kind;
}

std::vector<WikiLinkSpan> MarkdownParser::parse_wikilinks_in_line(std::string_view line) {
  std::vector<WikiLinkSpan> links;
  for (auto& s : parse_marks(line).spans) {
    auto* w = std::get_if<span::WikiLink>(&s.kind);
    if (!w || w->target.empty()) continue;
    links.push_back({std::move(w->target), std::move(w->alias), s.start >= 2 ? s.start - 2 : 0,
                     s.end + 2});
  }
  return links;
}

std::vector<std::string_view> note_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    size_t end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string> extract_tags(std::string_view text) {
  std::set<std::string> tags;
  MarkdownParser parser;
  for (std::string_view line : note_lines(text)) {
    // Other lines only move the parser on.
    if (!may_hold_tag(line)) {
      parser.skip_line(line);
      continue;
    }
    for (const Span& s : parser.parse_marks(line).spans) {
      if (!is<span::Tag>(s)) continue;
      if (auto tag = tag_syntax::normalize_tag(line.substr(s.start, s.end - s.start))) {
        tags.insert(std::move(*tag));
      }
    }
  }
  return {tags.begin(), tags.end()};
}

TagsAndWikiLinks extract_tags_and_wikilinks(std::string_view text, size_t tags_from) {
  TagsAndWikiLinks out;
  extract_tags_and_wikilinks(text, tags_from, out.tags, [&](const WikiLinkLine& line) { out.link_lines.push_back(line); });
  return out;
}

void extract_tags_and_wikilinks(std::string_view text, size_t tags_from, std::vector<std::string>& tags,
                                const std::function<void(const WikiLinkLine&)>& on_line) {
  tags.clear();  // sorted and made unique at the end
  // The spans of one line and the links of one line: kept by the thread from line to line and
  // note to note, so that reading a note allocates little.
  thread_local std::vector<Span> spans;
  thread_local WikiLinkLine links;
  MarkdownParser parser;
  // Whether the parser reads the tag part as a fresh one (that of `extract_tags`) would: the
  // lines before can leave a fence open, and the kind of the previous line matters only as
  // being a list item or not.
  bool shared = tags_from == 0;
  bool in_tags = tags_from == 0;
  uint32_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t lf = text.find('\n', start);
    const size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    if (end > start && lf != std::string_view::npos && text[end - 1] == '\r') --end;
    if (!in_tags && start >= tags_from) {
      in_tags = true;
      shared = !parser.in_fence && !is_list_kind(parser.previous_kind);
    }
    const std::string_view line = text.substr(start, end - start);
    start = next;
    ++number;
    // Every wikilink starts with "[[": other lines only move the parser on.
    const bool tag_line = in_tags && shared && may_hold_tag(line);
    const bool link_line = line.find("[[") != std::string_view::npos;
    if (!tag_line && !link_line) {
      // The parser is this reading's own: nothing reads its exact previous kind.
      pass_line(parser, line);
      continue;
    }
    links.number = number;
    links.text = line;
    links.links.clear();
    parser.parse_marks(line, spans);
    for (Span& s : spans) {
      if (tag_line && is<span::Tag>(s)) {
        if (auto tag = tag_syntax::normalize_tag(line.substr(s.start, s.end - s.start))) tags.push_back(std::move(*tag));
      } else if (auto* w = std::get_if<span::WikiLink>(&s.kind); w && link_line && !w->target.empty()) {
        links.links.push_back({std::move(w->target), std::move(w->alias), s.start >= 2 ? s.start - 2 : 0, s.end + 2});
      }
    }
    if (!links.links.empty()) on_line(links);
  }
  if (shared) {
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  } else if (tags_from < text.size()) {
    tags = extract_tags(text.substr(tags_from));
  }
}

std::optional<uint8_t> heading_level(std::string_view text) {
  size_t hashes = run_length(text, 0, '#');
  if (hashes < 1 || hashes > 6) return std::nullopt;
  if (hashes < text.size() && text[hashes] != ' ' && text[hashes] != '\t') return std::nullopt;
  return static_cast<uint8_t>(hashes);
}

std::vector<size_t> unescaped_pipe_positions(std::string_view text) {
  std::vector<size_t> pipes;
  pipe_positions(text, pipes);
  return pipes;
}

std::vector<std::string_view> table_cells(std::string_view text, const std::vector<size_t>& pipes) {
  std::vector<std::string_view> cells;
  cells.reserve(cell_count(text, pipes));
  for_each_cell(text, pipes, [&](std::string_view cell) {
    cells.push_back(cell);
    return true;
  });
  return cells;
}

bool is_table_delimiter(std::string_view text, const std::vector<size_t>& pipes) {
  if (pipes.empty() || cell_count(text, pipes) < 2) return false;
  return for_each_cell(text, pipes, [](std::string_view cell) {
    std::string_view t = unicode::trim(cell);
    if (!t.empty() && t.front() == ':') t.remove_prefix(1);
    if (!t.empty() && t.back() == ':') t.remove_suffix(1);
    return t.size() >= 3 && t.find_first_not_of('-') == std::string_view::npos;
  });
}

bool looks_like_table_row(std::string_view text, const std::vector<size_t>& pipes) {
  if (pipes.empty()) return false;
  bool edge = text.front() == '|' || text.back() == '|';
  if (!edge && pipes.size() == 1) return false;
  if (cell_count(text, pipes) < 2) return false;
  if (edge) return true;
  size_t filled = 0;
  for_each_cell(text, pipes, [&](std::string_view cell) {
    if (!unicode::is_blank(cell)) ++filled;
    return filled < 2;
  });
  return filled >= 2;
}

std::vector<Span> parse_table_row_spans(std::string_view line, const std::vector<size_t>& pipes,
                                        size_t indent) {
  std::vector<Span> spans;
  auto add_inline = [&](size_t from, size_t to) {
    if (to <= from) return;
    auto part = parse_inline_spans(line.substr(from, to - from), from);
    spans.insert(spans.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
  };
  size_t pos = 0;
  for (size_t pipe : pipes) {
    size_t at = indent + pipe;
    add_inline(pos, at);
    spans.push_back({span::Syntax{}, at, at + 1});
    pos = at + 1;
  }
  add_inline(pos, line.size());
  return spans;
}

std::vector<Span> syntax_span_for_line(size_t length) { return whole_line(span::Syntax{}, length); }

ParsedLine parsed_standalone_image_line(size_t line_length, size_t indent,
                                        std::vector<Span> image_spans, size_t image_end) {
  ParsedLine out;
  out.kind = LineKind::ImageLine;
  if (indent > 0) out.spans.push_back({span::Text{}, 0, std::min(indent, line_length)});
  for (auto& s : image_spans) out.spans.push_back(std::move(s));
  if (indent + image_end < line_length) out.spans.push_back({span::Text{}, indent + image_end, line_length});
  return out;
}

}  // namespace quillo::markdown
