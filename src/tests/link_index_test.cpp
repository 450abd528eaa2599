#include "quillo/link_index/link_index.hpp"
#include "quillo/test_support/temp.hpp"
#include "../link_index/link_keys.hpp"
#include "../link_index/path_text.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

namespace quillo::link_index {

void PrintTo(const BacklinkMatch& m, std::ostream* os) { *os << m.source_path << ':' << m.line << ' ' << m.preview; }

namespace {
namespace fs = std::filesystem;
using namespace std::string_literals;
using Strings = std::vector<std::string>;
using Matches = std::vector<BacklinkMatch>;

TEST(LinkIndex, TitleKeys) {
  const std::pair<std::string, std::string> keys[] = {
      {"  My Note.MD ", "my note"},
      {".md", ""},
      {"a.md ", "a"},
      {"a .md", "a "},                // nothing trimmed after ".md" goes
      {"Caf\u00c9", "caf\u00c9"},  // ASCII letters only
  };
  for (const auto& [title, key] : keys) EXPECT_EQ(normalize_title_key(title), key) << title;
  EXPECT_EQ(normalize_title_relaxed_key("Quarterly-Plan_2.md"), "quarterlyplan2");
  EXPECT_EQ(normalize_title_relaxed_key("--"), "");
  EXPECT_EQ(note_title("/v/a/Plan.final.md"), "Plan.final");
  EXPECT_EQ(note_title("/v/.."), "/v/..");
}

// The re-filing keys of a target are made without a text per key, and a key whose part is the
// same as the last one's is not made again; they must be the hashes of each key made apart.
TEST(LinkIndex, LinkKeysAreThoseOfEachKeyMadeApart) {
  auto apart = [](std::string_view target) {
    std::vector<uint32_t> keys;
    auto cleaned = clean_target(target);
    if (!cleaned) return keys;
    auto add = [&](const std::string& key) {
      if (!key.empty()) keys.push_back(link_key_hash(key));
    };
    const std::string_view c = *cleaned;
    const std::string_view stem = file_stem(c).value_or(c);
    add(ascii::to_lower(stem));
    if (auto last = normalised_last_name(c)) {
      add(ascii::to_lower(split_name(*last).first));
      add(ascii::to_lower(*last));
    }
    add(normalize_title_key(c));
    add(normalize_title_key(title_part(c)));
    add(normalize_title_relaxed_key(c));
    add(normalize_title_relaxed_key(stem));
    if (climbs(c)) add(std::string(kClimbingKey));
    sort_unique(keys);
    return keys;
  };
  for (std::string_view target :
       {"Plan", "Plan.md", "plan.MD", "Q3 Plan 2025-08-08", "a/b/Plan", "a/b/Plan.md", "n/e/Async vs. sync",
        "n/e/events.once(x)", "Plan.final", "../up/Note", "a/../b", "a/./b/", "a/b/..", " Plan ", "Plan .md",
        "--", "#heading", "Note#Part|Alias", "[[Inner]]", "My\\ Note", "caf%C3%A9", "Caf\u00c9.md", "/", ".",
        "..", "x/", "a.b.c/d.e", "ab/c/.", "ab/cd/./..", "ab/c/../d"}) {
    std::vector<uint32_t> keys;
    add_link_keys(target, keys);
    sort_unique(keys);
    EXPECT_EQ(keys, apart(target)) << target;
  }
}

TEST(TextPool, EachTextOnceByNumber) {
  TextPool pool;
  EXPECT_EQ(pool.find("a"), TextPool::kNone);
  // Enough texts to fill several blocks and grow the table, one longer than a block, the
  // empty text, and texts that differ in one byte.
  std::vector<std::string> texts = {"", std::string(100000, 'x'), "a", "a\0b"s, "b"};
  for (int i = 0; i < 20000; ++i) texts.push_back("/vault/folder " + std::to_string(i % 97) + "/note " + std::to_string(i) + ".md");
  for (size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(pool.intern(texts[i]), i);
  EXPECT_EQ(pool.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    ASSERT_EQ(pool.intern(texts[i]), i);
    ASSERT_EQ(pool.find(texts[i]), i);
    ASSERT_EQ(pool.text(static_cast<TextPool::Id>(i)), texts[i]);
  }
  EXPECT_EQ(pool.find("a\0c"s), TextPool::kNone);
  EXPECT_EQ(pool.find(std::string(100001, 'x')), TextPool::kNone);
}

class Links : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qlink-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl));
    vault = dir / "v";
    fs::create_directories(vault);
    v = vault.string();
    index = LinkIndex::with_vault_path(vault);
  }
  void TearDown() override { fs::remove_all(dir); }
  // Writes the note and indexes it in bulk.
  void note(const std::string& rel, const std::string& text = "") {
    write(rel, text);
    index.insert_note_for_bulk_build(v + "/" + rel, text);
  }
  // Writes and indexes each (path, text) note, then finishes the bulk build.
  void build(const std::vector<std::pair<std::string, std::string>>& notes) {
    for (const auto& [rel, text] : notes) note(rel, text);
    index.finish_bulk_build();
  }
  void write(const std::string& rel, const std::string& text = "") {
    fs::path p = vault / rel;
    fs::create_directories(p.parent_path());
    test_support::write_file(p, text);
  }
  std::string key(const std::string& rel) const { return v + "/" + rel; }
  Strings keys(const Strings& rels) const {
    Strings out;
    for (const auto& r : rels) out.push_back(key(r));
    return out;
  }
  // A link target written in `source` (none: from nowhere) and the notes it resolves to, best first.
  struct Resolution {
    std::optional<std::string> source;
    std::string target;
    Strings expect;
  };
  void expect_resolutions(const std::vector<Resolution>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(index.resolve_link_paths(c.source, c.target), keys(c.expect)) << c.target;
      auto first = index.resolve_link_path(c.source, c.target);
      EXPECT_EQ(first, c.expect.empty() ? std::nullopt : std::optional<std::string>(key(c.expect[0]))) << c.target;
    }
  }
  fs::path dir, vault;
  std::string v;
  LinkIndex index = LinkIndex::with_vault_path("/");
};

