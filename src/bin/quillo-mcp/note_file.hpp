#pragma once
// Reading one note for read_note: its text, stem and modification time.

#include <quillo/base/error.hpp>

#include <filesystem>
#include <string>

namespace quillo::mcp {

struct NoteFile {
  std::string path;
  std::string name;      // file stem, lossy; empty when none
  std::string content;   // whole text, front matter included
  std::string modified;  // RFC 3339 in UTC, "" when unknown
};

// "Note does not exist: {}" when the metadata cannot be read; text that is not UTF-8 is a read
// error.
Result<NoteFile> read_note_file(const std::filesystem::path& path);

// RFC 3339 UTC text: a fraction only when non-zero, with 3, 6 or 9 digits; offset "+00:00".
std::string rfc3339_utc(int64_t seconds, uint32_t nanoseconds);

}  // namespace quillo::mcp
