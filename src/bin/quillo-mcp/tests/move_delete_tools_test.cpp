// move_note and delete_note through a real quillo-mcp process: targets, history, the starred
// list and the served index.

#include "vault_tools.hpp"

#include <regex>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// Runs move_note and delete_note against a real server and checks the answer of a call, the files
// it leaves on disk and what later calls report. The vault is laid out before the server runs: the
// constructor names the first notes, SetUp adds a folder, and a test puts its own files and links
// in place before it calls start(). Within a test the calls build on each other, since they share
// one vault and one server, so their order matters.
class MoveDeleteTools : public VaultTools {
 protected:
  // a.md carries a tag to follow through the index, x.md is a target already taken, and linker.md
  // holds a link that a move must leave alone.
  MoveDeleteTools() : VaultTools({{"a.md", "alpha #moved\n"}, {"x.md", "taken\n"}, {"linker.md", "see [[a]]\n"}}) {}
  void SetUp() override {
    VaultTools::SetUp();
    // A folder with a note's extension: moving onto it must fail because the name is taken, and
    // deleting it must fail because it is no note.
    fs::create_directories(vault() / "Folder.md");
  }
  // Puts the list in place as raw text and not through a tool, so a case can choose its own line
  // ends, blank lines and repeats.
  void star(const std::string& text) { home.write_note(".quillo/starred.md", text); }
  std::string starred() const { return read(".quillo/starred.md"); }
};

TEST_F(MoveDeleteTools, MoveTargets) {
  // Nothing exists at the link's target, so a check that follows links would find dangling.md
  // free. The refusal below needs a look at the link itself.
  fs::create_symlink("gone.md", vault() / "dangling.md");
  start();
  // Several checks give different messages. `b.MD` fails the exact `.md` ending, while `.md` has
  // that ending and fails only as a note name. Moving a.md onto itself counts as a taken target.
  struct {
    std::string to, expect;
  } refused[] = {
      {"b.MD", "Target path must end in `.md`."},
      {"b.markdown", "Target path must end in `.md`."},
      {"b", "Target path must end in `.md`."},
      {".md", "Not a markdown note: .md"},
      {"b.md ", "Not a markdown note: b.md "},
      {"a.md", "A file already exists at a.md."},
      {"x.md", "A file already exists at x.md."},
      {"Folder.md", "A file already exists at Folder.md."},
      {"dangling.md", "A file already exists at dangling.md."},
      {"../b.md", "Path must not contain `.` or `..` components: ../b.md"},
      {".quillo-history/b.md", "Path is inside Quillo's local history store: .quillo-history/b.md"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_text(call("move_note", {{"from", "a.md"}, {"to", c.to}})), c.expect) << c.to;
    // A refused move must leave the source whole. The next rows and the real move further down
    // also start from it.
    EXPECT_EQ(read("a.md"), "alpha #moved\n");
  }
  EXPECT_EQ(read("x.md"), "taken\n");
  EXPECT_FALSE(exists_no_follow(vault() / "gone.md"));  // nothing written through the link
  EXPECT_EQ(error_text(call("move_note", {{"from", "missing.md"}, {"to", "c.md"}})), "Note does not exist: missing.md");

  // A history to carry along.
  body(call("write_note", {{"path", "a.md"}, {"content", "alpha #moved\n"}}));
  // Writing the text the note already holds still leaves one snapshot.
  ASSERT_EQ(history("a.md").size(), 1u);
  // A rename keeps the inode, so the same number after the move speaks for a rename and against a
  // copy.
  const ino_t inode = inode_of(vault() / "a.md");
  Json r = body(call("move_note", {{"from", "a.md"}, {"to", "Archive/2024/a.md"}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"from", "to"}));
  EXPECT_EQ(r.dump(), R"({"from":"a.md","to":"Archive/2024/a.md"})");
  EXPECT_FALSE(exists_no_follow(vault() / "a.md"));
  EXPECT_EQ(read("Archive/2024/a.md"), "alpha #moved\n");
  EXPECT_EQ(inode_of(vault() / "Archive/2024/a.md"), inode);
  EXPECT_TRUE(history("a.md").empty());
  EXPECT_EQ(history("Archive/2024/a.md").size(), 1u);
  EXPECT_EQ(read("linker.md"), "see [[a]]\n");  // links are not rewritten
  // Asked of the server, not the disk: the served list must drop the old name and hold the new
  // one.
  auto notes = note_list();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "a.md"), notes.end());
  EXPECT_NE(std::find(notes.begin(), notes.end(), "Archive/2024/a.md"), notes.end());
  EXPECT_EQ(body(call("list_note_history", {{"path", "Archive/2024/a.md"}}))["versions"].size(), 1u);

  // A leading blank stays part of the name.
  EXPECT_EQ(body(call("move_note", {{"from", "x.md"}, {"to", " b.md"}})).dump(), R"({"from":"x.md","to":" b.md"})");
  EXPECT_EQ(read(" b.md"), "taken\n");
  // Two moves have run without a starred list, and updating it must not create one.
  EXPECT_FALSE(fs::exists(vault() / ".quillo" / "starred.md"));  // none made
}