TEST_F(Links, ResolutionTable) {
  note("Note.md");
  note("My Note.md");
  note("Quarterly Plan.md");
  note("Local.md");
  note("sub/Local.md");
  note("dup/b/dup.md");
  note("dup/a/Dup.md");
  fs::create_directories(vault / "folder");
  write("pic.png");
  index.finish_bulk_build();
  const std::optional<std::string> none;
  expect_resolutions({
      {none, "[[Note]]", {"Note.md"}},
      {none, "  Note  ", {"Note.md"}},
      {none, "Note|alias", {"Note.md"}},
      {none, "Note#Heading", {"Note.md"}},
      {none, "Note.md", {"Note.md"}},
      {none, "note", {"Note.md"}},  // through the title key
      {none, "[[Note", {"Note.md"}},  // keeps its brackets; only the relaxed key "note" finds it
      {none, "My\\ Note", {"My Note.md"}},
      {none, "My%20Note", {"My Note.md"}},
      {none, "Quarterly-Plan", {"Quarterly Plan.md"}},
      {none, "archive/Quarterly-Plan", {"Quarterly Plan.md"}},
      {none, "Dup", {"dup/a/Dup.md", "dup/b/dup.md"}},
      {none, "folder", {"folder"}},
      {none, "pic.png", {"pic.png"}},
      {key("sub/Today.md"), "Local", {"sub/Local.md", "Local.md"}},
      {key("sub/Today.md"), "../Local", {"sub/../Local.md", "Local.md"}},
      {none, "Local", {"Local.md", "sub/Local.md"}},
      {none, "nothing", {}},
      {none, "", {}},
      {none, "[[]]", {}},
      {none, "|alias", {}},
      {none, "#heading", {}},
  });
  // An absolute target inside the vault is fine.
  EXPECT_EQ(index.resolve_link_paths(std::nullopt, key("Note.md")), keys({"Note.md"}));
}

