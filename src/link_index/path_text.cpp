/*
 * Rewrites path texts component by component; apart from canonical_text it works on characters
 * alone, so a result need not exist on disk. normal_components applies the ".." rule and
 * lexically_normal only joins its parts again, so both refuse the same paths.
 */
#include "path_text.hpp"

#include "quillo/base/fs.hpp"

namespace quillo::link_index {

namespace {

// `path` with the extension of its file name set to "md" (`whole`: added after the whole name).
std::string with_md(std::string_view path, bool whole) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // Returns the text as given, trailing "/" included, not the trimmed view.
  if (name.empty() || name == "." || name == "..") return std::string(path);
  std::string out(p.substr(0, p.size() - name.size()));
  // "a/b.txt/" gives "a/b.md", or "a/b.txt.md" with `whole`; ".env" gives ".env.md" either way.
  out += whole ? name : split_name(name).first;
  out += ".md";
  return out;
}

}  // namespace

std::string with_md_extension(std::string_view path) { return with_md(path, false); }

std::string with_md_added(std::string_view path) { return with_md(path, true); }

// The parts are views into `path`, whose text must outlive them.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "..") {
      // A leading "/" makes no difference: "/.." fails just as "a/../.." does.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  return parts;
}

std::optional<std::string> lexically_normal(std::string_view path) {
  auto parts = normal_components(path);
  if (!parts) return std::nullopt;
  // The components don't record a leading "/", so it is put back here: "/a/./b/../c" gives "/a/c",
  // while "." gives an empty text.
  std::string out = !path.empty() && path.front() == '/' ? "/" : "";
  for (size_t k = 0; k < parts->size(); ++k) {
    if (k) out += '/';
    out += (*parts)[k];
  }
  return out;
}

std::optional<std::string> canonical_text(const std::string& canonical_root, const std::string& path) {
  auto vault = quillo::fs::RootFolder::open_exact(canonical_root);
  if (!vault) return std::nullopt;
  return canonical_text(*vault, canonical_root, path);
}

std::optional<std::string> canonical_text(const quillo::fs::RootFolder& vault, const std::string& canonical_root,
                                          const std::string& path) {
  auto at = vault.locate(path);
  if (!at.ok() || !*at) return std::nullopt;
  // Joining an empty location would leave a trailing "/" on the root.
  return (*at)->empty() ? canonical_root : join(canonical_root, (*at)->native());
}

}  // namespace quillo::link_index
