/*
 * Turns the path text of a tool call into paths under the vault root, and turns such paths back
 * into vault-relative text. Text first passes the purely lexical checks of
 * validated_relative_path; resolve_confined then asks the opened vault where it really leads, and
 * resolve_note adds the extension check on top. The public resolvers for folders and notes hand
 * back the joined path, not the canonical one, so callers keep the name the agent used.
 */
#include "paths.hpp"

#include <quillo/base/ascii.hpp>
#include <quillo/base/error.hpp>
#include <quillo/base/utf8.hpp>
#include <quillo/filesystem/exclusion.hpp>
#include <quillo/note_store/note_store.hpp>
#include <quillo/notes/unicode.hpp>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <vector>

namespace quillo::mcp {
namespace fs = std::filesystem;

std::string_view trim_white_space(std::string_view text) { return unicode::trim(text); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

bool has_markdown_extension(const fs::path& path) {
  // The extension keeps its dot, so "a.MD" gives ".MD" and then "MD". A file named just ".md" has
  // no extension and is no markdown note.
  std::string ext = path.extension().native();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  return ascii::iequals(ext, "md") || ascii::iequals(ext, "markdown");
}

Result<std::string> validated_relative_path(std::string_view text) {
  // Trimming serves this test alone; outer white space in a path that is not blank is kept.
  if (trim_white_space(text).empty()) return Error("Path must not be empty.");
  std::string copy(text);
  // Done before the checks below, so that "..\x" is split and refused just like "../x".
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
    // A "." is refused only as the first component: "./a" fails, while "a/./b" and "a//b" pass and
    // are returned with those parts still in them.
    if (comp == ".") {
      if (at_start) return Error("Path must not contain `.` or `..` components: " + std::string(text));
      continue;
    }
    if (comp == "..") return Error("Path must not contain `.` or `..` components: " + std::string(text));
    // Tested on each component, so the folder is refused at any depth and in any ASCII case.
    if (ascii::iequals(comp, filesystem::kHistoryFolderName))
      return Error("Path is inside Quillo's local history store: " + std::string(text));
  }
  return copy;
}

bool PathRules::within_root(const fs::path& path) const {
  return quillo::fs::is_within(path.native(), root_.native());
}

Result<ResolvedPath> PathRules::resolve_confined(std::string_view text) const {
  auto v = validated_relative_path(text);
  if (!v) return std::move(v).error();
  const std::string& rel = *v;
  fs::path joined = root_ / rel;
  const std::string shown(text);

  // Links are followed by the vault itself, also one whose target does not exist yet, so a
  // write through it cannot land outside the vault.
  auto vault = open_root();
  if (!vault) return Error("Could not resolve " + shown + ": " + vault.error().to_string());
  auto located = vault->locate(rel);
  if (!located) {
    // The message is built first because the next line moves the error away.
    Error failed("Could not resolve " + shown + ": " + located.error().to_string());
    return note_store::swapped_path_error(std::move(located).error(), shown, std::move(failed));
  }
  // A lookup that succeeds without a value means that the path leads out of the vault.
  if (!*located) return Error("Path is outside the vault: " + shown);
  ResolvedPath out;
  out.joined = std::move(joined);
  // A failed stat is no error here: `canonical` stays empty, which lets a path resolve for a note
  // that does not exist yet.
  if (auto st = vault->stat(**located)) {
    // An empty location is the root itself; joining it would add a trailing slash.
    out.canonical = (*located)->empty() ? vault->path() : vault->path() / **located;
    out.mode = st->st_mode;
  }
  return out;
}

Result<fs::path> PathRules::resolve_folder(std::string_view text) const {
  // Blank text means the whole vault here, although validated_relative_path refuses it.
  if (trim_white_space(text).empty()) return root_;
  auto v = validated_relative_path(text);
  if (!v) return std::move(v).error();
  auto r = resolve_confined(*v);
  if (!r) return std::move(r).error();
  return r->joined;
}

Result<ResolvedPath> PathRules::resolve_note(std::string_view text) const {
  auto r = resolve_confined(text);
  if (!r) return r;
  const Error not_md("Not a markdown note: " + std::string(text));
  if (!has_markdown_extension(r->joined)) return not_md;
  // Checks the target too, so a link "a.md" that leads to "b.txt" is refused.
  if (r->canonical && !has_markdown_extension(*r->canonical)) return not_md;
  return r;
}

Result<fs::path> PathRules::resolve_note_path(std::string_view text) const {
  auto r = resolve_note(text);
  if (!r) return std::move(r).error();
  return std::move(r->joined);
}

Result<fs::path> PathRules::resolve_existing_note(std::string_view text) const {
  auto r = resolve_note(text);
  if (!r) return std::move(r).error();
  // `mode` has a meaning only with `canonical`, hence the order; a folder named "x.md" fails the
  // second test.
  if (!r->canonical || !S_ISREG(r->mode)) return Error("Note does not exist: " + std::string(text));
  return std::move(r->joined);
}

namespace {
// The text after the root, as written (a within-root path is assumed).
std::string remainder_text(const fs::path& root, const fs::path& path) {
  const std::string& r = root.native();
  const std::string& p = path.native();
  std::string rest = p.size() >= r.size() && p.compare(0, r.size(), r) == 0 ? p.substr(r.size())
                                                                          : std::string();
  // With root "/v", "/v/a/b.md" leaves "/a/b.md" and so "a/b.md".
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
  // Takes only plain keys: with root "/v", "/v/a.md" gives "a.md", while "/v2/a.md", "/v//a.md"
  // and "/v/" give nothing. The result is a view into `key`, which must outlive it.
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
  auto vault = open_root();
  if (!vault) return std::nullopt;
  auto located = vault->locate(path);
  // The root itself and paths that do not exist give nothing, just like paths that lead outside.
  if (!located || !*located || (*located)->empty() || !vault->stat(**located)) return std::nullopt;
  std::string rel = utf8::lossy((*located)->native());
  for (char& c : rel)
    if (c == '\\') c = '/';
  return rel;
}

}  // namespace quillo::mcp
