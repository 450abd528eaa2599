// create_note, move_note and delete_note killed at each point where a crash can stop them (the
// tool run in a child process that kills itself there), then a real server started on the vault
// as after a restart: the note, its history and its starred entry are whole as before or whole
// as after, never split, and a new note is never left empty.

#include "vault_tools.hpp"

#include "state.hpp"
#include "tools/context.hpp"
#include "tools/table.hpp"

#include "kill_points.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

using Tool = std::function<ToolOutcome(tools::Context&)>;

// Runs `tool` on the vault in a child process that SIGKILLs itself at its `n`th crash point:
// true when it was killed there, false when the tool ended first (it must have succeeded).
bool killed_at(int n, const fs::path& vault, const Tool& tool) {
  return notes_test::killed_at(n, [&](const note_store::StoreEnv& env) -> Status {
    auto state = VaultState::open(vault);
    state->store_env.crash_point = env.crash_point;
    tools::Context ctx(std::move(state));
    const ToolOutcome out = tool(ctx);
    const auto* result = std::get_if<ToolResult>(&out);
    return result && !result->is_error ? Status() : Error("the tool failed");
  });
}

nlink_t links_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

class CrashedTools : public VaultTools {
 protected:
  const std::string text = "alpha line\nsecond line\n";
  const std::string stamp = "20250102T030405.123456789Z.md";

  // The vault as every kill finds it: a.md with one snapshot, starred with z.md.
  void reset() {
    fs::remove_all(vault());
    home.write_note("a.md", text);
    home.write_note("z.md", "zed\n");
    home.write_note(".quillo-history/a.md/" + stamp, "older\n");
    home.write_note(".quillo/starred.md", "a.md\nz.md\n");
  }
  // What the server does as it starts, and nothing else.
  void restart() {
    start();
    server->close_input();
    EXPECT_EQ(server->wait(), 0);
    server.reset();
  }
  // No record of this change or of a rewrite, and no temporary file, is left in the store.
  void expect_no_leftovers() {
    for (auto it = fs::recursive_directory_iterator(vault() / ".quillo-history");
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      EXPECT_EQ(name.find(".pending"), std::string::npos) << it->path();
      EXPECT_FALSE(name.size() > 4 && name.substr(name.size() - 4) == ".tmp") << it->path();
    }
  }
};

TEST_F(CrashedTools, AKilledCreateLeavesNoNoteOrTheWholeNote) {
  const std::string content = "# New\nthe first text\n";
  const fs::path note = vault() / "Projects" / "New.md";
  int none = 0, whole = 0;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 60) << "the create never ends";
    SCOPED_TRACE("killed at point " + std::to_string(point));
    reset();
    fs::create_directories(vault() / "Projects");
    const bool killed = killed_at(point, vault(), [&](tools::Context& ctx) {
      return tools::create_note(ctx, tools::CreateNoteRequest{"Projects", "New", content});
    });
    restart();
    if (!exists_no_follow(note)) {
      ++none;
    } else {
      EXPECT_EQ(read("Projects/New.md"), content) << "the note was left with another text";
      EXPECT_EQ(links_of(note), 1u);
      ++whole;
    }
    expect_no_leftovers();
    if (!killed) break;
  }
  std::printf("(create: %d kills left no note, %d the whole note)\n", none, whole - 1);
  EXPECT_GT(none, 0);
  EXPECT_GT(whole, 1) << "no kill landed after the note got its name";
  // A create that a kill stopped before the note got its name can be made again.
  reset();
  fs::create_directories(vault() / "Projects");
  ASSERT_TRUE(killed_at(2, vault(), [&](tools::Context& ctx) {
    return tools::create_note(ctx, tools::CreateNoteRequest{"Projects", "New", content});
  }));
  start();
  EXPECT_EQ(body(call("create_note", {{"folder", "Projects"}, {"name", "New"}, {"content", content}})).dump(),
            R"({"path":"Projects/New.md"})");
  EXPECT_EQ(read("Projects/New.md"), content);
}

