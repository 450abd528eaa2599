#include <gtest/gtest.h>

#include "quillo/vault_files/gitignore.hpp"
#include "quillo/vault_files/vault_files.hpp"
#include "quillo/test_support/temp.hpp"
#include "swapping_folder.hpp"

#include <sys/stat.h>

using namespace quillo::vault_files;
using namespace quillo::test_support;
namespace fs = std::filesystem;

TEST(IsMarkdownPath, Table) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {{"Notes.MD", true},      {"a.Markdown", true}, {"/v/x/a.md", true}, {"a.mdx", false},
               {"a.md.bak", false},     {"a.txt", false},     {".md", false},      {"name.", false},
               {"dir/", false},         {"", false},          {"md", false},       {"x/.markdown", false}};
  for (const auto& c : cases) EXPECT_EQ(is_markdown_path(c.path), c.want) << c.path;
}

TEST(GlobMatch, Table) {
  struct Case {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*.md", "a.md", true},          {"*.md", "d/a.md", false},       {"**/a.md", "a.md", true},
      {"**/a.md", "x/y/a.md", true},   {"a/**", "a/b/c", true},         {"a/**", "a", false},
      {"a/**/b", "a/b", true},         {"a/**/b", "a/x/y/b", true},     {"a**b", "axxb", true},
      {"a**b", "a/b", false},          {"?.md", "a.md", true},          {"?", "/", false},
      {"[a-c]x", "bx", true},          {"[!a-c]x", "bx", false},        {"[^a-c]x", "dx", true},
      {"[[:digit:]]x", "5x", true},    {"[[:upper:]]x", "ux", false},   {"\\*", "*", true},
      {"\\*", "a", false},             {"[]]", "]", true},              {"[a-", "a", false},
      {"d*/*.md", "docs/a.md", true},  {"*", "a/b", false},             {"**", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern << " ~ " << c.text;
}

TEST(IgnoreRules, Table) {
  IgnoreRules rules("/v",
                    "# comment\n"
                    "\\#hash.md\n"
                    "trail.md   \n"
                    "space\\ \n"
                    "d/\n"
                    "/top.md\n"
                    "a/b.md\n"
                    "*.log\n"
                    "!keep.log\n"
                    "\\!bang.md\r\n");
  struct Case {
    const char* path;
    bool is_dir;
    IgnoreMatch want;
  } cases[] = {
      {"/v/#hash.md", false, IgnoreMatch::Ignore}, {"/v/comment", false, IgnoreMatch::None},
      {"/v/x/trail.md", false, IgnoreMatch::Ignore}, {"/v/space ", false, IgnoreMatch::Ignore},
      {"/v/x/d", true, IgnoreMatch::Ignore},     {"/v/x/d", false, IgnoreMatch::None},
      {"/v/top.md", false, IgnoreMatch::Ignore}, {"/v/s/top.md", false, IgnoreMatch::None},
      {"/v/a/b.md", false, IgnoreMatch::Ignore}, {"/v/z/a/b.md", false, IgnoreMatch::None},
      {"/v/z/x.log", false, IgnoreMatch::Ignore}, {"/v/keep.log", false, IgnoreMatch::Whitelist},
      {"/v/!bang.md", false, IgnoreMatch::Ignore}, {"/w/top.md", false, IgnoreMatch::None},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.matched(c.path, c.is_dir), c.want) << c.path;
}

TEST(GlobalExcludes, FromGitConfigElseXdgDefault) {
  TestHome t;
  EXPECT_EQ(global_excludes_file(), t.config() / "git" / "ignore");
  write_file(t.config() / "git" / "config", "[core]\n  excludesfile = /elsewhere/ign\n");
  EXPECT_EQ(global_excludes_file(), std::filesystem::path("/elsewhere/ign"));
  write_file(t.home() / ".gitconfig", "[user]\n  excludesFile = /not/this\n[core]\n\texcludesFile = \"~/my-ignore\"\n");
  EXPECT_EQ(global_excludes_file(), t.home() / "my-ignore");
}

class VaultWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.dir() / "vault";
    const fs::path& r = root;
    write_file(t.dir() / ".gitignore", "parent-ignored.md\n");
    write_file(t.dir() / ".git" / "info" / "exclude", "excluded.md\n");
    write_file(t.config() / "git" / "ignore", "global-ignored.md\n");
    write_file(r / ".gitignore",
               "ignored.md\n/build/\n*.log.md\n!keep.log.md\ndocs/**/draft*.md\nnote[0-9].md\n[[:upper:]]x.md\n");
    write_file(r / ".ignore", "by-dot-ignore.md\n");
    for (const char* n : {"a.md", "a b.md", "a-b.md", "a/b.md", "a/ignored.md", "Readme.MD", "old.md.bak", "notes.txt",
                          "parent-ignored.md", "by-dot-ignore.md", "excluded.md", "global-ignored.md", "x.log.md",
                          "keep.log.md", "build/n.md", "sub/build/n.md", "sub/ignored.md", ".hidden/n.md", ".h.md",
                          "node_modules/n.md", "target/n.md", "Target/t.md", "target.md", "docs/x/y/draft1.md",
                          "docs/draft2.md", "docs/final.md", "note1.md", "notea.md", "Ux.md"})
      write_file(r / n, "# " + std::string(n) + "\n");
    write_file(r / "sub" / ".gitignore", "!ignored.md\n");
    write_file(r / "bad-\xff.md", "not a UTF-8 name\n");
    write_file(r / "bad-\xfe" / "n.md", "inside a folder without a UTF-8 name\n");
    fs::create_directories(r / "a-b");
    fs::create_symlink(r / "a.md", r / "link-note.md");
    fs::create_symlink(r / "a", r / "link-dir");
  }

  std::vector<std::string> listing(const fs::path& scope, std::optional<size_t> depth) {
    std::vector<std::string> out;
    std::string prefix = root.native() + "/";
    for (const auto& e : walk_vault_entries(root, scope, depth)) {
      std::string p = e.path_text();
      EXPECT_EQ(p.rfind(prefix, 0), 0u) << p;
      out.push_back((e.is_folder() ? "D " : "N ") + p.substr(prefix.size()));
    }
    return out;
  }

  TestHome t;
  fs::path root;
};

