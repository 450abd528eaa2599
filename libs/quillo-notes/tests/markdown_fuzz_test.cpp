// Seeded random lines and notes: the scans never crash, their spans tile the line on character
// boundaries, the memoised matchers agree with plain scans, and the work stays linear.

#include <gtest/gtest.h>

#include "../src/markdown_internal.hpp"

#include <random>

#include "quillo/notes/markdown.hpp"
#include "quillo/notes/note_tags.hpp"
#include "quillo/notes/tag_syntax.hpp"
#include "../src/markdown_inline.hpp"
#include "span_text.hpp"

namespace {

using namespace quillo::markdown;
using quillo::markdown::testing::covers;
using quillo::markdown::testing::tiles;

// Pieces that start or end constructs, mixed with plain and multi-byte text.
const std::vector<std::string> kPieces = {
    "[", "]", "[[", "]]", "(", ")", "`", "``", "```", "*", "**", "_", "__", "~", "~~", "~~~",
    "\\", "#", "##", "!", "![", "![[", "<", ">", "\"", "'", " ", "  ", "\t", "|", "-", "+", "1.",
    ":", ".", "/", "http://", "https://x.y/", "a", "b", "tag", "x.png", "ö", "ß", "日本", "\u3000",
    "\u00a0", "😀", "> ", "- [ ] ", "    ", "---", "\n"};

// The count is of draws, not bytes. A line feed that is not wanted uses up its draw, so the text
// can be shorter than asked for, or even empty.
std::string random_text(std::mt19937_64& rng, size_t pieces, bool line_feeds) {
  std::uniform_int_distribution<size_t> pick(0, kPieces.size() - 1);
  std::string out;
  for (size_t i = 0; i < pieces; ++i) {
    const std::string& p = kPieces[pick(rng)];
    if (p == "\n" && !line_feeds) continue;
    out += p;
  }
  return out;
}

// Plain scans to compare the memoised matchers with.
std::optional<size_t> plain_code_close(std::string_view t, size_t pos) {
  // k is the length of the opening run, and only a run of exactly that length closes it. In
  // "``a`b``" from 0, k is 2, the single backtick at 3 is passed over and the result is 5.
  size_t k = 0;
  while (pos + k < t.size() && t[pos + k] == '`') ++k;
  for (size_t q = pos + k; q < t.size();) {
    if (t[q] != '`') {
      ++q;
      continue;
    }
    size_t u = 0;
    while (q + u < t.size() && t[q + u] == '`') ++u;
    if (u == k) return q;
    q += u;
  }
  return std::nullopt;
}

// Expects pos to be on a '[' and returns the index of its partner. In "[a[b]c]" from 0, the inner
// pair raises depth to 1 and lowers it again, so the ']' at 6 matches.
std::optional<size_t> plain_bracket(std::string_view t, size_t pos) {
  size_t depth = 0;
  for (size_t i = pos + 1; i < t.size();) {
    char c = t[i];
    if (c == '\\') {
      // The escaped byte is skipped unseen, even a line feed. After a trailing backslash i passes
      // the end, which the loop condition catches.
      i += 2;
    } else if (c == '`') {
      size_t k = 0;
      while (i + k < t.size() && t[i + k] == '`') ++k;
      auto close = plain_code_close(t, i);
      // A closed code span is jumped over whole, so brackets inside it do not count: in "[`]`]"
      // the scan goes from 1 to 4 and returns 4. A run with no partner is plain text, and only the
      // run itself is skipped.
      i = close ? *close + k : i + k;
    } else if (c == '[') {
      ++depth;
      ++i;
    } else if (c == ']') {
      if (depth == 0) return i;
      --depth;
      ++i;
    } else if (c == '\n') {
      // A bracket pair may not span lines, so an unescaped line feed outside a code span ends the
      // search.
      return std::nullopt;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

// Whether two parsers stand in the same state between lines.
::testing::AssertionResult same_state(const MarkdownParser& a, const MarkdownParser& b) {
  // These four fields are the state compared between lines: whether a fence is open, its character
  // and length, and the kind of the line before. The length matters because a shorter run does not
  // close a fence.
  if (a.in_fence == b.in_fence && a.fence_char == b.fence_char && a.fence_len == b.fence_len &&
      a.previous_kind == b.previous_kind)
    return ::testing::AssertionSuccess();
  auto state = [](const MarkdownParser& p) {
    // Rebuilds the fence as it would be written, such as "~~~~" for length 4. With no length set
    // the string is empty, so the fallback character is never shown.
    const std::string fence(p.fence_len.value_or(0), p.fence_char.value_or('-'));
    return std::string(p.in_fence ? "in the fence " : "outside the fence ") + fence + ", after " +
           (p.previous_kind ? std::string(line_kind_name(*p.previous_kind)) : "nothing");
  };
  return ::testing::AssertionFailure() << state(a) << " / " << state(b);
}

TEST(MarkdownFuzz, SpansTileEveryLine) {
  // The fixed seed makes a failing round come back on the next run with the same standard library.
  std::mt19937_64 rng(20240611);
  for (int round = 0; round < 4000; ++round) {
    std::string text = random_text(rng, 1 + rng() % 40, false);
    auto spans = parse_inline_spans(text, 3);
    // The spans were parsed with base 3, so three spaces go in front of the text to make their
    // offsets index the string being checked.
    ASSERT_TRUE(tiles(std::string(3, ' ') + text, spans, 3, text.size() + 3)) << text;
  }
  for (int round = 0; round < 600; ++round) {
    std::string note = random_text(rng, 1 + rng() % 200, true);
    // One parser serves the whole note, as an open fence or a list item carries over to later
    // lines. A new note needs a new parser.
    MarkdownParser parser;
    for (std::string_view line : note_lines(note)) {
      ParsedLine parsed = parser.parse_line(line);
      ASSERT_TRUE(covers(line, parsed)) << line_kind_name(parsed.kind) << ": " << line;
    }
    for (const auto& tag : quillo::note_tags::get_note_tags(note)) {
      // Tags are reported already normalised, so normalising one again must succeed and change
      // nothing.
      ASSERT_TRUE(quillo::tag_syntax::normalize_tag(tag) == tag) << tag;
    }
  }
}

// Skipping a line moves the parser on exactly as parsing it does, so callers may skip the lines
// that cannot hold what they look for.
TEST(MarkdownFuzz, SkippingALineLeavesTheParserAsParsingItDoes) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 600; ++round) {
    std::string note = random_text(rng, 1 + rng() % 200, true);
    // The first parser reads every line and serves as the reference; the second skips about half
    // of them at random.
    MarkdownParser parsing, skipping;
    for (std::string_view line : note_lines(note)) {
      ParsedLine parsed = parsing.parse_line(line);
      if (rng() % 2) {
        skipping.skip_line(line);
      } else {
        ParsedLine again = skipping.parse_line(line);
        // Equal results here show that the lines skipped earlier left nothing out that this line
        // depends on.
        ASSERT_TRUE(again == parsed) << line;
      }
      // Checked after every line, so a failure names the line where the two parsers part, not a
      // later one that merely shows it.
      ASSERT_TRUE(same_state(skipping, parsing)) << line;
    }
  }
}

// Reading a line for its tags and wikilinks gives exactly those of reading it whole, and moves
// the parser on the same way.
TEST(MarkdownFuzz, ReadingForMarksKeepsTheTagsAndWikiLinksOfAFullReading) {
  std::mt19937_64 rng(31);
  for (int round = 0; round < 1500; ++round) {
    std::string note = random_text(rng, 1 + rng() % 200, true);
    MarkdownParser full, marks;
    for (std::string_view line : note_lines(note)) {
      ParsedLine all = full.parse_line(line);
      // The expected marks are filtered out of the full reading, so order and offsets must match
      // as well as content.
      std::vector<Span> want;
      for (auto& s : all.spans)
        if (is<span::Tag>(s) || is<span::WikiLink>(s)) want.push_back(s);
      ParsedLine got = marks.parse_marks(line);
      ASSERT_TRUE(got.spans == want) << line;
      // The kind must agree even on lines without marks, since the next line is read in its light.
      ASSERT_TRUE(got.kind == all.kind) << line;
      ASSERT_TRUE(same_state(marks, full)) << line;
    }
  }
  // The same comparison one level down, on inline text without a parser. The base of 2 checks that
  // both functions shift their offsets alike.
  for (int round = 0; round < 4000; ++round) {
    std::string text = random_text(rng, 1 + rng() % 40, false);
    std::vector<Span> want;
    for (auto& s : parse_inline_spans(text, 2))
      if (is<span::Tag>(s) || is<span::WikiLink>(s)) want.push_back(s);
    ASSERT_TRUE(parse_inline_marks(text, 2) == want) << text;
  }
}

// Tags and wikilinks read together give what reading each alone gives, with or without front
// matter, also when the front matter leaves a code fence open.
TEST(MarkdownFuzz, TagsAndWikiLinksInOneReadingMatchSeparateReadings) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> heads = {"", "---\ntags: [a, b]\n---\n", "---\n```\n---\n", "---\n- [[x]] #y\n--- \n",
                                          "---\n~~~\nk: v\n---\r\n"};
  for (int round = 0; round < 1500; ++round) {
    // The rounds cycle through the five heads, so each one, the empty head included, gets 300
    // random bodies.
    std::string note = heads[round % heads.size()] + random_text(rng, 1 + rng() % 200, true);
    auto both = quillo::note_tags::get_note_tags_and_wikilinks(note);
    ASSERT_EQ(both.tags, quillo::note_tags::get_note_tags(note)) << note;
    MarkdownParser parser;
    std::vector<WikiLinkLine> lines;
    uint32_t number = 0;
    for (std::string_view line : note_lines(note)) {
      // Numbers start at 1 and count every line, front matter and lines without links included, so
      // the increment must come before the filter below.
      WikiLinkLine l{++number, line, parser.parse_wikilinks_in_line(line)};
      if (!l.links.empty()) lines.push_back(std::move(l));
    }
    // This has to stop the test on failure, because the loop below indexes both lists by the
    // length of one.
    ASSERT_EQ(both.link_lines.size(), lines.size()) << note;
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(both.link_lines[i].number, lines[i].number) << note;
      ASSERT_EQ(both.link_lines[i].text, lines[i].text) << note;
      ASSERT_TRUE(both.link_lines[i].links == lines[i].links) << note;
    }
  }
}

