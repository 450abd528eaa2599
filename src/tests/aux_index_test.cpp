/*
 * Checks an index of tags and links over a folder of notes, together with the note parser and the
 * file opening that feed it. The index tests write files to a temporary vault, build the index,
 * change the disk, then tell the index by apply_changes, rename_path, update_note or remove_path.
 * The disk has to change before the call, because the outcome depends on what stands there at that
 * moment. The returned AuxChange is compared first, its first flag for tags and its second for
 * links, and the index is then queried for tags, tracked paths or backlinks. Keys are absolute
 * paths as text.
 */
#include "quillo/aux_index/aux_index.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "quillo/test_support/temp.hpp"
#include "swapping_folder.hpp"

namespace quillo::aux_index {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, size_t>>;
using vault_index::VaultChanges;

// Gives a test an empty vault of its own. The vault is a subfolder of the temporary home, so a
// test can put files beside it that are outside the vault yet still temporary.
class Aux : public ::testing::Test {
 protected:
  void SetUp() override {
    // The index's keys are compared as text, so links in the temporary path are resolved first.
    // Only the existing home is passed to canonical, which fails on a path that is not there; the
    // vault is created afterwards.
    root = fs::canonical(home.dir()) / "vault";
    fs::create_directories(root);
    r = root.string();
  }
  void write(const std::string& rel, const std::string& text) { quillo::test_support::write_file(root / rel, text); }
  std::string key(const std::string& rel) const { return r + "/" + rel; }
  Strings sorted(Strings s) const {
    std::sort(s.begin(), s.end());
    return s;
  }
  // Names come back relative to the vault even when a subfolder is asked for: tracked(a, "old")
  // gives "old/x.md", not "x.md". Sorting keeps the expectations independent of the order in which
  // the index lists its notes.
  Strings tracked(const VaultAuxIndex& a, const std::string& rel = "") const {
    Strings out;
    // The extra one in r.size() + 1 drops the slash after the vault's path, so r + "/a.md" becomes
    // "a.md".
    for (auto& k : a.tracked_paths_under(rel.empty() ? r : key(rel))) out.push_back(k.substr(r.size() + 1));
    return sorted(out);
  }
  VaultChanges changed(Strings rels, std::vector<std::pair<std::string, std::string>> renames = {}) const {
    VaultChanges c;
    // An empty name stands for the vault itself. It is a separate case because root / "" would add
    // a trailing slash and so give a different path text.
    for (auto& rel : rels) c.paths.push_back(rel.empty() ? root : root / rel);
    for (auto& [a, b] : renames) c.renames.emplace_back(key(a), key(b));
    return c;
  }
  quillo::test_support::TestHome home;
  fs::path root;
  // The text of root, set in SetUp. key() and tracked() both build on it, so the two must stay the
  // same path.
  std::string r;
};

// Seven files are written and two are tracked. The others drop out for a hidden folder, an ignored
// folder, an ignore file, another extension and text that is not UTF-8. The tag "one" counts 2
// because b.md has it in its body beside the "two" of its front matter.
TEST_F(Aux, BuildFollowsTheWalk) {
  write("a.md", "#one [[b]]\n");
  write("b.md", "---\ntags: [two]\n---\n#one\n");
  write(".hidden/c.md", "#hidden\n");
  write("ignored/d.md", "#ignored\n");
  write(".gitignore", "ignored/\n");
  write("notes.txt", "#text\n");
  // The byte 0xff cannot occur in UTF-8, so this note has a name the walk takes but no usable
  // text.
  write("bad.md", std::string("#bad \xff\n"));
  auto a = VaultAuxIndex::build(root);
  EXPECT_EQ(a.tags().all_tags(), (Counts{{"one", 2}, {"two", 1}}));
  EXPECT_EQ(tracked(a), (Strings{"a.md", "b.md"}));
  EXPECT_EQ(a.links().backlink_matches_for_note(key("b.md")).size(), 1u);
}

// A parse that reuses the memory of earlier ones gives what a fresh one gives: nothing of a
// note read before shows in the next, whichever order they come in.
TEST(AuxParse, ReusedParseHoldsOnlyItsNote) {
  // Long and short notes, with and without tags and links, stand next to each other, so that
  // leftovers of a long one would show in the short or empty one after it.
  const Strings notes = {
      "---\ntags: [alpha, beta-gamma/delta-long-tag-name]\nk: v\n---\n#body [[A rather long link target|alias]]\n",
      "| a | [[Table link target name]] | #cell |\n|---|---|---|\n| x | y | z |\n",
      "no tags, no links at all\n",
      "---\ntags: [a]\ntags: [b]\n---\n```\n#not [[code]]\n```\n[[x]] and [[Other#Heading]] #t\n",
      "",
      "---\ntags:\n  - one\n  - two\n---\n- [[List item link with a long name]] #list/tag\n> [[q]]\n",
      "# Heading [[h]]\n![[image.png]] [[after image embed target]]\n",
      "---\ntags: \"quoted, yaml\"\n---\ntext\n",
  };
  auto same = [](const NoteParse& a, const NoteParse& b) {
    // The link counts are compared before the loop, which indexes both lists by the size of the
    // first.
    if (a.tags != b.tags || a.links.targets != b.links.targets || a.links.previews != b.links.previews ||
        a.links.link_keys != b.links.link_keys || a.links.links.size() != b.links.links.size())
      return false;
    for (size_t i = 0; i < a.links.links.size(); ++i) {
      // Begins and sizes are compared as numbers, so a parse that appended to old text instead of
      // starting afresh would differ here too.
      const auto &x = a.links.links[i], &y = b.links.links[i];
      if (x.target_begin != y.target_begin || x.target_size != y.target_size || x.line != y.line ||
          x.preview_begin != y.preview_begin || x.preview_size != y.preview_size)
        return false;
    }
    return true;
  };
  std::vector<NoteParse> fresh;
  for (const auto& n : notes) fresh.push_back(parse_note(n));
  EXPECT_EQ(fresh[0].tags, (Strings{"alpha", "beta-gamma/delta-long-tag-name", "body"}));
  // The front matter of this note has the key "tags" twice and the later one wins, so "a" is
  // missing. The tag and the link inside the code fence are not counted, which leaves two links.
  EXPECT_EQ(fresh[3].tags, (Strings{"b", "t"}));
  EXPECT_EQ(fresh[3].links.links.size(), 2u);
  EXPECT_TRUE(fresh[2].tags.empty() && fresh[2].links.links.empty() && fresh[2].links.link_keys.empty());
  // Declared outside both loops so that its memory carries over from note to note and from the
  // first pass to the second.
  NoteParse reused;
  for (int pass = 0; pass < 2; ++pass)
    for (size_t k = 0; k < notes.size(); ++k) {
      // The first pass goes forwards and the second backwards (with 8 notes, k = 0 gives index 7),
      // so neighbouring notes follow each other in both orders.
      const size_t i = pass == 0 ? k : notes.size() - 1 - k;
      parse_note(notes[i], reused);
      EXPECT_TRUE(same(reused, fresh[i])) << notes[i];
    }
}

// A batch of notes opened at once gives, note by note, what opening each alone gives: notes of
// every size (one larger than any first read), empty, not UTF-8, gone, paths that are no regular
// file, and notes reached through a link (out of the vault, or inside it), which the walk never
// names and neither open follows.
TEST_F(Aux, BatchOpenGivesWhatSingleOpensGive) {
  // The checks at the end of the test refer to these names by position, 0 for a.md up to 10 for
  // huge.md. Add new names after the last one, and keep kOpenBatch at 11 or more, or out[10] is
  // out of range.
  std::vector<std::string> rels = {"a.md",   "empty.md", "bad.md",        "gone.md",       "fifo.md",
                                   "dir.md", "big.md",   "out/secret.md", "alias/a.md", "linked.md",
                                   "huge.md"};
  quillo::test_support::write_file(home.dir() / "outside" / "secret.md", "#outsideonly\n");
  fs::create_directory_symlink(home.dir() / "outside", root / "out");
  fs::create_directory_symlink(root, root / "alias");
  fs::create_symlink(root / "a.md", root / "linked.md");
  write("a.md", "#one [[b]]\n");
  write("empty.md", "");
  write("bad.md", std::string("#bad \xff\n"));
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so an open
  // that waits would hang the test.
  ASSERT_EQ(::mkfifo(key("fifo.md").c_str(), 0644), 0);
  fs::create_directories(root / "dir.md");
  std::string big;
  // The two-byte character near the end of a line can fall across the edge of two reads; the text
  // must still come back whole and count as UTF-8.
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + " [[link]] \xc3\xa9\n";
  write("big.md", big);
  // Sparse: claims far more than any note may be, costs no disk, and is never read or allocated.
  write("huge.md", "#huge\n");
  // The shift is done in uintmax_t because 200 GiB does not fit in 32 bits.
  fs::resize_file(root / "huge.md", std::uintmax_t{200} << 30);
  // Fills the batch with plain notes of growing size. The first is n/11.md, and as the list holds
  // 12 names once it is added, it gets 12 * 37 = 444 letters and a newline.
  while (rels.size() < kOpenBatch) {
    rels.push_back("n/" + std::to_string(rels.size()) + ".md");
    write(rels.back(), std::string(rels.size() * 37, 'x') + "\n");
  }
  std::vector<std::string> paths;
  for (auto& rel : rels) paths.push_back(key(rel));
  const auto vault = quillo::fs::RootFolder::open(root);
  ASSERT_TRUE(vault.ok());
  auto same = [](const OpenedNote& a, const std::string& at, const OpenedNote& b, const std::string& bt) {
    if (a.text != b.text || a.entry.has_value() != b.entry.has_value()) return false;
    // The buffers are compared only when a text was read; without one, their content is not part
    // of the result.
    if (a.text && at != bt) return false;
    if (!a.entry) return true;
    const auto &x = *a.entry, &y = *b.entry;
    return x.path == y.path && x.relative_path == y.relative_path && x.title == y.title && x.folder == y.folder &&
           x.inode == y.inode && x.modified_ns == y.modified_ns && x.name_mask == y.name_mask &&
           x.path_mask == y.path_mask && x.modified == y.modified && x.created == y.created;
  };
  for (size_t count : {kOpenBatch, size_t{2}, size_t{1}}) {
    // The buffers start filled, so a text that is not replaced shows up, above all for empty.md,
    // which must come back as an empty string.
    std::vector<std::string> texts(count, "stale text from an earlier note");
    std::vector<OpenedNote> out(count);
    open_notes(*vault, r, paths.data(), count, texts.data(), out.data());
    for (size_t k = 0; k < count; ++k) {
      std::string alone;
      const OpenedNote one = open_note(*vault, r, paths[k], alone);
      EXPECT_TRUE(same(out[k], texts[k], one, alone)) << rels[k] << " in a batch of " << count;
    }
  }
  std::vector<std::string> texts(kOpenBatch);
  std::vector<OpenedNote> out(kOpenBatch);
  open_notes(*vault, r, paths.data(), kOpenBatch, texts.data(), out.data());
  EXPECT_TRUE(out[0].text && texts[0] == "#one [[b]]\n");
  EXPECT_TRUE(out[1].text && texts[1].empty());
  // A note that is there but not UTF-8 has an entry and no text, whereas a missing file, a FIFO
  // and a folder have no entry at all.
  EXPECT_TRUE(out[2].entry && !out[2].text);
  EXPECT_FALSE(out[3].entry || out[4].entry || out[5].entry);
  EXPECT_TRUE(out[6].text && texts[6] == big);
  for (size_t k : {7, 8, 9}) {
    EXPECT_FALSE(out[k].entry || out[k].text) << rels[k];
    EXPECT_FALSE(read_note_text(*vault, r, paths[k])) << rels[k];
  }
  EXPECT_TRUE(out[10].entry && !out[10].text);
  EXPECT_FALSE(read_note_text(*vault, r, key("huge.md")));
  EXPECT_EQ(read_note_text(*vault, r, paths[0]), "#one [[b]]\n");
  EXPECT_FALSE(read_note_text(*vault, r, key("fifo.md")));
}

// Tags and links come only from the vault's own notes: with a folder flipping between a real
// one and a link out of the vault while the indexes are built, no outside note is ever read.
TEST_F(Aux, BuildNeverReadsThroughAFolderSwappedForALinkOut) {
  // The same names n0.md to n19.md exist inside and outside, so a name listed in the real folder
  // would also open through the link. The different tags tell which file was read.
  for (int i = 0; i < 20; ++i) write("sw/n" + std::to_string(i) + ".md", "#inside [[secret]]\n");
  write("a.md", "#top\n");
  for (int i = 0; i < 20; ++i)
    quillo::test_support::write_file(home.dir() / "outside" / ("n" + std::to_string(i) + ".md"), "#outsideonly\n");
  quillo::test_support::write_file(home.dir() / "outside" / "secret.md", "#outsideonly\n");
  // The real folder is parked outside the vault, where a build does not come across it under a
  // second name.
  quillo::test_support::SwappingFolder swapping(root / "sw", home.dir() / "outside", home.dir() / "parked");
  // Runs at least 100 builds and goes on until 20 swaps have happened, so fast builds cannot
  // finish before the folder has flipped often enough.
  for (int i = 0; i < 100 || swapping.swaps() < 20; ++i) {
    auto a = VaultAuxIndex::build(root);
    for (const auto& [tag, count] : a.tags().all_tags()) ASSERT_NE(tag, "outsideonly") << "build " << i;
    // The file secret.md exists only outside, and inside it is just a link target, so a tracked
    // path with that word must have come through the link.
    for (const auto& k : a.tracked_paths_under(r)) ASSERT_EQ(k.find("secret"), std::string::npos) << k;
  }
}

TEST_F(Aux, RebuildTriggers) {
  write("a.md", "#one\n");
  auto a = VaultAuxIndex::build(root);
  // The ignore file counts at any depth and in any letter case, but only as the whole file name,
  // so x.gitignore does not match. The vault itself as a changed path also asks for a rebuild.
  struct {
    VaultChanges changes;
    bool rebuild;
  } cases[] = {
      {changed({""}), true},
      {changed({"sub/.GitIgnore"}), true},
      {changed({".gitignore"}), true},
      {changed({"a.md"}), false},
      {changed({"x.gitignore"}), false},
      {changed({"a.md"}, {{".gitignore", "b"}}), false},  // renames are not looked at
  };
  for (const auto& c : cases) EXPECT_EQ(a.requires_rebuild(c.changes), c.rebuild);
  VaultChanges outside;
  outside.paths.push_back(root.parent_path() / ".gitignore");
  EXPECT_FALSE(a.requires_rebuild(outside));
  // A new ignore file hides a folder: the rebuild drops its notes even with nothing else changed.
  write("hide/h.md", "#h\n");
  write("hide/.gitignore", "");
  // Only the empty ignore file is reported, yet h.md is tracked afterwards, because the rebuild
  // walks the whole vault.
  EXPECT_EQ(a.apply_changes(changed({"hide/.gitignore"})), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"a.md", "hide/h.md"}));
  write(".gitignore", "hide/\n");
  EXPECT_EQ(a.apply_changes(changed({".gitignore"})), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"a.md"}));
  EXPECT_EQ(a.tags().all_tags(), (Counts{{"one", 1}}));
}

