#pragma once
// Short single-spaced previews of one note line.

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::preview {

// The line's words joined by single spaces, cut after `limit` characters (Unicode scalar
// values) with "..." appended when cut; "(blank line)" for a line without words.
std::string trim_preview(std::string_view line, size_t limit);
// The same appended to `out`.
void append_trim_preview(std::string& out, std::string_view line, size_t limit);

}  // namespace quillo::preview
