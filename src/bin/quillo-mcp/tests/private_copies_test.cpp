// A private note stays private through what the server copies of it: the snapshots of its
// history and the agent edit events hold its text, and another local user reads neither, whatever
// umask the server runs under.

#include "mcp_process.hpp"
#include "quillo/test_support/modes.hpp"
#include "quillo/test_support/temp.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;
using test_support::mode_of;

// How many of `files` the user `uid` can open for reading, tried in a child that takes that uid.
int readable_by(uid_t uid, const std::vector<fs::path>& files) {
  const struct passwd* pw = ::getpwuid(uid);
  const gid_t gid = pw ? pw->pw_gid : 65534;
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(201);
    int readable = 0;
    for (const auto& f : files) {
      const int fd = ::open(f.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        ++readable;
        ::close(fd);
      }
    }
    ::_exit(readable);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PrivateNotes, TheirSnapshotsAndAgentEventsStayTheOwners) {
  McpHome home;
  home.set_mcp(true);
  // A vault others may look into, holding a private folder with a private note.
  fs::permissions(home.dir(), static_cast<fs::perms>(0755));
  fs::permissions(home.vault(), static_cast<fs::perms>(0755));
  home.write_note("Private/n.md", "secret one\n");
  fs::permissions(home.vault() / "Private", fs::perms::owner_all);
  fs::permissions(home.vault() / "Private" / "n.md", static_cast<fs::perms>(0600));

  {
    // The server inherits the umask that leaks: what it makes must not follow it.
    test_support::ScopedUmask mask(022);
    McpProcess p(home, {"--vault", home.vault().string()});
    p.handshake();
    for (const Json& call : {Json{{"name", "edit_note"},
                                  {"arguments", {{"path", "Private/n.md"}, {"old_str", "one"}, {"new_str", "two"}}}},
                             Json{{"name", "write_note"}, {"arguments", {{"path", "Private/n.md"}, {"content", "secret three\n"}}}},
                             Json{{"name", "delete_note"}, {"arguments", {{"path", "Private/n.md"}}}}}) {
      const Json r = p.call_tool(call["name"], call["arguments"]);
      ASSERT_FALSE(r.value("isError", true)) << call.dump() << " " << r.dump();
    }
  }

  std::vector<fs::path> copies;
  int snapshots = 0, events = 0;
  const fs::path store = home.vault() / ".quillo-history";
  EXPECT_EQ(mode_of(store), 0700u);
  for (const auto& e : fs::recursive_directory_iterator(store)) {
    if (e.is_directory()) {
      EXPECT_EQ(mode_of(e.path()), 0700u) << e.path();
      continue;
    }
    copies.push_back(e.path());
    if (e.path().extension() == ".json") {
      ++events;
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    } else if (e.path().extension() == ".md") {
      ++snapshots;
      // The note's own bits.
      EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
    }
  }
  EXPECT_EQ(snapshots, 3);  // before the edit, the write and the delete
  EXPECT_EQ(events, 2);     // the edit and the write

  const auto other = test_support::other_local_user();
  if (!other) GTEST_SKIP() << "no second local user to try the copies: " << other.error().to_string();
  if (::geteuid() != 0) GTEST_SKIP() << "taking another user's uid needs root";
  EXPECT_EQ(readable_by(*other, copies), 0);
  // The check itself sees what another user can read.
  test_support::write_file(home.vault() / "open.md", "open");
  fs::permissions(home.vault() / "open.md", static_cast<fs::perms>(0644));
  EXPECT_EQ(readable_by(*other, {home.vault() / "open.md"}), 1);
}

}  // namespace
}  // namespace quillo::mcp::testing