// The move carries the note, its history and its starred entry; a kill anywhere, then a
// restart, leaves all three before or all three after.
TEST_F(CrashedTools, AKilledMoveIsWholeAfterARestart) {
  int before = 0, after = 0, split = 0;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 80) << "the move never ends";
    SCOPED_TRACE("killed at point " + std::to_string(point));
    reset();
    const ino_t inode = inode_of(vault() / "a.md");
    const bool killed = killed_at(point, vault(), [&](tools::Context& ctx) {
      return tools::move_note(ctx, tools::MoveNoteRequest{"a.md", "Archive/a.md"});
    });
    const bool note_moved = !exists_no_follow(vault() / "a.md");
    const bool history_moved = !exists_no_follow(vault() / ".quillo-history/a.md");
    const bool star_moved = read(".quillo/starred.md") != "a.md\nz.md\n";
    if (note_moved != history_moved || note_moved != star_moved) ++split;
    restart();
    if (exists_no_follow(vault() / "a.md")) {
      ++before;
      EXPECT_EQ(read("a.md"), text);
      EXPECT_FALSE(exists_no_follow(vault() / "Archive/a.md"));
      EXPECT_EQ(history("a.md"), std::vector<std::string>{stamp});
      EXPECT_FALSE(exists_no_follow(vault() / ".quillo-history/Archive/a.md"));
      EXPECT_EQ(read(".quillo/starred.md"), "a.md\nz.md\n");
    } else {
      ++after;
      EXPECT_EQ(read("Archive/a.md"), text);
      EXPECT_EQ(inode_of(vault() / "Archive/a.md"), inode);
      EXPECT_EQ(links_of(vault() / "Archive/a.md"), 1u);
      EXPECT_EQ(history("Archive/a.md"), std::vector<std::string>{stamp});
      EXPECT_FALSE(exists_no_follow(vault() / ".quillo-history/a.md"));
      EXPECT_EQ(read(".quillo/starred.md"), "Archive/a.md\nz.md\n");
    }
    expect_no_leftovers();
    if (!killed) break;
  }
  std::printf("(move: %d kills left it before, %d after, %d split before the restart)\n", before, after - 1, split);
  EXPECT_GT(before, 0);
  EXPECT_GT(after, 1);
  EXPECT_GT(split, 0) << "no kill landed between the move's steps";
}

// The delete removes the note and its star; its last text stays in its history. A kill anywhere,
// then a restart, leaves the note with its star or neither.
TEST_F(CrashedTools, AKilledDeleteOfAStarredNoteIsWholeAfterARestart) {
  int kept = 0, gone = 0, split = 0;
  for (int point = 1;; ++point) {
    ASSERT_LT(point, 80) << "the delete never ends";
    SCOPED_TRACE("killed at point " + std::to_string(point));
    reset();
    const bool killed = killed_at(point, vault(), [&](tools::Context& ctx) {
      return tools::delete_note(ctx, tools::NotePathRequest{"a.md"});
    });
    if (exists_no_follow(vault() / "a.md") != (read(".quillo/starred.md") == "a.md\nz.md\n")) ++split;
    restart();
    if (exists_no_follow(vault() / "a.md")) {
      ++kept;
      EXPECT_EQ(read("a.md"), text);
      EXPECT_EQ(read(".quillo/starred.md"), "a.md\nz.md\n");
    } else {
      ++gone;
      EXPECT_EQ(read(".quillo/starred.md"), "z.md\n");
      const auto snaps = history("a.md");
      ASSERT_EQ(snaps.size(), 2u);
      EXPECT_EQ(read(".quillo-history/a.md/" + snaps.back()), text);
    }
    expect_no_leftovers();
    if (!killed) break;
  }
  std::printf("(delete: %d kills left it before, %d after, %d split before the restart)\n", kept, gone - 1, split);
  EXPECT_GT(kept, 0);
  EXPECT_GT(gone, 1);
  EXPECT_GT(split, 0) << "no kill landed between the note's removal and its star's";
}

}  // namespace
}  // namespace quillo::mcp::testing