TEST_F(Aux, ChangedNotes) {
  write("a.md", "#one [[b]]\n");
  write("b.md", "text\n");
  auto a = VaultAuxIndex::build(root);
  write("a.md", "#one [[b]] more words\n");
  // The tag and the link target are the same as before and only the words around the link differ,
  // so the links flag is set and the tags flag is not.
  EXPECT_EQ(a.apply_changes(changed({"a.md"})), (AuxChange{false, true}));
  write("a.md", "#two [[b]]\n");
  EXPECT_EQ(a.apply_changes(changed({"a.md"})), (AuxChange{true, true}));
  EXPECT_EQ(a.tags().all_tags(), (Counts{{"two", 1}}));
  // Unreadable now: the old tags and links stay.
  write("a.md", std::string("#three \xff\n"));
  EXPECT_EQ(a.apply_changes(changed({"a.md"})), (AuxChange{false, false}));
  EXPECT_EQ(a.tags().all_tags(), (Counts{{"two", 1}}));
  EXPECT_EQ(a.links().backlink_matches_for_note(key("b.md")).size(), 1u);
  // A new note in a new folder, reported as the folder.
  write("new/c.md", "[[b]] #c\n");
  EXPECT_EQ(a.apply_changes(changed({"new"})), (AuxChange{true, true}));
  EXPECT_EQ(a.links().backlink_matches_for_note(key("b.md")).size(), 2u);
  // Deleting the folder drops every note below it.
  fs::remove_all(root / "new");
  // The folder is already gone from the disk, so its notes can only be found among the paths the
  // index tracks.
  EXPECT_EQ(a.apply_changes(changed({"new"})), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"a.md", "b.md"}));
  EXPECT_EQ(a.apply_changes(changed({"missing.md"})), (AuxChange{false, false}));
}

