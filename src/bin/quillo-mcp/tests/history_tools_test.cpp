// list_note_history and read_note_version through a real quillo-mcp process.

#include "vault_tools.hpp"
#include "quillo/test_support/temp.hpp"

#include <regex>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// Each test begins with a.md holding the six bytes "first\n"; the sizes and contents expected of
// its snapshots rest on that text.
class HistoryTools : public VaultTools {
 protected:
  HistoryTools() : VaultTools({{"a.md", "first\n"}, {"outside/secret.md", "secret\n"}}) {}
  // Hands back the raw tool result, so a test can pass it to body() when it expects success and to
  // error_text() when it expects a refusal.
  Json version(const std::string& path, const std::string& v) {
    return call("read_note_version", {{"path", path}, {"version", v}});
  }
};

TEST_F(HistoryTools, SnapshotsOfWritesListNewestFirstAndReadBack) {
  start();
  EXPECT_EQ(body(call("list_note_history", {{"path", "a.md"}})).dump(), R"({"path":"a.md","versions":[]})");
  // A well-formed id that is not in the listing is an ordinary error naming both the id and the
  // note.
  EXPECT_EQ(error_text(version("a.md", "20250301T093012.250000000Z.md")),
            "No history snapshot `20250301T093012.250000000Z.md` for a.md.");

  // Each change saves the text it replaces: write_note keeps "first\n", edit_note keeps
  // "second\n". The current text "third\n" has no snapshot, so two changes give two versions.
  body(call("write_note", {{"path", "a.md"}, {"content", "second\n"}}));
  body(call("edit_note", {{"path", "a.md"}, {"old_str", "second"}, {"new_str", "third"}}));
  Json r = body(call("list_note_history", {{"path", "a.md"}}));
  EXPECT_EQ(keys(r), (std::vector<std::string>{"path", "versions"}));
  ASSERT_EQ(r["versions"].size(), 2u);
  // The optional "-N" allows for snapshots that share one time stamp.
  const std::regex id(R"(\d{8}T\d{6}\.\d{9}Z(-\d+)?\.md)");
  for (const auto& v : r["versions"]) {
    // The vectors are compared in order, so this fixes the order of the fields as well as their
    // names.
    EXPECT_EQ(keys(v), (std::vector<std::string>{"version", "display_time", "relative_time", "size"}));
    EXPECT_TRUE(std::regex_match(v["version"].get<std::string>(), id)) << v.dump();
    EXPECT_EQ(v["relative_time"], "just now");
  }
  EXPECT_EQ(r["versions"][0]["size"], "7 B");  // "second\n"
  EXPECT_EQ(r["versions"][1]["size"], "6 B");  // "first\n"
  std::string newest = r["versions"][0]["version"], older = r["versions"][1]["version"];
  // The stamps have a fixed width, so comparing ids as text compares their times.
  EXPECT_GT(newest, older);
  Json n = body(version("a.md", newest));
  EXPECT_EQ(keys(n), (std::vector<std::string>{"path", "version", "display_time", "content"}));
  EXPECT_EQ(n["content"], "second\n");
  EXPECT_EQ(n["display_time"], r["versions"][0]["display_time"]);
  EXPECT_EQ(body(version("a.md", older))["content"], "first\n");

  // Ids are matched byte for byte against the listing.
  for (std::string v : {" " + newest, newest.substr(0, newest.size() - 3), std::string(), std::string(".."),
                        newest + std::string(1, '\0')})
    EXPECT_EQ(error_text(version("a.md", v)), "No history snapshot `" + v + "` for a.md.") << v;
}

// The note path used here is bad too, so the expected message shows that the version is checked
// before the path. A backslash counts as a separator just like a slash.
TEST_F(HistoryTools, VersionIsAFileNameNeverAPath) {
  start();
  for (const char* v : {"../x.md", "a/b", "..\\outside\\secret.md", "/etc/passwd"})
    EXPECT_EQ(error_text(version("../bad path.md", v)),
              "version must be a snapshot id from list_note_history, not a path.")
        << v;
  // The default of false makes a reply without the flag fail the check.
  for (const char* p : {".quillo-history/a.md/x.md", "../a.md", "/etc/a.md", "Notes/Plan.txt"})
    EXPECT_TRUE(call("list_note_history", {{"path", p}}).value("isError", false)) << p;
  EXPECT_EQ(error_text(call("list_note_history", {{"path", "Notes/Plan.txt"}})), "Not a markdown note: Notes/Plan.txt");
}