TEST_F(VaultWalk, OrderAndIgnoreRules) {
  std::vector<std::string> want = {
      "N Readme.MD", "D Target",     "N Target/t.md",  "D a",     "N a/b.md",         "N a b.md",
      "D a-b",       "N a-b.md",     "N a.md",         "D docs",  "N docs/final.md",  "D docs/x",
      "D docs/x/y",  "N keep.log.md", "N notea.md",    "D sub",   "D sub/build",      "N sub/build/n.md",
      "N sub/ignored.md", "N target.md"};
  EXPECT_EQ(listing(root, std::nullopt), want);
  std::vector<std::string> notes;
  for (auto& p : walk_vault_note_files(root, root)) notes.push_back(p.filename().native());
  EXPECT_EQ(notes.size(), 12u);
  EXPECT_EQ(notes.front(), "Readme.MD");
}

// Repositories inside the vault: a ".git" folder brings its exclude file, and any ".git" (a
// folder, or a file as in a linked worktree) stops the gitignore files of the folders above.
TEST_F(VaultWalk, RepositoriesInsideTheVault) {
  write_file(root / "repo" / ".git" / "info" / "exclude", "x.md\n");
  write_file(root / "wt" / ".git", "gitdir: /elsewhere\n");
  for (const char* n : {"repo/x.md", "repo/y.md", "repo/ignored.md", "wt/ignored.md", "wt/by-dot-ignore.md", "wt/z.md"})
    write_file(root / n, "n\n");
  auto names = [&](const char* folder) {
    std::vector<std::string> out;
    for (auto& p : walk_vault_note_files(root, root / folder)) out.push_back(p.filename().native());
    return out;
  };
  EXPECT_EQ(names("repo"), (std::vector<std::string>{"ignored.md", "y.md"}));
  EXPECT_EQ(names("wt"), (std::vector<std::string>{"ignored.md", "z.md"}));
  std::vector<std::string> streamed;
  for (auto& p : walk_vault_note_paths(root, root)) streamed.push_back(p);
  std::vector<std::string> plain;
  for (auto& p : walk_vault_note_files(root, root)) plain.push_back(p.native());
  EXPECT_EQ(streamed, plain);
}

