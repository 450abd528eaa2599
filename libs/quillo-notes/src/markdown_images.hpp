#pragma once
// The two written forms of an image reference, `![alt](destination)` and `![[file|label]]`:
// recognisers at a given position of a line, the rules for which destinations count as images,
// and the Image spans they yield. None of them fails: a reference that is no image gives nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/notes/markdown_spans.hpp"

namespace quillo::markdown {

// A recognised image: its spans (already offset) and the position just after it in the text given.
struct ParsedImage {
  std::vector<Span> spans;
  size_t end = 0;
};

// An embed's destination: the image path and the alt text (the label, or the path).
struct EmbedDestination {
  std::string path;
  std::string alt;
  bool operator==(const EmbedDestination&) const = default;
};

// Maps a markdown destination to an image path, or to nothing when it is no image.
using ImagePathResolver = std::function<std::optional<std::string>(std::string_view)>;

// `![[...]]` at `position`: Syntax over "![[", Image over the inner text, Syntax over "]]".
std::optional<ParsedImage> parse_obsidian_image_embed(std::string_view text, size_t position,
                                                      size_t offset);
std::optional<EmbedDestination> obsidian_image_destination(std::string_view inner);
std::optional<std::string> normalized_supported_image_path(std::string_view destination);
// png, jpg, jpeg, gif, webp, svg, bmp, tif, tiff, ignoring ASCII case.
bool is_supported_image_extension(std::string_view extension);

// `![alt](destination)` at `position` (the byte there is not looked at): one Image span from "!"
// to ")" inclusive.
std::optional<ParsedImage> parse_markdown_image_with_path_resolver(
    std::string_view text, size_t position, size_t offset, const ImagePathResolver& resolver,
    BracketClosers& closers);
// The destination between the parentheses, without angle brackets or a trailing title,
// backslash escapes resolved.
std::optional<std::string> markdown_image_destination(std::string_view inner);
// Length of the part of `text` before a trailing title wrapped in `open`...`close`.
std::optional<size_t> trailing_wrapped_segment_prefix(std::string_view text, char open, char close);
std::string unescape_markdown_destination(std::string_view destination);
// Resolver for images inside a line: web addresses with an image extension, else as below.
std::optional<std::string> markdown_inline_image_path(std::string_view destination);
// Resolver for image lines: relative paths without an extension or with an image extension.
std::optional<std::string> supported_relative_markdown_image_path(std::string_view destination);
// A markdown image at the start of `text` (a line without its indentation of `indent` bytes).
std::optional<ParsedImage> parse_standalone_markdown_image(std::string_view text, size_t indent);

}  // namespace quillo::markdown