// The one reading passes over the lines that hold neither tag nor wikilink without reading them
// whole; what such a line is (blank, a list item, a rule, a fence, code) still decides how the
// next lines read, as a full reading of every line has it.
TEST(MarkdownFuzz, TheLinesPassedOverDecideTheNextLinesAsAFullReadingDoes) {
  // Four spaces of indent mean code unless the line before is a list item, so most cases put a
  // different line above an indented "- [[A]]" and see whether the link survives. The fence cases
  // check which lines open or close a fence, and the marks after it show which way it went.
  struct Case {
    const char* name;
    std::string note;
    std::vector<std::string> targets;  // every wikilink's, in order
    std::vector<std::string> tags;
  } cases[] = {
      {"item nested under an item", "- a\n    - [[A]] #t\n", {"A"}, {"t"}},
      {"item under a paragraph is code", "a\n    - [[A]] #t\n", {}, {}},
      {"task, then nested", "- [ ] a\n    - [[A]]\n", {"A"}, {}},
      {"ordered, then nested", "1. a\n    2) [[A]]\n", {"A"}, {}},
      {"two levels down", "- a\n    - b\n        - [[A]]\n", {"A"}, {}},
      {"a blank line ends the list", "- a\n\n    - [[A]]\n", {}, {}},
      {"a whitespace line ends it too", "- a\n \t\n    - [[A]]\n", {}, {}},
      {"a rule is no item", "- - -\n    - [[A]]\n", {}, {}},
      {"nor a starred rule", "* * *\n    * [[A]] #t\n", {}, {}},
      {"a dashed item that is no rule", "- -\n    - [[A]]\n", {"A"}, {}},
      {"a quote is no item", "> a\n    - [[A]]\n", {}, {}},
      {"code between ends the list", "- a\n    b\n    - [[A]]\n", {}, {}},
      {"an indented item under an item is one", "- a\n    - b\n    - [[A]]\n", {"A"}, {}},
      {"an indented item under a paragraph is code, and so is the next", "a\n    - b\n    - [[A]]\n", {}, {}},
      {"a heading is no item", "# a\n    - [[A]]\n", {}, {}},
      {"a fence hides", "```\n- [[A]] #t\n```\n[[B]] #u\n", {"B"}, {"u"}},
      {"a shorter fence does not close", "~~~~\n~~~\n[[A]]\n~~~~\n[[B]]\n", {"B"}, {}},
      {"another fence character does not close", "```\n~~~\n[[A]]\n```\n[[B]]\n", {"B"}, {}},
      {"a closing fence with text is none", "```\n``` x\n[[A]]\n```\n[[B]]\n", {"B"}, {}},
      {"three spaces still fence", "   ```\n[[A]]\n", {}, {}},
      {"four spaces are code, not a fence", "    ```\n[[A]]\n", {"A"}, {}},
      {"a tab is no fence indent", "\t```\n[[A]]\n", {"A"}, {}},
      {"a backtick after the run is no fence", "```x`\n[[A]]\n", {"A"}, {}},
      {"an unclosed fence hides the rest", "text\n```\n[[A]]\n- b\n    - [[B]]\n", {}, {}},
      {"a list inside front matter", "---\n- a\n---\n    - [[A]] #t\n", {}, {"a"}},
      {"front matter that opens a fence", "---\n```\n---\n#t [[A]]\n```\n#u [[B]]\n", {"B"}, {"t"}},
  };
  // The last case shows tags and links following different states. For links the fence opened in
  // the front matter is still open, so [[A]] is hidden, the later fence line closes it and [[B]]
  // counts. Tags are read afresh after the front matter: "t" counts, then that same fence line
  // opens a fence and hides "u".
  for (const auto& c : cases) {
    auto both = quillo::note_tags::get_note_tags_and_wikilinks(c.note);
    std::vector<std::string> targets;
    for (const auto& line : both.link_lines)
      for (const auto& l : line.links) targets.push_back(l.target);
    EXPECT_EQ(targets, c.targets) << c.name;
    EXPECT_EQ(both.tags, c.tags) << c.name;
    // And as the separate readings have them.
    EXPECT_EQ(both.tags, quillo::note_tags::get_note_tags(c.note)) << c.name;
    MarkdownParser parser;
    std::vector<std::string> each;
    for (std::string_view line : note_lines(c.note))
      for (const auto& l : parser.parse_wikilinks_in_line(line)) each.push_back(l.target);
    EXPECT_EQ(targets, each) << c.name;
  }
}

