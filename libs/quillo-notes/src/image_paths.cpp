#include "quillo/notes/image_paths.hpp"

#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"


namespace quillo::image_paths {
namespace fs = std::filesystem;

namespace {

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The plain-name components of a relative path, or nothing when one of them is "..", a leading
// ".", or the path is absolute or has none.
std::optional<std::vector<std::string>> plain_components(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> out;
  size_t i = 0;
  bool first = true;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty()) {
      if (c == "..") return std::nullopt;
      if (c == ".") {
        if (first) return std::nullopt;  // only a leading "." is a component of its own
      } else {
        out.emplace_back(c);
      }
      first = false;
    }
    i = j + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string join(const std::vector<std::string>& parts, size_t from = 0) {
  std::string s;
  for (size_t k = from; k < parts.size(); ++k) {
    if (!s.empty()) s += '/';
    s += parts[k];
  }
  return s;
}

}  // namespace

std::string decode_percent_encoded_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  if (!utf8::is_valid(out)) return std::string(text);
  return out;
}

std::optional<std::string> normalize_markdown_image_path(std::string_view reference) {
  std::string_view trimmed = unicode::trim(reference);
  if (trimmed.empty() || trimmed.find("://") != std::string_view::npos) return std::nullopt;
  std::string s;
  s.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c != '\\') {
      s += c;
      continue;
    }
    if (i + 1 == trimmed.size()) {
      s += '/';
      break;
    }
    char n = trimmed[i + 1];
    if (n == '/' || n == '\\') {
      s += '/';
      ++i;
    } else if (is_ascii_alnum(n) || n == '-' || n == '_') {
      s += '/';  // a Windows separator; the next character stays
    } else {
      // A markdown escape such as "\ ": the backslash goes, the character is kept.
    }
  }
  std::string decoded = decode_percent_encoded_path(s);
  // A NUL would cut the path short at the system call, so that the file opened is not the one
  // checked: such a reference names no file.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest = decoded;
  while (rest.substr(0, 2) == "./") rest.remove_prefix(2);
  rest = unicode::trim(rest);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::vector<std::string>> image_resource_relative_path_candidates(std::string_view reference) {
  auto normalized = normalize_markdown_image_path(reference);
  if (!normalized) return std::nullopt;
  auto parts = plain_components(*normalized);
  if (!parts) return std::nullopt;
  const std::string& first = parts->front();
  const size_t n = parts->size();
  const std::string path = join(*parts);
  std::vector<std::string> list;
  auto add = [&](std::string c) {
    for (const auto& have : list)
      if (have == c) return;  // both are built from clean components
    list.push_back(std::move(c));
  };
  if (n == 1 && (first == "images" || first == "attachments")) return std::nullopt;
  if (first == "images") {
    add(path);
    add("attachments/" + join(*parts, 1));
  } else if (first == "attachments") {
    add(path);
  } else if (n == 1) {
    add("images/" + path);
    add("attachments/" + path);
    add(path);
  } else {
    add(path);
    add("images/" + path);
    add("attachments/" + path);
  }
  return list;
}

std::optional<fs::path> resolve_image_path(std::string_view reference, const quillo::fs::RootFolder& vault,
                                           const std::optional<fs::path>& note_folder) {
  auto candidates = image_resource_relative_path_candidates(reference);
  if (!candidates) return std::nullopt;
  std::vector<fs::path> full;
  for (const auto& c : *candidates) {
    bool under_images = c == "images" || c.compare(0, 7, "images/") == 0;
    if (note_folder && !under_images) full.push_back(*note_folder / c);
    full.push_back(vault.path() / c);
  }
  for (const auto& p : full) {
    // Most candidates are not there, which their status alone tells (it follows links as the
    // location does, and fails where the located path would not be there).
    if (!vault.stat(p)) continue;
    auto at = vault.locate(p);
    if (!at || !*at) continue;
    return (*at)->empty() ? vault.path() : vault.path() / **at;
  }
  return std::nullopt;
}

}  // namespace quillo::image_paths
