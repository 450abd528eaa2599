// Cutting notes into chunks: front matter, headings, the 1500-byte limit, long lines and the
// derived texts.

#include "../embeddings/note_chunks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillo::embeddings {
namespace {

std::vector<NoteChunk> chunks_of(const std::string& text) { return chunk_note_text(text); }

TEST(NoteChunks, FrontMatterIsSkipped) {
  auto c = chunks_of("---\ntitle: x\n---\n# A\ntext");
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].heading, "A");
  EXPECT_EQ(c[0].line_start, 4u);
  EXPECT_EQ(c[0].line_end, 5u);
  EXPECT_EQ(c[0].text, "# A\ntext");
}

TEST(NoteChunks, FrontMatterCases) {
  struct Case {
    std::string text;
    std::vector<std::pair<uint64_t, uint64_t>> lines;
  } cases[] = {
      // An unclosed "---" is ordinary text.
      {"---\nbody", {{1, 2}}},
      // A note of only front matter has no chunks.
      {"---\na: 1\n---\n", {}},
      // "..." closes too, and trailing whitespace does not matter.
      {"--- \na: 1\n... \nbody", {{4, 4}}},
      // A single line "---" is not front matter.
      {"---", {{1, 1}}},
      // Carriage returns before line feeds are dropped.
      {"---\r\na: 1\r\n---\r\nbody\r\n", {{4, 4}}},
  };
  for (const auto& c : cases) {
    auto got = chunks_of(c.text);
    std::vector<std::pair<uint64_t, uint64_t>> lines;
    for (auto& ch : got) lines.emplace_back(ch.line_start, ch.line_end);
    EXPECT_EQ(lines, c.lines) << c.text;
  }
  EXPECT_EQ(chunks_of("---\r\na: 1\r\n---\r\nbody\r\n")[0].text, "body");
}

TEST(NoteChunks, LinesJoinUpTo1500Bytes) {
  std::string a(700, 'a'), b(799, 'b');
  auto c = chunks_of(a + "\n" + b + "\n\nnext");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, a + "\n" + b);
  EXPECT_EQ(c[0].text.size(), 1500u);
  EXPECT_EQ(c[0].line_start, 1u);
  EXPECT_EQ(c[0].line_end, 2u);
  // The blank line (1501 bytes) started the next chunk; blank edges are trimmed.
  EXPECT_EQ(c[1].text, "next");
  EXPECT_EQ(c[1].line_start, 4u);
  EXPECT_EQ(c[1].index, 1u);
}

TEST(NoteChunks, HeadingsStartChunks) {
  auto c = chunks_of("intro\n\n##   Intro ##  \nbody\n#\nafter\n```\n# not a heading\n```");
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].heading, std::nullopt);
  EXPECT_EQ(c[0].text, "intro");
  EXPECT_EQ(c[1].heading, "Intro ##");
  EXPECT_EQ(c[1].text, "##   Intro ##  \nbody");
  // A heading of only "#" gives no heading; the fenced "#" line is no heading.
  EXPECT_EQ(c[2].heading, std::nullopt);
  EXPECT_EQ(c[2].text, "#\nafter\n```\n# not a heading\n```");
}

TEST(NoteChunks, HeadingCutTo200Characters) {
  std::string word;
  for (int i = 0; i < 250; ++i) word += "\xC3\xA9";  // é, two bytes each
  auto h = chunk_heading("# " + word);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 400u);
}

TEST(NoteChunks, LongLineWithoutWhitespace) {
  auto c = chunks_of("x\n" + std::string(4000, 'z'));
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[1].text.size(), 1500u);
  EXPECT_EQ(c[2].text.size(), 1500u);
  EXPECT_EQ(c[3].text.size(), 1000u);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(c[i].line_start, 2u);
    EXPECT_EQ(c[i].line_end, 2u);
    EXPECT_EQ(c[i].index, i);
  }
}

TEST(NoteChunks, LongLineCutsAtWhitespaceAndCharacterBoundaries) {
  // Spaces at bytes 1000-1002: the piece ends before the last one found walking back, and the
  // rest loses its leading spaces.
  std::string line = std::string(1000, 'a') + "   " + std::string(1000, 'b');
  std::vector<NoteChunk> c;
  push_long_line(c, std::string("H"), 7, line);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, std::string(1000, 'a') + "  ");
  EXPECT_EQ(c[1].text, std::string(1000, 'b'));
  EXPECT_EQ(c[1].heading, "H");

  // Whitespace only at byte 0 is not a cut point.
  c.clear();
  push_long_line(c, std::nullopt, 1, " " + std::string(2000, 'a'));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text.size(), 1500u);

  // Three-byte characters: 1500 is not a boundary, 1500 - 1500 % 3 = 1500 is; shift by one.
  c.clear();
  std::string wide = "a";
  for (int i = 0; i < 700; ++i) wide += "\xE2\x82\xAC";  // €
  push_long_line(c, std::nullopt, 1, wide);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text.size(), 1498u);
  EXPECT_EQ(c[1].text.size(), wide.size() - 1498u);

  // A non-breaking space (Unicode White_Space) is a cut point too.
  c.clear();
  push_long_line(c, std::nullopt, 1, std::string(1200, 'a') + "\xC2\xA0" + std::string(1200, 'b'));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, std::string(1200, 'a'));
}

TEST(NoteChunks, LongHeadingLine) {
  // The only whitespace before byte 1500 is the one after "#", so that is the first cut.
  auto c = chunks_of("# " + std::string(2000, 'h') + "\nbody");
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].text, "#");
  EXPECT_EQ(c[1].text.size(), 1500u);
  EXPECT_EQ(c[2].text.size(), 500u);
  ASSERT_TRUE(c[0].heading);
  EXPECT_EQ(c[0].heading->size(), 200u);
  EXPECT_EQ(c[3].text, "body");
  EXPECT_EQ(c[3].heading, c[0].heading);
}

TEST(NoteChunks, Previews) {
  std::string s280, s281;
  for (int i = 0; i < 280; ++i) s280 += "\xC3\xA9";
  s281 = s280 + "x";
  EXPECT_EQ(chunk_preview(s280), s280);
  EXPECT_EQ(chunk_preview(s281), s280 + "\xE2\x80\xA6");
}

TEST(NoteChunks, LabelsAndEmbeddedText) {
  EXPECT_EQ(chunk_label("Note", std::nullopt), "Note");
  EXPECT_EQ(chunk_label("Note", std::string("Intro")), "Note \xE2\x80\xBA Intro");
  EXPECT_EQ(chunk_label("", std::string("Intro")), " \xE2\x80\xBA Intro");
  EXPECT_EQ(chunk_embedded_text("Note", "text"), "Note\n\ntext");
}

TEST(NoteChunks, StatusPath) {
  EXPECT_EQ(vault_relative_status_path("/v/a/b.md", "/v"), "a/b.md");
  EXPECT_EQ(vault_relative_status_path("/v/a/b.md", "/v/"), "a/b.md");
  EXPECT_EQ(vault_relative_status_path("/w/b.md", "/v"), "/w/b.md");
  EXPECT_EQ(vault_relative_status_path("/v", "/v"), "/v");
  EXPECT_EQ(vault_relative_status_path("/vx/b.md", "/v"), "/vx/b.md");
}

}  // namespace
}  // namespace quillo::embeddings
