#pragma once
// What the files of the Smart Search database share: the row conversions and the statements that
// more than one of them runs. The face of the database is index_db.hpp.

#include "index_db.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillo::embeddings::index_sql {

inline constexpr const char* kDeleteRefs = "DELETE FROM image_note_refs WHERE image_path = ?1";

// Unsigned values are stored reinterpreted as signed; negative values read back as 0.
inline int64_t to_db(uint64_t v) { return static_cast<int64_t>(v); }
inline int64_t to_db(uint128 v) { return static_cast<int64_t>(static_cast<uint64_t>(v)); }
inline uint64_t from_db(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// The column as text; a value of another storage class cannot be read as one.
Result<std::string> text_column(const sqlite::Statement& st, int column);
// The same text in place, valid until the statement steps on.
Result<std::string_view> text_column_view(const sqlite::Statement& st, int column);

// The one value a pragma answers, or none when it could not be read.
std::optional<int64_t> read_pragma(Connection& db, const char* sql);

// Binds the current provider, model and dimensions from parameter `first` on.
Status bind_model(sqlite::Statement& st, int first);

// A load failure of the vector in `column`, for the row named by `what`.
Error conversion_failure(int column, const std::string& what, const Error& cause);

// The values of a blob of `out.size()` floats into `out`.
void copy_values(std::string_view blob, std::span<float> out);

// Runs a cached statement with the given text and optional integer parameters.
Status run_with(Connection& db, const char* sql, std::string_view text, std::optional<int64_t> number = std::nullopt);

}  // namespace quillo::embeddings::index_sql