// Notes whose names hold a dot, linked with and without their folder: the whole name with ".md"
// added is the note, not the name with its "extension" replaced, and a target's folder does not
// keep its last name from matching a title.
TEST_F(Links, DottedNamesInFolders) {
  const std::string hub = "[[n/e/Async vs. sync]] [[n/e/events.once(x)]] [[Async vs. sync]] [[events.once(x)]]\n"
                          "[[n/e/v1.2|alias]] [[other/events.once(x)]] [[n/e/Plan.final]]\n";
  build({{"n/e/Async vs. sync.md", ""}, {"n/e/events.once(x).md", ""}, {"n/e/events.md", "[[events.once(x)]]\n"},
         {"n/e/v1.2.md", ""}, {"n/e/Plan.md", ""}, {"hub.md", hub}, {"n/e/hub.md", hub}});
  const std::optional<std::string> none;
  expect_resolutions({
      {none, "n/e/Async vs. sync", {"n/e/Async vs. sync.md"}},
      {none, "n/e/events.once(x)", {"n/e/events.once(x).md", "n/e/events.md"}},
      {none, "Async vs. sync", {"n/e/Async vs. sync.md"}},
      {none, "events.once(x)", {"n/e/events.once(x).md"}},
      {none, "n/e/v1.2", {"n/e/v1.2.md"}},
      {key("n/e/hub.md"), "events.once(x)", {"n/e/events.once(x).md", "n/e/events.md"}},
      {key("n/e/hub.md"), "Async vs. sync", {"n/e/Async vs. sync.md"}},
      // A folder that holds no such note: the last name's title still finds it.
      {none, "other/events.once(x)", {"n/e/events.once(x).md"}},
      {none, "other/Async vs. sync", {"n/e/Async vs. sync.md"}},
      // No note of the whole name: its extension is replaced, as before.
      {none, "n/e/Plan.final", {"n/e/Plan.md"}},
      {none, "n/e/events.twice", {"n/e/events.md"}},
  });
  // Backlinks as (source, line).
  auto from = [&](const std::string& rel) {
    std::vector<std::pair<std::string, unsigned>> out;
    for (const auto& m : index.backlink_matches_for_note(key(rel))) out.emplace_back(m.source_path.substr(v.size() + 1), m.line);
    return out;
  };
  using Lines = std::vector<std::pair<std::string, unsigned>>;
  EXPECT_EQ(from("n/e/Async vs. sync.md"), (Lines{{"hub.md", 1}, {"hub.md", 1}, {"n/e/hub.md", 1}, {"n/e/hub.md", 1}}));
  EXPECT_EQ(from("n/e/events.once(x).md"), (Lines{{"hub.md", 1}, {"hub.md", 1}, {"hub.md", 2}, {"n/e/events.md", 1},
                                                   {"n/e/hub.md", 1}, {"n/e/hub.md", 1}, {"n/e/hub.md", 2}}));
  EXPECT_TRUE(index.backlink_matches_for_note(key("n/e/events.md")).empty());
  EXPECT_EQ(from("n/e/v1.2.md"), (Lines{{"hub.md", 2}, {"n/e/hub.md", 2}}));
  // A dotted note that appears takes over the links that name it whole, and gives them back.
  write("n/e/Plan.final.md");
  index.update_note(key("n/e/Plan.final.md"), "");
  EXPECT_EQ(index.resolve_link_path(key("hub.md"), "n/e/Plan.final"), key("n/e/Plan.final.md"));
  EXPECT_EQ(from("n/e/Plan.final.md"), (Lines{{"hub.md", 2}, {"n/e/hub.md", 2}}));
  EXPECT_TRUE(from("n/e/Plan.md").empty());
  fs::remove(vault / "n/e/Plan.final.md");
  index.remove_note(key("n/e/Plan.final.md"));
  EXPECT_EQ(from("n/e/Plan.md"), (Lines{{"hub.md", 2}, {"n/e/hub.md", 2}}));
}

