#pragma once
// Paths as texts, split on "/" the way link resolution reads them. Only `canonical_text` asks
// the file system, through the vault.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillo/base/fs.hpp"

namespace quillo::link_index {

// The last component of a path text, ignoring trailing "/" and "." components; nothing when
// there is none or it is "..".
inline std::optional<std::string_view> file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (name == "..") return std::nullopt;
    return name;
  }
}

// Stem and extension of a file name: a name whose only dot leads has no extension.
inline std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

inline std::optional<std::string_view> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).first;
}

inline std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).second;
}

// `path` with its extension set to "md"; unchanged when it has no file name.
std::string with_md_extension(std::string_view path);
// `path` with ".md" added after its whole file name, dots and all; unchanged when it has no
// file name.
std::string with_md_added(std::string_view path);

// The part of a cleaned target that names a note by title: its last component, or the whole
// target when that is empty, "." or "..".
inline std::string_view title_part(std::string_view cleaned) {
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string_view::npos) return cleaned;
  const std::string_view last = cleaned.substr(slash + 1);
  return last.empty() || last == "." || last == ".." ? cleaned : last;
}

inline std::string join(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The folder of a key, or nothing when it has none.
inline std::optional<std::string_view> parent_of(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return key.substr(0, 1);
  return key.substr(0, slash);
}

// The components of `path` with "." skipped and ".." removing the one before it; nothing when
// ".." finds nothing to remove.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path);

// Lexical normal form of `path` (see normal_components).
std::optional<std::string> lexically_normal(std::string_view path);

// Where `path` really is below the vault whose canonical path is `canonical_root`, every link
// followed as the vault follows it; nothing when it leads out or the vault cannot be opened.
std::optional<std::string> canonical_text(const std::string& canonical_root, const std::string& path);
// The same through the vault opened already.
std::optional<std::string> canonical_text(const quillo::fs::RootFolder& vault, const std::string& canonical_root,
                                          const std::string& path);

// `path` has no empty, "." or ".." component and no trailing "/": it is its own lexical normal
// form.
inline bool is_plain_path(std::string_view path) {
  if (path.empty()) return false;
  size_t i = path.front() == '/' ? 1 : 0;
  if (i == path.size()) return path.size() == 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace quillo::link_index
