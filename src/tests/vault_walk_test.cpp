/*
 * These tests pin down which paths in a vault count as notes, which ones ignore rules hide, and in
 * what order a walk lists them. They go from the bottom up: path and glob matching first, then a
 * rule set on its own, then whole walks over folders built on disk. Expected answers come from
 * tables, from git itself, or from a second walk function that must agree with the first. The walk
 * tests build their trees under a temporary home, so the repository, config and ignore files they
 * write there are part of the input. The last tests change the tree during a walk, or put FIFOs in
 * it, to check that the walk stays inside the vault and does not block.
 */
#include <gtest/gtest.h>

#include "quillo/vault_files/gitignore.hpp"
#include "../vault_files/gitignore_internal.hpp"
#include "quillo/vault_files/vault_files.hpp"
#include "quillo/test_support/temp.hpp"
#include "swapping_folder.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <sstream>

using namespace quillo::vault_files;
using namespace quillo::test_support;
namespace fs = std::filesystem;

// The extension must be md or markdown in any letter case, and a name must stand before its dot:
// "a.Markdown" passes, while ".md", "x/.markdown" and the bare word "md" do not. Only the last
// extension counts, so "a.md.bak" fails.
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
  // Whitelist is a separate answer from None: /v/keep.log matches "*.log" and then the later
  // "!keep.log", and the later rule wins. The is_dir flag matters for "d/", which ignores x/d as a
  // folder but not as a file. A path outside the root, /w/top.md, gets None.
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