TEST_F(MoveDeleteTools, StarredListFollowsMovesAndDeletes) {
  home.write_note("Projects/x.md", "x\n");
  home.write_note("Projects/y.md", "y\n");
  start();
  // The rows share one vault and must keep their order, because each uses the files the earlier
  // ones left: Projects/x.md goes to Done, comes back and is deleted, and a.md becomes b.md and
  // then c.md.
  struct {
    std::string before;
    std::string tool;
    Json args;
    std::string after;
  } cases[] = {
      {"a.md\nProjects\nProjects/x.md\n", "move_note", {{"from", "Projects/x.md"}, {"to", "Done/x.md"}},
       "a.md\nProjects\nDone/x.md\n"},
      {"a.md\nProjects\nDone/x.md\n", "move_note", {{"from", "Done/x.md"}, {"to", "Projects/x.md"}},
       "a.md\nProjects\nProjects/x.md\n"},
      {"a.md\nProjects\nProjects/x.md\n", "delete_note", {{"path", "Projects/x.md"}}, "a.md\nProjects\n"},
      // Both starred: one entry stays.
      {"a.md\nb.md\n", "move_note", {{"from", "a.md"}, {"to", "b.md"}}, "b.md\n"},
      // Written back with line feeds only, without blanks or repeats, because an entry changed.
      {"b.md\r\n\r\nlinker.md\r\nlinker.md\r\n", "move_note", {{"from", "b.md"}, {"to", "c.md"}}, "c.md\nlinker.md\n"},
      // A list without the path is not rewritten at all.
      {"zzz.md\r\n\r\nzzz.md\r\n", "delete_note", {{"path", "Projects/y.md"}}, "zzz.md\r\n\r\nzzz.md\r\n"},
  };
  for (const auto& c : cases) {
    star(c.before);
    // Taken after star() has written the list, so the comparison covers the tool's write alone.
    const ino_t inode = inode_of(vault() / ".quillo/starred.md");
    // The default of true makes an answer without the field fail as well.
    EXPECT_FALSE(call(c.tool, c.args).value("isError", true)) << c.args.dump();
    EXPECT_EQ(starred(), c.after) << c.args.dump();
    EXPECT_EQ(inode_of(vault() / ".quillo/starred.md"), inode);  // rewritten in place
  }
}

