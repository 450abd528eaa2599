/*
 * Decides whether a path is ignored under gitignore-style rules, and finds the user's global
 * excludes file. Building an IgnoreRules parses each line into flags and a list of steps made by
 * compile; matching then passes those steps to run, which shares nothing between calls but
 * reusable per-thread buffers. A query tries the rules from last to first, and the first hit
 * decides between Ignore and Whitelist. The global file's path comes from git's configuration,
 * read by a small parser of its own.
 */
#include "quillo/vault_files/gitignore.hpp"
#include "gitignore_internal.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <sstream>

#include "quillo/base/dirs.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::vault_files {
namespace {

// POSIX classes over ASCII, independent of the process locale (as git's own matcher). Absent
// for a name git does not know, which makes the whole pattern match nothing.
std::optional<bool> class_matches(std::string_view name, unsigned char c) {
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
  return std::nullopt;
}

// One step of a compiled pattern. The matcher runs the pattern as a set of live positions over
// the text, one pass per text byte, so its time is bounded by pattern length x text length
// however the stars are arranged.
struct Step {
  enum Kind : uint8_t { Byte, AnyButSlash, Set, Star, StarStar } kind = Byte;
  bool skip_slash = false;  // a "**/" that may also match nothing, slash included
  unsigned char byte = 0;
  std::bitset<256> set;
};

// Compiles as git's wildmatch reads a pattern (path mode); absent when the pattern can match
// nothing (an unterminated class, an unknown class name, a trailing backslash). `restart` is
// where git starts the matcher afresh: for a rule with a slash it compares the literal prefix
// itself and matches only the rest, so a "**" right after that prefix counts as leading.
std::optional<std::vector<Step>> compile(std::string_view pat, size_t restart = 0) {
  std::vector<Step> steps;
  size_t p = 0;
  // Reads 0 past the end, so the lookahead below needs no bounds checks of its own.
  auto at = [&](size_t i) -> unsigned char { return i < pat.size() ? static_cast<unsigned char>(pat[i]) : 0; };
  while (p < pat.size()) {
    unsigned char pc = at(p);
    Step s;
    if (pc == '*') {
      size_t q = p;
      while (q < pat.size() && pat[q] == '*') ++q;
      bool boundary_before = p == 0 || p == restart || pat[p - 1] == '/';
      bool boundary_after = q == pat.size() || pat[q] == '/' || (pat[q] == '\\' && at(q + 1) == '/');
      // Only a "**" standing as a whole component crosses slashes; any other run of stars shrinks
      // to one plain star, so "a**b" compiles like "a*b".
      if (q - p >= 2 && boundary_before && boundary_after) {
        s.kind = Step::StarStar;
        // Set only when a plain "/" follows. That slash becomes the very next step, which is what
        // keeps the index i + 2 in run within bounds.
        s.skip_slash = q < pat.size() && pat[q] == '/';
      } else {
        s.kind = Step::Star;
      }
      steps.push_back(s);
      p = q;
      continue;
    }
    if (pc == '?') {
      s.kind = Step::AnyButSlash;
      ++p;
    } else if (pc == '[') {
      s.kind = Step::Set;
      ++p;
      bool negated = at(p) == '!' || at(p) == '^';
      if (negated) ++p;
      std::bitset<256> set;
      // Zero means that no range can start here. It is reset after a range or a named class, so in
      // "[a-c-e]" the second "-" is an ordinary member and the set is a, b, c, "-" and e.
      unsigned char prev = 0;
      unsigned char c = at(p);
      // The body runs before the test for "]", so a "]" in first place is a member: "[]a]" matches
      // "]" or "a". The loop also goes on at the end of the pattern, so that the check just below
      // can reject an unclosed class.
      do {
        if (p >= pat.size()) return std::nullopt;
        if (c == '\\') {
          ++p;
          if (p >= pat.size()) return std::nullopt;
          c = at(p);
          set.set(c);
        } else if (c == '-' && prev && p + 1 < pat.size() && pat[p + 1] != ']') {
          ++p;
          c = at(p);
          if (c == '\\') {
            ++p;
            if (p >= pat.size()) return std::nullopt;
            c = at(p);
          }
          // The counter is wider than a byte, so a range ending at 255 still terminates. A
          // reversed range adds nothing beyond its first character, which is already in the set.
          for (unsigned v = prev; v <= c; ++v) set.set(v);
          c = 0;
        } else if (c == '[' && at(p + 1) == ':') {
          size_t s0 = p + 2, e = s0;
          while (e < pat.size() && pat[e] != ']') ++e;
          if (e >= pat.size()) return std::nullopt;
          if (e == s0 || pat[e - 1] != ':') {
            set.set('[');  // no ":]": an ordinary "["
          } else {
            std::string_view name = pat.substr(s0, e - 1 - s0);
            for (unsigned v = 0; v < 256; ++v) {
              auto m = class_matches(name, static_cast<unsigned char>(v));
              if (!m) return std::nullopt;
              if (*m) set.set(v);
            }
            // Stops on the "]" of ":]"; the common step below moves past it, so it is not taken
            // for the end of the whole class.
            p = e;
            c = 0;
          }
        } else {
          set.set(c);
        }
        prev = c;
        ++p;
        c = at(p);
      } while (p >= pat.size() || c != ']');
      ++p;  // the closing "]"
      s.set = negated ? ~set : set;
      // Must come after the negation, or "[^a]" would match a slash and let a class cross a folder
      // boundary.
      s.set.reset('/');
    } else {
      if (pc == '\\') {
        ++p;
        if (p >= pat.size()) return std::nullopt;
        pc = at(p);
      }
      s.byte = pc;
      ++p;
    }
    steps.push_back(s);
  }
  return steps;
}

// Live positions are marked as entered (1) or held by a star that read the byte (2): a "**/"
// may match nothing only where it is entered, never after it has read part of a folder name.
bool run(const std::vector<Step>& steps, std::string_view text) {
  const size_t n = steps.size();
  // Reused between calls to save allocations. The assigns below are needed because the buffers may
  // still hold the marks and length of an earlier pattern. Slot n stands for "whole pattern read".
  thread_local std::vector<uint8_t> live, next;
  live.assign(n + 1, 0);
  next.assign(n + 1, 0);
  // Positions reachable without reading a byte: past any star, past a whole "**/".
  auto close = [&](std::vector<uint8_t>& v) {
    // Marks only move forward, so one ascending pass also resolves several stars in a row.
    for (size_t i = 0; i < n; ++i) {
      if (!v[i]) continue;
      if (steps[i].kind == Step::Star || steps[i].kind == Step::StarStar) v[i + 1] |= 1;
      if (steps[i].skip_slash && (v[i] & 1)) v[i + 2] |= 1;
    }
  };
  live[0] = 1;
  close(live);
  for (unsigned char c : text) {
    std::fill(next.begin(), next.end(), 0);
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
      if (!live[i]) continue;
      const Step& s = steps[i];
      bool step = false, hold = false;
      switch (s.kind) {
        case Step::Byte: step = c == s.byte; break;
        case Step::AnyButSlash: step = c != '/'; break;
        case Step::Set: step = s.set.test(c); break;
        // A star only holds its place here; moving past it is the work of close.
        case Step::Star: hold = c != '/'; break;
        case Step::StarStar: hold = true; break;
      }
      if (step) next[i + 1] |= 1;
      if (hold) next[i] |= 2;
      any = any || step || hold;
    }
    // No position survived this byte, so the rest of the text cannot change the answer.
    if (!any) return false;
    close(next);
    live.swap(next);
  }
  // Slot n has no step and dies on a further byte, so it is live here only if the pattern covers
  // the whole text.
  return live[n] != 0;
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
  // Overwritten by each later non-empty setting, so the last one in the file wins.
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
      // A setting may follow the header on the same line, as in "[core] excludesFile = x", so the
      // rest of the line goes on to the key check.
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
    // Quotes are dropped, and "#" or ";" starts a comment only outside them: "~/my #1" in quotes
    // followed by " ; note" yields ~/my #1 once the trim below removes the space left before the
    // comment.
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

// Absent steps mark a pattern that can match nothing; the rule stays in the list but is passed
// over when matching.
struct CompiledGlob {
  std::optional<std::vector<Step>> steps;
};

bool glob_match(std::string_view pattern, std::string_view text) {
  auto steps = compile(pattern);
  return steps && run(*steps, text);
}

IgnoreRules::IgnoreRules(std::string base, std::string_view text) : base_(normalize_path_text(base)) {
  size_t pos = 0;
  // The last line sets pos to size + 1, which ends the loop. Text ending in a newline gives one
  // more empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // Trailing spaces go unless escaped with a backslash.
    size_t end = line.size();
    // An odd number of backslashes before the space means that it is escaped and stays; with an
    // even number they escape each other, and the space goes.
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
    // Tested after the trailing slash is gone and before the leading one is dropped. So "build/"
    // matches by name at any depth, while "/build" is tied to the base folder although its glob is
    // also just "build".
    r.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    r.glob = std::string(line);
    size_t literal = r.anchored ? r.glob.find_first_of("*?[\\") : 0;
    r.compiled = std::make_shared<const CompiledGlob>(CompiledGlob{compile(r.glob, literal)});
    rules_.push_back(std::move(r));
  }
}