// Patterns whose stars would make a backtracking matcher try exponentially many splits: each
// answers at once, and so does a walk of a vault whose ignore file holds them.
TEST(GlobMatch, StarsAndDeepChainsCostPatternTimesText) {
  // The failing cases are the costly ones. With 200 letters a and no b, a matcher that retries
  // every split for every star finds out only at the end that the last "b" cannot match; the 40
  // nested folders do the same to the double stars.
  std::string as(200, 'a');
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d/";
  struct Case {
    std::string pattern, text;
    bool want;
  } cases[] = {
      {"*a*a*a*a*a*a*a*a*a*a*ab", as, false},
      {"*a*a*a*a*a*a*a*a*a*a*a", as, true},
      {"**/**/**/**/**/**/**/**/**/**/x", deep + "y", false},
      {"**/**/**/**/**/**/**/**/**/**/y", deep + "y", true},
      {"d/**/d/**/d/**/d/**/d/**/d/**/z", deep + "y", false},
      {"*[ab]*?*[!b]*a*a*a*a*a*a*ac", as, false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.want) << c.pattern;

  TestHome t;
  fs::path root = t.dir() / "vault";
  // The first rule needs a name ending in "ab", so the long note stays listed after a full failed
  // match. The second matches x.md at any depth, so of the two notes 40 folders down only y.md
  // remains.
  write_file(root / ".gitignore", "*a*a*a*a*a*a*a*a*a*ab\n**/**/**/**/**/**/**/**/**/**/x.md\n");
  write_file(root / (std::string(200, 'a') + ".md"), "n\n");
  fs::path folder = root;
  for (int i = 0; i < 40; ++i) folder /= "d";
  write_file(folder / "y.md", "n\n");
  write_file(folder / "x.md", "n\n");
  std::vector<std::string> notes;
  for (auto& p : walk_vault_note_files(root, root)) notes.push_back(p.filename().native());
  // Sorting makes the comparison independent of walk order, which other tests check.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{std::string(200, 'a') + ".md", "y.md"}));
}

// Random rule sets over a real tree of folders and files, each path's answer compared with what
// `git check-ignore --no-index` says of it (a folder below an ignored folder is ignored by that
// folder's rule, as git never looks inside it).
TEST(IgnoreRules, AgreeWithGitCheckIgnore) {
  if (std::system("git --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  TestHome home;
  fs::path root = home.dir() / "tree";
  // The repository is bare and lies beside the tree, so no .git entry appears among the paths
  // being matched.
  fs::path git_dir = home.dir() / "repo.git";
  const std::vector<std::string> dirs = {"a", "ab", "b.a", "ba"};
  const std::vector<std::string> files = {"aa", "b", "ab.x"};
  // The tree has 20 named folders, four at the top and four in each of those, and three files in
  // each of them and in the root: 20 + 21 * 3 = 83 paths. The names are short and share letters so
  // that random patterns hit often.
  std::vector<std::pair<std::string, bool>> paths;  // relative path, is a folder
  std::vector<std::string> folders = {""};
  for (const auto& d1 : dirs) {
    folders.push_back(d1);
    for (const auto& d2 : dirs) folders.push_back(d1 + "/" + d2);
  }
  for (const auto& f : folders) {
    if (!f.empty()) {
      fs::create_directories(root / f);
      paths.push_back({f, true});
    }
    for (const auto& n : files) {
      std::string rel = f.empty() ? n : f + "/" + n;
      write_file(root / rel, "x");
      paths.push_back({rel, false});
    }
  }
  std::string list;
  for (const auto& [rel, _] : paths) list += rel + "\n";
  write_file(home.dir() / "paths", list);
  std::string init = "git init -q --bare '" + git_dir.native() + "'";
  ASSERT_EQ(std::system(init.c_str()), 0);
  // With -v and -n, git prints a line for every path, including those no rule matches. Switching
  // off the system config and the excludes file leaves the tree's own .gitignore as the source of
  // rules, which is all that IgnoreRules is given below.
  std::string check = "cd '" + root.native() + "' && GIT_DIR='" + git_dir.native() + "' GIT_WORK_TREE='" +
                      root.native() + "' GIT_CONFIG_NOSYSTEM=1 git -c core.excludesFile=/dev/null check-ignore " +
                      "--no-index -v -n --stdin < '" + (home.dir() / "paths").native() + "' > '" +
                      (home.dir() / "out").native() + "'";

  // Repeated entries make stars and slashes likelier to be drawn. Joined pieces can form odd
  // patterns such as "***" or "a//b", where agreement with git is hardest to reason out by hand.
  const std::vector<std::string> pieces = {"a", "b", ".", "x", "ab", "*", "*", "**", "?", "[ab]", "[!a]",
                                           "[a-b]", "[[:alpha:]]", "\\a", "/", "/", "**/", "/**", "*a*"};
  // A fixed seed gives the same rule sets on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937 rng(57);
  // Gives an index from 0 to n - 1, so n must be at least 1: with n = 0 the upper bound would wrap
  // around.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    std::string text;
    size_t rules = 1 + pick(5);
    for (size_t r = 0; r < rules; ++r) {
      std::string rule;
      if (pick(5) == 0) rule += "!";
      if (pick(5) == 0) rule += "/";
      size_t n = 1 + pick(4);
      for (size_t i = 0; i < n; ++i) rule += pieces[pick(pieces.size())];
      if (pick(6) == 0) rule += "/";
      text += rule + "\n";
    }
    write_file(root / ".gitignore", text);
    int rc = std::system(check.c_str());
    // check-ignore exits with 0 when some path is ignored and 1 when none is; both are good
    // answers. Higher codes mean that git itself failed.
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << check;
    std::map<std::string, IgnoreMatch> git_says;
    std::istringstream out(read_file(home.dir() / "out"));
    for (std::string line; std::getline(out, line);) {
      // A line is source:line:pattern, a tab, then the path. The paths hold no tab, so the last
      // one is the divider.
      size_t tab = line.rfind('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      std::string source = line.substr(0, tab), rel = line.substr(tab + 1);
      IgnoreMatch m = IgnoreMatch::None;
      // "::" with all three fields empty means that no rule matched.
      if (source != "::") {
        // Finds the second colon from the left, since the pattern may hold colons itself. In
        // ".gitignore:2:![[:alpha:]]" the pattern starts after the colon that follows the 2, and
        // its "!" makes the answer Whitelist.
        size_t colon = source.find(':', source.find(':') + 1);
        m = source.compare(colon + 1, 1, "!") == 0 ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
      }
      git_says[rel] = m;
    }
    IgnoreRules ours(root.native(), text);
    for (const auto& [rel, is_dir] : paths) {
      IgnoreMatch m = IgnoreMatch::None;
      // Asks about each parent folder before the path itself: for "a/ab/b" these are "a" and
      // "a/ab". An ignored parent settles the answer, so with the rules "a/" and "!b" the file
      // "a/b" is still ignored. A whitelisted parent settles nothing.
      for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        if (ours.matched_relative(rel.substr(0, slash), true) == IgnoreMatch::Ignore) m = IgnoreMatch::Ignore;
      if (m == IgnoreMatch::None) m = ours.matched_relative(rel, is_dir);
      ASSERT_TRUE(git_says.count(rel)) << rel;
      EXPECT_EQ(static_cast<int>(m), static_cast<int>(git_says[rel])) << "rules:\n" << text << "path: " << rel;
      ++compared;
    }
  }
  // Guards against a run that passes because it compared too little: 300 rounds of 83 paths make
  // 24900 comparisons.
  EXPECT_EQ(compared, 300 * static_cast<int>(paths.size()));
}

// The steps build on one another: with no config the default path is used, then the config under
// the XDG folder names a file, then ~/.gitconfig overrides that. The last file also shows that the
// key counts only inside [core], that its letter case does not matter, and that quotes are removed
// and "~/" is expanded.
TEST(GlobalExcludes, FromGitConfigElseXdgDefault) {
  TestHome t;
  EXPECT_EQ(global_excludes_file(), t.config() / "git" / "ignore");
  write_file(t.config() / "git" / "config", "[core]\n  excludesfile = /elsewhere/ign\n");
  EXPECT_EQ(global_excludes_file(), std::filesystem::path("/elsewhere/ign"));
  write_file(t.home() / ".gitconfig", "[user]\n  excludesFile = /not/this\n[core]\n\texcludesFile = \"~/my-ignore\"\n");
  EXPECT_EQ(global_excludes_file(), t.home() / "my-ignore");
}

// Builds one vault that lies inside a repository, with a distinct file name for each source of
// ignore rules, so a wrong listing points to the source that failed. Tests add to this tree, and
// their exact lists and counts depend on it.
class VaultWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    root = t.dir() / "vault";
    const fs::path& r = root;
    // These three sources lie outside the vault: the parent folder's .gitignore, that repository's
    // exclude file and the user's global ignore file. Each must still hide its one note within the
    // vault.
    write_file(t.dir() / ".gitignore", "parent-ignored.md\n");
    write_file(t.dir() / ".git" / "info" / "exclude", "excluded.md\n");
    write_file(t.config() / "git" / "ignore", "global-ignored.md\n");
    write_file(r / ".gitignore",
               "ignored.md\n/build/\n*.log.md\n!keep.log.md\ndocs/**/draft*.md\nnote[0-9].md\n[[:upper:]]x.md\n");
    write_file(r / ".ignore", "by-dot-ignore.md\n");
    // No rule names node_modules, target or the dot names, yet the listings leave them out, so the
    // walk skips them by itself. Target and target.md are near misses that must stay.
    for (const char* n : {"a.md", "a b.md", "a-b.md", "a/b.md", "a/ignored.md", "Readme.MD", "old.md.bak", "notes.txt",
                          "parent-ignored.md", "by-dot-ignore.md", "excluded.md", "global-ignored.md", "x.log.md",
                          "keep.log.md", "build/n.md", "sub/build/n.md", "sub/ignored.md", ".hidden/n.md", ".h.md",
                          "node_modules/n.md", "target/n.md", "Target/t.md", "target.md", "docs/x/y/draft1.md",
                          "docs/draft2.md", "docs/final.md", "note1.md", "notea.md", "Ux.md"})
      write_file(r / n, "# " + std::string(n) + "\n");
    // A deeper ignore file overrides the vault's: sub/ignored.md comes back while a/ignored.md
    // stays hidden.
    write_file(r / "sub" / ".gitignore", "!ignored.md\n");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Neither this note nor the folder below, with
    // the note in it, may appear in a listing.
    write_file(r / "bad-\xff.md", "not a UTF-8 name\n");
    write_file(r / "bad-\xfe" / "n.md", "inside a folder without a UTF-8 name\n");
    fs::create_directories(r / "a-b");
    fs::create_symlink(r / "a.md", r / "link-note.md");
    fs::create_symlink(r / "a", r / "link-dir");
  }

  // Turns entries into short lines, "D " for a folder and "N " for a note, followed by the path
  // relative to the vault. The prefix check comes first because cutting off the prefix is
  // meaningful only for paths under the root.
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
  // Names are ordered by bytes within each folder, and a folder's contents follow it directly. So
  // a/b.md precedes "a b.md", although sorting whole paths would reverse them, as a space sorts
  // before a slash. docs/x/y is listed even though its only note is ignored.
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
  // A linked worktree has a .git file instead of a folder; its content is just a pointer, and the
  // presence of the file is enough to mark the boundary.
  write_file(root / "wt" / ".git", "gitdir: /elsewhere\n");
  for (const char* n : {"repo/x.md", "repo/y.md", "repo/ignored.md", "wt/ignored.md", "wt/by-dot-ignore.md", "wt/z.md"})
    write_file(root / n, "n\n");
  auto names = [&](const char* folder) {
    std::vector<std::string> out;
    for (auto& p : walk_vault_note_files(root, root / folder)) out.push_back(p.filename().native());
    return out;
  };
  // ignored.md is listed because the vault's .gitignore stops at the inner repository, whose own
  // exclude file hides x.md.
  EXPECT_EQ(names("repo"), (std::vector<std::string>{"ignored.md", "y.md"}));
  // by-dot-ignore.md stays hidden: the boundary stops gitignore files, but the vault's .ignore
  // still applies across it.
  EXPECT_EQ(names("wt"), (std::vector<std::string>{"ignored.md", "z.md"}));
  std::vector<std::string> streamed;
  for (auto& p : walk_vault_note_paths(root, root)) streamed.push_back(p);
  std::vector<std::string> plain;
  for (auto& p : walk_vault_note_files(root, root)) plain.push_back(p.native());
  EXPECT_EQ(streamed, plain);
}

TEST_F(VaultWalk, NoteFields) {
  // The scope holds two notes, but a/ignored.md is hidden, which leaves one entry.
  auto entries = walk_vault_entries(root, root / "a", std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  const auto& n = entries[0].note();
  EXPECT_EQ(n.path, (root / "a" / "b.md").native());
  EXPECT_EQ(n.title, "b");
  EXPECT_EQ(n.folder, "a");
  EXPECT_TRUE(n.modified.has_value());
  // A scope may be a note itself. For a note directly in the vault the folder field is empty.
  auto top = walk_vault_entries(root, root / "a.md", std::nullopt);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].note().folder, "");
}

