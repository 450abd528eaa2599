#pragma once
// The inline scan: cuts a piece of a line into plain text, emphasis, strikethrough, code spans,
// wikilinks, links, images, bare web addresses and tags. One left-to-right pass; the first
// construct that starts at a position wins and constructs do not nest. The spans returned tile
// the piece exactly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/notes/markdown_spans.hpp"

namespace quillo::markdown {

// Spans of `text`, with `base` (the piece's offset in its line) added to every position.
std::vector<Span> parse_inline_spans(std::string_view text, size_t base);
// The tag and wikilink spans of `parse_inline_spans` alone, without making the others.
std::vector<Span> parse_inline_marks(std::string_view text, size_t base);
// The same appended to `out`, so that one list serves many pieces.
void append_inline_marks(std::string_view text, size_t base, std::vector<Span>& out);

struct WikiLinkTarget {
  std::string target;  // may be empty, as for "[[ |x]]"
  std::optional<std::string> alias;
  bool operator==(const WikiLinkTarget&) const = default;
};

// Splits the text between "[[" and "]]" at its first "|", trimming both parts.
WikiLinkTarget wiki_link_target_and_alias(std::string_view inner);

}  // namespace quillo::markdown