TEST_F(MoveDeleteTools, StarredListThatCannotBeReadOnlyReachesStandardError) {
  // A folder in the place of the list makes reading it fail. The move and the delete must still
  // succeed, with the trouble told only on standard error.
  fs::create_directories(vault() / ".quillo" / "starred.md");
  start();
  EXPECT_EQ(body(call("move_note", {{"from", "a.md"}, {"to", "b.md"}})).dump(), R"({"from":"a.md","to":"b.md"})");
  EXPECT_FALSE(call("delete_note", {{"path", "b.md"}}).value("isError", true));
  // The server is ended first, so that its messages about both calls have been written before they
  // are searched.
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  const std::string err = server->stderr_text();
  EXPECT_NE(err.find("quillo-mcp: could not update the starred notes after move_note: Could not read the starred notes: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("quillo-mcp: could not update the starred notes after delete_note: "), std::string::npos) << err;
  server.reset();
}

TEST_F(MoveDeleteTools, DeleteNote) {
  // The byte 0xFF never occurs in UTF-8, so the note cannot be read as text; the delete must
  // refuse and leave the file.
  home.write_note("bad.md", std::string("ok\xff\n"));
  start();
  Json r = body(call("delete_note", {{"path", "a.md"}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"path", "history_snapshot"}));
  EXPECT_EQ(r["path"], "a.md");
  std::string snap = r["history_snapshot"];
  // Eight digits, T, six digits, a nine-digit fraction and Z, with an optional number after it:
  // both 20240102T030405.000000006Z.md and 20240102T030405.000000006Z-2.md match.
  EXPECT_TRUE(std::regex_match(snap, std::regex(R"(\d{8}T\d{6}\.\d{9}Z(-\d+)?\.md)"))) << snap;
  EXPECT_FALSE(exists_no_follow(vault() / "a.md"));
  EXPECT_EQ(history("a.md"), std::vector<std::string>{snap});
  EXPECT_EQ(body(call("read_note_version", {{"path", "a.md"}, {"version", snap}}))["content"], "alpha #moved\n");
  auto notes = note_list();
  EXPECT_EQ(std::find(notes.begin(), notes.end(), "a.md"), notes.end());
  EXPECT_EQ(error_text(call("read_note", {{"path", "a.md"}})), "Note does not exist: a.md");

  EXPECT_EQ(error_text(call("delete_note", {{"path", "bad.md"}})), "Could not read note: stream did not contain valid UTF-8");
  EXPECT_TRUE(exists_no_follow(vault() / "bad.md"));
  EXPECT_EQ(error_text(call("delete_note", {{"path", "Folder.md"}})), "Note does not exist: Folder.md");
  EXPECT_TRUE(fs::is_directory(vault() / "Folder.md"));
  EXPECT_EQ(error_text(call("delete_note", {{"path", "a.md"}})), "Note does not exist: a.md");
}

}  // namespace
}  // namespace quillo::mcp::testing

namespace quillo::mcp::testing {
namespace {

// Each tool's own change reaches the tag and link index at once.
TEST_F(MoveDeleteTools, TagsAndLinksFollowEveryChange) {
  // Nothing here waits or polls: once a tool has answered, the very next question must already see
  // its change.
  start();
  auto tag_notes = [&](const std::string& tag) { return body(call("get_tag_notes", {{"tag", tag}}))["notes"].dump(); };
  auto backlinks = [&](const std::string& path) {
    Json out = Json::array();
    const Json links = body(call("get_links", {{"path", path}}));
    for (auto& b : links["backlinks"]) out.push_back(b["source_path"]);
    return out.dump();
  };
  body(call("create_note", {{"folder", ""}, {"name", "new"}, {"content", "#fresh [[x]]\n"}}));
  EXPECT_EQ(tag_notes("fresh"), R"(["new.md"])");
  EXPECT_EQ(backlinks("x.md"), R"(["new.md"])");
  // The new text replaces the whole note, so the old tag and the link to x.md must both go.
  body(call("write_note", {{"path", "new.md"}, {"content", "#written\n"}}));
  EXPECT_EQ(tag_notes("fresh"), "[]");
  EXPECT_EQ(tag_notes("written"), R"(["new.md"])");
  EXPECT_EQ(backlinks("x.md"), "[]");
  body(call("edit_note", {{"path", "new.md"}, {"old_str", "written"}, {"new_str", "edited"}}));
  EXPECT_EQ(tag_notes("edited"), R"(["new.md"])");
  body(call("move_note", {{"from", "new.md"}, {"to", "Sub/moved.md"}}));
  EXPECT_EQ(tag_notes("edited"), R"(["Sub/moved.md"])");
  body(call("delete_note", {{"path", "Sub/moved.md"}}));
  EXPECT_EQ(tag_notes("edited"), "[]");
  // This note was there before the server started, so its tag came from the first reading of the
  // vault and not from a tool call.
  body(call("delete_note", {{"path", "a.md"}}));
  EXPECT_EQ(tag_notes("moved"), "[]");
}

}  // namespace
}  // namespace quillo::mcp::testing