// Resolution as it was before dotted names were read whole, on a vault without links or "..":
// the candidates, then by title key of the whole target, then by relaxed keys.
struct Before {
  Strings keys;
  bool as_written = false;  // the first was the target as written
  bool relaxed = false;     // found by relaxed key alone
};
Before resolved_before(const fs::path& vault, const Strings& notes, const std::optional<std::string>& source,
                       const std::string& target) {
  Before before;
  Strings& out = before.keys;
  auto cleaned = clean_target(target);
  if (!cleaned) return before;
  auto add = [&](const std::string& k) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  };
  Strings candidates;
  if (source) candidates.push_back((fs::path(*source).parent_path() / *cleaned).string());
  candidates.push_back((vault / *cleaned).string());
  const std::string ext = fs::path(*cleaned).extension().string();
  const Strings written = candidates;
  if (ascii::to_lower(ext) != ".md")
    for (size_t i = 0, n = candidates.size(); i < n; ++i) candidates.push_back(fs::path(candidates[i]).replace_extension(".md").string());
  for (const auto& c : candidates)
    if (std::count(notes.begin(), notes.end(), c) || fs::exists(c)) add(c);
  before.as_written = !out.empty() && std::count(written.begin(), written.end(), out.front());
  auto by = [&](auto&& key_of, const std::string& key) {
    Strings found;
    for (const auto& n : notes)
      if (!key.empty() && key_of(note_title(n)) == key) found.push_back(n);
    std::sort(found.begin(), found.end());
    return found;
  };
  for (const auto& n : by(normalize_title_key, normalize_title_key(*cleaned))) add(n);
  if (!out.empty()) return before;
  out = by(normalize_title_relaxed_key, normalize_title_relaxed_key(*cleaned));
  if (out.empty()) out = by(normalize_title_relaxed_key, normalize_title_relaxed_key(fs::path(*cleaned).stem().string()));
  before.relaxed = !out.empty();
  return before;
}

// Every target that resolved to a note before still does, to the same list; what changes is
// only a target whose whole name with ".md" names a note (now first), and a target with
// folders that matched no path, which its last name's title may now find.
TEST_F(Links, DottedNamesChangeOnlyWhatResolvedWrong) {
  const Strings folders = {"", "n/", "n/e/", "x.y/"};
  const Strings names = {"a", "a.b", "Async vs. sync", "events", "events.once(x)", "Plan", "Plan.final", "v1.2", "x.y"};
  Strings notes;
  for (const auto& f : folders)
    for (size_t i = 0; i < names.size(); ++i)
      if ((i + f.size()) % 3 != 0) {
        note(f + names[i] + ".md", "");
        notes.push_back(key(f + names[i] + ".md"));
      }
  write("pic.png");
  write("n/events.once(x)");  // a file that is no note, named as the link writes it
  index.finish_bulk_build();
  Strings targets = {"pic.png", "pic", "nothing.here", "zz/events.once(x)", "zz/a", "n/e/Async-vs-sync"};
  for (const auto& f : Strings{"", "n/", "n/e/", "x.y/", "zz/"})
    for (const auto& n : names)
      for (const auto& t : {f + n, f + n + ".md", f + ascii::to_lower(n), f + n + ".png"}) targets.push_back(t);
  std::vector<std::optional<std::string>> sources = {std::nullopt};
  for (const auto& n : notes) sources.push_back(n);
  size_t changed = 0;
  for (const auto& source : sources)
    for (const auto& target : targets) {
      const Before was = resolved_before(vault, notes, source, target);
      const Strings& before = was.keys;
      const Strings now = index.resolve_link_paths(source, target);
      auto cleaned = *clean_target(target);
      std::optional<std::string> whole;  // the first note named by the whole name with ".md"
      const std::string ext = ascii::to_lower(fs::path(cleaned).extension().string());
      if (!ext.empty() && ext != ".md")
        for (const auto& c : {source ? fs::path(*source).parent_path() / cleaned : fs::path(), vault / cleaned})
          if (!whole && !c.empty() && std::count(notes.begin(), notes.end(), c.string() + ".md")) whole = c.string() + ".md";
      const std::string from = (source ? *source : "-") + " -> " + target;
      if (whole) {
        ASSERT_FALSE(now.empty()) << from;
        // What the target names as written still comes first; a name found by relaxed key alone
        // was a guess that the note of the whole name replaces.
        EXPECT_EQ(now.front(), was.as_written ? before.front() : *whole) << from;
        if (!was.relaxed) {
          for (const auto& k : before) EXPECT_TRUE(std::count(now.begin(), now.end(), k)) << from << ": " << k;
        }
        changed += now.front() != (before.empty() ? "" : before.front());
      } else if (before != now) {
        // Only a target with folders that no path matched, now found by its last name's title.
        const std::string last = cleaned.substr(cleaned.rfind('/') + 1);
        EXPECT_NE(cleaned.find('/'), std::string::npos) << from;
        ASSERT_FALSE(now.empty()) << from;
        for (const auto& k : now) EXPECT_EQ(normalize_title_key(note_title(k)), normalize_title_key(last)) << from;
      }
    }
  EXPECT_GT(changed, 0u);
}

