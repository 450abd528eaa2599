#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <tuple>

#include "quillo/base/utf8.hpp"
#include "quillo/preview/preview.hpp"

#include "quillo/vault_index/vault_index.hpp"
#include "quillo/vault_search/vault_search.hpp"
#include "../vault_search/internal.hpp"
#include "quillo/test_support/temp.hpp"

using namespace quillo::vault_index;
using namespace quillo::vault_search;
using namespace quillo::test_support;
namespace fs = std::filesystem;

namespace {
std::string digits3(float f) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", f);
  return buf;
}
}  // namespace

TEST(FuzzyScore, WorkedValues) {
  struct Case {
    const char* query;
    const char* candidate;
    const char* want;  // nullptr: absent
  } cases[] = {
      {"abc", "abc.md", "3.897"},
      {"nt", "daily/new-topic.md", "3.392"},
      {"meeting", "Weekly Meeting.md", "7.776"},
      {"plan", "projects/plan.md", "4.348"},
      {"xyz", "abc.md", nullptr},
      {"", "", "0.000"},
      {"", "anything", "0.000"},
      {"abcd", "abc", nullptr},
      {"A", "a", nullptr},  // queries come lowered
      {"\u00e9t\u00e9", "\u00c9t\u00e9 \u00e9t\u00e9", "2.872"},
  };
  for (const auto& c : cases) {
    auto s = fuzzy_score(c.query, c.candidate);
    if (!c.want) {
      EXPECT_FALSE(s) << c.query << " in " << c.candidate;
      continue;
    }
    ASSERT_TRUE(s) << c.query << " in " << c.candidate;
    EXPECT_EQ(digits3(*s), c.want) << c.query << " in " << c.candidate;
  }
  EXPECT_FLOAT_EQ(*fuzzy_score("abc", "abc.md"), 3.897f);
  // The byte path for ASCII and the character path agree.
  EXPECT_EQ(*fuzzy_score("plan", "projects/plan.md"), *fuzzy_score("plan", "projects/plan.md\u00a0") + 0.001f);
}

class SearchVault : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.dir() / "v";
    write_file(root / "a.md", "Nothing here\r\nthe Project plan\r\nlast line project");
    std::string many;
    for (int i = 0; i < 10; ++i) many += "project line " + std::to_string(i) + "\n";
    write_file(root / "b.md", many);
    write_file(root / "c.md", "bad \xff\xfe project\nproject after bad\n   \n");
    write_file(root / "d.md", "pr oj ec t spread\n");
    write_file(root / "sub" / "plan.md", "x\n");
    write_file(root / "sub" / "daily.md", "y\n");
    set_mtime(root / "a.md", 1000);
    set_mtime(root / "b.md", 3000);
    set_mtime(root / "c.md", 2000);
    set_mtime(root / "d.md", 2000);
    set_mtime(root / "sub" / "plan.md", 500);
    set_mtime(root / "sub" / "daily.md", 4000);
  }
  VaultIndexSnapshot snap() {
    auto index = VaultIndex::build(root);
    index.ensure_full_scan();
    return index.snapshot();
  }
  std::string key(const std::string& rel) const { return (root / rel).native(); }
  TestHome t;
  fs::path root;
};

TEST_F(SearchVault, LiteralBeforeFuzzyPerFileAndOrder) {
  auto s = snap();
  auto got = search_text(s, "  PROJECT ", TextSearchOptions{0, 30, 2});
  // Literal matches: a.md lines 2 and 3, b.md best two, c.md line 2 (line 1 is not UTF-8);
  // then the fuzzy one in d.md.
  std::vector<std::pair<std::string, size_t>> where;
  for (auto& m : got) where.emplace_back(fs::path(m.path).filename().native(), m.line);
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got.back().path, key("d.md"));
  EXPECT_EQ(got.back().preview, "pr oj ec t spread");
  size_t from_b = 0;
  for (auto& [f, l] : where) from_b += f == "b.md";
  EXPECT_EQ(from_b, 2u);
  for (const auto& m : got) {
    if (m.path == key("c.md")) {
      EXPECT_EQ(m.line, 2u);
    }
    if (m.path == key("a.md") && m.line == 2) {
      EXPECT_EQ(m.preview, "the Project plan");  // no carriage return
    }
  }
  // Equal scores order by path, then line: b.md's lines 1..10 all score the same.
  auto b_only = search_text(s, "project line", TextSearchOptions{0, 3, 10});
  ASSERT_EQ(b_only.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b_only[i].path, key("b.md"));
    EXPECT_EQ(b_only[i].line, i + 1);
  }
}

