// Paths that try to leave the vault or reach the history store, passed to every tool that
// changes or reads notes by path: each is refused and nothing outside the vault changes.

#include "vault_tools.hpp"
#include "quillo/test_support/temp.hpp"

#include <map>

#include "mcp_process.hpp"
#include "swapping_folder.hpp"

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// Every file below `dir` with its text (links recorded as their targets).
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    // Links are tested first because `is_regular_file` follows them: a link to a file would
    // otherwise be recorded with the text of its target, and retargeting it to a file of equal
    // text would go unseen.
    if (it->is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
      it.disable_recursion_pending();
    } else if (it->is_regular_file()) {
      out[rel] = slurp(it->path());
    } else {
      // Folders get an entry as well, so a stray empty folder left by a refused call still makes
      // two trees differ.
      out[rel] = "/";
    }
  }
  return out;
}

// A folder of the vault swapped for a link out and back while the path tools work in it: every
// refusal names the path as any refusal does ("Path is outside the vault: ...", "Note does not
// exist: ..."), never a bare system error without one, and the writing tools change nothing (the
// write of the same text may land, the note reads as before; only its history grows).
TEST(EscapeAttempts, ToolsUnderALinkRaceNameThePath) {
  McpHome home;
  // With MCP off the gate would refuse each tool call before its path was looked at.
  home.set_mcp(true);
  home.write_note("box/n.md", "inside\n");
  // Not UTF-8: deleting or moving it is always refused at its read, never done.
  home.write_note("box/bad.md", "\xff\xfe\n");
  test_support::write_file(home.dir() / "outside" / "n.md", "OUTSIDE\n");
  const auto outside_before = tree(home.dir() / "outside");
  // Dropping the names that start with `.quillo` takes out `.quillo-history`, where a write that
  // lands adds snapshots, and `.quillo` with it. What remains has to be equal before and after.
  const auto notes = [&] {
    auto t = tree(home.vault());
    std::erase_if(t, [](const auto& e) { return e.first.starts_with(".quillo"); });
    return t;
  };
  const auto notes_before = notes();
  McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  // Counts by tool and message, so the same bare error met in many rounds is reported once with
  // its number.
  std::map<std::string, int> bare;
  {
    // The block ends the swapping before the trees are read again: the comparison of the notes
    // needs `box` back as the real folder.
    test_support::SwappingFolder swap(home.vault() / "box", home.dir() / "outside", home.dir() / "parked",
                                      std::chrono::microseconds(200));
    for (int i = 0; i < 40; ++i) {
      // The arguments are chosen so that no call has a change to make even when it meets the real
      // folder: the write repeats the present text, the edit seeks text that n.md lacks, the
      // create and the move name a note that exists, and the deletes name a missing note and an
      // unreadable one. Forty rounds of these twelve make 480 calls against the moving folder.
      struct {
        const char* tool;
        Json args;
      } calls[] = {
          {"read_note", {{"path", "box/n.md"}}},
          {"list_note_history", {{"path", "box/n.md"}}},
          {"read_note_version", {{"path", "box/n.md"}, {"version", "20250301T093012.250000000Z.md"}}},
          {"get_links", {{"path", "box/n.md"}}},
          {"resolve_link", {{"target", "n"}, {"source", "box/n.md"}}},
          {"view_image", {{"image", "p.png"}, {"note", "box/n.md"}}},
          {"write_note", {{"path", "box/n.md"}, {"content", "inside\n"}}},
          {"edit_note", {{"path", "box/n.md"}, {"old_str", "nowhere"}, {"new_str", "x"}}},
          {"create_note", {{"folder", "box"}, {"name", "n"}, {"content", "owned\n"}}},
          {"move_note", {{"from", "box/n.md"}, {"to", "box/n.md"}}},
          {"delete_note", {{"path", "box/none.md"}}},
          {"delete_note", {{"path", "box/bad.md"}}},
      };
      for (const auto& c : calls) {
        Json r = p.call_tool(c.tool, c.args);
        // An answer without `content` is searched as its whole dump, so errors of the protocol are
        // checked too.
        std::string text = r.contains("content") ? r["content"][0].value("text", "") : r.dump();
        // The two n.md files differ in their text, and the search minds case: "OUTSIDE" can come
        // only from the file behind the link, while a path with "outside" in it does not match.
        EXPECT_EQ(text.find("OUTSIDE"), std::string::npos) << c.tool;
        // A system error passes when its text has "box" in it. "No such file (os error 2)" alone
        // would be counted; the same words after "box/n.md" would not.
        if (text.find("os error") != std::string::npos && text.find("box") == std::string::npos) ++bare[c.tool + (": " + text)];
      }
    }
  }
  for (const auto& [what, n] : bare) ADD_FAILURE() << n << " x " << what;
  // The server has to end before the trees are read, so that no call is still writing; exit code 0
  // also shows that it outlived the race.
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(tree(home.dir() / "outside"), outside_before);
  EXPECT_EQ(notes(), notes_before);
}

