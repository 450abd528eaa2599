#pragma once
// The keys that link resolution and re-filing compare: a link target as resolution reads it,
// the title keys of a name, and the hashed keys a link is filed under.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/ascii.hpp"

namespace quillo::link_index {

inline bool ends_with_md(std::string_view s) { return s.size() >= 3 && ascii::iequals(s.substr(s.size() - 3), ".md"); }

// The target as resolution reads it: brackets, alias and heading removed, "\ " and percent
// escapes decoded. Nothing when that leaves nothing.
std::optional<std::string> clean_target(std::string_view target);

// The name that a target's path ends in once ".." and "." are applied within the target; nothing
// when the target climbs above its own start (it then names a folder, never a note).
std::optional<std::string_view> normalised_last_name(std::string_view cleaned);

// Links whose target climbs with ".." can reach a path on disk through any folder; they are
// filed under this key too, which every note that appears or goes re-files.
constexpr std::string_view kClimbingKey = "\x01..";

// Whether a component of the cleaned target is "..".
bool climbs(std::string_view cleaned);

// Trimmed, a final ".md" (any case) dropped, ASCII letters lowered.
std::string normalize_title_key(std::string_view text);
// The title key with everything but ASCII letters and digits removed.
std::string normalize_title_relaxed_key(std::string_view text);

// normalize_title_key and normalize_title_relaxed_key into a text kept by the caller.
void title_key_into(std::string_view text, std::string& out);
void relaxed_key_into(std::string_view text, std::string& out);

inline uint64_t text_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

inline uint32_t link_key_hash(std::string_view key) {
  const uint64_t h = text_hash(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// The keys under which a link to `target` is filed for re-filing (see
// LinkIndex::sources_by_link_key_), hashed, appended to `keys`.
void add_link_keys(std::string_view target, std::vector<uint32_t>& keys);

void sort_unique(std::vector<uint32_t>& keys);

}  // namespace quillo::link_index
