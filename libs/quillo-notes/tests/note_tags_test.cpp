#include <gtest/gtest.h>

#include "quillo/notes/note_tags.hpp"

namespace {

using quillo::note_tags::get_note_tags;
using Tags = std::vector<std::string>;

TEST(NoteTags, FrontMatterAndBody) {
  struct Case {
    const char* name;
    std::string text;
    Tags tags;
  } cases[] = {
      {"list", "---\ntags: [Work, '#Home', 3, work]\n---\n#home #Later\n", {"home", "later", "work"}},
      {"block list", "---\ntitle: x\ntags:\n  - a/b\n  - - nested\n  - {k: v}\n  - true\n---\n", {"a/b"}},
      {"comma text", "---\ntags: 'alpha, beta,,gamma delta'\n---\n", {"alpha", "beta"}},
      {"plain text", "---\ntags: one, #two\n---\n", {"one"}},
      {"number", "---\ntags: 12\n---\n#body", {"body"}},
      {"quoted number", "---\ntags: '12'\n---\n", {"12"}},
      {"plain numbers in a list", "---\ntags: [12, 1.5, 0x1F, \"7\", 1e3, x1]\n---\n", {"7", "x1"}},
      {"null and bools", "---\ntags: [null, ~, True, false, yes]\n---\n", {"yes"}},
      {"empty value", "---\ntags:\n---\n#b", {"b"}},
      {"null value", "---\ntags: null\n---\n", {}},
      {"mapping", "---\ntags: {a: 1}\n---\n#b", {"b"}},
      {"boolean", "---\ntags: true\n---\n", {}},
      {"block scalar", "---\ntags: |\n  a, b\n---\n", {"a", "b"}},
      {"key is case-sensitive", "---\nTags: [a]\n---\n", {}},
      {"one-item list", "---\n- [x, Y]\n---\n", {"x", "y"}},
      {"one-item text", "---\n- solo\n---\n", {"solo"}},
      {"longer list", "---\n- a\n- b\n---\n#c", {"c"}},
      {"scalar document", "---\njust text\n---\n", {}},
      {"empty block", "---\n---\n#b", {"b"}},
      {"malformed yaml", "---\ntags: [a\n---\n#b", {"b"}},
      {"unterminated block", "---\ntags: [a]\n#b", {"b"}},
      {"not at the start", "\n---\ntags: [a]\n---\n", {}},
      {"crlf", "---\r\ntags: x\r\n---\r\n#y\r\n", {"x", "y"}},
      {"front matter lines are no body", "---\ntitle: '#nottag'\n---\n#real", {"real"}},
      {"code is no body tag", "```\n#fenced\n```\n    #indented\n`#span`\n", {}},
      {"sorted by bytes", "#ab #a/b #a-c", {"a-c", "a/b", "ab"}},
      {"unicode tag in both places", "---\ntags: [Größe]\n---\n#Größe #Über", {"größe", "Über"}},
      {"duplicate key, later wins", "---\ntags: [a]\ntags: [b]\n---\n", {"b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_note_tags(c.text), c.tags) << c.name;
}

TEST(NoteTags, ExtractFromData) {
  std::set<std::string> tags{"kept"};
  quillo::note_tags::extract_frontmatter_tags_from_data("tags: [A, b]", tags);
  EXPECT_EQ(tags, (std::set<std::string>{"a", "b", "kept"}));
  quillo::note_tags::extract_frontmatter_tags_from_data("tags: [unclosed", tags);
  EXPECT_EQ(tags.size(), 3u);
}

}  // namespace
