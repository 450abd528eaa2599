#pragma once
// UUIDs as the sync records carry them: read from any standard text form, written as
// lower-case hyphenated text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/base/json_reader.hpp"

namespace quillo::sync {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Hyphenated (36), simple (32 hex digits), braced ({...}) or URN (urn:uuid:...); hex digits
  // in either case.
  static std::optional<Uuid> parse(std::string_view text);
  // A random version-4 UUID.
  static Uuid new_v4();

  // 36 characters, lower case, hyphenated.
  std::string to_string() const;

  bool operator==(const Uuid&) const = default;
};

// A JSON string holding a UUID in any of the accepted text forms.
Status read_json(const json::Value& v, Uuid& out);

}  // namespace quillo::sync