TEST_F(Links, ConfinedToTheVault) {
  test_support::write_file(dir / "outside.md", "secret");
  fs::create_directories(dir / "outdir");
  test_support::write_file(dir / "outdir/x.md", "secret");
  fs::create_symlink(dir / "outside.md", vault / "escape.md");
  fs::create_directory_symlink(dir / "outdir", vault / "linkdir");
  build({{"a.md", "[[../outside]] [[escape]] [[linkdir/x]]\n"}});
  for (std::string target : Strings{"../outside", "../outside.md", (dir / "outside.md").string(), "escape", "escape.md",
                             "linkdir/x", "linkdir", "/etc/passwd", "../../../../etc/passwd", "sub/../../outside"}) {
    EXPECT_EQ(index.resolve_link_paths(key("a.md"), target), Strings{}) << target;
    EXPECT_EQ(index.resolve_link_paths(std::nullopt, target), Strings{}) << target;
  }
  EXPECT_TRUE(index.backlink_matches_for_note((dir / "outside.md").string()).empty());
}

// A folder listed by the walk and then swapped for a link out of the vault is listed again
// through the vault, which follows no link out: the outside files it would show resolve nothing.
TEST_F(Links, AFolderSwappedForALinkOutIsNotListed) {
  fs::create_directories(dir / "outdir");
  std::ofstream(dir / "outdir/x.md") << "secret";
  write(".gitignore", "sw/\n");  // the walk lists the root, showing sw as a folder, but not sw
  fs::create_directories(vault / "sw");
  write("a.md", "[[sw/x]]\n");
  auto listings = std::make_shared<vault_files::WalkListings>();
  const auto walk = vault_files::walk_vault_note_paths(vault, vault, listings.get());
  ASSERT_EQ(walk, Strings{key("a.md")});
  fs::remove(vault / "sw");
  fs::create_directory_symlink(dir / "outdir", vault / "sw");
  LinkIndex walked = LinkIndex::with_vault_path(vault);
  walked.insert_note_for_bulk_build(key("a.md"), "[[sw/x]]\n");
  walked.use_walk_listings(std::move(listings));
  walked.finish_bulk_build();
  EXPECT_TRUE(walked.backlink_matches_for_note(key("sw/x.md")).empty());
  EXPECT_EQ(walked.resolve_link_paths(key("a.md"), "sw/x"), Strings{});
}

TEST_F(Links, OutboundLinksAndLines) {
  build({{"a.md", "first [[B]] and [[C|shown]]\n\n```\n[[InCode]]\n```\nlast [[B#x]]"},
         {"plain.md", "no links\n"}});
  auto links = index.outbound_links_for_note(key("a.md"));
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0], (OutboundWikiLink{"B", 1, "first [[B]] and [[C|shown]]"}));
  EXPECT_EQ(links[1], (OutboundWikiLink{"C", 1, "first [[B]] and [[C|shown]]"}));
  EXPECT_EQ(links[2], (OutboundWikiLink{"B#x", 6, "last [[B#x]]"}));
  EXPECT_TRUE(index.outbound_links_for_note(key("plain.md")).empty());
  EXPECT_TRUE(index.outbound_links_for_note(key("unknown.md")).empty());
}

TEST_F(Links, Backlinks) {
  build({{"T.md", "self [[T]]\n"}, {"a.md", "two [[T]] and [[T]]\nthen [[Future]]\n"},
         {"b.md", "one [[t.md]]\n"}});
  EXPECT_EQ(index.backlink_matches_for_note(key("T.md")),
            (Matches{{key("a.md"), 1, "two [[T]] and [[T]]"},
                     {key("a.md"), 1, "two [[T]] and [[T]]"},
                     {key("b.md"), 1, "one [[t.md]]"}}));
  // A dangling link resolves once its note exists.
  EXPECT_EQ(index.resolve_link_path(key("a.md"), "Future"), std::nullopt);
  write("later/Future.md");
  index.update_note(key("later/Future.md"), "");
  EXPECT_EQ(index.resolve_link_path(key("a.md"), "Future"), key("later/Future.md"));
  EXPECT_EQ(index.backlink_matches_for_note(key("later/Future.md")), (Matches{{key("a.md"), 2, "then [[Future]]"}}));
  // Re-reading a known note re-files its own links only.
  index.update_note(key("b.md"), "nothing now\n");
  EXPECT_EQ(index.backlink_matches_for_note(key("T.md")).size(), 2u);
  index.remove_note(key("a.md"));
  EXPECT_TRUE(index.backlink_matches_for_note(key("T.md")).empty());
  EXPECT_TRUE(index.backlink_matches_for_note(key("later/Future.md")).empty());
}

