/*
 * Exercises the settings file on disk: where it lies, how a missing, valid, unreadable or corrupt
 * one is loaded, and how a corrupt one is moved aside. Each fixture test runs in a temporary home,
 * writes raw text to the path the library computes, calls the loader and then looks at three
 * results together: the returned state, the folder's contents and the lines sent to the report
 * sink. The calls without a path argument find the same file through XDG_CONFIG_HOME, so the
 * environment must be set before they run. Two plain tests at the end cover quarantine names and
 * the search for a program beside the running one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>

#include "quillo/app_paths/app_paths.hpp"
#include "quillo/base/error.hpp"
#include "quillo/config/config.hpp"
#include "quillo/test_support/temp.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillo::config;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A temporary home for each test, with XDG_CONFIG_HOME at a folder that does not exist yet.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home comes first, because the environment change and both paths are derived from its
    // folder.
    home_.emplace("qcfg");
    root_ = home_->dir();
    home_->env().set("XDG_CONFIG_HOME", (root_ / "xdg").string());
    path_ = root_ / "xdg" / "quillo" / "config.json";
    // The sink captures this fixture and may be called from several threads at once, as in
    // ConcurrentReadersQuarantineOnce, so it appends under the lock. One reported line becomes one
    // line feed in said_, which lets tests count reports by counting line feeds.
    report_to([this](std::string_view line) {
      std::lock_guard lock(said_lock_);
      said_ += std::string(line) + "\n";
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it is taken out before the fixture goes away; a
    // later report would otherwise write into a dead object.
    report_to({});
    home_.reset();
  }

  // What the reader says from here on goes to its sink, and nothing to standard error.
  void listen() {
    {
      std::lock_guard lock(said_lock_);
      said_.clear();
    }
    // GoogleTest allows one stderr capture at a time, so each listen() must be closed by a heard()
    // before the next listen(). Several loads may share one pair, and their lines then add up.
    CaptureStderr();
  }
  std::string heard() {
    // Reading the captured text also ends the capture. Anything the loader printed there directly,
    // past the sink, fails the test.
    EXPECT_EQ(GetCapturedStderr(), "");
    std::lock_guard lock(said_lock_);
    return said_;
  }

  stdfs::path dir() const { return path_.parent_path(); }
  void write(const std::string& text) { write_at(path_, text); }
  static void write_at(const stdfs::path& p, const std::string& text) { quillo::test_support::write_file(p, text); }
  static std::string read_at(const stdfs::path& p) { return quillo::test_support::read_file(p); }
  // Files in the settings folder other than config.json.
  std::vector<stdfs::path> quarantined() const {
    std::vector<stdfs::path> out;
    // With the error code the iterator comes out empty when the folder does not exist, instead of
    // throwing, so a missing folder reads as nothing quarantined.
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir(), ec))
      if (e.path().filename() != "config.json") out.push_back(e.path());
    // Directory order is unspecified; sorting makes the result the same on each run.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives the message the parser produces for this text, so that tests can build the loader's full
  // sentence without copying parser wording. A text that parses fails the test and gives an empty
  // string.
  static std::string parse_error(const std::string& text) {
    auto r = parse_config_text(text);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().to_string();
  }
  static long long now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Optional so that SetUp and TearDown decide when the home is made and removed, rather than the
  // fixture's constructor and destructor.
  std::optional<quillo::test_support::TestHome> home_;
  stdfs::path root_, path_;
  // Guards said_, which the sink writes and listen() and heard() touch.
  std::mutex said_lock_;
  std::string said_;
};

TEST_F(ConfigFileTest, PathIsInTheAppFolder) {
  EXPECT_EQ(get_config_path(), path_);
  EXPECT_FALSE(stdfs::exists(dir()));  // computing it creates nothing
}

TEST_F(ConfigFileTest, Missing) {
  listen();
  ConfigLoadState s = load_config_state_at(path_);
  EXPECT_EQ(heard(), "");
  EXPECT_EQ(s.config, Config{});
  // An empty overwrite_refusal means a save may replace the file. A missing file leaves nothing to
  // protect, so it gives defaults without a refusal.
  EXPECT_FALSE(s.overwrite_refusal);
  EXPECT_FALSE(mcp_enabled());
  EXPECT_FALSE(get_recent_vault_path());
  EXPECT_FALSE(stdfs::exists(root_ / "xdg"));  // nothing created
  // A missing folder on the way counts the same.
  EXPECT_FALSE(load_config_state_at(root_ / "no" / "such" / "config.json").overwrite_refusal);
}

TEST_F(ConfigFileTest, Valid) {
  write(R"({"vault_path": "/Users/me/Notes", "mcp_enabled": true, "ui_state": {}})");
  listen();
  ConfigLoadState s = load_config_state_at(path_);
  EXPECT_EQ(heard(), "");
  EXPECT_FALSE(s.overwrite_refusal);
  EXPECT_EQ(s.config.vault_path, "/Users/me/Notes");
  EXPECT_TRUE(s.config.mcp_enabled);
  EXPECT_TRUE(mcp_enabled());
  EXPECT_EQ(get_recent_vault_path(), "/Users/me/Notes");
  // The call without a path and the call with one must agree, which shows that both read the same
  // file.
  EXPECT_EQ(load_config(), s.config);
  EXPECT_TRUE(stdfs::exists(path_));
  EXPECT_TRUE(quarantined().empty());
}

// A file that cannot be read may still hold good settings, so the loader must use defaults, leave
// the file in place and hand back a refusal that stops a later save. This differs from a file that
// was read and found corrupt, which is moved away and gives no refusal.
TEST_F(ConfigFileTest, UnreadableIsLeftAlone) {
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"a folder", [&] { stdfs::create_directories(path_); }, "Is a directory (os error 21)"},
      {"not UTF-8", [&] { write("{\"vault_path\": \"/v\xFF\"}"); },
       "stream did not contain valid UTF-8"},
  };
  if (geteuid() != 0) {  // root reads whatever the mode says
    cases.push_back({"no permission",
                     [&] {
                       write("{}");
                       stdfs::permissions(path_, stdfs::perms::none);
                     },
                     "Permission denied (os error 13)"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Starts each case from an empty folder. A config.json with no permissions can still be
    // deleted, since deletion depends on the rights of the folder that holds it.
    stdfs::remove_all(dir(), ec);
    c.make();
    listen();
    ConfigLoadState s = load_config_state_at(path_);
    EXPECT_EQ(heard(), "");
    EXPECT_EQ(s.config, Config{});
    // The refusal is compared whole, including the system's error number, because this text is all
    // the caller gets: nothing was reported to the sink.
    EXPECT_EQ(s.overwrite_refusal, "Could not read config file " + path_.string() + " (" +
                                       c.reason +
                                       "); refusing to overwrite it because it may still be intact.");
    EXPECT_TRUE(stdfs::exists(path_));
    EXPECT_TRUE(quarantined().empty());
    EXPECT_FALSE(mcp_enabled());
  }
}

TEST_F(ConfigFileTest, CorruptIsQuarantined) {
  // Each is invalid as a whole, even where mcp_enabled is true.
  for (std::string text : {std::string(""), std::string(" \n\t"),
                           std::string(R"({"mcp_enabled": true, "ui_state": {"left_dock": {"zoom": 1.5}}})"),
                           std::string("{\"mcp_enabled\": true,}")}) {
    SCOPED_TRACE(text);
    std::error_code ec;
    stdfs::remove_all(dir(), ec);
    write(text);

    // The MCP switch reads it as off and leaves it where it is.
    listen();
    // This check has to come before the load below, which moves the file away; afterwards there
    // would be nothing left to show that the switch does not move it.
    EXPECT_FALSE(mcp_enabled());
    EXPECT_EQ(heard(), "");
    EXPECT_TRUE(stdfs::exists(path_));

    // The file name carries the second of the move. Taking the clock before and after gives a
    // range that holds even when the second changes during the load.
    long long before = now_secs();
    listen();
    ConfigLoadState s = load_config_state_at(path_);
    std::string err = heard();
    long long after = now_secs();
    EXPECT_EQ(s.config, Config{});
    EXPECT_FALSE(s.overwrite_refusal);
    EXPECT_FALSE(stdfs::exists(path_));

    auto moved = quarantined();
    ASSERT_EQ(moved.size(), 1u);
    std::smatch m;
    // Kept in a named variable because the match results point into this string and are read
    // further down.
    std::string name = moved[0].filename().string();
    // The whole name must match, so a leading zero, a sign or an extra suffix after the digits
    // fails.
    ASSERT_TRUE(std::regex_match(name, m, std::regex(R"(config\.json\.corrupt-([1-9][0-9]*))")))
        << name;
    long long secs = std::stoll(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // The move keeps the content byte for byte, including the empty and the blank file.
    EXPECT_EQ(read_at(moved[0]), text);
    EXPECT_EQ(err, "Quarantined corrupt config file " + path_.string() + " to " +
                       moved[0].string() + " (" + parse_error(text) +
                       "); continuing with default settings.\n");

    // Later reads find no file and take the defaults silently.
    listen();
    EXPECT_FALSE(load_config_state_at(path_).overwrite_refusal);
    EXPECT_EQ(heard(), "");
  }
}

TEST_F(ConfigFileTest, QuarantineFailureIsRefusal) {
  // The quarantine name is too long for the file system: the rename fails whoever runs it.
  stdfs::path long_path = dir() / (std::string(240, 'c') + ".json");
  write_at(long_path, "{");
  stdfs::path target = quarantine_path(long_path, std::chrono::system_clock::now());
  listen();
  ConfigLoadState s = load_config_state_at(long_path);
  EXPECT_EQ(heard(), "");
  EXPECT_EQ(s.config, Config{});
  ASSERT_TRUE(s.overwrite_refusal);
  // The quarantine second may tick between the two clock reads; compare around it.
  std::string want_head = "Config file " + long_path.string() + " is corrupt (" + parse_error("{") +
                          ") and could not be quarantined to ";
  // The sentence is checked in three pieces, head, tail and target name, so that the digits of the
  // second are left out.
  EXPECT_THAT(*s.overwrite_refusal, ::testing::StartsWith(want_head));
  EXPECT_THAT(*s.overwrite_refusal,
              ::testing::EndsWith(" (File name too long (os error 36)); refusing to overwrite it."));
  EXPECT_THAT(*s.overwrite_refusal, ::testing::HasSubstr(target.parent_path().string() + "/" +
                                                         std::string(240, 'c') + ".json.corrupt-"));
  // A failed rename must leave the corrupt file where it was, unchanged.
  EXPECT_EQ(read_at(long_path), "{");

  if (geteuid() != 0) {  // root may write into a read-only folder
    write("{");
    // Read and search rights let the loader open the file, but renaming an entry needs write
    // permission on the folder, so the move fails after the parse error is known.
    stdfs::permissions(dir(), stdfs::perms::owner_read | stdfs::perms::owner_exec);
    listen();
    ConfigLoadState ro = load_config_state_at(path_);
    EXPECT_EQ(heard(), "");
    ASSERT_TRUE(ro.overwrite_refusal);
    EXPECT_THAT(*ro.overwrite_refusal,
                ::testing::EndsWith(" (Permission denied (os error 13)); refusing to overwrite it."));
    EXPECT_TRUE(stdfs::exists(path_));
  }
}

TEST_F(ConfigFileTest, SecondQuarantineKeepsTheFirst) {
  // Occupy every quarantine name this test could pick for its second, then quarantine twice:
  // every earlier copy survives and each new one gets a free name of its own.
  long long now = now_secs();
  std::vector<stdfs::path> taken;
  // Covers the seconds from two before now to thirty after, 33 names in all, so the loads below
  // meet a taken name even if the test runs slowly.
  for (long long s = now - 2; s <= now + 30; ++s) {
    stdfs::path p = dir() / ("config.json.corrupt-" + std::to_string(s));
    write_at(p, "earlier " + std::to_string(s));
    taken.push_back(p);
  }
  write("first corrupt");
  listen();
  EXPECT_FALSE(load_config_state_at(path_).overwrite_refusal);
  write("second corrupt");
  EXPECT_FALSE(load_config_state_at(path_).overwrite_refusal);
  std::string err = heard();

  for (size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(read_at(taken[i]), "earlier " + std::to_string(now - 2 + (long long)i));
  auto all = quarantined();
  // The 33 earlier copies plus one for each of the two loads make 35. A move that overwrote a copy
  // would lower the count.
  ASSERT_EQ(all.size(), taken.size() + 2);
  std::vector<std::string> extra;
  for (const auto& p : all)
    if (std::find(taken.begin(), taken.end(), p) == taken.end()) extra.push_back(read_at(p));
  // The names chosen for the two new copies are not fixed here, so their contents are sorted
  // before the comparison.
  std::sort(extra.begin(), extra.end());
  EXPECT_EQ(extra, (std::vector<std::string>{"first corrupt", "second corrupt"}));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
}

TEST_F(ConfigFileTest, ConcurrentReadersQuarantineOnce) {
  write("not json");
  // One slot for each thread, sized before the threads start, so they write to different elements
  // and need no lock.
  std::vector<std::optional<std::string>> refusals(8);
  listen();
  std::vector<std::thread> threads;
  for (size_t i = 0; i < refusals.size(); ++i)
    threads.emplace_back([&, i] { refusals[i] = load_config_state_at(path_).overwrite_refusal; });
  for (auto& t : threads) t.join();
  std::string err = heard();
  // The streamed message is evaluated only when the check fails, so *r is not read from an empty
  // optional. A thread that loses the race finds the file gone and must treat it as missing, not
  // as a failed quarantine.
  for (const auto& r : refusals) EXPECT_FALSE(r) << *r;
  auto moved = quarantined();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(read_at(moved[0]), "not json");
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(ConfigFileTest, RecentVaultPathAndSwitches) {
  write(R"({"vault_path": ""})");
  // An empty string in the file is a value and comes back as one, while null below gives no path
  // at all.
  EXPECT_EQ(get_recent_vault_path(), "");
  write(R"({"vault_path": null, "smart_search_enabled": null})");
  EXPECT_FALSE(get_recent_vault_path());
  EXPECT_NE(load_config().smart_search_enabled, true);
  write(R"({"smart_search_enabled": true})");
  EXPECT_EQ(load_config().smart_search_enabled, true);
  EXPECT_FALSE(mcp_enabled());
  // The byte reader checks only what it reads.
  write("{\"mcp_enabled\": true, \"note\": \"\xFF\"}");
  EXPECT_TRUE(mcp_enabled());
  write("{\"mcp_enabled\": true, \"vault_path\": \"\xFF\"}");
  // Unlike note, vault_path is a field the reader decodes, so its bad byte makes the whole
  // document invalid and the switch reads as off.
  EXPECT_FALSE(mcp_enabled());
  // Defaults used: no vault path, and the invalid file went aside.
  write(R"({"vault_path": "/v", "mcp_enabled": "yes"})");
  listen();
  // One field of the wrong type discards the whole document: /v is well formed but is not used,
  // because mcp_enabled holds a string.
  EXPECT_FALSE(get_recent_vault_path());
  EXPECT_THAT(heard(), ::testing::StartsWith("Quarantined corrupt config file "));
}

TEST(QuarantineName, Forms) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  system_clock::time_point t(seconds(1765843200));
  EXPECT_EQ(quarantine_path("/a/quillo/config.json", t), "/a/quillo/config.json.corrupt-1765843200");
  EXPECT_EQ(quarantine_path("config.json", t), "config.json.corrupt-1765843200");
  // A time before the epoch is clamped to 0, so the suffix stays plain digits without a minus
  // sign.
  EXPECT_EQ(quarantine_path("/a/settings.json", system_clock::time_point(seconds(-5))),
            "/a/settings.json.corrupt-0");
  // A path without a usable file name, such as the root or one ending in "..", gets config.json
  // appended before the suffix.
  EXPECT_EQ(quarantine_path("/", t), "/config.json.corrupt-1765843200");
  EXPECT_EQ(quarantine_path("/a/..", t), "/a/../config.json.corrupt-1765843200");
  // The invalid byte FF becomes the three bytes EF BF BD, the UTF-8 form of the replacement
  // character, so the quarantine name is valid UTF-8.
  EXPECT_EQ(quarantine_path("/a/b\xFF.json", t).string(),
            "/a/b\xEF\xBF\xBD.json.corrupt-1765843200");
}

TEST(SiblingExecutable, FindsRegularFilesOnly) {
  auto self = quillo::app_paths::current_executable();
  ASSERT_TRUE(self);
  // The test looks itself up: its own file name, searched for in its own folder, must lead back to
  // the same path.
  auto found = quillo::app_paths::sibling_executable(self->filename().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, *self);
  // The build folder beside the test binary holds folders, which do not count.
  EXPECT_FALSE(quillo::app_paths::sibling_executable("CMakeFiles"));
  EXPECT_FALSE(quillo::app_paths::sibling_executable("no-such-program-here"));
}

}  // namespace
