/*
 * Converts UUIDs between 16 bytes and text. Uuid::parse picks the form by length, and the
 * hyphenated, braced and URN forms are all reduced to 32 digits for parse_simple. to_string writes
 * lowercase with hyphens, whatever form was read.
 */
#include "quillo/sync/uuid.hpp"

#include <uuid/uuid.h>

namespace quillo::sync {

namespace {

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Needs 32 characters, as it indexes without checking; both callers ensure that. The digits '6'
// and '7' give 6 << 4 | 7 = 0x67.
std::optional<Uuid> parse_simple(std::string_view s) {
  Uuid u;
  for (int i = 0; i < 16; ++i) {
    int hi = hexval(s[2 * i]), lo = hexval(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::optional<Uuid> parse_hyphenated(std::string_view s) {
  // The size is tested first, so that the indexes up to 23 are in range.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
    return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) digits += s[i];
  return parse_simple(digits);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 32) return parse_simple(t);
  if (t.size() == 36) return parse_hyphenated(t);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}')
    return parse_hyphenated(t.substr(1, 36));
  // The prefix has 9 characters, and 9 + 36 = 45. It is matched in lower case only.
  if (t.size() == 45 && t.substr(0, 9) == "urn:uuid:") return parse_hyphenated(t.substr(9));
  return std::nullopt;
}

Uuid Uuid::new_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  Uuid u;
  for (int i = 0; i < 16; ++i) u.bytes[i] = raw[i];
  return u;
}

std::string Uuid::to_string() const {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
    // parse_hyphenated expects them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
  }
  return out;
}

Status read_json(const json::Value& v, Uuid& out) {
  if (!v.is_string()) return json::invalid_type(v, "UUID");
  QUILLO_TRY(json::check_text(v));
  auto u = Uuid::parse(v.text());
  if (!u) return json::invalid_value(v, "UUID");
  out = *u;
  return {};
}

}  // namespace quillo::sync