TEST_F(VaultWalk, NoteFields) {
  auto entries = walk_vault_entries(root, root / "a", std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  const auto& n = entries[0].note();
  EXPECT_EQ(n.path, (root / "a" / "b.md").native());
  EXPECT_EQ(n.title, "b");
  EXPECT_EQ(n.folder, "a");
  EXPECT_TRUE(n.modified.has_value());
  auto top = walk_vault_entries(root, root / "a.md", std::nullopt);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].note().folder, "");
}

TEST_F(VaultWalk, ScopesAndDepths) {
  EXPECT_EQ(listing(root, 1),
            (std::vector<std::string>{"N Readme.MD", "D Target", "D a", "N a b.md", "D a-b", "N a-b.md", "N a.md",
                                      "D docs", "N keep.log.md", "N notea.md", "D sub", "N target.md"}));
  EXPECT_EQ(listing(root / "docs", 1), (std::vector<std::string>{"N docs/final.md", "D docs/x"}));
  EXPECT_EQ(listing(root / "docs", 0), std::vector<std::string>{});
  EXPECT_EQ(listing(root / "docs/", std::nullopt),
            (std::vector<std::string>{"N docs/final.md", "D docs/x", "D docs/x/y"}));
  EXPECT_EQ(listing(root / "a.md", std::nullopt), std::vector<std::string>{"N a.md"});
  EXPECT_EQ(listing(root / "a.md", 1), std::vector<std::string>{});
  for (const fs::path& scope : {root / ".hidden", root / "node_modules", root / "build", root / "missing",
                                t.dir(), root / "link-dir"})
    EXPECT_TRUE(walk_vault_entries(root, scope, std::nullopt).empty()) << scope;
  EXPECT_TRUE(walk_vault_entries("", "", std::nullopt).empty());
}

// The walk without note times lists the same notes in the same order.
TEST_F(VaultWalk, NotePathsWithoutTimes) {
  for (const fs::path& scope : {root, root / "a", root / "docs/", root / "sub", root / "a.md", root / "missing",
                                root / ".hidden", t.dir()}) {
    std::vector<std::string> want;
    for (auto& p : walk_vault_note_files(root, scope)) want.push_back(p.native());
    EXPECT_EQ(walk_vault_note_paths(root, scope), want) << scope;
  }
  EXPECT_EQ(walk_vault_note_paths(root, root).size(), 12u);
}

// The whole-vault walk hands folders two levels down to its workers: the ignore files of the
// folders above them still apply there, and the order is that of the walk made in turn.
TEST(VaultWalkSplit, IgnoreFilesAboveAWorkersFolderApply) {
  TestHome t;
  const fs::path root = t.dir() / "vault";
  write_file(root / ".gitignore", "*.tmp.md\n");
  write_file(root / "top" / ".gitignore", "!keep.tmp.md\nskip.md\n");
  for (const char* n : {"a.md", "top/b.md", "top/mid/keep.tmp.md", "top/mid/skip.md", "top/mid/n.md",
                        "top/mid/deep/skip.md", "top/mid/deep/x.tmp.md", "other/mid/skip.md", "other/mid/keep.tmp.md",
                        "top/z/n.md", "top/mid.md"})
    write_file(root / n, "n\n");
  std::vector<std::string> want;
  for (auto& p : walk_vault_note_files(root, root)) want.push_back(p.native());
  EXPECT_EQ(walk_vault_note_paths(root, root), want);
  std::vector<std::string> rel;
  for (const auto& p : want) rel.push_back(p.substr(root.native().size() + 1));
  EXPECT_EQ(rel, (std::vector<std::string>{"a.md", "other/mid/skip.md", "top/b.md", "top/mid/keep.tmp.md",
                                           "top/mid/n.md", "top/mid.md", "top/z/n.md"}));
}

