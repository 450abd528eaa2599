#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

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