std::optional<IgnoreRules> IgnoreRules::from_file(const std::filesystem::path& file, std::string base) {
  auto text = quillo::fs::read_file(file);
  if (!text) return std::nullopt;
  return IgnoreRules(std::move(base), *text);
}

// The path must be written in the same normalized form as base_. The base folder itself and paths
// outside it get None; with an empty or "." base the path is taken as already relative.
IgnoreMatch IgnoreRules::matched(std::string_view path, bool is_dir) const {
  if (rules_.empty()) return IgnoreMatch::None;
  if (base_.empty() || base_ == ".") return matched_relative(path, is_dir);
  if (!path_starts_with(path, base_) || path.size() == base_.size()) return IgnoreMatch::None;
  size_t skip = base_.size();
  // The base "/" already ends in its separator; any other base needs one more byte skipped:
  // "/v/a.md" below "/v" becomes "a.md".
  if (base_ != "/") ++skip;
  return matched_relative(path.substr(skip), is_dir);
}

// Judges only the entry itself, not its parents: "build/" ignores the folder "build" but gives
// None for "build/x.md". A caller must therefore not descend into an ignored folder.
IgnoreMatch IgnoreRules::matched_relative(std::string_view relative, bool is_dir) const {
  if (rules_.empty() || relative.empty()) return IgnoreMatch::None;
  size_t slash = relative.rfind('/');
  std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  // Later rules override earlier ones, so searching backwards can stop at the first hit.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (it->compiled->steps && run(*it->compiled->steps, it->anchored ? relative : name))
      return it->negated ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

std::optional<std::filesystem::path> global_excludes_file() {
  auto home = dirs::home_folder();
  std::optional<std::filesystem::path> xdg;
  // A relative XDG_CONFIG_HOME is passed over in favour of ".config" in the home folder.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && x[0] == '/') xdg = std::filesystem::path(x);
  else if (home) xdg = *home / ".config";
  std::optional<std::string> value;
  if (xdg) value = excludes_from_config(*xdg / "git" / "config");
  if (home) {
    // Read second so that a value in ~/.gitconfig replaces the one from the XDG file.
    if (auto v = excludes_from_config(*home / ".gitconfig")) value = v;
  }
  if (value) {
    if (value->rfind("~/", 0) == 0) {
      if (!home) return std::nullopt;
      return *home / value->substr(2);
    }
    return std::filesystem::path(*value);
  }
  // The default place when neither file sets a value. Its existence is not checked here;
  // IgnoreRules::from_file returns nothing if it cannot be read.
  if (xdg) return *xdg / "git" / "ignore";
  return std::nullopt;
}

}  // namespace quillo::vault_files
