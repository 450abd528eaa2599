#pragma once

#include <optional>
#include <string>

#include "quillo/base/error.hpp"
#include "quillo/sqlite/sqlite.hpp"

namespace quillo::journal {

// The first row's first column as text, or none when there is no row.
inline Result<std::optional<std::string>> first_text(sqlite::Statement& st) {
  auto row = st.step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  if (!st.column_is_text(0)) return Error("the stored value is not text");
  auto text = st.column_text(0);
  return std::optional<std::string>(std::move(*text));
}

}  // namespace quillo::journal
