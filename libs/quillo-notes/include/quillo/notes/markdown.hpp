#pragma once
// The markdown line model: classifies the lines of a note one at a time and cuts each line into
// typed byte ranges (headings, code, list items, table rows, lone images; and, through the inline
// scan, wikilinks, tags, links, images, web addresses, emphasis and code spans). It is not a
// renderer. All positions are byte offsets into the line given to `parse_line`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/notes/markdown_spans.hpp"

namespace quillo::markdown {

struct LineKind {
  // In the order of their numeric values.
  enum Value : uint8_t {
    Paragraph = 0,  // any other line, blank lines included
    Heading,        // an ATX heading; `level` 1 to 6
    Blockquote,
    CodeFence,  // an opening or closing fence
    CodeBlock,  // a line inside a fence, or an indented code line
    ImageLine,  // nothing but one image reference
    Rule,
    BulletItem,
    OrderedItem,
    TaskOpen,
    TaskDone,
    TableRow,
    TableDelimiter,
  };

  constexpr LineKind(Value v = Paragraph, uint8_t heading_level = 0) : value(v), level(heading_level) {}
  static constexpr LineKind heading(uint8_t level) { return LineKind(Heading, level); }

  Value value;
  uint8_t level;  // Heading only
  bool operator==(const LineKind&) const = default;
};

struct ParsedLine {
  std::vector<Span> spans;  // in order of position
  LineKind kind;
  bool operator==(const ParsedLine&) const = default;
};

// A wikilink as the link index wants it: the byte range covers the whole "[[...]]".
struct WikiLinkSpan {
  std::string target;  // never empty
  std::optional<std::string> alias;
  size_t start = 0;
  size_t end = 0;
  bool operator==(const WikiLinkSpan&) const = default;
};

// One parser reads one note from its first line to its last, in order; it carries the open code
// fence and the kind of the previous non-blank line.
class MarkdownParser {
 public:
  // `line` has no line feed.
  ParsedLine parse_line(std::string_view line);
  // Advances the parser exactly like `parse_line` without cutting the line into inline spans:
  // for lines known to hold nothing the caller looks for.
  void skip_line(std::string_view line);
  // The tag and wikilink spans of `parse_line` alone, and the kind; advances the parser like it.
  ParsedLine parse_marks(std::string_view line);
  // The same into `spans` (cleared first), so that one list serves many lines; gives the kind.
  LineKind parse_marks(std::string_view line, std::vector<Span>& spans);
  // The wikilinks with a non-empty target, in order; advances the parser like `parse_line`.
  std::vector<WikiLinkSpan> parse_wikilinks_in_line(std::string_view line);

  bool in_fence = false;
  std::optional<char> fence_char;
  std::optional<size_t> fence_len;
  std::optional<LineKind> previous_kind;  // absent at the start and after a blank line

 private:
  ParsedLine parse(std::string_view line, bool inline_spans, bool marks_only);
  // Appends the line's spans (as wanted) to `spans` and records the kind.
  LineKind read(std::string_view line, bool inline_spans, bool marks_only, std::vector<Span>& spans);
  LineKind finish_line(std::string_view line, LineKind kind);
};

// A note cut into lines: at every line feed, dropping a carriage return right before it; the piece
// after the last line feed is a line only when it is not empty.
std::vector<std::string_view> note_lines(std::string_view text);

// The normalised tags written in a note body (not in code), unique, sorted by bytes.
std::vector<std::string> extract_tags(std::string_view text);

// The wikilinks of one line of a note, as `parse_wikilinks_in_line` gives them.
struct WikiLinkLine {
  uint32_t number = 0;  // 1-based
  std::string_view text;
  std::vector<WikiLinkSpan> links;
};

// One reading of a whole note for both: the wikilinks of every line that holds any, each line
// read in order by one parser from the first line, and the tags that `extract_tags` gives for
// the text from `tags_from` on (the start of a line).
struct TagsAndWikiLinks {
  std::vector<std::string> tags;
  std::vector<WikiLinkLine> link_lines;
};
TagsAndWikiLinks extract_tags_and_wikilinks(std::string_view text, size_t tags_from);
// The same handing each line's wikilinks to `on_line` as soon as it is read (valid for the call
// only) and the tags to `tags`. Nothing of a note is kept after it: a thread that reads many
// notes one after the other reuses the same memory.
void extract_tags_and_wikilinks(std::string_view text, size_t tags_from, std::vector<std::string>& tags,
                                const std::function<void(const WikiLinkLine&)>& on_line);

// 1 to 6 "#" followed by the end, a space or a tab.
std::optional<uint8_t> heading_level(std::string_view text);

bool is_table_delimiter(std::string_view text, const std::vector<size_t>& pipes);
bool looks_like_table_row(std::string_view text, const std::vector<size_t>& pipes);
std::vector<Span> parse_table_row_spans(std::string_view line, const std::vector<size_t>& pipes,
                                        size_t indent);

// The ImageLine for an image that ends at `image_end` within the line's text after its `indent`.
ParsedLine parsed_standalone_image_line(size_t line_length, size_t indent,
                                        std::vector<Span> image_spans, size_t image_end);

}  // namespace quillo::markdown