// The search against a plain reading of the Part's steps, line by line, on a vault of many notes
// (so that the best matches are cut back many times over): common words with a few lines in
// other case, CRLF, lines that are not UTF-8 and lines that only loosely hold the query.
TEST(SearchText, EqualsALineByLineReading) {
  TestHome t;
  const fs::path root = t.dir() / "v";
  const char* pieces[] = {"meeting", "Meeting", "MEETING notes", "m e e t i n g", "kitchen", "the", "table",
                          "\xff\xfe meeting", "caf\u00e9 meeting", "zeppelin", "meetin", "gnitteem", "me-et-ing"};
  std::mt19937 rng(7);
  for (int n = 0; n < 700; ++n) {
    std::string text;
    for (unsigned lines = rng() % 12; lines > 0; --lines) {
      for (unsigned words = 1 + rng() % 5; words > 0; --words) (text += pieces[rng() % std::size(pieces)]) += ' ';
      text += rng() % 5 == 0 ? "\r\n" : "\n";
    }
    if (rng() % 3 == 0) text += "last line without end meeting";
    write_file(root / ("f" + std::to_string(n % 7)) / ("n" + std::to_string(n) + ".md"), text);
  }
  auto index = VaultIndex::build(root);
  index.ensure_full_scan();
  const auto snap = index.snapshot();
  auto reference = [&](const std::string& query, const TextSearchOptions& o) {
    std::string lowered = query;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t chars = 0;
    for (unsigned char c : lowered) chars += (c & 0xC0) != 0x80;
    const float threshold = std::max(0.68f * static_cast<float>(chars), 1.5f);
    std::vector<ScoredVaultTextMatch> all;
    for (const auto& [key, e] : snap.entries()) {
      std::string text = read_file(key);
      std::vector<ScoredVaultTextMatch> note;
      size_t line_no = 0;
      for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++line_no;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!quillo::utf8::is_valid(line)) continue;
        std::string folded = line;
        for (char& c : folded)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        auto f = fuzzy_score(lowered, line);
        if (folded.find(lowered) != std::string::npos)
          note.push_back({key, quillo::preview::trim_preview(line, 100), line_no, f ? 10000.0f + *f : 10000.0f, true});
        else if (f && *f >= threshold)
          note.push_back({key, quillo::preview::trim_preview(line, 100), line_no, *f, false});
      }
      std::stable_sort(note.begin(), note.end(), scored_text_match_order);
      if (note.size() > o.per_file) note.resize(o.per_file);
      all.insert(all.end(), note.begin(), note.end());
    }
    std::stable_sort(all.begin(), all.end(), scored_text_match_order);
    if (all.size() > o.limit) all.resize(o.limit);
    std::vector<std::tuple<std::string, size_t, std::string>> out;
    for (auto& m : all) out.emplace_back(m.path, m.line, m.preview);
    return out;
  };
  for (const char* query : {"meeting", "MEETING NOTES", "kitchen", "zeppelin", "the", "e", "meeting table", "caf\u00e9"})
    for (const TextSearchOptions& o : {TextSearchOptions{0, 30, 2}, TextSearchOptions{0, 1, 1}, TextSearchOptions{0, 500, 3},
                                       TextSearchOptions{0, SIZE_MAX, 2}}) {
      std::vector<std::tuple<std::string, size_t, std::string>> got;
      for (auto& m : search_text(snap, query, o)) got.emplace_back(m.path, m.line, m.preview);
      EXPECT_EQ(got, reference(query, o)) << query << " limit " << o.limit << " per file " << o.per_file;
    }
}

