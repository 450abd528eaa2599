#pragma once
// The result builders of every tool body, and the JSON string escaper answers are written with.

#include "rpc.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::mcp::rpc {

// Pretty-printed JSON (two-space indent, insertion order, raw UTF-8, no final line feed) as one
// text item; -32603 "Could not serialize result: {}" when the value cannot be written.
ToolOutcome json_result(const Json& value);

namespace detail {
// Bytes each byte takes inside a JSON string: 1 as is, 2 for a short escape, 6 for \u00XX.
struct EscapeTable {
  uint8_t width[256];
  constexpr EscapeTable() : width() {
    for (int c = 0; c < 256; ++c) width[c] = c < 0x20 ? 6 : 1;
    for (int c : {'\b', '\t', '\n', '\f', '\r', '"', '\\'}) width[c] = 2;
  }
};
inline constexpr EscapeTable kEscape;
}  // namespace detail

// Hands `text` as a JSON string literal to put(const char*, size_t) in runs, escaped exactly as
// the JSON library writes it (raw UTF-8; the text must be valid UTF-8).
template <class Put>
void write_json_string(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  put("\"", 1);
  size_t run = 0;  // start of the bytes still to hand on as they are
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (detail::kEscape.width[c] == 1) continue;
    if (i > run) put(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '\b': put("\\b", 2); break;
      case '\t': put("\\t", 2); break;
      case '\n': put("\\n", 2); break;
      case '\f': put("\\f", 2); break;
      case '\r': put("\\r", 2); break;
      case '"': put("\\\"", 2); break;
      case '\\': put("\\\\", 2); break;
      default: {
        const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        put(u, 6);
      }
    }
  }
  if (text.size() > run) put(text.data() + run, text.size() - run);
  put("\"", 1);
}

// The length of `text` written by write_json_string.
size_t json_string_size(std::string_view text);

// A failed tool result holding one message.
ToolResult tool_error(std::string_view message);

// One text content item.
Json text_content(std::string text);

}  // namespace quillo::mcp::rpc

namespace quillo::mcp {
using rpc::json_result;
using rpc::text_content;
using rpc::tool_error;
}  // namespace quillo::mcp
