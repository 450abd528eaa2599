#pragma once
// What a tag may look like, and the one canonical form in which tags are stored and compared:
// no leading "#", "/"-separated non-empty segments of letters, digits, "-" and "_", ASCII letters
// in lower case (other letters keep their case).

#include <optional>
#include <string>
#include <string_view>

namespace quillo::tag_syntax {

// `text` is a tag without its "#": segments cut at "/" are all non-empty and hold only Unicode
// letters or digits, "-" and "_".
bool is_valid_tag(std::string_view text);

// Trims, strips every leading "#", and lowers ASCII letters; nothing when the rest is not a valid
// tag.
std::optional<std::string> normalize_tag(std::string_view text);

}  // namespace quillo::tag_syntax