TEST_F(Links, Rename) {
  build({{"a.md", "\n\nto [[B]]\n"}, {"B.md", "back to [[a]]\n"}, {"C.md", "old C\n[[B]]\n"}});
  fs::create_directories(vault / "x");
  fs::rename(vault / "a.md", vault / "x/moved.md");
  index.rename_note(key("a.md"), key("x/moved.md"));
  EXPECT_FALSE(index.is_known(key("a.md")));
  EXPECT_EQ(index.outbound_links_for_note(key("x/moved.md")), (std::vector<OutboundWikiLink>{{"B", 3, "to [[B]]"}}));
  EXPECT_EQ(index.backlink_matches_for_note(key("B.md")),
            (Matches{{key("C.md"), 2, "[[B]]"}, {key("x/moved.md"), 3, "to [[B]]"}}));
  // B's link to "a" no longer resolves.
  EXPECT_EQ(index.resolve_link_path(key("B.md"), "a"), std::nullopt);
  // Onto a known note: it is replaced.
  fs::rename(vault / "x/moved.md", vault / "C.md");
  index.rename_note(key("x/moved.md"), key("C.md"));
  EXPECT_EQ(index.outbound_links_for_note(key("C.md")), (std::vector<OutboundWikiLink>{{"B", 3, "to [[B]]"}}));
  EXPECT_EQ(index.backlink_matches_for_note(key("B.md")), (Matches{{key("C.md"), 3, "to [[B]]"}}));
  index.rename_note(key("nope.md"), key("other.md"));  // unknown: nothing happens
  EXPECT_FALSE(index.is_known(key("other.md")));
}

// Changes re-file only the links they can affect; the outcome must equal a full build.
TEST_F(Links, IncrementalMatchesAFreshBuild) {
  std::map<std::string, std::string> texts;
  auto put = [&](const std::string& rel, const std::string& text) {
    write(rel, text);
    texts[rel] = text;
  };
  put("a.md", "[[Later]] [[quarterly-plan]] [[sub/b]] [[../x/c]]\n[[B]] [[Moved Here]] [[b.md/x/..]]\n");
  put("sub/b.md", "[[a]] [[c]] [[Later.md]] [[pic.png]]\n");
  put("x/c.md", "[[a|alias]] [[sub/b#h]] [[LATER]]\n");
  put("x/d.md", "[[c]]\n");
  write("pic.png");
  for (auto& [rel, text] : texts) index.insert_note_for_bulk_build(key(rel), text);
  index.finish_bulk_build();
  auto check = [&](const char* step) {
    LinkIndex fresh = LinkIndex::with_vault_path(vault);
    for (auto& [rel, text] : texts) fresh.insert_note_for_bulk_build(key(rel), text);
    fresh.finish_bulk_build();
    Strings all = {"a.md", "sub/b.md", "x/c.md", "x/d.md", "Later.md", "Quarterly Plan.md", "b.md", "B.md",
                   "y/Moved Here.md", "pic.png", "c.md"};
    for (auto& [rel, _] : texts) all.push_back(rel);
    for (const auto& rel : all) {
      EXPECT_EQ(index.backlink_matches_for_note(key(rel)), fresh.backlink_matches_for_note(key(rel)))
          << step << ": " << rel;
      EXPECT_EQ(index.outbound_links_for_note(key(rel)), fresh.outbound_links_for_note(key(rel))) << step << ": " << rel;
    }
  };
  check("built");
  put("Later.md", "[[a]]\n");
  index.update_note(key("Later.md"), texts["Later.md"]);
  check("dangling target created");
  put("Quarterly Plan.md", "");
  index.update_note(key("Quarterly Plan.md"), "");
  check("relaxed target created");
  put("b.md", "");
  index.update_note(key("b.md"), "");
  check("a note found by a climbing path");
  fs::create_directories(vault / "y");
  fs::rename(vault / "x/c.md", vault / "y/Moved Here.md");
  texts["y/Moved Here.md"] = texts["x/c.md"];
  texts.erase("x/c.md");
  index.rename_note(key("x/c.md"), key("y/Moved Here.md"));
  check("renamed into another folder");
  fs::remove(vault / "sub/b.md");
  texts.erase("sub/b.md");
  index.remove_note(key("sub/b.md"));
  check("removed");
  fs::rename(vault / "Later.md", vault / "x/d.md");
  texts["x/d.md"] = texts["Later.md"];
  texts.erase("Later.md");
  index.rename_note(key("Later.md"), key("x/d.md"));
  check("renamed onto a known note");
  index.begin_batch();
  for (const char* rel : {"a.md", "b.md"}) {
    fs::rename(vault / rel, vault / "y" / rel);
    texts[std::string("y/") + rel] = texts[rel];
    texts.erase(rel);
    index.rename_note(key(rel), key(std::string("y/") + rel));
  }
  index.end_batch();
  check("a batch of moves");
}