// Planting the files before the start gives known times, which snapshots made by the tools could
// not.
TEST_F(HistoryTools, SameInstantSnapshotsAndFixedTimes) {
  // A note's snapshots sit in a folder named after the note inside the store.
  const fs::path dir = vault() / ".quillo-history" / "a.md";
  fs::create_directories(dir);
  test_support::write_file(dir / "20250301T093012.250000000Z.md", "plain");
  test_support::write_file(dir / "20250301T093012.250000000Z-1.md", "collision");
  // Only .md files count as snapshots, so this third file must not raise the count of two.
  test_support::write_file(dir / "20240101T000000.000000000Z.tmp", "skipped");
  start();
  Json r = body(call("list_note_history", {{"path", "a.md"}}));
  ASSERT_EQ(r["versions"].size(), 2u);
  // 09:30:12 in the id shows as 9:30 AM, without seconds. For a snapshot this old the relative
  // time is the same text as the display time.
  EXPECT_EQ(r["versions"][0].dump(),
            R"({"version":"20250301T093012.250000000Z.md","display_time":"Sat, Mar 1, 2025 9:30 AM","relative_time":"Sat, Mar 1, 2025 9:30 AM","size":"5 B"})");
  // With equal stamps the plain id comes before "-1". That is still descending text order, since
  // '.' sorts after '-'.
  EXPECT_EQ(r["versions"][1]["version"], "20250301T093012.250000000Z-1.md");
  EXPECT_EQ(body(version("a.md", "20250301T093012.250000000Z-1.md")).dump(),
            R"({"path":"a.md","version":"20250301T093012.250000000Z-1.md","display_time":"Sat, Mar 1, 2025 9:30 AM","content":"collision"})");
}

// A link planted in a history folder that leads out of the vault is never read through.
TEST_F(HistoryTools, PlantedLinkLeadingOutIsNotRead) {
  fs::path outside = home.dir() / "outside.md";
  test_support::write_file(outside, "outside secret");
  const fs::path dir = vault() / ".quillo-history" / "a.md";
  fs::create_directories(dir);
  // The link's name is a valid id, so only its target sets it apart from a real snapshot.
  fs::create_symlink(outside, dir / "20250301T093012.250000000Z.md");
  start();
  Json r = call("read_note_version", {{"path", "a.md"}, {"version", "20250301T093012.250000000Z.md"}});
  EXPECT_TRUE(r.value("isError", false)) << r.dump();
  // The whole reply is searched, so the text must not turn up in an error message either.
  EXPECT_EQ(r.dump().find("outside secret"), std::string::npos);
}

// A history folder planted as a link (to a folder outside the vault) is not listed through:
// the listing shows only what reading a version would accept.
TEST_F(HistoryTools, PlantedLinkedHistoryFolderIsNotListed) {
  const fs::path outside = home.dir() / "outside-history";
  // The folder plays two parts: first the history folder of Gallery.md, then the whole store. It
  // therefore holds a snapshot at its top and another under a.md.
  fs::create_directories(outside / "a.md");
  test_support::write_file(outside / "20250101T000000.000000000Z.md", "outside");
  test_support::write_file(outside / "a.md" / "20250101T000000.000000000Z.md", "outside");
  home.write_note("Gallery.md", "g\n");
  fs::create_directories(vault() / ".quillo-history");
  fs::create_directory_symlink(outside, vault() / ".quillo-history" / "Gallery.md");
  start();
  EXPECT_EQ(body(call("list_note_history", {{"path", "Gallery.md"}})).dump(),
            R"({"path":"Gallery.md","versions":[]})");

  // The same for the whole store planted as a link.
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  // remove_all deletes the Gallery.md link without following it, so the outside folder is still
  // there for the second half.
  fs::remove_all(vault() / ".quillo-history");
  fs::create_directory_symlink(outside, vault() / ".quillo-history");
  start();
  EXPECT_EQ(body(call("list_note_history", {{"path", "a.md"}})).dump(), R"({"path":"a.md","versions":[]})");
}

// Deleting saves the last text first and reports the id of that snapshot, which must be the one
// listed and readable once the note is gone.
TEST_F(HistoryTools, DeletedNoteKeepsItsHistory) {
  start();
  Json d = body(call("delete_note", {{"path", "a.md"}}));
  std::string snap = d["history_snapshot"];
  Json r = body(call("list_note_history", {{"path", "a.md"}}));
  ASSERT_EQ(r["versions"].size(), 1u);
  EXPECT_EQ(r["versions"][0]["version"], snap);
  EXPECT_EQ(body(version("a.md", snap))["content"], "first\n");
}

}  // namespace
}  // namespace quillo::mcp::testing
