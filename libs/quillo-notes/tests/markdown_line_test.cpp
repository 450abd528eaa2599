/*
 * Feeds notes line by line through a MarkdownParser and compares each result in three ways: by
 * line kind, by a text form of its spans, and by the coverage rule for that kind. Further tests
 * look at the parser's fields between calls, at exact byte offsets, and at the helpers that work
 * on a whole note or a table row. A parser carries its open fence and the previous line's kind
 * from one call to the next, so lines must go in note order and an unrelated note needs a parser
 * of its own.
 */
#include <gtest/gtest.h>

#include "../src/markdown_internal.hpp"

#include "quillo/notes/markdown.hpp"
#include "span_text.hpp"

namespace {

using namespace quillo::markdown;
using quillo::markdown::testing::covers;
using quillo::markdown::testing::describe;
using Spans = std::vector<std::string>;

// One input line with its expected result. The spans are in the form `describe` writes,
// "Kind[payload]:covered text", so a case states what is covered and leaves the byte offsets to
// `covers`.
struct Line {
  std::string text;
  LineKind kind;
  Spans spans;
};

// Each case is a note: its lines go through one parser in order.
TEST(MarkdownLine, Table) {
  // The same text can change kind with the line before it: "    - nested" is a bullet after "-
  // item", but code after a blank line or a paragraph. A fence closes on its own character in a
  // run at least as long as the opening one, with nothing but blanks after it: "```" leaves "````"
  // open, and "~~~ x" leaves "~~~" open. Runs of stars are decided by length: five make a rule,
  // while four and six are an empty Bold and an empty BoldItalic between their markers.
  std::vector<std::vector<Line>> notes = {
      // Blank lines.
      {{"", LineKind::Paragraph, {}}},
      {{"   ", LineKind::Paragraph, {"Text:   "}}},
      // Headings.
      {{"# Title", LineKind::heading(1), {"Syntax:# ", "Text:Title"}}},
      {{"  ## Sub #tag", LineKind::heading(2), {"Syntax:## ", "Text:Sub ", "Tag:#tag"}}},
      {{"###### six", LineKind::heading(6), {"Syntax:###### ", "Text:six"}}},
      {{"#", LineKind::heading(1), {"Syntax:#"}}},
      {{"#\tTab", LineKind::heading(1), {"Syntax:#\t", "Text:Tab"}}},
      {{"#Title", LineKind::Paragraph, {"Tag:#Title"}}},
      {{"####### x", LineKind::Paragraph, {"Text:####### x"}}},
      // Quotes.
      {{"> quote [[x]]", LineKind::Blockquote, {"Syntax:> ", "Text:quote ", "Syntax:[[", "WikiLink[x]:x", "Syntax:]]"}}},
      {{">q > r", LineKind::Blockquote, {"Syntax:>", "Text:q > r"}}},
      // Lists and tasks.
      {{"- [ ]", LineKind::BulletItem, {"Syntax:- ", "Text:[ ]"}}},
      {{"- [ ] ", LineKind::TaskOpen, {"Syntax:- [ ] "}}},
      {{"* [x] done", LineKind::TaskDone, {"Syntax:* [x] ", "Text:done"}}},
      {{"+ [X] #t", LineKind::TaskDone, {"Syntax:+ [X] ", "Tag:#t"}}},
      {{"+ item", LineKind::BulletItem, {"Syntax:+ ", "Text:item"}}},
      {{"-item", LineKind::Paragraph, {"Text:-item"}}},
      {{"1234567890. x", LineKind::OrderedItem, {"Syntax:1234567890. ", "Text:x"}}},
      {{"3) x", LineKind::OrderedItem, {"Syntax:3) ", "Text:x"}}},
      {{"3.x", LineKind::Paragraph, {"Text:3.x"}}},
      {{"- item", LineKind::BulletItem, {"Syntax:- ", "Text:item"}},
       {"    - nested", LineKind::BulletItem, {"Syntax:- ", "Text:nested"}},
       {"\t1. deeper", LineKind::OrderedItem, {"Syntax:1. ", "Text:deeper"}}},
      {{"- item", LineKind::BulletItem, {"Syntax:- ", "Text:item"}},
       {"", LineKind::Paragraph, {}},
       {"    - nested", LineKind::CodeBlock, {"Code:    - nested"}}},
      {{"para", LineKind::Paragraph, {"Text:para"}},
       {"    - nested", LineKind::CodeBlock, {"Code:    - nested"}}},
      // Rules.
      {{"***", LineKind::Rule, {"Syntax:***"}}},
      {{"* * *", LineKind::Rule, {"Syntax:* * *"}}},
      {{"- - -", LineKind::Rule, {"Syntax:- - -"}}},
      {{"___  ", LineKind::Rule, {"Syntax:___  "}}},
      {{"******", LineKind::Paragraph, {"Syntax:***", "BoldItalic:", "Syntax:***"}}},
      {{"*****", LineKind::Rule, {"Syntax:*****"}}},
      {{"****", LineKind::Paragraph, {"Syntax:**", "Bold:", "Syntax:**"}}},
      {{"--", LineKind::Paragraph, {"Text:--"}}},
      // Fences and code.
      {{"````", LineKind::CodeFence, {"Syntax:````"}},
       {"```", LineKind::CodeBlock, {"Code:```"}},
       {"# not a heading", LineKind::CodeBlock, {"Code:# not a heading"}},
       {"", LineKind::CodeBlock, {}},
       {"```` ", LineKind::CodeFence, {"Syntax:```` "}},
       {"#after", LineKind::Paragraph, {"Tag:#after"}}},
      {{"~~~", LineKind::CodeFence, {"Syntax:~~~"}},
       {"```", LineKind::CodeBlock, {"Code:```"}},
       {"~~~~~", LineKind::CodeFence, {"Syntax:~~~~~"}}},
      {{"~~~ a`b", LineKind::CodeFence, {"Syntax:~~~ a`b"}},
       {"~~~ x", LineKind::CodeBlock, {"Code:~~~ x"}}},
      {{"```js`x", LineKind::Paragraph, {"Text:```js`x"}}},
      {{"   ```js", LineKind::CodeFence, {"Syntax:   ```js"}},
       {"    ```", LineKind::CodeBlock, {"Code:    ```"}},
       {"```", LineKind::CodeFence, {"Syntax:```"}}},
      {{"    ```", LineKind::CodeBlock, {"Code:    ```"}}},
      {{"    code #x", LineKind::CodeBlock, {"Code:    code #x"}}},
      {{"\tcode", LineKind::CodeBlock, {"Code:\tcode"}}},
      {{"  \tcode", LineKind::CodeBlock, {"Code:  \tcode"}}},
      {{"   text", LineKind::Paragraph, {"Text:   text"}}},
      // Image lines.
      {{"  ![[pic.png]]  ", LineKind::ImageLine,
        {"Text:  ", "Syntax:![[", "Image[pic.png|pic.png]:pic.png", "Syntax:]]", "Text:  "}}},
      {{"![[pic.png|A cat]]", LineKind::ImageLine,
        {"Syntax:![[", "Image[A cat|pic.png]:pic.png|A cat", "Syntax:]]"}}},
      {{"![x](diagram)", LineKind::ImageLine, {"Image[x|diagram]:![x](diagram)"}}},
      {{"  ![x](my pic.png 'T') ", LineKind::ImageLine,
        {"Text:  ", "Image[x|my pic.png]:![x](my pic.png 'T')", "Text: "}}},
      {{"![x](https://x.com/a.png?q=1)", LineKind::Paragraph,
        {"Image[x|https://x.com/a.png?q=1]:![x](https://x.com/a.png?q=1)"}}},
      {{"![a](a.png) text", LineKind::Paragraph, {"Image[a|a.png]:![a](a.png)", "Text: text"}}},
      {{"x[alt](pic.png)", LineKind::Paragraph, {"Text:x", "Syntax:[", "Link[pic.png]:alt", "Syntax:](pic.png)"}}},
      {{"![[Meeting notes]]", LineKind::Paragraph,
        {"Text:!", "Syntax:[[", "WikiLink[Meeting notes]:Meeting notes", "Syntax:]]"}}},
      // Tables.
      {{"| a | b |", LineKind::TableRow,
        {"Syntax:|", "Text: a ", "Syntax:|", "Text: b ", "Syntax:|"}}},
      {{"| --- | :---: |", LineKind::TableDelimiter, {"Syntax:| --- | :---: |"}}},
      {{"---|---", LineKind::TableDelimiter, {"Syntax:---|---"}}},
      {{"| -- | --- |", LineKind::TableRow, {"Syntax:|", "Text: -- ", "Syntax:|", "Text: --- ", "Syntax:|"}}},
      {{"a | b", LineKind::Paragraph, {"Text:a | b"}}},
      {{"a | b | c", LineKind::TableRow, {"Text:a ", "Syntax:|", "Text: b ", "Syntax:|", "Text: c"}}},
      {{"| a |", LineKind::Paragraph, {"Text:| a |"}}},
      {{"| [[x|y]] | z |", LineKind::TableRow,
        {"Syntax:|", "Text: ", "Syntax:[[", "WikiLink[x|y]:x|y", "Syntax:]]", "Text: ", "Syntax:|",
         "Text: z ", "Syntax:|"}}},
      {{"  | `a|b` | \\| |", LineKind::TableRow,
        {"Text:  ", "Syntax:|", "Text: ", "Syntax:`", "Code:a|b", "Syntax:`", "Text: ", "Syntax:|",
         "Text: \\| ", "Syntax:|"}}},
      {{"a \\| b | c", LineKind::Paragraph, {"Text:a \\| b | c"}}},
      // Paragraphs.
      {{"Plain **bold** and #tag", LineKind::Paragraph,
        {"Text:Plain ", "Syntax:**", "Bold:bold", "Syntax:**", "Text: and ", "Tag:#tag"}}},
  };
  for (const auto& note : notes) {
    // A new parser for each note: the "~~~ a`b" note ends with its fence still open, and a shared
    // parser would read the notes after it as code.
    MarkdownParser parser;
    for (const auto& line : note) {
      ParsedLine parsed = parser.parse_line(line.text);
      // The kind is compared by name as well as by value, so that a mismatch is also reported by
      // name.
      EXPECT_EQ(line_kind_name(parsed.kind), line_kind_name(line.kind)) << line.text;
      EXPECT_EQ(parsed.kind, line.kind) << line.text;
      // `describe` cuts the text out of the line by the span's offsets, so a wrong offset mostly
      // shows up as wrong text.
      EXPECT_EQ(describe(line.text, parsed.spans), line.spans) << line.text;
      // Catches what the strings can't show, such as a span that points at a second copy of the
      // same text: the spans must also join up from the line's start, or from its indentation for
      // marked kinds.
      EXPECT_TRUE(covers(line.text, parsed)) << line.text;
    }
  }
}

// Follows one parser through an item, a fence and a blank line, to pin down which fields each of
// them sets or clears.
TEST(MarkdownLine, ParserState) {
  MarkdownParser parser;
  EXPECT_FALSE(parser.in_fence);
  // No line has been read yet, so there is no previous kind. A blank line brings back this same
  // state.
  EXPECT_FALSE(parser.previous_kind);
  parser.parse_line("- a");
  EXPECT_EQ(parser.previous_kind, LineKind(LineKind::BulletItem));
  parser.parse_line("~~~~");
  EXPECT_TRUE(parser.in_fence);
  EXPECT_EQ(parser.fence_char, '~');
  // The length of the opening run is kept because the closing run is measured against it.
  EXPECT_EQ(parser.fence_len, 4u);
  parser.parse_line("  ");
  // A line of spaces clears the previous kind even inside a fence, but does not end the fence: the
  // next "~~~~" closes it, where it would otherwise have opened a new one.
  EXPECT_FALSE(parser.previous_kind);
  parser.parse_line("~~~~");
  EXPECT_FALSE(parser.in_fence);
  // Closing clears the character and the length along with the flag, so the three fence fields
  // change together.
  EXPECT_FALSE(parser.fence_char);
  EXPECT_FALSE(parser.fence_len);
  EXPECT_EQ(parser.previous_kind, LineKind(LineKind::CodeFence));
}

TEST(MarkdownLine, MarkerSpanStartsAfterIndentation) {
  MarkdownParser parser;
  // This item has to come first. Without it the line indented by four spaces would be a code block
  // and have no marker span.
  parser.parse_line("- item");
  ParsedLine nested = parser.parse_line("    - nested");
  ASSERT_FALSE(nested.spans.empty());
  // Offsets are bytes with an exclusive end: the marker "- " is at 4 and 5, so its span is 4 to 6.
  // The four spaces before it belong to no span.
  EXPECT_EQ(nested.spans[0], (Span{span::Syntax{}, 4, 6}));
}

TEST(MarkdownLine, WikiLinksInLine) {
  MarkdownParser parser;
  // Four bracket pairs give two links: the one with a blank target is dropped, and the embedded
  // picture is an image, not a link.
  auto links = parser.parse_wikilinks_in_line("see [[A|b]] and [[ |x]] [[C]] ![[p.png]]");
  ASSERT_EQ(links.size(), 2u);
  // The range takes in the brackets: "[[A|b]]" starts at 4 and its last bracket is at 10, which
  // makes the exclusive end 11.
  EXPECT_EQ(links[0], (WikiLinkSpan{"A", "b", 4, 11}));
  EXPECT_EQ(links[1], (WikiLinkSpan{"C", std::nullopt, 24, 29}));
  // It advances the parser like parse_line.
  parser.parse_wikilinks_in_line("```");
  EXPECT_TRUE(parser.in_fence);
  // The fence opened by the call before makes this line code, so its brackets are plain text.
  EXPECT_TRUE(parser.parse_wikilinks_in_line("[[inside code]]").empty());
}

TEST(MarkdownLine, ExtractTags) {
  // Tags count in paragraphs, headings, quotes, list items and table cells. Those in fenced or
  // indented code, in a code span, inside bold text or in a wiki link do not. "#a #A" becomes one
  // entry because case is folded before duplicates are removed, and the result comes back sorted
  // rather than in note order.
  std::string note =
      "#a #A\n"
      "```\n#fenced\n```\n"
      "`#span` #b\r\n"
      "    #indented\n"
      "# H #head\n"
      "> #quote\n"
      "- #li\n"
      "| #cell | x |\n"
      "**#bold** [[#wiki]] #Größe\n"
      "#last";
  EXPECT_EQ(extract_tags(note),
            (std::vector<std::string>{"a", "b", "cell", "größe", "head", "last", "li", "quote"}));
  EXPECT_TRUE(extract_tags("").empty());
}

TEST(MarkdownLine, NoteLines) {
  // A carriage return is dropped when a line feed follows it. The one after "c" ends the text
  // without a line feed, so it stays part of the line.
  EXPECT_EQ(note_lines("a\r\nb\n\nc\r"), (std::vector<std::string_view>{"a", "b", "", "c\r"}));
  // A line feed ends a line and does not start another, so "a\n" is one line, "\n" is one empty
  // line and "" is none.
  EXPECT_EQ(note_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(note_lines("\n"), (std::vector<std::string_view>{""}));
  EXPECT_TRUE(note_lines("").empty());
}

TEST(MarkdownLine, TableHelpers) {
  // The pipes at 9 and 18 are missing from the result because they lie inside the wiki link and
  // the code span; the other four separate cells.
  std::string_view row = "| a | [[x|y]] | `b|c` |";
  auto pipes = unescaped_pipe_positions(row);
  EXPECT_EQ(pipes, (std::vector<size_t>{0, 4, 14, 22}));
  // Cells keep their spaces. The empty pieces outside the two outer pipes are not cells, whereas
  // in "a|b", which has no outer pipes, the text at both ends counts.
  EXPECT_EQ(table_cells(row, pipes), (std::vector<std::string_view>{" a ", " [[x|y]] ", " `b|c` "}));
  EXPECT_EQ(table_cells("a|b", {1}), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_TRUE(unescaped_pipe_positions("no pipes").empty());
  // Brackets that never close protect nothing, so the pipe at 4 still counts.
  EXPECT_EQ(unescaped_pipe_positions("[[a | b"), (std::vector<size_t>{4}));
  // A level needs one to six hashes followed by a blank or the end of the line, so "###x" and
  // seven hashes have none.
  EXPECT_EQ(heading_level("### x"), 3);
  EXPECT_EQ(heading_level("###"), 3);
  EXPECT_FALSE(heading_level("###x"));
  EXPECT_FALSE(heading_level("####### x"));
  EXPECT_FALSE(heading_level(""));
  // An empty line gets no span at all rather than one of length zero, which is what `covers`
  // expects of it.
  EXPECT_TRUE(syntax_span_for_line(0).empty());
  EXPECT_EQ(syntax_span_for_line(3), (std::vector<Span>{{span::Syntax{}, 0, 3}}));
}

}  // namespace