TEST(EscapeAttempts, RefusedAndNothingOutsideChanges) {
  McpHome home;
  home.set_mcp(true);
  const fs::path outside = home.dir() / "outside";
  fs::create_directories(outside);
  // The text holds the `old_str` of the edits below, so an edit that got through would find its
  // match and show in the tree.
  test_support::write_file(outside / "x.md", "secret\n");
  const fs::path vault = home.vault();
  home.write_note("a.md", "secret\n");
  // A real snapshot, so that the refusal of its path cannot come from a missing file.
  home.write_note(".quillo-history/a.md/20250301T093012.250000000Z.md", "old\n");
  // One link stands for a folder on the way to a note, the other for the note itself; both have to
  // be caught.
  fs::create_directory_symlink(outside, vault / "out");
  fs::create_symlink(outside / "x.md", vault / "outlink.md");
  // Taken once the links are in place and before the server starts, so the links belong to the
  // state that must not change.
  const auto outside_before = tree(outside);
  const auto vault_before = tree(vault);

  McpProcess server(home, {"--vault", vault.string()});
  server.handshake();

  const std::string abs = (outside / "x.md").string();
  // The length is given because a plain C string would end at the NUL: x, NUL and the 19
  // characters after it make 21.
  const std::string nul("x\0/../../outside/x.md", 21);
  // Each expected text is the whole error with the path as it was passed. The rows also cover a
  // backslash as separator, targets below the link that do not exist, and the history folder in
  // other letter case below another folder. "a.md", NUL, ".md" is there because, cut at the NUL,
  // it would name the real a.md.
  struct {
    std::string path, expect;
  } paths[] = {
      {"../outside/x.md", "Path must not contain `.` or `..` components: ../outside/x.md"},
      {"a/../../outside/x.md", "Path must not contain `.` or `..` components: a/../../outside/x.md"},
      {"..\\outside\\x.md", "Path must not contain `.` or `..` components: ..\\outside\\x.md"},
      {abs, "Path must be vault-relative, not absolute: " + abs},
      {"out/x.md", "Path is outside the vault: out/x.md"},
      {"out/new.md", "Path is outside the vault: out/new.md"},
      {"out/deeper/new.md", "Path is outside the vault: out/deeper/new.md"},
      {"outlink.md", "Path is outside the vault: outlink.md"},
      {".quillo-history/a.md/20250301T093012.250000000Z.md",
       "Path is inside Quillo's local history store: .quillo-history/a.md/20250301T093012.250000000Z.md"},
      {"Sub/.Quillo-History/a.md", "Path is inside Quillo's local history store: Sub/.Quillo-History/a.md"},
      {nul, "Path must not contain NUL bytes: " + nul},
      {std::string("a.md\0.md", 8), "Path must not contain NUL bytes: " + std::string("a.md\0.md", 8)},
  };
  for (const auto& p : paths) {
    // Each path must get the same error from all these tools. The move is tried both ways, with a
    // usable path at the other end, so that only the tested one can be refused.
    const Json calls[] = {
        {{"name", "write_note"}, {"arguments", {{"path", p.path}, {"content", "owned\n"}}}},
        {{"name", "edit_note"}, {"arguments", {{"path", p.path}, {"old_str", "secret"}, {"new_str", "owned"}}}},
        {{"name", "delete_note"}, {"arguments", {{"path", p.path}}}},
        {{"name", "move_note"}, {"arguments", {{"from", p.path}, {"to", "moved.md"}}}},
        {{"name", "move_note"}, {"arguments", {{"from", "a.md"}, {"to", p.path}}}},
        {{"name", "list_note_history"}, {"arguments", {{"path", p.path}}}},
        {{"name", "read_note_version"}, {"arguments", {{"path", p.path}, {"version", "20250301T093012.250000000Z.md"}}}},
    };
    for (const auto& c : calls)
      EXPECT_EQ(error_text(server.call_tool(c["name"], c["arguments"])), p.expect) << c.dump();
  }

  // create_note takes its folder and name apart, so the folder is tested here with a good name,
  // and the name below with the vault's root as a good folder.
  struct {
    std::string folder, expect;
  } folders[] = {
      {"..", "Path must not contain `.` or `..` components: .."},
      {outside.string(), "Path must be vault-relative, not absolute: " + outside.string()},
      {"out", "Path is outside the vault: out"},
      {"out/deeper", "Path is outside the vault: out/deeper"},
      {".quillo-history", "Path is inside Quillo's local history store: .quillo-history"},
      {std::string("x\0", 2), "Path must not contain NUL bytes: " + std::string("x\0", 2)},
  };
  for (const auto& f : folders)
    EXPECT_EQ(error_text(server.call_tool("create_note", {{"folder", f.folder}, {"name", "n"}, {"content", "owned"}})),
              f.expect)
        << f.folder;
  EXPECT_EQ(error_text(server.call_tool("create_note", {{"folder", ""}, {"name", "../outside/n"}})),
            "Name must not contain path separators or traversal.");
  EXPECT_EQ(error_text(server.call_tool("create_note", {{"folder", ""}, {"name", std::string("n\0.md", 5)}})),
            "Names cannot contain line breaks, tabs, or other control characters.");
  // The note exists and has a history, so only the version can be at fault. From
  // `.quillo-history/a.md`, three steps up lead to the folder that holds the vault.
  for (const char* v : {"../../../outside/x.md", "..\\x.md"})
    EXPECT_EQ(error_text(server.call_tool("read_note_version", {{"path", "a.md"}, {"version", v}})),
              "version must be a snapshot id from list_note_history, not a path.");

  server.close_input();
  EXPECT_EQ(server.wait(), 0);
  EXPECT_EQ(tree(outside), outside_before);
  // Here the whole vault is compared, history included: a refused call may not even leave a
  // snapshot behind.
  EXPECT_EQ(tree(vault), vault_before);
}

}  // namespace
}  // namespace quillo::mcp::testing