// The case: a folder that appears with a new note takes over a link that named a note.
TEST_F(Links, AFolderAppearingWithANoteTakesOverTheLink) {
  build({{"a.md", "[[a]]\n"}, {"Plan.md", "[[a]]\n"}});
  EXPECT_EQ(index.backlink_matches_for_note(key("a.md")), (Matches{{key("Plan.md"), 1, "[[a]]"}}));
  write("a/c.md");
  index.update_note(key("a/c.md"), "");
  EXPECT_EQ(index.resolve_link_path(key("Plan.md"), "a"), key("a"));
  EXPECT_TRUE(index.backlink_matches_for_note(key("a.md")).empty());
  EXPECT_EQ(index.backlink_matches_for_note(key("a")), (Matches{{key("Plan.md"), 1, "[[a]]"}, {key("a.md"), 1, "[[a]]"}}));
  // And gives it back when it goes with its last note.
  fs::remove_all(vault / "a");
  index.remove_note(key("a/c.md"));
  EXPECT_EQ(index.backlink_matches_for_note(key("a.md")), (Matches{{key("Plan.md"), 1, "[[a]]"}}));
}

// Random note changes, with folders named like notes and link targets that name folders or
// climb through them; after every step the index must equal a fresh build, and a fresh build
// given the folder listings of a walk (as the server's open builds it) must equal both.
TEST_F(Links, RandomChangesMatchAFreshBuild) {
  const Strings names = {"a", "b", "Plan", "x.y", "c", "e.f(x)"};
  const Strings targets = {"a",   "b",        "Plan",    "c",        "x.y",   "a.md",  "a/c",     "b/a",
                           "e.f(x)", "a/e.f(x)", "b/x.y", "Plan.y", "z/Plan", "a/x.y.md",
                           "../a", "a/..",    "plan",    "A|alias",  "b#h",   "x",     "sub/../a", "a/b/../c",
                           "Plan.md/..", "x.y/c", "./b", "/a", "x%2Ey", "C.MD", "Plan\\ x", "img.png",
                           "b/img.png", " a ", "ign/a", "ign/in/n", ".h/a", "to-b/a", "to-b", "a/to-b/c"};
  for (unsigned seed = 1; seed <= 8; ++seed) {
    fs::remove_all(vault);
    fs::create_directories(vault);
    // A file that is no note, which links may still name.
    test_support::write_file(vault / "img.png", "png");
    // Notes the walk leaves out (an ignored and a hidden folder) and a link to a folder, which
    // links may name all the same.
    test_support::write_file(vault / ".gitignore", "ign/\n");
    write("ign/a.md", "[[a]]");
    write("ign/in/n.md");
    write(".h/a.md");
    fs::create_directory_symlink(vault / "b", vault / "to-b");
    index = LinkIndex::with_vault_path(vault);
    std::mt19937 rng(seed);
    auto pick = [&](const Strings& from) { return from[rng() % from.size()]; };
    auto random_path = [&] {
      std::string rel;
      for (unsigned depth = rng() % 3; depth > 0; --depth) rel += pick(names) + "/";
      return rel + pick(names) + ".md";
    };
    auto random_text = [&] {
      std::string text;
      for (unsigned lines = rng() % 4; lines > 0; --lines) {
        for (unsigned links = rng() % 3; links > 0; --links) text += "[[" + pick(targets) + "]] ";
        text += "\n";
      }
      return text;
    };
    std::map<std::string, std::string> texts;
    // Takes away the folders that a change left empty, as a user tidying up would (or not); the
    // index hears of a change once the disk shows all of it.
    auto tidy = [&](fs::path folder) {
      if (rng() % 2) return;
      std::error_code ec;
      while (folder != vault && fs::is_empty(folder, ec) && !ec) {
        fs::remove(folder);
        folder = folder.parent_path();
      }
    };
    auto existing = [&] {
      auto it = texts.begin();
      std::advance(it, rng() % texts.size());
      return it->first;
    };
    auto step = [&](unsigned what) {
      if (texts.empty() || what < 3) {
        std::string rel = random_path();
        if (texts.count(rel) || fs::exists(vault / rel)) return;
        std::string text = random_text();
        std::error_code ec;
        fs::create_directories((vault / rel).parent_path(), ec);
        if (ec) return;  // a note stands where the folder would go
        write(rel, text);
        texts[rel] = text;
        index.update_note(key(rel), text);
      } else if (what < 5) {
        std::string rel = existing();
        texts[rel] = random_text();
        write(rel, texts[rel]);
        index.update_note(key(rel), texts[rel]);
      } else if (what == 9) {
        // An edit that keeps every link but moves them to other lines.
        std::string rel = existing();
        texts[rel] = "\n" + texts[rel];
        write(rel, texts[rel]);
        index.update_note(key(rel), texts[rel]);
      } else if (what < 7) {
        std::string rel = existing();
        fs::remove(vault / rel);
        texts.erase(rel);
        tidy((vault / rel).parent_path());
        index.remove_note(key(rel));
      } else {
        std::string from = existing(), to = random_path();
        if (texts.count(to) || fs::exists(vault / to)) return;
        std::error_code ec;
        fs::create_directories((vault / to).parent_path(), ec);
        if (ec) return;
        fs::rename(vault / from, vault / to);
        texts[to] = texts[from];
        texts.erase(from);
        tidy((vault / from).parent_path());
        index.rename_note(key(from), key(to));
      }
    };
    for (int i = 0; i < 60; ++i) {
      if (rng() % 6 == 0) {
        index.begin_batch();
        for (int k = 0; k < 3; ++k) step(rng() % 10);
        index.end_batch();
      } else {
        step(rng() % 10);
      }
      LinkIndex fresh = LinkIndex::with_vault_path(vault);
      for (auto& [rel, text] : texts) fresh.insert_note_for_bulk_build(key(rel), text);
      fresh.finish_bulk_build();
      LinkIndex walked = LinkIndex::with_vault_path(vault);
      auto listings = std::make_shared<vault_files::WalkListings>();
      const auto walk = vault_files::walk_vault_note_paths(vault, vault, listings.get());
      for (auto& [rel, text] : texts) {
        ASSERT_EQ(std::count(walk.begin(), walk.end(), key(rel)), 1) << rel;
        walked.insert_note_for_bulk_build(key(rel), text);
      }
      walked.use_walk_listings(std::move(listings));
      walked.finish_bulk_build();
      Strings all;
      for (auto& e : fs::recursive_directory_iterator(vault)) all.push_back(e.path().string());
      for (const auto& n : names) all.push_back(key(n + ".md"));
      for (const auto& k : all) {
        ASSERT_EQ(index.backlink_matches_for_note(k), fresh.backlink_matches_for_note(k))
            << "seed " << seed << " step " << i << ": " << k;
        ASSERT_EQ(index.outbound_links_for_note(k), fresh.outbound_links_for_note(k)) << "seed " << seed << ": " << k;
        ASSERT_EQ(walked.backlink_matches_for_note(k), fresh.backlink_matches_for_note(k))
            << "seed " << seed << " step " << i << ": " << k;
      }
    }
  }
}

}  // namespace
}  // namespace quillo::link_index