TEST(MarkdownFuzz, InvalidBytesNeverCrash) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 63, so empty input is covered, and the bytes include NUL and broken
    // UTF-8.
    std::string bytes(rng() % 64, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 256);
    auto spans = parse_inline_spans(bytes, 0);
    size_t pos = 0;
    for (const auto& s : spans) {
      // Even on invalid text each span must start where the last one ended, and the final check
      // makes them reach the end, so no byte is lost or reported twice.
      ASSERT_EQ(s.start, pos);
      pos = s.end;
    }
    ASSERT_EQ(pos, bytes.size());
    MarkdownParser parser;
    // The results are thrown away, since reaching the next round without a crash is the whole
    // check.
    for (std::string_view line : note_lines(bytes)) parser.parse_line(line);
    quillo::note_tags::get_note_tags(bytes);
  }
}

TEST(MarkdownFuzz, MemoisedMatchersAgreeWithPlainScans) {
  std::mt19937_64 rng(99);
  for (int round = 0; round < 1500; ++round) {
    std::string text = random_text(rng, 1 + rng() % 80, true);
    // Odd rounds build the match indexes up front and even rounds leave them out, so the matchers
    // are tested both ways.
    bool indexed = round % 2 == 1;
    BracketClosers closers(text);
    if (indexed) detail::build_match_indexes(text, closers);
    // One memo serves every position in the text, so a wrong entry stored by an early query shows
    // in a later one. It must not be carried over to another text.
    CodeSpanMemo memo;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '[') {
        ASSERT_EQ(closing_bracket(text, i, closers), plain_bracket(text, i)) << text << " @" << i;
      }
      if (text[i] == '(') {
        // The overload without closers is the plain scan that serves as reference here.
        ASSERT_EQ(closing_parenthesis(text, i, closers), closing_parenthesis(text, i))
            << text << " @" << i;
      }
      // The scans reach a run at its start, or one byte in after an escaped backtick.
      bool run_start = text[i] == '`' && (i == 0 || text[i - 1] != '`');
      // From the second backtick the run is one shorter, which can change the answer. In "\``a`"
      // the run at 1 has length 2 and no partner, while from 2 it has length 1 and closes at 4.
      bool after_escape = text[i] == '`' && i >= 2 && text[i - 1] == '`' && text[i - 2] != '`';
      if (run_start || after_escape) {
        ASSERT_EQ(code_span_close(text, i, memo), plain_code_close(text, i)) << text << " @" << i;
      }
    }
  }
}