TEST_F(VaultWalk, ScopesAndDepths) {
  EXPECT_EQ(listing(root, 1),
            (std::vector<std::string>{"N Readme.MD", "D Target", "D a", "N a b.md", "D a-b", "N a-b.md", "N a.md",
                                      "D docs", "N keep.log.md", "N notea.md", "D sub", "N target.md"}));
  EXPECT_EQ(listing(root / "docs", 1), (std::vector<std::string>{"N docs/final.md", "D docs/x"}));
  // Depth counts levels below the scope: 1 gives its direct children, 0 gives nothing.
  EXPECT_EQ(listing(root / "docs", 0), std::vector<std::string>{});
  EXPECT_EQ(listing(root / "docs/", std::nullopt),
            (std::vector<std::string>{"N docs/final.md", "D docs/x", "D docs/x/y"}));
  EXPECT_EQ(listing(root / "a.md", std::nullopt), std::vector<std::string>{"N a.md"});
  // A note used as the scope is returned when there is no depth limit, but with depth 1 the list
  // is empty.
  EXPECT_EQ(listing(root / "a.md", 1), std::vector<std::string>{});
  // Naming a folder as the scope does not get round the rules: hidden, skipped, ignored, missing
  // and linked folders, and one above the vault, give an empty list rather than an error.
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
  // This file both re-admits and hides notes, and only below top. So top/mid/keep.tmp.md is listed
  // and top/mid/skip.md is not, while under other/mid the answers are the other way round.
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
  // The notes in top/mid come before top/mid.md, because the folder name "mid" sorts before
  // "mid.md". Sorting the finished paths would swap them, as a dot sorts before a slash.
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
  // The link target is relative to the folder that holds the link, so it leads to the rules file
  // in the vault root and hides in/in.md.
  fs::create_symlink("../rules", root / "in" / ".gitignore");
  fs::create_symlink(t.dir() / "outside-rules", root / "out" / ".gitignore");
  std::vector<std::string> rel;
  for (const auto& p : walk_vault_note_paths(root, root)) rel.push_back(p.substr(root.native().size() + 1));
  // Both notes in out are listed: the outside rules would have hidden out/out.md had the link been
  // followed.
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
    // The swap must come after the walk is made and before walk_next runs, so that top/mid has
    // been listed as a real folder but not yet opened.
    fs::rename(root / "top" / "mid", t.dir() / "parked");
    fs::create_directory_symlink(t.dir() / "outside", root / "top" / "mid");
    while (walk.walk_next()) {
    }
    // in.md is absent as well: its folder has moved away, and the link now in its place is not
    // entered.
    EXPECT_EQ(rels(walk.take_all()), std::vector<std::string>{"a.md"});
    // Removes the link itself, not the folder it leads to. The real folder then goes back, which
    // also frees the name "parked" for the swapping below.
    fs::remove(root / "top" / "mid");
    fs::rename(t.dir() / "parked", root / "top" / "mid");
  }
  SwappingFolder swapping(root / "top", t.dir() / "outside", t.dir() / "parked");
  // Runs at least 300 rounds and goes on until 20 swaps are counted, so the test cannot pass
  // merely because the folder hardly changed during the walks.
  for (int i = 0; i < 300 || swapping.swaps() < 20; ++i) {
    // Both notes outside are named secret.md, so that word in a path shows that a walk went
    // through the link. Each round checks both walk functions.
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
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // walk that opened one of these three would hang instead of failing an expectation.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / "sub" / ".gitignore").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root / ".ignore").c_str(), 0600), 0);
  std::vector<std::string> rel;
  for (const auto& p : walk_vault_note_paths(root, root)) rel.push_back(p.substr(root.native().size() + 1));
  EXPECT_EQ(rel, (std::vector<std::string>{"a.md", "sub/b.md"}));
  // The three entries are a.md, the folder sub and sub/b.md: pipe.md is left out despite its note
  // name, because it is not a regular file.
  EXPECT_EQ(walk_vault_entries(root, root, std::nullopt).size(), 3u);
}
