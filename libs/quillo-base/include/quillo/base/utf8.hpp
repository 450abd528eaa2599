#pragma once
// UTF-8 validity and lossy decoding (invalid sequences become U+FFFD).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillo::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid(std::string_view text);

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is invalid or empty.
size_t valid_prefix_sequence_length(std::string_view text);

// `text` with every maximal invalid subpart replaced by U+FFFD, as the WHATWG/Unicode
// "substitution of maximal subparts" rule does.
std::string lossy(std::string_view text);

// Appends the UTF-8 encoding of code point `cp` to `out`.
void append(std::string& out, char32_t cp);

}  // namespace quillo::utf8
