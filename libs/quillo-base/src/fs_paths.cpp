// Path texts compared component by component, and the folder a user gives resolved.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "quillo/base/fs.hpp"

namespace quillo::fs {

namespace {

// Steps through the non-empty components of a path text.
struct Components {
  std::string_view text;
  size_t at = 0;
  std::optional<std::string_view> next() {
    while (at < text.size() && text[at] == '/') ++at;
    if (at >= text.size()) return std::nullopt;
    const size_t end = std::min(text.find('/', at), text.size());
    std::string_view c = text.substr(at, end - at);
    at = end;
    return c;
  }
};

bool absolute_text(std::string_view p) { return !p.empty() && p.front() == '/'; }

}  // namespace

bool is_within(std::string_view path, std::string_view base) {
  if (absolute_text(path) != absolute_text(base)) return false;
  // The common case, a clean prefix, without walking the components.
  if (!base.empty() && path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
      (path.size() == base.size() || base.back() == '/' || path[base.size()] == '/'))
    return true;
  Components p{path}, b{base};
  while (auto bc = b.next()) {
    auto pc = p.next();
    if (!pc || *pc != *bc) return false;
  }
  return true;
}

std::optional<std::filesystem::path> relative_under(const std::filesystem::path& path,
                                                    const std::filesystem::path& base) {
  if (!is_within(path.native(), base.native())) return std::nullopt;
  Components p{path.native()}, b{base.native()};
  while (b.next()) p.next();
  std::filesystem::path rest;
  while (auto c = p.next()) rest /= std::string(*c);
  return rest;
}

// ---- Paths given by the user, and a vault's entries opened as they are.

Result<ResolvedFolder> resolve_folder(const std::filesystem::path& path) {
  if (path.empty()) return os_error(ENOENT);
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return os_error(errno);
  ResolvedFolder out{std::filesystem::path(real.get())};
  struct stat st;
  out.is_folder = ::stat(real.get(), &st) == 0 && S_ISDIR(st.st_mode);
  return out;
}

}  // namespace quillo::fs