TEST_F(Aux, FolderRenameKeepsTagsAndLinks) {
  write("old/x.md", "#t [[y]]\n");
  write("old/y.md", "back [[x]]\n");
  write("olden/z.md", "#z\n");
  write("top.md", "[[old/x]]\n");
  auto a = VaultAuxIndex::build(root);
  EXPECT_EQ(tracked(a, "old"), (Strings{"old/x.md", "old/y.md"}));  // not olden/
  fs::rename(root / "old", root / "new");
  EXPECT_EQ(a.rename_path(key("old"), key("new")), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"new/x.md", "new/y.md", "olden/z.md", "top.md"}));
  EXPECT_EQ(a.tags().note_paths_for_scope("t"), Strings{key("new/x.md")});
  auto back = a.links().backlink_matches_for_note(key("new/y.md"));
  ASSERT_EQ(back.size(), 1u);
  // The source of a backlink must move along with its note, not just the path under which the note
  // is tracked.
  EXPECT_EQ(back[0].source_path, key("new/x.md"));
  // The old path is gone; the link still finds the note through its stem.
  EXPECT_EQ(a.links().resolve_link_paths(key("top.md"), "old/x"), Strings{key("new/x.md")});
  EXPECT_EQ(a.rename_path(key("new"), key("new")), (AuxChange{false, false}));
  // The same move as the watcher reports it: per-note renames, then the changed paths.
  fs::rename(root / "new", root / "again");
  // Of the two changed paths, "again" now exists and "new" does not, so handling them after the
  // renames must neither lose nor duplicate the moved notes.
  auto c = changed({"again", "new"}, {{"new/x.md", "again/x.md"}, {"new/y.md", "again/y.md"}});
  EXPECT_EQ(a.apply_changes(c), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"again/x.md", "again/y.md", "olden/z.md", "top.md"}));
}