// One megabyte lines built to defeat naive matchers: the work must stay linear.
TEST(MarkdownFuzz, PathologicalLinesStayLinear) {
  // Appends whole units, so the result can exceed size by up to one unit less a byte.
  auto repeat = [](std::string_view unit, size_t size) {
    std::string out;
    while (out.size() < size) out += unit;
    return out;
  };
  const size_t size = 1 << 20;
  std::vector<std::string> lines = {
      repeat("[", size),
      repeat("[`", size),
      repeat("[]`(", size),
      repeat("[a](", size),
      repeat("[a](<", size) + ">" + repeat("()", size / 4),
      repeat("![x](", size),
      repeat("``[`", size),
      repeat("\\``[[", size),
      repeat("*a ", size),
      repeat("_a _", size),
      repeat("**a ", size),
      repeat("~~\\~~", size),
      repeat("[[", size) + "]]",
      repeat("![[", size) + "]]",
      repeat("#a/", size),
      repeat("http://", size),
      repeat("[`]`(", size),
      repeat("[", size / 2) + repeat("]", size / 2),
      repeat("[a]", size),
      repeat("| `|", size),
      repeat("| [[|", size),
      repeat("a | [x](", size),
  };
  std::mt19937_64 rng(5);
  // Half as many draws as size, with pieces of differing length, so this line is not exactly a
  // megabyte. The limit below therefore uses each line's own length.
  std::string mixed = random_text(rng, size / 2, false);
  lines.push_back(mixed);
  for (const auto& line : lines) {
    // The counter is shared by all scans and keeps adding up, so it must be cleared before each
    // parse.
    detail::scan_steps = 0;
    MarkdownParser parser;
    ParsedLine parsed = parser.parse_line(line);
    uint64_t steps = detail::scan_steps;
    // Counting steps instead of time makes the result independent of the machine. A line of
    // 1,048,576 bytes may take 41,943,040 steps, while quadratic work would be about a million
    // steps per byte. Only the first 12 bytes are printed on failure, to keep a megabyte out of
    // the log.
    EXPECT_LE(steps, 40ull * line.size()) << line.substr(0, 12);
    EXPECT_TRUE(covers(line, parsed)) << line.substr(0, 12);
  }
}

}  // namespace