// A folder's ignore file is read as the vault reads its files: a link to one inside the vault
// counts, a link that leads out of it is not followed.
TEST(VaultWalkIgnoreFiles, LinkedOnlyFromInside) {
  TestHome t;
  const fs::path root = t.dir() / "vault";
  write_file(t.dir() / "outside-rules", "out.md\n");
  write_file(root / "rules", "in.md\n");
  for (const char* n : {"in/in.md", "in/out.md", "out/in.md", "out/out.md"}) write_file(root / n, "n\n");
  fs::create_symlink("../rules", root / "in" / ".gitignore");
  fs::create_symlink(t.dir() / "outside-rules", root / "out" / ".gitignore");
  std::vector<std::string> rel;
  for (const auto& p : walk_vault_note_paths(root, root)) rel.push_back(p.substr(root.native().size() + 1));
  EXPECT_EQ(rel, (std::vector<std::string>{"in/out.md", "out/in.md", "out/out.md"}));
}

// The walk reaches each folder from the one that listed it, never through a link: a folder
// listed and then swapped for a link out of the vault is not followed, whether a worker opens it
// later or the walk is under way while it flips.
TEST(VaultWalkConfined, AFolderSwappedForALinkOutIsNotWalked) {
  TestHome t;
  const fs::path root = t.dir() / "vault";
  write_file(root / "a.md", "n\n");
  write_file(root / "top" / "mid" / "in.md", "n\n");
  write_file(t.dir() / "outside" / "secret.md", "n\n");
  write_file(t.dir() / "outside" / "deeper" / "secret.md", "n\n");
  auto rels = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root.native().size() + 1));
    return out;
  };
  {
    // Making the walk lists the root and top; top/mid is left to a worker.
    NoteWalk walk(root, root);
    fs::rename(root / "top" / "mid", t.dir() / "parked");
    fs::create_directory_symlink(t.dir() / "outside", root / "top" / "mid");
    while (walk.walk_next()) {
    }
    EXPECT_EQ(rels(walk.take_all()), std::vector<std::string>{"a.md"});
    fs::remove(root / "top" / "mid");
    fs::rename(t.dir() / "parked", root / "top" / "mid");
  }
  SwappingFolder swapping(root / "top", t.dir() / "outside", t.dir() / "parked");
  for (int i = 0; i < 300 || swapping.swaps() < 20; ++i) {
    for (const auto& e : walk_vault_entries(root, root, std::nullopt))
      ASSERT_EQ(e.path_text().find("secret"), std::string::npos) << e.path_text();
    for (const auto& p : walk_vault_note_paths(root, root)) ASSERT_EQ(p.find("secret"), std::string::npos) << p;
  }
}

// A FIFO in the vault, as a note or as an ignore file, never holds the walk: the walk opens no
// note, and an ignore file is read only when it is a regular file.
TEST(VaultWalkConfined, AFifoDoesNotHoldTheWalk) {
  TestHome t;
  const fs::path root = t.dir() / "vault";
  write_file(root / "a.md", "n\n");
  write_file(root / "sub" / "b.md", "n\n");
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "sub" / ".gitignore").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / ".ignore").c_str(), 0600), 0);
  std::vector<std::string> rel;
  for (const auto& p : walk_vault_note_paths(root, root)) rel.push_back(p.substr(root.native().size() + 1));
  EXPECT_EQ(rel, (std::vector<std::string>{"a.md", "sub/b.md"}));
  EXPECT_EQ(walk_vault_entries(root, root, std::nullopt).size(), 3u);
}
