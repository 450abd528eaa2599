#include "quillo/notes/starred.hpp"

#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/markdown.hpp"

#include <cerrno>

namespace quillo::starred {
namespace fs = std::filesystem;

namespace {

Error read_failure(const std::string& why) { return Error("Could not read the starred notes: " + why); }

// `entry` equals `path` or lies below it.
bool covers(std::string_view entry, std::string_view path) {
  if (entry == path) return true;
  return entry.size() > path.size() && entry.compare(0, path.size(), path) == 0 && entry[path.size()] == '/';
}

}  // namespace

fs::path file_path(const fs::path& vault) { return vault / ".quillo" / "starred.md"; }

Result<std::string> read(const quillo::fs::RootFolder& vault) {
  // Reached as the vault reaches a note: a `.quillo` that leads out of the vault is refused,
  // never read.
  auto text = vault.read_file(fs::path(".quillo") / "starred.md");
  if (!text) {
    if (text.error().is(ENOENT)) return std::string();
    return read_failure(text.error().to_string());
  }
  if (!utf8::is_valid(*text)) return read_failure("stream did not contain valid UTF-8");
  return text;
}

std::vector<std::string> parse(std::string_view text) {
  std::vector<std::string> entries;
  for (std::string_view line : markdown::note_lines(text)) {
    // Every carriage return at the end goes, not only the one before the line feed.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    bool seen = line.empty();
    for (const auto& e : entries)
      if (!seen && e == line) seen = true;
    if (!seen) entries.emplace_back(line);
  }
  return entries;
}

std::string serialize(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) {
    out += e;
    out += '\n';
  }
  return out;
}

std::optional<std::string> moved_path(std::string_view entry, std::string_view old_path, std::string_view new_path) {
  if (entry == old_path) return std::string(new_path);
  if (covers(entry, old_path)) return std::string(new_path) + std::string(entry.substr(old_path.size()));
  return std::nullopt;
}

std::optional<std::string> removed(std::string_view text, std::string_view path) {
  auto entries = parse(text);
  std::vector<std::string> kept;
  for (auto& e : entries)
    if (!covers(e, path)) kept.push_back(std::move(e));
  if (kept.size() == entries.size()) return std::nullopt;
  return serialize(kept);
}

std::optional<std::string> renamed(std::string_view text, std::string_view old_path, std::string_view new_path) {
  auto entries = parse(text);
  bool any = false;
  for (auto& e : entries) {
    if (auto moved = moved_path(e, old_path, new_path)) {
      e = std::move(*moved);
      any = true;
    }
  }
  if (!any) return std::nullopt;
  // Entries that the move made equal collapse into the first.
  return serialize(parse(serialize(entries)));
}

}  // namespace quillo::starred
