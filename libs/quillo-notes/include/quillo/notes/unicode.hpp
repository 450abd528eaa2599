#pragma once
// Character classes and trimming over UTF-8 text, as the markdown model and tags need them.
// Bytes that do not form a valid sequence decode as one character that belongs to no class, so
// every function here is total.

#include <cstddef>
#include <string_view>

#include "quillo/base/utf8.hpp"

namespace quillo::unicode {

// The one UTF-8 decoder.
using utf8::decode;
using utf8::Decoded;

// Length of the character at `pos` (1 for an invalid byte, 0 at the end).
size_t char_length(std::string_view text, size_t pos);

// Unicode White_Space.
bool is_whitespace(char32_t c);
// Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t c);

bool is_ascii_whitespace(char c);   // tab, line feed, form feed, carriage return, space
bool is_ascii_alphanumeric(char c);
bool is_ascii_punctuation(char c);  // printable ASCII other than letters, digits and space

std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);
// True when `text` is empty after trimming Unicode whitespace.
bool is_blank(std::string_view text);

}  // namespace quillo::unicode
