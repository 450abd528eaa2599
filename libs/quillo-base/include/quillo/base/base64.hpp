#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::base64 {

std::string encode(std::string_view bytes);
std::string encode(const uint8_t* data, size_t size);
// Length of the encoding of `size` bytes.
constexpr size_t encoded_length(size_t size) { return (size + 2) / 3 * 4; }
// Strict decode: padded, no whitespace; nullopt on any malformed input.
std::optional<std::string> decode(std::string_view text);
// The same, saying what is wrong: the length, a character outside the alphabet (with its
// offset), or unused low bits set in the last symbol.
Result<std::string> decode_strict(std::string_view text);

}  // namespace quillo::base64
