#pragma once
// The theme part of the app's settings record: which theme the app shows and the user's colour
// overrides. This system only checks their shape; their meaning is the app's.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "quillo/base/json_reader.hpp"

namespace quillo::theme {

enum class ThemeAppearanceMode { Light, Dark, System };

// One theme by name, or a light and a dark theme chosen by the appearance mode.
struct ThemeSelection {
  struct Fixed {
    std::string name;
    bool operator==(const Fixed&) const = default;
  };
  struct Dynamic {
    ThemeAppearanceMode mode = ThemeAppearanceMode::System;
    std::string light;
    std::string dark;
    bool operator==(const Dynamic&) const = default;
  };
  std::variant<Fixed, Dynamic> value;

  bool operator==(const ThemeSelection&) const = default;
};

struct SyntaxHighlightOverride {
  std::optional<std::string> color;
  std::optional<uint16_t> font_weight;
  std::optional<bool> italic;
  std::optional<bool> underline;
  std::optional<bool> strikethrough;
  bool operator==(const SyntaxHighlightOverride&) const = default;
};

struct ThemeOverrides {
  std::unordered_map<std::string, std::string> colors;
  std::unordered_map<std::string, SyntaxHighlightOverride> syntax;
  bool operator==(const ThemeOverrides&) const = default;
};

// Readers under the settings rules (see quillo/base/json_reader.hpp).
Status read_json(const json::Value& v, ThemeAppearanceMode& out);
// A string is Fixed; an object with `mode`, `light` and `dark` is Dynamic (no array form);
// anything else fails with "data did not match any variant of untagged enum ThemeSelection".
Status read_json(const json::Value& v, ThemeSelection& out);
Status read_json(const json::Value& v, SyntaxHighlightOverride& out);
Status read_json(const json::Value& v, ThemeOverrides& out);

}  // namespace quillo::theme
