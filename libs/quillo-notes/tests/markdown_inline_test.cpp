/*
 * Tests how the text of a line is split into inline spans such as links, tags, emphasis, code and
 * images. The main table writes each span as its kind, its values in square brackets where it has
 * any, then a colon and the source text it covers. Every row is also checked for gaps and
 * overlaps. Smaller tests cover the offset added to positions and the splitting of a wikilink into
 * target and alias.
 */
#include <gtest/gtest.h>

#include "../src/markdown_inline.hpp"
#include "span_text.hpp"

namespace {

using namespace quillo::markdown;
using quillo::markdown::testing::describe;
using quillo::markdown::testing::tiles;
using Spans = std::vector<std::string>;

// Text that fails to form a construct stays plain, or is tried again as a smaller one:
// "![x](doc.pdf)" is no image, so it becomes "!" and a link. Emphasis and code keep their content
// whole, which is why the wikilink inside bold gives no span of its own. In "\``a`" the escape
// uses up the first backtick, leaving a run of one that pairs with the last.
TEST(InlineSpans, Table) {
  // Web addresses keep balanced parentheses, so "Foo_(bar))" gives up only its last one, and
  // closing punctuation is left to the text. A tag cannot start right after a letter or a hyphen,
  // but it can after another '#'.
  struct Case {
    std::string text;
    Spans spans;
  } cases[] = {
      // Wikilinks.
      {"[[Note|Shown]]", {"Syntax:[[", "WikiLink[Note|Shown]:Note|Shown", "Syntax:]]"}},
      {"[[ Note | ]]", {"Syntax:[[", "WikiLink[Note]: Note | ", "Syntax:]]"}},
      {"[[]]", {"Text:[[]]"}},
      {"a [[b]] [[c", {"Text:a ", "Syntax:[[", "WikiLink[b]:b", "Syntax:]]", "Text: [[c"}},
      {"**bold [[Note]]**", {"Syntax:**", "Bold:bold [[Note]]", "Syntax:**"}},
      {"\\[[Note]]", {"Text:\\[[Note]]"}},
      // Web addresses.
      {"See https://example.com/page.",
       {"Text:See ", "Url[https://example.com/page]:https://example.com/page", "Text:."}},
      {"(https://en.wikipedia.org/wiki/Foo_(bar))",
       {"Text:(", "Url[https://en.wikipedia.org/wiki/Foo_(bar)]:https://en.wikipedia.org/wiki/Foo_(bar)",
        "Text:)"}},
      {"http://a.b/c] d", {"Url[http://a.b/c]:http://a.b/c", "Text:] d"}},
      {"xhttps://a.com", {"Text:xhttps://a.com"}},
      {"https://", {"Text:https://"}},
      {"https://...", {"Text:https://..."}},
      {"<https://a.com>", {"Text:<", "Url[https://a.com]:https://a.com", "Text:>"}},
      // Tags.
      {"#tag", {"Tag:#tag"}},
      {"(#tag)", {"Text:(", "Tag:#tag", "Text:)"}},
      {"##tag", {"Text:#", "Tag:#tag"}},
      {"C#", {"Text:C#"}},
      {"a-#b", {"Text:a-#b"}},
      {"issue#12", {"Text:issue#12"}},
      {"#/x", {"Text:#/x"}},
      {"#tag/", {"Text:#tag/"}},
      {"#a/b-c_d.", {"Tag:#a/b-c_d", "Text:."}},
      {"#Größe und #日本/東京!", {"Tag:#Größe", "Text: und ", "Tag:#日本/東京", "Text:!"}},
      // Escapes.
      {"\\*not\\*", {"Text:\\*not\\*"}},
      {"\\#not", {"Text:\\#not"}},
      {"a\\b #c", {"Text:a\\b ", "Tag:#c"}},
      // Emphasis.
      {"*a*", {"Syntax:*", "Italic:a", "Syntax:*"}},
      {"* a*", {"Text:* a*"}},
      {"*a *", {"Text:*a *"}},
      {"*a**", {"Syntax:*", "Italic:a", "Syntax:*", "Text:*"}},
      {"**b**", {"Syntax:**", "Bold:b", "Syntax:**"}},
      {"***x***", {"Syntax:***", "BoldItalic:x", "Syntax:***"}},
      {"__u__ _i_", {"Syntax:__", "Bold:u", "Syntax:__", "Text: ", "Syntax:_", "Italic:i", "Syntax:_"}},
      {"****", {"Syntax:**", "Bold:", "Syntax:**"}},
      {"**", {"Syntax:*", "Italic:", "Syntax:*"}},
      {"snake_case_name", {"Text:snake", "Syntax:_", "Italic:case", "Syntax:_", "Text:name"}},
      {"*a\\*b*", {"Syntax:*", "Italic:a\\*b", "Syntax:*"}},
      // Strikethrough.
      {"~~gone~~", {"Syntax:~~", "Strikethrough:gone", "Syntax:~~"}},
      {"~~x", {"Text:~~x"}},
      {"~~a\\~~b~~", {"Syntax:~~", "Strikethrough:a\\~~b", "Syntax:~~"}},
      {"~a~", {"Text:~a~"}},
      // Code spans.
      {"`a` ``b`c``",
       {"Syntax:`", "Code:a", "Syntax:`", "Text: ", "Syntax:``", "Code:b`c", "Syntax:``"}},
      {"``a`", {"Text:``a`"}},
      {"` #x [[y]] `", {"Syntax:`", "Code: #x [[y]] ", "Syntax:`"}},
      {"\\``a`", {"Text:\\`", "Syntax:`", "Code:a", "Syntax:`"}},
      // Links.
      {"[a [b] c](x)", {"Syntax:[", "Link[x]:a [b] c", "Syntax:](x)"}},
      {"[a](x (y))", {"Syntax:[", "Link[x]:a", "Syntax:](x (y))"}},
      {"[a](<b c.md>)", {"Syntax:[", "Link[b c.md]:a", "Syntax:](<b c.md>)"}},
      {"[a](x.md 'T')", {"Syntax:[", "Link[x.md]:a", "Syntax:](x.md 'T')"}},
      {"[a](my\\ photo.md)", {"Syntax:[", "Link[my photo.md]:a", "Syntax:](my\\ photo.md)"}},
      {"[a](https://x.org)", {"Syntax:[", "Link[https://x.org]:a", "Syntax:](https://x.org)"}},
      {"[](x)", {"Text:[](x)"}},
      {"[a]", {"Text:[a]"}},
      {"[a]( )", {"Text:[a]( )"}},
      {"[a](<>)", {"Text:[a](<>)"}},
      {"[`]`](x)", {"Syntax:[", "Link[x]:`]`", "Syntax:](x)"}},
      // Images.
      {"![x](doc.pdf)", {"Text:!", "Syntax:[", "Link[doc.pdf]:x", "Syntax:](doc.pdf)"}},
      {"![[Some note]]", {"Text:!", "Syntax:[[", "WikiLink[Some note]:Some note", "Syntax:]]"}},
      {"see ![[photo.png|Holiday]] now",
       {"Text:see ", "Syntax:![[", "Image[Holiday|photo.png]:photo.png|Holiday", "Syntax:]]",
        "Text: now"}},
      {"a ![pic](https://x.com/p.png?s=2) b",
       {"Text:a ", "Image[pic|https://x.com/p.png?s=2]:![pic](https://x.com/p.png?s=2)", "Text: b"}},
      {"![](a.png)", {"Image[|a.png]:![](a.png)"}},
      {"![x](diagram)", {"Image[x|diagram]:![x](diagram)"}},
      {"![x](/abs/a.png)", {"Text:!", "Syntax:[", "Link[/abs/a.png]:x", "Syntax:](/abs/a.png)"}},
  };
  for (const auto& c : cases) {
    auto spans = parse_inline_spans(c.text, 0);
    EXPECT_EQ(describe(c.text, spans), c.spans) << c.text;
    // The descriptions show kinds and content but no offsets, so a span at the wrong place with
    // the right text could pass without this second check.
    EXPECT_TRUE(tiles(c.text, spans, 0, c.text.size())) << c.text;
  }
}

TEST(InlineSpans, PositionsAreOffsetByBase) {
  std::string line = "- *a* #t";
  // The parser sees only the text after the list marker. With base 2 its offsets count from the
  // start of the whole line, which is why the spans are described against line and not against the
  // shortened text.
  auto spans = parse_inline_spans(std::string_view(line).substr(2), 2);
  EXPECT_EQ(describe(line, spans), (Spans{"Syntax:*", "Italic:a", "Syntax:*", "Text: ", "Tag:#t"}));
  EXPECT_TRUE(tiles(line, spans, 2, line.size()));
  // Empty text gives an empty list, not one span of zero length at the base.
  EXPECT_TRUE(parse_inline_spans("", 7).empty());
}

// Only the first '|' divides, so "a|b|c" has the alias "b|c". Both sides are trimmed, and an empty
// alias counts as none. An empty target is still returned, so the caller has to decide what to do
// with it.
TEST(InlineSpans, WikiLinkTargetAndAlias) {
  struct Case {
    const char* inner;
    WikiLinkTarget out;
  } cases[] = {
      {"Note", {"Note", std::nullopt}},
      {" Note | Shown ", {"Note", "Shown"}},
      {"Note|", {"Note", std::nullopt}},
      {" |x", {"", "x"}},
      {"a|b|c", {"a", "b|c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wiki_link_target_and_alias(c.inner), c.out) << c.inner;
}

}  // namespace
