// create_note, write_note and edit_note through a real quillo-mcp process: results, files,
// history snapshots and the agent edit events they leave on disk.

#include "vault_tools.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/test_support/temp.hpp"

#include <quillo/filesystem/state.hpp>
#include <quillo/note_store/note_store.hpp>

#include "../note_store/internal.hpp"
#include "kill_points.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

class WritingTools : public VaultTools {
 protected:
  WritingTools() : VaultTools({{"Projects/a.md", "alpha\n"}}) {}
  void SetUp() override {
    VaultTools::SetUp();
    fs::create_directories(vault() / "Folder.md");
  }
};

TEST_F(WritingTools, CreateNote) {
  home.write_note("Existing.md", "keep me\n");
  start();
  struct {
    Json args;
    std::string expect;  // result JSON or error message
    std::string file;    // the file made, relative to the vault
  } cases[] = {
      {{{"folder", ""}, {"name", "Idea"}}, R"({"path":"Idea.md"})", "Idea.md"},
      {{{"folder", "  "}, {"name", " Padded.md "}}, R"({"path":"Padded.md"})", "Padded.md"},
      {{{"folder", "Projects"}, {"name", "Idea.MD"}}, R"({"path":"Projects/Idea.MD.md"})", "Projects/Idea.MD.md"},
      {{{"folder", "Projects\\"}, {"name", "Back"}, {"content", nullptr}}, R"({"path":"Projects/Back.md"})",
       "Projects/Back.md"},
      {{{"folder", "Missing"}, {"name", "x"}}, "Folder does not exist: Missing", ""},
      {{{"folder", " Projects"}, {"name", "x"}}, "Folder does not exist:  Projects", ""},
      {{{"folder", "Projects/a.md"}, {"name", "x"}}, "Folder does not exist: Projects/a.md", ""},
      {{{"folder", ""}, {"name", "a/b"}}, "Name must not contain path separators or traversal.", ""},
      {{{"folder", ""}, {"name", ".."}}, "Name must not contain path separators or traversal.", ""},
      {{{"folder", ""}, {"name", "tab\there"}}, "Names cannot contain line breaks, tabs, or other control characters.",
       ""},
      {{{"folder", ""}, {"name", ".QUILLO-HISTORY"}}, "Name is reserved for Quillo's local history store.", ""},
      {{{"folder", ""}, {"name", "Existing"}, {"content", "new"}},
       "Note already exists: " + (vault() / "Existing.md").string(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(call("create_note", c.args)), c.expect) << c.args.dump();
    if (!c.file.empty()) {
      EXPECT_EQ(read(c.file), "") << c.file;
    }
  }
  EXPECT_EQ(read("Existing.md"), "keep me\n");
  // Empty notes spool no event and take no snapshot.
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(body(call("create_note", {{"folder", ""}, {"name", "Empty"}, {"content", ""}})).dump(),
            R"({"path":"Empty.md"})");
  EXPECT_TRUE(events().empty());

  Json r = body(call("create_note", {{"folder", "Projects"}, {"name", "Plan"}, {"content", "# Plan #todo\n"}}));
  EXPECT_EQ(keys(r), std::vector<std::string>{"path"});
  EXPECT_EQ(read("Projects/Plan.md"), "# Plan #todo\n");
  // The empty note it started as is the first snapshot.
  auto snaps = history("Projects/Plan.md");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(read(".quillo-history/Projects/Plan.md/" + snaps[0]), "");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(keys(ev[0]), (std::vector<std::string>{"path", "before", "after", "tool", "timestamp_ms"}));
  EXPECT_EQ(ev[0]["path"], "Projects/Plan.md");
  EXPECT_EQ(ev[0]["before"], "");
  EXPECT_EQ(ev[0]["after"], "# Plan #todo\n");
  EXPECT_EQ(ev[0]["tool"], "create_note");
  EXPECT_GT(ev[0]["timestamp_ms"].get<uint64_t>(), 0u);
  // The index knows the new note at once.
  auto hits = body(call("search_notes", {{"query", "Plan"}}))["matches"];
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["path"], "Projects/Plan.md");
  auto notes = note_list();
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Projects/Plan.md"), notes.end());
}

