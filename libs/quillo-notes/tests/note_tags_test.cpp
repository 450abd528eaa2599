/*
 * Checks that the tags of a note's front matter and body come out as one sorted list without
 * duplicates. A table of small notes fixes the rules, direct calls show that the extractor adds to
 * the caller's set, and a randomised test runs the general extractor and the YAML-based one over
 * the same data and requires equal sets.
 */
#include <gtest/gtest.h>

#include "quillo/notes/note_tags.hpp"

#include <random>

namespace {

using quillo::note_tags::get_note_tags;
using Tags = std::vector<std::string>;

// In the first case "Work" and "work" merge, '#Home' loses its hash, the plain number 3 is dropped
// and the body adds "later". Quoting makes a number a tag, and text with a space inside, such as
// "gamma delta", is none. Front matter must open on the first line and be closed; if it is
// malformed or unterminated its tags are lost, but body tags still count. Case folding leaves
// "Über" as it is, and byte order puts it after "größe".
TEST(NoteTags, FrontMatterAndBody) {
  struct Case {
    // Printed on a failure, since the note itself runs over several lines.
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
  // The set already holds an entry, to show that the extractor adds to it and does not replace it.
  std::set<std::string> tags{"kept"};
  quillo::note_tags::extract_frontmatter_tags_from_data("tags: [A, b]", tags);
  EXPECT_EQ(tags, (std::set<std::string>{"a", "b", "kept"}));
  quillo::note_tags::extract_frontmatter_tags_from_data("tags: [unclosed", tags);
  // Data that fails to parse adds nothing and removes nothing, so the three earlier tags remain.
  EXPECT_EQ(tags.size(), 3u);
}

// Front matter in the simple forms is read without the YAML parser; on any data, simple or not,
// the tags must be those the parser finds.
TEST(NoteTags, SimpleFrontMatterReadsAsYamlDoes) {
  const std::vector<std::string> keys = {"tags", "title", "aliases", "created", "Tags", "tag-s", "t_1", "9"};
  // Includes words and numbers that YAML may not read as strings, and characters with a meaning in
  // its syntax. The literal ending in "\x9f" is split before "e" because a hex escape would
  // otherwise take that letter as another digit.
  const std::vector<std::string> scalars = {
      "a", "project/alpha", "topic/ml/nlp", "2024-01-05", "true", "False", "null", "NULL", "1e5", "0x1F", "0o17",
      "12", "1.5", "a b", "a  b", "a,b", "'q'", "\"q\"", "#x", "a #c", "x: y", "x:y", "~", "-a", ".5", "Gr\xc3\xb6\xc3\x9f" "e",
      "a\t", "a ", "_x", "x.y", "x-y", "a/b c", "[a]", "{a: b}", "&anchor", "*alias", "!!str 1", "|", ">", "%x", "@x",
      "x y/z-1.0"};
  const std::vector<std::string> flows = {"[]", "[ ]", "[a, b]", "[a,b]", "[ a , b ]", "[a, , b]", "[a, b,]", "[a b, c]",
                                          "[#x]", "[a, [b]]", "[true, 1, x]", "[a, b] ", "[a", "[\"a\", b]"};
  // A fixed seed makes a failing round repeatable. Two picks within one expression may run in
  // either order, so a different compiler can build different data.
  std::mt19937 rng(7);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  for (int round = 0; round < 20000; ++round) {
    std::string data;
    int lines = 1 + int(rng() % 5);
    for (int l = 0; l < lines; ++l) {
      // Twelve equal chances: four for a scalar, two for a flow list, two for a block list, and
      // one for each of the other four forms.
      switch (rng() % 12) {
        case 0: case 1: case 2: case 3:
          data += pick(keys) + ": " + pick(scalars) + "\n";
          break;
        case 4: case 5:
          data += pick(keys) + ": " + pick(flows) + "\n";
          break;
        case 6: case 7: {
          data += pick(keys) + ":\n";
          int items = int(rng() % 4);
          // Two spaces in four lists out of five, otherwise zero to three. One item in ten ignores
          // this and uses a single space, which makes the list uneven.
          std::string indent(rng() % 5 == 0 ? rng() % 4 : 2, ' ');
          for (int i = 0; i < items; ++i) data += (rng() % 10 == 0 ? std::string(" ") : indent) + "- " + pick(scalars) + "\n";
          break;
        }
        case 8:
          data += pick({"", "# comment", "  ", "...", "- a", "tags:value", "key :x", "k: a\r", "  -a", "\tx: y"}) + "\n";
          break;
        case 9:
          data += pick(keys) + ":" + (rng() % 2 ? " " : "") + "\n";
          break;
        case 10:
          // The indented line continues a plain value: "tags: a" becomes the text "a continued",
          // which has a space and so gives no tag.
          data += pick(keys) + ": " + pick(scalars) + "\n  continued\n";
          break;
        default:
          // Adds weight to the key that matters, which the key list alone would give once in
          // eight, and makes repeated keys more common.
          data += "tags: " + pick(scalars) + "\n";
      }
    }
    // Both start from the same entry, so a reader that lost the caller's tags would differ from
    // one that kept them.
    std::set<std::string> fast{"kept"}, yaml{"kept"};
    quillo::note_tags::extract_frontmatter_tags_from_data(data, fast);
    quillo::note_tags::detail::extract_frontmatter_tags_with_yaml(data, yaml);
    // Stops at the first difference and prints the data that caused it.
    ASSERT_EQ(fast, yaml) << "front matter:\n" << data;
  }
}

}  // namespace
