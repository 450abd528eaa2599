#pragma once
// The line model's parts that its tests look at on their own: the names of line kinds, a table
// row's pipes and cells, the whole-line syntax span, and the scans' linear-time fallbacks.

#include <string_view>
#include <vector>

#include "quillo/notes/markdown.hpp"
#include "quillo/notes/markdown_spans.hpp"

namespace quillo::markdown {

std::string_view line_kind_name(LineKind kind);

// Positions of the cell-separating pipes of `text` (a line without its indentation): escaped pipes
// and pipes inside code spans or wikilinks do not separate cells.
std::vector<size_t> unescaped_pipe_positions(std::string_view text);
std::vector<std::string_view> table_cells(std::string_view text, const std::vector<size_t>& pipes);

// One Syntax span over a line of `length` bytes, or none for an empty line.
std::vector<Span> syntax_span_for_line(size_t length);

namespace detail {
// Builds the linear-time fallbacks at once (tests compare them with the plain scans).
void build_match_indexes(std::string_view text, BracketClosers& closers);
}  // namespace detail

}  // namespace quillo::markdown
