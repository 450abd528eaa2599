#include "quillo/notes/note_tags.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <optional>
#include <type_traits>

#include "quillo/notes/markdown.hpp"
#include "quillo/notes/tag_syntax.hpp"

namespace quillo::note_tags {
namespace {

struct FrontMatter {
  std::optional<std::string_view> data;  // present only when the text opens with a block
  std::string_view body;
};

// The line starting at `start`: its text without line ending, and where the next line starts.
std::pair<std::string_view, size_t> line_at(std::string_view text, size_t start) {
  size_t lf = text.find('\n', start);
  size_t end = lf == std::string_view::npos ? text.size() : lf;
  size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
  std::string_view line = text.substr(start, end - start);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  return {line, next};
}

// A block is a first line "---" and the next line "---"; without a closing line there is no
// front matter and the whole text is body.
FrontMatter split_front_matter(std::string_view text) {
  auto [first, data_start] = line_at(text, 0);
  if (first != "---" || data_start >= text.size()) return {std::nullopt, text};
  size_t pos = data_start;
  while (pos < text.size()) {
    auto [line, next] = line_at(text, pos);
    if (line == "---") return {text.substr(data_start, pos - data_start), text.substr(next)};
    pos = next;
  }
  return {std::nullopt, text};
}

// A scalar as the JSON-like value of the front matter types it: only texts matter here. Plain
// scalars follow the YAML 1.2 core schema (null, booleans, integers and floats are not texts);
// quoted and block scalars, and scalars tagged !!str, are texts.
bool is_text_scalar(std::string_view tag, std::string_view s) {
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  static const char* const keywords[] = {"~",    "null", "Null",  "NULL",  "true", "True",
                                         "TRUE", "false", "False", "FALSE", ".inf", ".Inf",
                                         ".INF", "-.inf", "-.Inf", "-.INF", "+.inf", "+.Inf",
                                         "+.INF", ".nan", ".NaN", ".NAN"};
  if (s.empty()) return false;
  for (const char* k : keywords) {
    if (s == k) return false;
  }
  auto all = [](std::string_view t, auto pred) {
    if (t.empty()) return false;
    for (char c : t) {
      if (!pred(c)) return false;
    }
    return true;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view v(s);
  if (v.substr(0, 2) == "0o" && all(v.substr(2), [](char c) { return c >= '0' && c <= '7'; })) return false;
  if (v.substr(0, 2) == "0x" && all(v.substr(2), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      })) {
    return false;
  }
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  size_t i = 0;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < v.size() && digit(v[i])) ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && digit(v[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return true;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < v.size() && digit(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return true;
  }
  return i != v.size();
}

bool is_text_scalar(const YAML::Node& node) { return node.IsScalar() && is_text_scalar(node.Tag(), node.Scalar()); }

void add_tag(std::string_view candidate, std::set<std::string>& tags) {
  if (auto tag = tag_syntax::normalize_tag(candidate)) tags.insert(std::move(*tag));
}
// The same into a list that is sorted and made unique later.
void add_tag(std::string_view candidate, std::vector<std::string>& tags) {
  if (auto tag = tag_syntax::normalize_tag(candidate)) tags.push_back(std::move(*tag));
}

// One text of comma-separated tags.
template <class Tags>
void add_tags_text(std::string_view text, Tags& tags) {
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    add_tag(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), tags);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// The `tags` value: a list (its text items count), or one text of comma-separated tags. Any other
// type gives no tags.
void add_tags_value(const YAML::Node& value, std::set<std::string>& tags) {
  if (value.IsSequence()) {
    for (const auto& item : value) {
      if (is_text_scalar(item)) add_tag(item.Scalar(), tags);
    }
  } else if (is_text_scalar(value)) {
    add_tags_text(value.Scalar(), tags);
  }
}

// A plain scalar of the simple form: ASCII letters, digits and "_" first, then also "-", "/",
// "." and single spaces inside. Such a text means itself in YAML, in block and in flow context.
bool simple_scalar(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  if (!word(s.front()) || s.back() == ' ') return false;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (word(c) || c == '-' || c == '/' || c == '.') continue;
    if (c == ' ' && s[i - 1] != ' ') continue;
    return false;
  }
  return true;
}

// The `tags` value of front matter in the forms notes mostly use, read without the YAML parser:
// a mapping of keys (ASCII letters, digits, "_" and "-", at column 0, each once), every value a
// simple scalar, a flow list "[a, b]" of them, or nothing followed by block items "  - a" (all at
// one indentation of at least one space). Sets `simple` false for any other data, which the YAML
// parser then reads.
struct SimpleTags {
  bool simple = false;
  bool has_tags = false;
  bool list = false;  // the value is a list, else a scalar (or nothing)
  std::vector<std::string_view> items;
};

void simple_front_matter(std::string_view data, SimpleTags& out) {
  out.simple = out.has_tags = out.list = false;
  out.items.clear();
  // Each key once: checked at the end (any duplicate sends the data to the YAML parser, so it
  // matters only whether there is one).
  thread_local std::vector<std::string_view> keys;
  keys.clear();
  bool in_items = false;  // after "key:" with no value
  bool items_for_tags = false;
  size_t item_indent = 0;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t lf = data.find('\n', pos);
    std::string_view line = data.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    pos = lf == std::string_view::npos ? data.size() : lf + 1;
    if (line.empty() || line.size() > 1000) return;
    if (line[0] == ' ') {
      if (!in_items) return;
      size_t indent = line.find_first_not_of(' ');
      if (indent == std::string_view::npos || line.substr(indent, 2) != "- ") return;
      if (item_indent == 0) item_indent = indent;
      if (indent != item_indent) return;
      std::string_view item = line.substr(indent + 2);
      if (!simple_scalar(item)) return;
      if (items_for_tags) out.items.push_back(item);
      continue;
    }
    in_items = false;
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    for (char c : key)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
        return;
    keys.push_back(key);
    bool is_tags = key == "tags";
    std::string_view rest = line.substr(colon + 1);
    if (rest.empty()) {
      in_items = true;
      items_for_tags = is_tags;
      item_indent = 0;
      if (is_tags) {
        out.has_tags = true;
        out.list = true;  // a list when items follow, nothing when none do
        out.items.clear();
      }
      continue;
    }
    if (rest[0] != ' ') return;
    rest.remove_prefix(1);
    if (!rest.empty() && rest[0] == '[') {
      if (rest.back() != ']') return;
      std::string_view inner = rest.substr(1, rest.size() - 2);
      thread_local std::vector<std::string_view> items;
      items.clear();
      size_t start = inner.find_first_not_of(' ');
      if (start != std::string_view::npos) {
        for (;;) {
          size_t comma = inner.find(',', start);
          std::string_view item = inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
          while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
          while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
          if (!simple_scalar(item)) return;
          items.push_back(item);
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
      if (is_tags) {
        out.has_tags = true;
        out.list = true;
        out.items.assign(items.begin(), items.end());
      }
      continue;
    }
    if (!simple_scalar(rest)) return;
    if (is_tags) {
      out.has_tags = true;
      out.list = false;
      out.items.assign(1, rest);
    }
  }
  std::sort(keys.begin(), keys.end());
  out.simple = !keys.empty() && std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

}  // namespace

namespace detail {

void extract_frontmatter_tags_with_yaml(std::string_view data, std::set<std::string>& tags) {
  std::set<std::string> found;
  try {
    YAML::Node root = YAML::Load(std::string(data));
    if (root.IsMap()) {
      // A later duplicate key replaces an earlier one, as in the JSON-like value.
      std::optional<YAML::Node> value;
      for (const auto& entry : root) {
        if (entry.first.IsScalar() && entry.first.Scalar() == "tags") value.emplace(entry.second);
      }
      if (value) add_tags_value(*value, found);
    } else if (root.IsSequence() && root.size() == 1) {
      // A one-field record also reads from a list of exactly one item: that item is `tags`.
      add_tags_value(root[0], found);
    }
  } catch (...) {
    // Unreadable front matter contributes no tags; the body's tags still count.
    return;
  }
  tags.insert(found.begin(), found.end());
}

}  // namespace detail

namespace {

}  // namespace

namespace {

template <class Tags>
void add_frontmatter_tags(std::string_view data, Tags& tags) {
  // The YAML parser is the slowest step of reading a note; most front matter needs none.
  thread_local SimpleTags simple;
  simple_front_matter(data, simple);
  if (!simple.simple) {
    if constexpr (std::is_same_v<Tags, std::set<std::string>>) {
      detail::extract_frontmatter_tags_with_yaml(data, tags);
    } else {
      std::set<std::string> found;
      detail::extract_frontmatter_tags_with_yaml(data, found);
      tags.insert(tags.end(), found.begin(), found.end());
    }
    return;
  }
  for (std::string_view item : simple.items) {
    if (!is_text_scalar("?", item)) continue;
    if (simple.list) add_tag(item, tags);
    else add_tags_text(item, tags);
  }
}

}  // namespace

void extract_frontmatter_tags_from_data(std::string_view data, std::set<std::string>& tags) {
  add_frontmatter_tags(data, tags);
}

TagsAndWikiLinks get_note_tags_and_wikilinks(std::string_view text) {
  TagsAndWikiLinks out;
  get_note_tags_and_wikilinks(text, out.tags, [&](const markdown::WikiLinkLine& line) { out.link_lines.push_back(line); });
  return out;
}

void get_note_tags_and_wikilinks(std::string_view text, std::vector<std::string>& tags,
                                 const std::function<void(const markdown::WikiLinkLine&)>& on_line) {
  FrontMatter split = split_front_matter(text);
  // The body is the text's tail.
  markdown::extract_tags_and_wikilinks(text, text.size() - split.body.size(), tags, on_line);
  if (!split.data) return;
  const size_t body_tags = tags.size();
  add_frontmatter_tags(*split.data, tags);
  if (tags.size() == body_tags) return;
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
}

std::vector<std::string> get_note_tags(std::string_view text) {
  FrontMatter split = split_front_matter(text);
  std::vector<std::string> body = markdown::extract_tags(split.body);
  std::set<std::string> tags(body.begin(), body.end());
  if (split.data) extract_frontmatter_tags_from_data(*split.data, tags);
  return {tags.begin(), tags.end()};
}

}  // namespace quillo::note_tags
