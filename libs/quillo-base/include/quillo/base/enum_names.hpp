#pragma once
// An enumeration's names written once, as a table of names and values: the name a value is
// written as and the value a name reads as both come from it (json::read_enum reads one too).

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace quillo {

template <class E>
using EnumName = std::pair<std::string_view, E>;

// The name of `value` (the first the table gives it); `fallback` for a value it lacks.
template <class E, std::size_t N>
constexpr std::string_view name_of(const EnumName<E> (&names)[N], E value, std::string_view fallback) {
  for (const auto& [name, v] : names)
    if (v == value) return name;
  return fallback;
}

// The value of the name `name` (compared byte for byte), if the table has it.
template <class E, std::size_t N>
constexpr std::optional<E> value_named(const EnumName<E> (&names)[N], std::string_view name) {
  for (const auto& [n, v] : names)
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace quillo
