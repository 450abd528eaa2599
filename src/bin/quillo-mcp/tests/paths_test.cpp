// The path rules on a real temporary vault, with links that stay inside and links that lead out.

#include "paths.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace quillo::mcp {
namespace {
namespace fs = std::filesystem;

// Checks the path rules in three steps: the text alone, the text resolved against a real folder
// tree, and a full path turned back into a vault-relative one. Each test gets a fresh tree with a
// vault and a sibling folder outside it, joined by links, and the rules object is made last, once
// the tree stands. Two helpers fold a result or its error message into one string, so a table row
// can expect either.
class PathRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself be reached through a link. Resolved paths are compared with
    // ones built from root, so root must be free of links too.
    base = fs::canonical(tmp.path());
    root = base / "vault";
    outside = base / "outside";
    fs::create_directories(root / "Projects");
    fs::create_directories(root / "Topic.md");
    fs::create_directories(outside);
    test_support::write_file(root / "Projects/Plan.md", "plan");
    test_support::write_file(root / "a.md", "a");
    test_support::write_file(root / "Readme.MD", "r");
    test_support::write_file(root / "image.png", "png");
    test_support::write_file(outside / "x.md", "secret");
    // The name ends in .md but the target is an image. Resolving must judge the target and refuse
    // it.
    fs::create_symlink("image.png", root / "link.md");
    fs::create_directory_symlink(outside, root / "out");
    // The target is missing, so resolving has nothing to open; the link text itself has to be
    // followed to see that it leaves the vault.
    fs::create_symlink(outside / "new.md", root / "dangling.md");
    fs::create_symlink("Projects/Later.md", root / "later.md");
    rules = std::make_unique<PathRules>(root);
  }

  // "=" and the result (relative to the root), or the message.
  std::string existing(const std::string& text) {
    // fs::relative follows links on disk, while note() below compares the path as text. That is
    // why the link later.md comes back there under its own name.
    auto r = rules->resolve_existing_note(text);
    if (!r) return r.error().message();
    return "=" + fs::relative((*r), root).string();
  }
  std::string note(const std::string& text) {
    auto r = rules->resolve_note_path(text);
    if (!r) return r.error().message();
    return "=" + (*r).lexically_relative(root).string();
  }

  test_support::TempDir tmp{"qp"};
  fs::path base, root, outside;
  std::unique_ptr<PathRules> rules;
};

TEST_F(PathRulesTest, Validation) {
  // A backslash counts as a separator. A `.` is refused only at the front: `a/./b.md` passes
  // unchanged. The history folder's name is matched in any case but only as a whole component, so
  // notes.quillo-history.md passes. The texts with a NUL carry their length, 9 and 8 bytes,
  // because a plain literal would end at the NUL.
  struct {
    std::string text, expect;
  } cases[] = {
      {"", "Path must not be empty."},
      {"   ", "Path must not be empty."},
      {"\t", "Path must not be empty."},
      {"\u3000", "Path must not be empty."},
      {"Projects\\Plan.md", "=Projects/Plan.md"},
      {"/etc/passwd", "Path must be vault-relative, not absolute: /etc/passwd"},
      {"\\etc\\passwd", "Path must be vault-relative, not absolute: \\etc\\passwd"},
      {"./a.md", "Path must not contain `.` or `..` components: ./a.md"},
      {"..", "Path must not contain `.` or `..` components: .."},
      {"a/../b.md", "Path must not contain `.` or `..` components: a/../b.md"},
      {"a\\..\\b.md", "Path must not contain `.` or `..` components: a\\..\\b.md"},
      {"a/./b.md", "=a/./b.md"},
      {"a//b.md", "=a//b.md"},
      {".quillo-history/a.md", "Path is inside Quillo's local history store: .quillo-history/a.md"},
      {"Notes/.QUILLO-HISTORY/x.md", "Path is inside Quillo's local history store: Notes/.QUILLO-HISTORY/x.md"},
      {"notes.quillo-history.md", "=notes.quillo-history.md"},
      {" a.md ", "= a.md "},
      {std::string("a.png\0.md", 9), "Path must not contain NUL bytes: " + std::string("a.png\0.md", 9)},
      {std::string("..\0/x.md", 8), "Path must not contain NUL bytes: " + std::string("..\0/x.md", 8)},
  };
  for (const auto& c : cases) {
    auto r = validated_relative_path(c.text);
    std::string got = r ? "=" + *r : r.error().message();
    EXPECT_EQ(got, c.expect) << "[" << c.text << "]";
  }
}

