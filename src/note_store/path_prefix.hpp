#pragma once
// Component-wise path prefixes, as the note store and local history compare note and vault.

#include <filesystem>
#include <optional>

namespace quillo::note_store::detail {

// The rest of `path` when `base` is a leading part of it, compared component by component
// (an empty trailing component of either is ignored); none otherwise.
inline std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                           const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p)
    if (!p->empty()) rest /= *p;
  return rest;
}

inline bool lies_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  return relative_under(path, base).has_value();
}

}  // namespace quillo::note_store::detail