// The content write fails (the history store cannot be made): the empty note goes again, so a
// retry is not blocked, and the index does not keep it.
TEST_F(WritingTools, CreateNoteWhoseContentCannotBeSavedLeavesNothing) {
  home.write_note(".quillo-history", "not a folder");
  start();
  std::string failed = error_text(call("create_note", {{"folder", "Projects"}, {"name", "Draft"}, {"content", "x"}}));
  EXPECT_FALSE(failed.empty());
  EXPECT_FALSE(exists_no_follow(vault() / "Projects/Draft.md"));
  auto notes = note_list();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "Projects/Draft.md"), notes.end());

  fs::remove(vault() / ".quillo-history");
  EXPECT_EQ(body(call("create_note", {{"folder", "Projects"}, {"name", "Draft"}, {"content", "x"}})).dump(),
            R"({"path":"Projects/Draft.md"})");
  EXPECT_EQ(read("Projects/Draft.md"), "x");
}

TEST_F(WritingTools, WriteNote) {
  home.write_note("bad.md", std::string("ok\n\xff\n"));
  start();
  Json r = body(call("write_note", {{"path", "Projects\\a.md"}, {"content", "\u00e9"}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"path", "bytes_written"}));
  EXPECT_EQ(r.dump(), R"({"path":"Projects/a.md","bytes_written":2})");
  EXPECT_EQ(read("Projects/a.md"), "\u00e9");
  // The previous text went to history first.
  auto snaps = history("Projects/a.md");
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(read(".quillo-history/Projects/a.md/" + snaps[0]), "alpha\n");

  // The same text again still saves and spools an event with equal texts.
  const ino_t inode = inode_of(vault() / "Projects/a.md");
  EXPECT_EQ(body(call("write_note", {{"path", "Projects/a.md"}, {"content", "\u00e9"}}))["bytes_written"], 2);
  EXPECT_EQ(inode_of(vault() / "Projects/a.md"), inode);  // rewritten in place
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["before"], "alpha\n");
  EXPECT_EQ(ev[0]["after"], "\u00e9");
  EXPECT_EQ(ev[0]["tool"], "write_note");
  EXPECT_EQ(ev[1]["before"], ev[1]["after"]);

  const std::string missing = " \u2014 use create_note to make a new note.";
  EXPECT_EQ(error_text(call("write_note", {{"path", "nope.md"}, {"content", "x"}})), "Note does not exist: nope.md" + missing);
  EXPECT_EQ(error_text(call("write_note", {{"path", "Folder.md"}, {"content", "x"}})), "Note does not exist: Folder.md" + missing);
  EXPECT_FALSE(exists_no_follow(vault() / "nope.md"));
  EXPECT_EQ(error_text(call("write_note", {{"path", "notes.txt"}, {"content", "x"}})), "Not a markdown note: notes.txt");
  EXPECT_EQ(error_text(call("write_note", {{"path", "bad.md"}, {"content", "x"}})), "stream did not contain valid UTF-8");
  EXPECT_EQ(read("bad.md"), std::string("ok\n\xff\n"));
  // The index sees the new text.
  auto hits = body(call("search_notes", {{"query", "\u00e9"}}))["matches"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["path"], "Projects/a.md");
}