TEST_F(Aux, MovesTheWalkDoesNotAdmit) {
  write("a.md", "#a\n");
  write("b.md", "#b\n");
  write("c.md", "#c\n");
  write(".gitignore", "skip/\n");
  auto a = VaultAuxIndex::build(root);
  struct {
    // Each move breaks another rule of the walk: a leading dot, an extension other than .md, and
    // an ignored folder. The index has to treat such a move as a removal.
    std::string from, to;
  } cases[] = {{"a.md", ".a.md"}, {"b.md", "b.txt"}, {"c.md", "skip/c.md"}};
  for (const auto& c : cases) {
    // A rename does not create the target's folder, so skip/ has to be made first; for the other
    // two cases the parent is the vault itself.
    fs::create_directories((root / c.to).parent_path());
    fs::rename(root / c.from, root / c.to);
    EXPECT_EQ(a.rename_path(key(c.from), key(c.to)), (AuxChange{true, true})) << c.to;
  }
  EXPECT_TRUE(tracked(a).empty());
  EXPECT_TRUE(a.tags().all_tags().empty());
}

TEST_F(Aux, ServerWrites) {
  write("a.md", "#a\n");
  auto a = VaultAuxIndex::build(root);
  write("n.md", "#n [[a]]\n");
  EXPECT_EQ(a.update_note(key("n.md"), "#n [[a]]\n"), (AuxChange{true, true}));
  EXPECT_EQ(a.links().backlink_matches_for_note(key("a.md")).size(), 1u);
  EXPECT_EQ(a.update_note(key("n.md"), "#n [[a]] again\n"), (AuxChange{false, true}));
  // A file the walk does not admit is dropped, as by remove_path.
  write(".hidden.md", "#h\n");
  EXPECT_EQ(a.update_note(key(".hidden.md"), "#h\n"), (AuxChange{false, false}));
  fs::remove(root / "n.md");
  // The text handed in does not count when the file is gone: the note is dropped, and the flags
  // report its removal.
  EXPECT_EQ(a.update_note(key("n.md"), "#n\n"), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"a.md"}));
  EXPECT_EQ(a.remove_path(key("a.md")), (AuxChange{true, true}));
  // The second removal finds nothing tracked and reports no change.
  EXPECT_EQ(a.remove_path(key("a.md")), (AuxChange{false, false}));
  // A note whose tags are not yet tracked shows up when it is moved into view.
  write("skip/m.md", "#m\n");
  // This test has no ignore file, so skip/ is an ordinary folder here; m.md is untracked only
  // because the index was not told of it.
  fs::rename(root / "skip", root / "seen");
  EXPECT_EQ(a.rename_path(key("skip"), key("seen")), (AuxChange{true, true}));
  EXPECT_EQ(tracked(a), (Strings{"seen/m.md"}));
}

}  // namespace
}  // namespace quillo::aux_index
