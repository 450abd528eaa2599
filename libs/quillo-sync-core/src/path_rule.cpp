// The file-system sync rule for vault-relative paths.
#include <array>
#include "quillo/base/ascii.hpp"
#include <cstdio>
#include <string>

#include <utf8proc.h>

#include "quillo/base/utf8.hpp"
#include "quillo/filesystem/exclusion.hpp"
#include "quillo/filesystem/hash.hpp"

namespace quillo::filesystem {

namespace {

// Decodes the character at `pos`; an invalid byte gives -1 and a length of 1.
long decode(std::string_view s, std::size_t pos, std::size_t& len) {
  len = utf8::valid_prefix_sequence_length(s.substr(pos));
  if (len == 0) {
    len = 1;
    return -1;
  }
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_control(long cp) { return cp >= 0 && (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)); }

// Characters that are not shown as themselves in an error message: controls, format and
// private-use characters, unassigned code points and every separator but the plain space.
bool is_unprintable(long cp) {
  if (is_control(cp)) return true;
  if (cp == ' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
      return true;
    default:
      return false;
  }
}

// The path in double quotes with the characters that cannot be shown escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  char buf[32];
  for (std::size_t pos = 0; pos < s.size();) {
    std::size_t len;
    long cp = decode(s, pos, len);
    if (cp < 0) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(s[pos]));
      out += buf;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '"') {
      out += "\\\"";
    } else if (is_unprintable(cp)) {
      std::snprintf(buf, sizeof buf, "\\u{%lx}", cp);
      out += buf;
    } else {
      out.append(s.substr(pos, len));
    }
    pos += len;
  }
  out += '"';
  return out;
}


constexpr std::array<std::string_view, 6> kExcluded = {
    ".git", ".trash", ".obsidian", ".ds_store", ".quillo-sync", kHistoryFolderName};

Status check_name(std::string_view name) {
  if (!utf8::is_valid(name)) return Error("Invalid file name");
  if (name.empty() || name.size() > 255 || name.back() == '.' || name.back() == ' ')
    return Error("Unsafe file name");
  for (auto ex : kExcluded)
    if (ascii::iequals(name, ex)) return Error("Excluded vault path");
  return {};
}

}  // namespace

Status validate_path(std::string_view path) {
  for (std::size_t pos = 0; pos < path.size();) {
    std::size_t len;
    long cp = decode(path, pos, len);
    if (is_control(cp))
      return Error("Cannot sync " + quoted(path) +
                   ": remove line breaks, tabs, or other control characters from the name");
    pos += len;
  }
  const Error unsafe("Unsafe vault path");
  if (path.empty() || path.size() > 4096) return unsafe;
  if (path.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos) return unsafe;

  // Components as a path walk sees them: doubled separators and inner "." vanish, while a root,
  // a leading "." and ".." are refused when reached.
  if (path.front() == '/') return unsafe;
  bool first = true;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    start = end + 1;
    bool was_first = first;
    first = false;
    if (piece.empty()) continue;
    if (piece == ".") {
      if (was_first) return unsafe;
      continue;
    }
    if (piece == "..") return unsafe;
    QUILLO_TRY(check_name(piece));
    if (end == path.size()) break;
  }

  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return unsafe;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

}  // namespace quillo::filesystem
