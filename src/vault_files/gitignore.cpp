#include "quillo/vault_files/gitignore.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "quillo/base/dirs.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::vault_files {
namespace {

// POSIX classes over ASCII, independent of the process locale (as git's own matcher).
bool class_matches(std::string_view name, unsigned char c) {
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  bool alpha = upper || lower;
  bool punct = (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  if (name == "alnum") return alpha || digit;
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 32 || c == 127;
  if (name == "digit") return digit;
  if (name == "graph") return c > 32 && c < 127;
  if (name == "lower") return lower;
  if (name == "print") return c >= 32 && c < 127;
  if (name == "punct") return punct;
  if (name == "space") return c == ' ' || (c >= 9 && c <= 13);
  if (name == "upper") return upper;
  if (name == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  return false;
}

// Matches a bracket expression starting just after "[" at p. On success sets `matched` and
// returns the position after the closing "]"; returns npos for an unterminated class.
size_t match_class(std::string_view pat, size_t p, unsigned char c, bool& matched) {
  bool negate = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negate = true;
    ++p;
  }
  bool hit = false;
  bool first = true;
  while (p < pat.size()) {
    unsigned char lo = pat[p];
    if (lo == ']' && !first) {
      matched = hit != negate;
      return p + 1;
    }
    first = false;
    if (lo == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      size_t end = pat.find(":]", p + 2);
      if (end != std::string_view::npos) {
        if (class_matches(pat.substr(p + 2, end - p - 2), c)) hit = true;
        p = end + 2;
        continue;
      }
    }
    if (lo == '\\' && p + 1 < pat.size()) lo = pat[++p];
    ++p;
    if (p + 1 < pat.size() && pat[p] == '-' && pat[p + 1] != ']') {
      unsigned char hi = pat[p + 1];
      p += 2;
      if (hi == '\\' && p < pat.size()) hi = pat[p++];
      if (c >= lo && c <= hi) hit = true;
    } else if (c == lo) {
      hit = true;
    }
  }
  return std::string_view::npos;
}

bool wild(std::string_view pat, size_t p, std::string_view text, size_t t) {
  while (p < pat.size()) {
    char pc = pat[p];
    if (pc == '*') {
      size_t q = p;
      while (q < pat.size() && pat[q] == '*') ++q;
      if (q - p >= 2 && (p == 0 || pat[p - 1] == '/') && (q == pat.size() || pat[q] == '/')) {
        if (q == pat.size()) return true;  // trailing "**": everything below
        // "**/" matches zero or more whole components.
        if (wild(pat, q + 1, text, t)) return true;
        for (size_t s = t; s < text.size(); ++s)
          if (text[s] == '/' && wild(pat, q + 1, text, s + 1)) return true;
        return false;
      }
      // Any run of stars inside a component acts as one "*".
      if (q == pat.size()) return text.find('/', t) == std::string_view::npos;
      for (size_t s = t;; ++s) {
        if (wild(pat, q, text, s)) return true;
        if (s >= text.size() || text[s] == '/') return false;
      }
    }
    if (t >= text.size()) return false;
    unsigned char tc = text[t];
    if (pc == '?') {
      if (tc == '/') return false;
    } else if (pc == '[') {
      if (tc == '/') return false;
      bool matched = false;
      size_t next = match_class(pat, p + 1, tc, matched);
      if (next == std::string_view::npos || !matched) return false;
      p = next;
      ++t;
      continue;
    } else {
      if (pc == '\\' && p + 1 < pat.size()) pc = pat[++p];
      if (static_cast<unsigned char>(pc) != tc) return false;
    }
    ++p;
    ++t;
  }
  return t == text.size();
}



std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
  return std::string(s.substr(a, b - a));
}

// core.excludesFile from one git configuration file, if it sets one.
std::optional<std::string> excludes_from_config(const std::filesystem::path& file) {
  auto read = quillo::fs::read_file(file);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  std::optional<std::string> found;
  std::string section;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string l = trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l[0] == '[') {
      size_t end = l.find(']');
      std::string name = l.substr(1, end == std::string::npos ? std::string::npos : end - 1);
      size_t sp = name.find_first_of(" \t");
      if (sp != std::string::npos) name = name.substr(0, sp);
      for (auto& c : name) c = ascii::to_lower(c);
      section = name;
      if (end == std::string::npos) continue;
      l = trim(std::string_view(l).substr(end + 1));
      if (l.empty()) continue;
    }
    if (section != "core") continue;
    size_t eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(std::string_view(l).substr(0, eq));
    for (auto& c : key) c = ascii::to_lower(c);
    if (key != "excludesfile") continue;
    std::string raw = trim(std::string_view(l).substr(eq + 1));
    std::string value;
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        value.push_back(raw[++i]);
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value.push_back(c);
      }
    }
    value = trim(value);
    if (!value.empty()) found = value;
  }
  return found;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) { return wild(pattern, 0, text, 0); }

IgnoreRules::IgnoreRules(std::string base, std::string_view text) : base_(normalize_path_text(base)) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless escaped with a backslash.
    size_t end = line.size();
    while (end > 0 && line[end - 1] == ' ') {
      size_t bs = 0;
      for (size_t i = end - 1; i > 0 && line[i - 1] == '\\'; --i) ++bs;
      if (bs % 2 == 1) break;
      --end;
    }
    line = line.substr(0, end);
    if (line.empty()) continue;
    Rule r;
    if (line[0] == '!') {
      r.negated = true;
      line.remove_prefix(1);
    } else if (line.size() >= 2 && line[0] == '\\' && (line[1] == '!' || line[1] == '#')) {
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      size_t bs = 0;
      for (size_t i = line.size() - 1; i > 0 && line[i - 1] == '\\'; --i) ++bs;
      if (bs % 2 == 0) {
        r.dir_only = true;
        line.remove_suffix(1);
      }
    }
    if (line.empty()) continue;
    r.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.glob = std::string(line);
    rules_.push_back(std::move(r));
  }
}

std::optional<IgnoreRules> IgnoreRules::from_file(const std::filesystem::path& file, std::string base) {
  auto text = quillo::fs::read_file(file);
  if (!text) return std::nullopt;
  return IgnoreRules(std::move(base), *text);
}

IgnoreMatch IgnoreRules::matched(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  if (base_.empty() || base_ == ".") return matched_relative(path, is_dir);
  if (!path_starts_with(path, base_) || path.size() == base_.size()) return IgnoreMatch::None;
  size_t skip = base_.size();
  if (base_ != "/") ++skip;
  return matched_relative(path.substr(skip), is_dir);
}

IgnoreMatch IgnoreRules::matched_relative(std::string_view relative, bool is_dir) const {
  if (rules_.empty() || relative.empty()) return IgnoreMatch::None;
  size_t slash = relative.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (glob_match(it->glob, it->anchored ? relative : name))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

std::optional<std::filesystem::path> global_excludes_file() {
  auto home = dirs::home_folder();
  std::optional<std::filesystem::path> xdg;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') xdg = std::filesystem::path(x);
  else if (home) xdg = *home / ".config";
  std::optional<std::string> value;
  if (xdg) value = excludes_from_config(*xdg / "git" / "config");
  if (home) {
    if (auto v = excludes_from_config(*home / ".gitconfig")) value = v;
  }
  if (value) {
    if (value->rfind("~/", 0) == 0) {
      if (!home) return std::nullopt;
      return *home / value->substr(2);
    }
    return std::filesystem::path(*value);
  }
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

}  // namespace quillo::vault_files