TEST_F(WritingTools, EditNoteReplacements) {
  start();
  struct {
    std::string text, old_str, new_str;
    Json replace_all;
    std::string expect;  // result JSON or message
    std::string after;   // file text afterwards
  } cases[] = {
      {"aaaa", "aa", "b", nullptr,
       "old_str matches 2 times in e.md. Add surrounding context to make it unique, or set replace_all to true.", "aaaa"},
      {"aaaa", "aa", "b", true, R"({"path":"e.md","replacements":2})", "bb"},
      {"aaaaa", "aaa", "b", false, R"({"path":"e.md","replacements":1})", "baa"},
      {"x x", "x", "xx", true, R"({"path":"e.md","replacements":2})", "xx xx"},
      {"one two", "two", "2", true, R"({"path":"e.md","replacements":1})", "one 2"},
      {"cut this out", " this", "", false, R"({"path":"e.md","replacements":1})", "cut out"},
      {"Foo bar", "foo", "z", nullptr, "old_str was not found in e.md.", "Foo bar"},
      {"one\r\ntwo\r\n", "one\ntwo", "z", nullptr, "old_str was not found in e.md.", "one\r\ntwo\r\n"},
      {"one\r\ntwo\r\n", "one\r\ntwo", "z", nullptr, R"({"path":"e.md","replacements":1})", "z\r\n"},
      {"caf\u00e9 caf\u00e9", "\u00e9", "e", true, R"({"path":"e.md","replacements":2})", "cafe cafe"},
  };
  for (const auto& c : cases) {
    home.write_note("e.md", c.text);
    Json args = {{"path", "e.md"}, {"old_str", c.old_str}, {"new_str", c.new_str}, {"replace_all", c.replace_all}};
    EXPECT_EQ(outcome(call("edit_note", args)), c.expect) << args.dump();
    EXPECT_EQ(read("e.md"), c.after) << args.dump();
  }
  auto ev = events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back()["tool"], "edit_note");
  EXPECT_EQ(ev.back()["before"], "caf\u00e9 caf\u00e9");
  EXPECT_EQ(ev.back()["after"], "cafe cafe");
  EXPECT_EQ(keys(body(call("edit_note", {{"path", "e.md"}, {"old_str", "cafe cafe"}, {"new_str", "z"}}))),
            (std::vector<std::string>{"path", "replacements"}));

  // An empty old_str is refused before the path is looked at.
  EXPECT_EQ(error_text(call("edit_note", {{"path", "../x.md"}, {"old_str", ""}, {"new_str", "y"}})),
            "old_str must not be empty.");
  EXPECT_EQ(error_text(call("edit_note", {{"path", "missing.md"}, {"old_str", "a"}, {"new_str", "y"}})),
            "Note does not exist: missing.md");
}

// Holds the vault write lock from outside while the server works, the way the app can.
class OutsideLock {
 public:
  explicit OutsideLock(const McpHome& home, const fs::path& vault) {
    // The app folder is found through the environment, as the server finds it.
    auto l = [&] {
      test_support::ScopedEnv env;
      env.set("XDG_CONFIG_HOME", home.config().string());
      auto lock = filesystem::vault_write_lock(vault);
      auto state = filesystem::state_directory(vault);
      if (state) inode_ = inode_of(*state / "writer.lock");
      return lock;
    }();
    if (!l) throw std::runtime_error(l.error().to_string());
    lock_ = std::make_unique<filesystem::VaultWriteLock>(std::move(l).value());
  }
  void release() { lock_.reset(); }

