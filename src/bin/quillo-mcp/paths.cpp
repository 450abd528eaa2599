#include "paths.hpp"

#include <quillo/base/ascii.hpp>
#include <quillo/base/error.hpp>
#include <quillo/base/utf8.hpp>
#include <quillo/notes/unicode.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillo::mcp {
namespace fs = std::filesystem;

namespace {

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<fs::path> real_path(const fs::path& p, int& err) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  fs::path out(r);
  std::free(r);
  return out;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) { return unicode::trim(text); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

bool has_markdown_extension(const fs::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  return ascii::iequals(ext, "md") || ascii::iequals(ext, "markdown");
}

Result<std::string> validated_relative_path(std::string_view text) {
  if (trim_white_space(text).empty()) return Error("Path must not be empty.");
  std::string copy(text);
  for (char& c : copy)
    if (c == '\\') c = '/';
  if (!copy.empty() && copy[0] == '/')
    return Error("Path must be vault-relative, not absolute: " + std::string(text));
  // The system calls would end the path at a NUL byte, naming some other file than the one
  // the rules checked.
  if (copy.find('\0') != std::string::npos)
    return Error("Path must not contain NUL bytes: " + std::string(text));
  size_t i = 0;
  bool first = true;
  while (i < copy.size()) {
    size_t j = copy.find('/', i);
    if (j == std::string::npos) j = copy.size();
    std::string_view comp(copy.data() + i, j - i);
    i = j + 1;
    if (comp.empty()) continue;
    bool at_start = first;
    first = false;
    if (comp == ".") {
      if (at_start) return Error("Path must not contain `.` or `..` components: " + std::string(text));
      continue;
    }
    if (comp == "..") return Error("Path must not contain `.` or `..` components: " + std::string(text));
    if (ascii::iequals(comp, ".quillo-history"))
      return Error("Path is inside Quillo's local history store: " + std::string(text));
  }
  return copy;
}

bool PathRules::within_root(const fs::path& path) const {
  // Fast path for the common, already normalised text; the component walk decides the rest.
  const std::string& r_text = root_.native();
  const std::string& p_text = path.native();
  if (!r_text.empty() && r_text.back() != '/' && p_text.size() >= r_text.size() &&
      p_text.compare(0, r_text.size(), r_text) == 0 &&
      (p_text.size() == r_text.size() || p_text[r_text.size()] == '/'))
    return true;
  auto r = root_.begin(), re = root_.end();
  auto p = path.begin(), pe = path.end();
  for (; r != re; ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == pe || *p != *r) return false;
  }
  return true;
}

Result<ResolvedPath> PathRules::resolve_confined(std::string_view text) const {
  auto v = validated_relative_path(text);
  if (!v) return std::move(v).error();
  const std::string& rel = *v;
  fs::path joined = root_ / rel;
  const std::string shown(text);
  const Error outside("Path is outside the vault: " + shown);

  // The nearest existing ancestor is canonicalised. A symbolic link whose target does not
  // exist yet is followed by hand, so a write through it cannot land outside the vault.
  bool joined_exists = exists_following(joined);
  fs::path base = joined;
  for (int hops = 0;; ++hops) {
    if (hops > 64) return outside;
    if (exists_following(base)) break;
    if (exists_no_follow(base)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(base, ec);
      if (ec) return Error("Could not resolve " + shown + ": " + ec.message());
      base = target.is_absolute() ? target : base.parent_path() / target;
      continue;
    }
    fs::path parent = base.parent_path();
    if (parent.empty() || parent == base) return outside;
    base = parent;
  }
  int err = 0;
  auto canon = real_path(base, err);
  if (!canon) return Error("Could not resolve " + shown + ": " + os_error_text(err));
  if (!within_root(*canon)) return outside;
  ResolvedPath out;
  out.joined = std::move(joined);
  if (joined_exists) out.canonical = std::move(*canon);
  return out;
}

Result<fs::path> PathRules::resolve_folder(std::string_view text) const {
  if (trim_white_space(text).empty()) return root_;
  auto v = validated_relative_path(text);
  if (!v) return std::move(v).error();
  auto r = resolve_confined(*v);
  if (!r) return std::move(r).error();
  return r->joined;
}

Result<fs::path> PathRules::resolve_note_path(std::string_view text) const {
  auto r = resolve_confined(text);
  if (!r) return std::move(r).error();
  auto& rp = *r;
  const Error not_md("Not a markdown note: " + std::string(text));
  if (!has_markdown_extension(rp.joined)) return not_md;
  if (rp.canonical && !has_markdown_extension(*rp.canonical)) return not_md;
  return rp.joined;
}

Result<fs::path> PathRules::resolve_existing_note(std::string_view text) const {
  auto r = resolve_note_path(text);
  if (!r) return r;
  struct stat st {};
  if (::stat(r->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return Error("Note does not exist: " + std::string(text));
  return r;
}

namespace {
// The text after the root, as written (a within-root path is assumed).
std::string remainder_text(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  std::string rest = p.size() >= r.size() && p.compare(0, r.size(), r) == 0 ? p.substr(r.size())
                                                                          : std::string();
  size_t k = 0;
  while (k < rest.size() && rest[k] == '/') ++k;
  std::string out = utf8::lossy(std::string_view(rest).substr(k));
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}
}  // namespace

std::string PathRules::relative_path(const fs::path& path) const {
  if (!within_root(path)) return path_text(path);
  return remainder_text(root_, path);
}

std::optional<std::string_view> PathRules::remainder_under_root(std::string_view key) const {
  const std::string& r = root_.native();
  if (!r.empty() && r.back() != '/' && key.size() > r.size() + 1 && key.compare(0, r.size(), r) == 0 &&
      key[r.size()] == '/' && key[r.size() + 1] != '/')
    return key.substr(r.size() + 1);
  return std::nullopt;
}

std::string PathRules::relative_text(const std::string& key) const {
  if (auto rest = remainder_under_root(key)) {
    std::string out(*rest);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
  }
  return relative_path(fs::path(key));
}

std::optional<std::string> PathRules::confined_relative_path(const fs::path& path) const {
  int err = 0;
  auto canon = real_path(path, err);
  if (!canon || !within_root(*canon)) return std::nullopt;
  std::string rel = remainder_text(root_, *canon);
  if (rel.empty()) return std::nullopt;
  return rel;
}

}  // namespace quillo::mcp
