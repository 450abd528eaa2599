#pragma once
// Cutting a note into the pieces that Smart Search embeds: chunks of at most 1500 bytes that
// follow the note's headings, each with its 1-based line range, and the texts derived from a
// chunk (label, embedded text, content hash, preview).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::embeddings {

inline constexpr size_t kMaxChunkBytes = 1500;
inline constexpr size_t kMaxHeadingChars = 200;
inline constexpr size_t kPreviewChars = 280;
// " › ": between a note's title (or path) and a chunk's heading.
inline constexpr std::string_view kLabelSeparator = " \xE2\x80\xBA ";

struct NoteChunk {
  std::string text;  // the chunk's lines joined with "\n"
  std::optional<std::string> heading;
  size_t index = 0;  // 0-based among the note's chunks
  uint64_t line_start = 0;  // 1-based, inclusive
  uint64_t line_end = 0;
  bool operator==(const NoteChunk&) const = default;
};

struct LineRecord {
  uint64_t number = 0;  // 1-based
  std::string_view text;
};

// Appends one chunk of the lines from the first to the last non-blank one; nothing when all are
// blank.
void push_note_chunk(std::vector<NoteChunk>& chunks, std::optional<std::string> heading,
                     std::span<const LineRecord> lines);

// Cuts a line longer than kMaxChunkBytes into single-line chunks: at the last whitespace before
// the limit (never at byte 0), else at the last character boundary before it.
void push_long_line(std::vector<NoteChunk>& chunks, std::optional<std::string> heading,
                    uint64_t line_number, std::string_view line);

// The text of a heading line as a chunk heading: trimmed, leading "#"s removed, trimmed again,
// cut to kMaxHeadingChars characters; nothing when empty.
std::optional<std::string> chunk_heading(std::string_view line);

// The whole note (front matter skipped) cut into chunks.
std::vector<NoteChunk> chunk_note_text(std::string_view text);

// "title", or "title › heading".
std::string chunk_label(std::string_view title, const std::optional<std::string>& heading);
// What the model embeds: the label, two line feeds and the chunk text.
std::string chunk_embedded_text(std::string_view label, std::string_view text);
// The chunk text, or its first kPreviewChars characters and "…".
std::string chunk_preview(std::string_view text);

// The note's path relative to the vault root, for display; the whole path when it is not under
// the root (or is the root). Invalid UTF-8 is replaced.
std::string vault_relative_status_path(std::string_view path,
                                       const std::filesystem::path& vault_root);

}  // namespace quillo::embeddings