  // Waits until some process is queued behind this lock: flock waiters show in /proc/locks as
  // "-> FLOCK ... <major>:<minor>:<inode> ...".
  bool someone_waits() const {
    if (!inode_) return false;
    const std::string inode = ":" + std::to_string(inode_) + " ";
    for (int i = 0; i < 4000; ++i) {
      std::istringstream lines(slurp("/proc/locks"));
      for (std::string line; std::getline(lines, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  std::unique_ptr<filesystem::VaultWriteLock> lock_;
  ino_t inode_ = 0;
};

// The note changes on disk after the tool read it and before its save: the save is refused and
// the outside edit stays.
TEST_F(WritingTools, RefusedWhenTheNoteChangedOnDisk) {
  home.write_note("race.md", "one two\n");
  start();
  struct {
    std::string tool;
    Json args;
  } cases[] = {
      {"write_note", {{"path", "race.md"}, {"content", "agent\n"}}},
      {"edit_note", {{"path", "race.md"}, {"old_str", "two"}, {"new_str", "2"}}},
  };
  for (const auto& c : cases) {
    home.write_note("race.md", "one two\n");
    auto events_before = events().size();
    OutsideLock lock(home, vault());
    int64_t id = server->request("tools/call", {{"name", c.tool}, {"arguments", c.args}});
    ASSERT_TRUE(lock.someone_waits());
    home.write_note("race.md", "one two three\n");
    lock.release();
    Json r = server->answer(id)["result"];
    EXPECT_EQ(error_text(r), "This note changed on disk. Refresh it before trying again.") << c.tool;
    EXPECT_EQ(read("race.md"), "one two three\n");
    EXPECT_EQ(events().size(), events_before);
  }
}

TEST_F(WritingTools, SpoolFailureOnlyReachesStandardError) {
  fs::create_directories(vault() / ".quillo-history");
  home.write_note(".quillo-history/.agent-events", "in the way");
  start();
  EXPECT_EQ(body(call("write_note", {{"path", "Projects/a.md"}, {"content", "new"}})).dump(),
            R"({"path":"Projects/a.md","bytes_written":3})");
  EXPECT_EQ(read("Projects/a.md"), "new");
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  EXPECT_NE(server->stderr_text().find("quillo-mcp: could not spool write_note edit event: "), std::string::npos)
      << server->stderr_text();
  server.reset();
}

// An event spool planted as a link to a folder outside the vault is never written through: the
// tools still succeed and standard error says why.
TEST_F(WritingTools, PlantedLinkedSpoolIsNotWrittenThrough) {
  const fs::path outside = home.dir() / "outside-spool";
  fs::create_directories(outside);
  fs::create_directories(vault() / ".quillo-history");
  fs::create_directory_symlink(outside, vault() / ".quillo-history" / ".agent-events");
  start();
  EXPECT_FALSE(call("write_note", {{"path", "Projects/a.md"}, {"content", "new"}}).value("isError", true));
  EXPECT_FALSE(call("edit_note", {{"path", "Projects/a.md"}, {"old_str", "new"}, {"new_str", "newer"}})
                   .value("isError", true));
  EXPECT_FALSE(call("create_note", {{"folder", ""}, {"name", "c"}, {"content", "gamma"}}).value("isError", true));
  EXPECT_EQ(read("Projects/a.md"), "newer");
  EXPECT_EQ(read("c.md"), "gamma");
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  EXPECT_TRUE(fs::is_empty(outside));
  for (const char* tool : {"write_note", "edit_note", "create_note"})
    EXPECT_NE(server->stderr_text().find(std::string("quillo-mcp: could not spool ") + tool + " edit event: "),
              std::string::npos)
        << tool << "\n" << server->stderr_text();
  server.reset();
}

// A note that is a link to another note inside the vault is written through to that note, which
// keeps its identity, history and events; a link leading out is refused with the path given.
TEST_F(WritingTools, LinkedNoteInsideTheVaultIsWrittenThrough) {
  fs::create_symlink("Projects/a.md", vault() / "Alias.md");
  test_support::write_file(home.dir() / "outside.md", "outside\n");
  fs::create_symlink(home.dir() / "outside.md", vault() / "Out.md");
  struct stat before {};
  ASSERT_EQ(::stat((vault() / "Projects/a.md").c_str(), &before), 0);
  start();
  EXPECT_EQ(body(call("write_note", {{"path", "Alias.md"}, {"content", "one\n"}})).dump(),
            R"({"path":"Projects/a.md","bytes_written":4})");
  EXPECT_EQ(body(call("edit_note", {{"path", "Alias.md"}, {"old_str", "one"}, {"new_str", "two"}})).dump(),
            R"({"path":"Projects/a.md","replacements":1})");
  EXPECT_EQ(read("Projects/a.md"), "two\n");
  EXPECT_TRUE(fs::is_symlink(vault() / "Alias.md"));
  struct stat after {};
  ASSERT_EQ(::stat((vault() / "Projects/a.md").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(history("Projects/a.md").size(), 2u);
  EXPECT_FALSE(fs::exists(vault() / ".quillo-history" / "Alias.md"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["path"], "Projects/a.md");
  EXPECT_EQ(ev[1]["path"], "Projects/a.md");

  EXPECT_EQ(outcome(call("write_note", {{"path", "Out.md"}, {"content", "x"}})), "Path is outside the vault: Out.md");
  EXPECT_EQ(outcome(call("edit_note", {{"path", "Out.md"}, {"old_str", "outside"}, {"new_str", "x"}})),
            "Path is outside the vault: Out.md");
  EXPECT_EQ(slurp(home.dir() / "outside.md"), "outside\n");
}

// A folder that is a link to another folder inside the vault is written, moved and deleted
// through: the notes change where the link leads, and their histories, events and results keep
// the names the agent used.
TEST_F(WritingTools, LinkedFolderInsideTheVaultIsWorkedThrough) {
  fs::create_directory_symlink(vault() / "Projects", vault() / "Alias");
  start();
  EXPECT_EQ(body(call("write_note", {{"path", "Alias/a.md"}, {"content", "one\n"}})).dump(),
            R"({"path":"Alias/a.md","bytes_written":4})");
  EXPECT_EQ(body(call("create_note", {{"folder", "Alias"}, {"name", "new"}, {"content", "n\n"}})).dump(),
            R"({"path":"Alias/new.md"})");
  EXPECT_EQ(read("Projects/a.md"), "one\n");
  EXPECT_EQ(read("Projects/new.md"), "n\n");
  EXPECT_EQ(history("Alias/a.md").size(), 1u);
  ASSERT_EQ(events().size(), 2u);
  EXPECT_EQ(events()[0]["path"], "Alias/a.md");

  EXPECT_EQ(body(call("move_note", {{"from", "Alias/a.md"}, {"to", "Alias/Deeper/b.md"}})).dump(),
            R"({"from":"Alias/a.md","to":"Alias/Deeper/b.md"})");
  EXPECT_EQ(read("Projects/Deeper/b.md"), "one\n");
  EXPECT_EQ(history("Alias/Deeper/b.md").size(), 1u);
  EXPECT_EQ(keys(body(call("delete_note", {{"path", "Alias/new.md"}}))),
            (std::vector<std::string>{"path", "history_snapshot"}));
  EXPECT_FALSE(fs::exists(vault() / "Projects/new.md"));
  EXPECT_EQ(history("Alias/new.md").size(), 2u);
  EXPECT_TRUE(fs::is_symlink(vault() / "Alias"));
}

// A rewrite that a crash stopped half way is finished as the server starts, before any tool
// reads the note. The rewrite is stopped by killing the process that makes it, at the first
// point where the note holds neither text.
TEST_F(WritingTools, ARewriteThatACrashStoppedIsFinishedAtStart) {
  const std::string before = "old line one\nold line two\n";
  const std::string after = "new line one\nnew line two\nnew line three\n";
  const fs::path note = vault() / "Projects" / "a.md";
  const fs::path record = vault() / ".quillo-history" / "Projects" / "a.md" / ".pending-write";
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 20) << "no kill left a torn note";
    fs::remove_all(vault() / ".quillo-history");
    home.write_note("Projects/a.md", before);
    ASSERT_TRUE(notes_test::killed_at(point, [&](const note_store::StoreEnv& env) {
      return note_store::write_note_preserving_file_identity(note, after, {vault(), env});
    })) << "the rewrite ended before any kill left a torn note";
    const std::string left = read("Projects/a.md");
    if (exists_no_follow(record) && left != before && left != after) break;
  }
  const ino_t inode = inode_of(note);
  start();
  EXPECT_EQ(read("Projects/a.md"), after);
  EXPECT_EQ(inode_of(note), inode);
  EXPECT_FALSE(exists_no_follow(record));
  for (const std::string& listed : note_list()) EXPECT_EQ(listed.find("pending"), std::string::npos) << listed;
}

}  // namespace
}  // namespace quillo::mcp::testing
