#include "quillo/notes/note_tags.hpp"

#include <yaml-cpp/yaml.h>

#include <optional>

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
bool is_text_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return false;
  const std::string& tag = node.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return true;
  const std::string& s = node.Scalar();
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

void add_tag(std::string_view candidate, std::set<std::string>& tags) {
  if (auto tag = tag_syntax::normalize_tag(candidate)) tags.insert(std::move(*tag));
}

// The `tags` value: a list (its text items count), or one text of comma-separated tags. Any other
// type gives no tags.
void add_tags_value(const YAML::Node& value, std::set<std::string>& tags) {
  if (value.IsSequence()) {
    for (const auto& item : value) {
      if (is_text_scalar(item)) add_tag(item.Scalar(), tags);
    }
  } else if (is_text_scalar(value)) {
    std::string_view text = value.Scalar();
    size_t start = 0;
    while (true) {
      size_t comma = text.find(',', start);
      add_tag(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), tags);
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
}

}  // namespace

void extract_frontmatter_tags_from_data(std::string_view data, std::set<std::string>& tags) {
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

std::vector<std::string> get_note_tags(std::string_view text) {
  FrontMatter split = split_front_matter(text);
  std::vector<std::string> body = markdown::extract_tags(split.body);
  std::set<std::string> tags(body.begin(), body.end());
  if (split.data) extract_frontmatter_tags_from_data(*split.data, tags);
  return {tags.begin(), tags.end()};
}

}  // namespace quillo::note_tags
