/*
 * Decides whether a piece of markdown text is an image reference and, if so, yields its spans and
 * the position where it ends. Each form runs the same stages: find the delimiters, split the
 * inside into destination and label or title, then let a path rule accept or refuse the
 * destination. A refusal at any stage comes back as an empty optional, so the caller can try
 * something else. Span positions include the caller's offset, while `end` stays relative to the
 * text passed in.
 */
#include "markdown_images.hpp"
#include "quillo/base/ascii.hpp"

#include "quillo/notes/unicode.hpp"

namespace quillo::markdown {
namespace {

std::string_view cut_at(std::string_view text, char c) {
  size_t i = text.find(c);
  return i == std::string_view::npos ? text : text.substr(0, i);
}

// The part after the last "." of the last path component, when that component does not start
// with that ".".
std::optional<std::string_view> path_extension(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view component = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = component.rfind('.');
  // ".png" has no extension, but "photo." has an empty one, which callers then refuse as
  // unsupported.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return component.substr(dot + 1);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool is_supported_image_extension(std::string_view extension) {
  static constexpr std::string_view kinds[] = {"png", "jpg",  "jpeg", "gif", "webp",
                                               "svg", "bmp", "tif",  "tiff"};
  // The longest entry has four letters, so longer input cannot match.
  if (extension.size() > 4) return false;
  for (auto k : kinds) {
    if (ascii::iequals(extension, k)) return true;
  }
  return false;
}

std::optional<std::string> normalized_supported_image_path(std::string_view destination) {
  // The fragment goes before trimming, so "a.png #x" leaves "a.png" without the space. A "?" is
  // not cut here: "a.png?x" has the extension "png?x" and is refused.
  std::string_view path = unicode::trim(cut_at(destination, '#'));
  if (path.empty() || path.find("://") != std::string_view::npos || path.front() == '/') {
    return std::nullopt;
  }
  auto ext = path_extension(path);
  if (!ext || !is_supported_image_extension(*ext)) return std::nullopt;
  return std::string(path);
}

std::optional<EmbedDestination> obsidian_image_destination(std::string_view inner) {
  std::string_view text = unicode::trim(inner);
  size_t bar = text.find('|');
  // Without a bar, `bar` is npos and substr takes the whole text. Only the first bar splits, so
  // "a.png|b|c" has the label "b|c".
  std::string_view destination = unicode::trim(text.substr(0, bar));
  std::string_view label =
      bar == std::string_view::npos ? std::string_view{} : unicode::trim(text.substr(bar + 1));
  auto path = normalized_supported_image_path(destination);
  if (!path) return std::nullopt;
  // Must copy the path before the next line moves it out. An empty label, as in "a.png|", falls
  // back to the path too.
  std::string alt = label.empty() ? *path : std::string(label);
  return EmbedDestination{std::move(*path), std::move(alt)};
}

std::optional<ParsedImage> parse_obsidian_image_embed(std::string_view text, size_t position,
                                                      size_t offset) {
  // The bounds test comes first because substr throws past the end and the unsigned subtraction
  // would wrap. Five bytes are the two delimiters alone.
  if (position > text.size() || !starts_with(text.substr(position), "![[") ||
      text.size() - position < 5) {
    return std::nullopt;
  }
  size_t inner_start = position + 3;
  size_t close = text.find("]]", inner_start);
  if (close == std::string_view::npos) return std::nullopt;
  detail::scan_steps += close - inner_start + 1;
  std::string_view inner = text.substr(inner_start, close - inner_start);
  if (inner.empty() || inner.find('\n') != std::string_view::npos) return std::nullopt;
  auto destination = obsidian_image_destination(inner);
  if (!destination) return std::nullopt;
  ParsedImage image;
  // With "![[a.png]]" at position 0 and offset 10, the spans are 10-13, 13-18 and 18-20, while
  // `end` is 10.
  image.spans.push_back({span::Syntax{}, offset + position, offset + inner_start});
  image.spans.push_back({span::Image{std::move(destination->alt), std::move(destination->path)},
                         offset + inner_start, offset + close});
  image.spans.push_back({span::Syntax{}, offset + close, offset + close + 2});
  image.end = close + 2;
  return image;
}

std::optional<size_t> trailing_wrapped_segment_prefix(std::string_view text, char open, char close) {
  if (text.empty() || text.back() != close) return std::nullopt;
  const char opener[] = {' ', open};
  // The length is given because `opener` has no terminating null. For `a.png "my cat"` the match
  // is at 5, which is also the length of "a.png".
  size_t space = text.rfind(std::string_view(opener, 2));
  if (space == std::string_view::npos) return std::nullopt;
  // When `open` equals `close`, a lone quote at the end would otherwise serve as both ends of a
  // title.
  if (text.size() - (space + 1) <= 1) return std::nullopt;
  return space;
}

std::string unescape_markdown_destination(std::string_view destination) {
  std::string out;
  out.reserve(destination.size());
  for (size_t i = 0; i < destination.size(); ++i) {
    // The byte after a backslash is copied unexamined, so an escaped backslash yields one
    // backslash. A backslash at the very end has nothing to escape and stays.
    if (destination[i] == '\\' && i + 1 < destination.size()) ++i;
    out += destination[i];
  }
  return out;
}

std::optional<std::string> markdown_image_destination(std::string_view inner) {
  std::string_view text = unicode::trim(inner);
  if (text.empty()) return std::nullopt;
  std::string_view destination;
  if (text.front() == '<') {
    // Taking the last ">" lets the destination itself contain one. An index of 1 means "<>", which
    // is empty.
    size_t gt = text.rfind('>');
    if (gt == std::string_view::npos || gt == 1) return std::nullopt;
    std::string_view after = unicode::trim(text.substr(gt + 1));
    if (!after.empty()) {
      // Only a quoted title may follow the ">", and it is dropped. The size test stops a single
      // quote from matching itself.
      bool title = after.size() >= 2 && (after.front() == '"' || after.front() == '\'') &&
                   after.back() == after.front();
      if (!title) return std::nullopt;
    }
    destination = unicode::trim(text.substr(1, gt - 1));
  } else {
    destination = text;
    if (text.size() > 1) {
      auto prefix = trailing_wrapped_segment_prefix(text, '"', '"');
      if (!prefix) prefix = trailing_wrapped_segment_prefix(text, '\'', '\'');
      if (prefix) destination = unicode::trim_end(text.substr(0, *prefix));
    }
    destination = unicode::trim(destination);
  }
  // Reached with an empty destination by "< >", whose inside trims to nothing.
  if (destination.empty()) return std::nullopt;
  return unescape_markdown_destination(destination);
}

std::optional<std::string> supported_relative_markdown_image_path(std::string_view destination) {
  std::string_view path = unicode::trim(cut_at(destination, '#'));
  if (path.empty() || path.find("://") != std::string_view::npos || path.front() == '/') {
    return std::nullopt;
  }
  auto ext = path_extension(path);
  // Unlike the embed rule, a missing extension passes: "img/cat" is accepted, "img/cat.txt" is
  // not.
  if (ext && !is_supported_image_extension(*ext)) return std::nullopt;
  return std::string(path);
}

std::optional<std::string> markdown_inline_image_path(std::string_view destination) {
  std::string_view text = unicode::trim(destination);
  if (starts_with(text, "http://") || starts_with(text, "https://")) {
    // The cuts serve the extension test only: an address ending in "a.png?w=2#x" is judged by
    // "png" but returned whole, query and fragment included.
    std::string_view address = cut_at(cut_at(text, '#'), '?');
    auto ext = path_extension(address);
    if (!ext || !is_supported_image_extension(*ext)) return std::nullopt;
    return std::string(text);
  }
  return supported_relative_markdown_image_path(destination);
}

std::optional<ParsedImage> parse_markdown_image_with_path_resolver(
    std::string_view text, size_t position, size_t offset, const ImagePathResolver& resolver,
    BracketClosers& closers) {
  size_t label = position + 1;
  if (label >= text.size() || text[label] != '[') return std::nullopt;
  auto q = closing_bracket(text, label, closers);
  // The "(" must directly follow the "]"; a space between them means no image.
  if (!q || *q + 1 >= text.size() || text[*q + 1] != '(') return std::nullopt;
  auto r = closing_parenthesis(text, *q + 1, closers);
  if (!r) return std::nullopt;
  // In "![a](b.png)", `*q` is 3 and `*r` is 10, so this takes five bytes from 5, "b.png". The span
  // then covers 11 bytes and `end` is 11.
  auto destination = markdown_image_destination(text.substr(*q + 2, *r - (*q + 2)));
  if (!destination) return std::nullopt;
  auto path = resolver(*destination);
  if (!path) return std::nullopt;
  ParsedImage image;
  // The alt text is copied as written, with its backslashes, and may be empty.
  image.spans.push_back({span::Image{std::string(text.substr(label + 1, *q - (label + 1))),
                                     std::move(*path)},
                         offset + position, offset + *r + 1});
  image.end = *r + 1;
  return image;
}

// Passing `indent` as the offset makes spans count from the start of the unstripped line. Text
// after the image is not refused here; `end` shows where the image stopped.
std::optional<ParsedImage> parse_standalone_markdown_image(std::string_view text, size_t indent) {
  BracketClosers closers(text);
  return parse_markdown_image_with_path_resolver(text, 0, indent,
                                                 supported_relative_markdown_image_path, closers);
}

}  // namespace quillo::markdown