TEST_F(PathRulesTest, NotesAndConfinement) {
  // The second column allows a note yet to be made, the third wants a file that is there. Topic.md
  // is a folder, so it passes the first and is missing for the second.
  struct {
    std::string text, note, existing;
  } cases[] = {
      {"Projects/Plan.md", "=Projects/Plan.md", "=Projects/Plan.md"},
      {"Projects\\Plan.md", "=Projects/Plan.md", "=Projects/Plan.md"},
      {" a.md", "= a.md", "Note does not exist:  a.md"},
      {"New/Sub/Idea.md", "=New/Sub/Idea.md", "Note does not exist: New/Sub/Idea.md"},
      {"notes.txt", "Not a markdown note: notes.txt", "Not a markdown note: notes.txt"},
      {"Readme.MD", "=Readme.MD", "=Readme.MD"},
      {"a.markdown", "=a.markdown", "Note does not exist: a.markdown"},
      {"link.md", "Not a markdown note: link.md", "Not a markdown note: link.md"},
      {"Topic.md", "=Topic.md", "Note does not exist: Topic.md"},
      // A link inside the vault that leads out is refused for itself and everything below.
      {"out/x.md", "Path is outside the vault: out/x.md", "Path is outside the vault: out/x.md"},
      {"out/missing.md", "Path is outside the vault: out/missing.md", "Path is outside the vault: out/missing.md"},
      {"out/deeper/new.md", "Path is outside the vault: out/deeper/new.md",
       "Path is outside the vault: out/deeper/new.md"},
      // A dangling link is followed by hand: out of the vault is refused, inside is fine.
      {"dangling.md", "Path is outside the vault: dangling.md", "Path is outside the vault: dangling.md"},
      {"later.md", "=later.md", "Note does not exist: later.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(note(c.text), c.note) << "[" << c.text << "]";
    EXPECT_EQ(existing(c.text), c.existing) << "[" << c.text << "]";
  }
  auto r = rules->resolve_confined("New/Sub/Idea.md");
  ASSERT_TRUE(r.ok());
  // A missing path resolves without error, but it has no canonical form yet.
  EXPECT_FALSE(r->canonical);
  auto e = rules->resolve_confined("Projects/Plan.md");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e->canonical, root / "Projects/Plan.md");
}

TEST_F(PathRulesTest, FoldersAndRelativeTexts) {
  // A blank folder means the vault root, although validated_relative_path refuses the same text.
  for (const char* blank : {"", "  "}) {
    auto r = rules->resolve_folder(blank);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, root);
  }
  // Projects/Sub is not on disk: a folder need not exist to be resolved.
  auto f = rules->resolve_folder("Projects\\Sub");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, root / "Projects/Sub");
  auto bad = rules->resolve_folder("out");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Path is outside the vault: out");

  EXPECT_EQ(rules->relative_path(root), "");
  EXPECT_EQ(rules->relative_path(root / "Projects/Plan.md"), "Projects/Plan.md");
  // A path outside the vault comes back unchanged.
  EXPECT_EQ(rules->relative_path("/etc/passwd"), "/etc/passwd");
  // vaultx begins with the same letters as vault, so a comparison of plain text prefixes would
  // wrongly cut this path.
  EXPECT_EQ(rules->relative_path(base / "vaultx/a.md"), (base / "vaultx/a.md").string());
  EXPECT_EQ(rules->confined_relative_path(root / "Projects/Plan.md"), "Projects/Plan.md");
  // The confined form gives nothing for a missing file, for the root itself and for a path that
  // leaves through a link, where relative_path gives a text in every case tried above.
  EXPECT_EQ(rules->confined_relative_path(root / "missing.md"), std::nullopt);
  EXPECT_EQ(rules->confined_relative_path(root), std::nullopt);
  EXPECT_EQ(rules->confined_relative_path(root / "out/x.md"), std::nullopt);
}

}  // namespace
}  // namespace quillo::mcp