TEST_F(SearchVault, LimitsAndEmptyQueries) {
  auto s = snap();
  EXPECT_TRUE(search_text(s, "   ", TextSearchOptions{0, 30, 2}).empty());
  EXPECT_TRUE(search_text(s, "project", TextSearchOptions{0, 0, 2}).empty());
  EXPECT_TRUE(search_text(s, "project", TextSearchOptions{0, 30, 0}).empty());
  EXPECT_EQ(search_text(s, "project", TextSearchOptions{0, 2, 2}).size(), 2u);
  EXPECT_EQ(search_text(s, "project", TextSearchOptions{0, SIZE_MAX, SIZE_MAX}).size(), 14u);
  // max_files takes the first notes in key order: a.md alone.
  auto first = search_text(s, "project", TextSearchOptions{1, 30, 5});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].path, key("a.md"));
  EXPECT_TRUE(search_text(VaultIndexSnapshot(), "project", TextSearchOptions{}).empty());
  // A fuzzy match needs 1.5 for short queries: "pt" is in "pr oj ec t" only loosely.
  for (const auto& m : search_text(s, "qz", TextSearchOptions{0, 30, 2})) ADD_FAILURE() << m.path;
}

// The notes are read as the vault reads them: a folder swapped for a link that leads out of
// the vault is not read through, one that stays inside is.
TEST_F(SearchVault, NotesReadOnlyInsideTheVault) {
  auto s = snap();
  write_file(t.dir() / "outside" / "plan.md", "zeppelin outside\n");
  write_file(root / "inside" / "plan.md", "zeppelin inside\n");
  fs::remove_all(root / "sub");
  fs::create_directory_symlink(t.dir() / "outside", root / "sub");
  EXPECT_TRUE(search_text(s, "zeppelin", TextSearchOptions{0, 30, 2}).empty());
  fs::remove(root / "sub");
  fs::create_directory_symlink("inside", root / "sub");
  auto found = search_text(s, "zeppelin", TextSearchOptions{0, 30, 2});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, key("sub/plan.md"));
  EXPECT_EQ(found[0].preview, "zeppelin inside");
}

// A note that turned into a FIFO, a device or a huge sparse file after the walk is passed over
// at once: the search neither waits at the open nor reads what no note can be.
TEST_F(SearchVault, ANoteThatBecameAnOddFileIsPassedOver) {
  write_file(root / "sub" / "daily.md", "zeppelin daily\n");
  auto s = snap();
  fs::remove(root / "a.md");
  ASSERT_EQ(::mkfifo(key("a.md").c_str(), 0644), 0);
  fs::remove(root / "b.md");
  fs::create_symlink("/dev/zero", root / "b.md");
  fs::resize_file(root / "d.md", std::uintmax_t{200} << 30);  // sparse: costs no disk
  auto found = search_text(s, "zeppelin", TextSearchOptions{0, 30, 2});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, key("sub/daily.md"));
}

TEST_F(SearchVault, FuzzyFilePathsAndListings) {
  auto s = snap();
  EXPECT_EQ(fuzzy_file_paths(s, "plan", 20), std::vector<std::string>{key("sub/plan.md")});
  EXPECT_EQ(fuzzy_file_paths(s, "SUB/", 20).size(), 2u);
  EXPECT_TRUE(fuzzy_file_paths(s, "plan", 0).empty());
  EXPECT_TRUE(fuzzy_file_paths(s, "zzz", 20).empty());
  // Blank query: newest first.
  EXPECT_EQ(fuzzy_file_paths(s, " ", 3), (std::vector<std::string>{key("sub/daily.md"), key("b.md"), key("c.md")}));
  auto meta = notes_metadata(s);
  ASSERT_EQ(meta.size(), 6u);
  EXPECT_EQ(meta[0].path, key("sub/daily.md"));
  EXPECT_EQ(meta[2].path, key("c.md"));  // ties by path
  EXPECT_EQ(meta[3].path, key("d.md"));
  EXPECT_EQ(meta[5].title, "plan");
  EXPECT_EQ(meta[5].folder, "sub");
  EXPECT_EQ(file_paths_by_modified(s).front(), key("sub/daily.md"));
}

TEST(ScoredTextMatchOrder, IsTotal) {
  ScoredVaultTextMatch lit{"z", "", 9, 10000.0f, true}, fz{"a", "", 1, 50.0f, false};
  ScoredVaultTextMatch a1{"a", "", 1, 3.0f, false}, a2{"a", "", 2, 3.0f, false}, b1{"b", "", 1, 3.0f, false};
  EXPECT_TRUE(scored_text_match_order(lit, fz));
  EXPECT_TRUE(scored_text_match_order(fz, a1));
  EXPECT_TRUE(scored_text_match_order(a1, a2));
  EXPECT_TRUE(scored_text_match_order(a2, b1));
  EXPECT_FALSE(scored_text_match_order(a1, a1));
}
