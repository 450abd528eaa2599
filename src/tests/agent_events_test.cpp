#include "quillo/agent_events/agent_events.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "notes_fixture.hpp"
#include "quillo/test_support/modes.hpp"

using namespace notes_test;
namespace agent_events = quillo::agent_events;
using quillo::AgentEditEvent;

namespace {

constexpr unsigned __int128 kOneSecond = 1'000'000'000;

// A clock reading later than any stamp this process has used yet: the stamps of one process
// only ever increase, so a test that sets the clock must set it ahead.
unsigned __int128 ahead() {
  static unsigned __int128 next = 0;
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const unsigned __int128 far = static_cast<unsigned __int128>(now) + 1'000'000 * kOneSecond;
  next = std::max(next, far) + 1000 * kOneSecond;
  return next;
}

class AgentEventsTest : public NotesTest {
 protected:
  std::vector<std::string> names() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(agent_events::spool_dir(vault_), ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string pid() const { return std::to_string(::getpid()); }
};

}  // namespace

TEST_F(AgentEventsTest, AnEventFileHoldsCompactJsonUnderItsTimeName) {
  EXPECT_EQ(agent_events::event_name(kOneSecond, 42), std::string(29, '0') + "1000000000-42");
  AgentEditEvent e{"Projects/plan.md", "", "say \"hi\"\\\n\tnaïve ✓", "edit_note", 1000};
  const unsigned __int128 t = ahead();
  ASSERT_TRUE(agent_events::emit_at(vault_, e, t).ok());
  const std::string name = agent_events::event_name(t, ::getpid()) + ".json";
  EXPECT_EQ(name.size(), 39 + 1 + pid().size() + 5);
  EXPECT_EQ(names(), std::vector<std::string>({name}));
  const std::string text = read_file(agent_events::spool_dir(vault_) / name);
  EXPECT_EQ(text,
            R"({"path":"Projects/plan.md","before":"","after":"say \"hi\"\\\n\tnaïve ✓",)"
            R"("tool":"edit_note","timestamp_ms":1000})");
  auto parsed = nlohmann::json::parse(text);
  EXPECT_EQ(parsed["after"], e.after);
  EXPECT_EQ(parsed["before"], "");
}

TEST_F(AgentEventsTest, MakeStampsTheClockAndTheSpoolIsInTheCanonicalVault) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  AgentEditEvent e = AgentEditEvent::make("a.md", "x", "y", "write_note");
  EXPECT_GE(e.timestamp_ms, static_cast<std::uint64_t>(before));
  EXPECT_EQ(e.tool, "write_note");

  const fs::path link = home_.dir() / "vault-link";
  fs::create_symlink(vault_, link);
  EXPECT_EQ(agent_events::spool_dir(link), vault_ / ".quillo-history" / ".agent-events");
  EXPECT_EQ(agent_events::spool_dir(home_.dir() / "missing"),
            home_.dir() / "missing" / ".quillo-history" / ".agent-events");
  ASSERT_TRUE(agent_events::emit(link, e).ok());
  ASSERT_TRUE(agent_events::emit(link, e).ok());
  EXPECT_EQ(names().size(), 2u);
}

// Events of one process keep their order in the names even when the clock repeats or steps
// back, and a name already taken (or a planted temporary name) is never written through.
TEST_F(AgentEventsTest, EventNamesSortInEventOrder) {
  const unsigned __int128 t = ahead() + 7;
  const std::vector<std::pair<unsigned __int128, std::string>> emitted = {
      {t, "first"}, {t, "second"}, {t, "third"}, {t - 5, "clock stepped back"}, {t + 10, "clock moved on"}};
  for (const auto& [at, after] : emitted)
    ASSERT_TRUE(agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", after, "edit_note", 5000}, at).ok());
  const fs::path dir = agent_events::spool_dir(vault_);
  const auto sorted = names();
  ASSERT_EQ(sorted.size(), emitted.size());
  for (size_t i = 0; i < emitted.size(); ++i)
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / sorted[i]))["after"], emitted[i].second) << sorted[i];
  // The documented form: the stamp, one nanosecond on for each repeat.
  EXPECT_EQ(sorted, std::vector<std::string>({agent_events::event_name(t, ::getpid()) + ".json",
                                              agent_events::event_name(t + 1, ::getpid()) + ".json",
                                              agent_events::event_name(t + 2, ::getpid()) + ".json",
                                              agent_events::event_name(t + 3, ::getpid()) + ".json",
                                              agent_events::event_name(t + 10, ::getpid()) + ".json"}));

  // A new reading whose names are taken by strays: a link at the temporary name and a file at
  // the final name of the next nanosecond.
  const unsigned __int128 u = ahead();
  const std::string next = agent_events::event_name(u, ::getpid());
  quillo::test_support::write_file(outside_ / "victim", "untouched");
  fs::create_symlink(outside_ / "victim", dir / (next + ".json.tmp"));
  const std::string after_next = agent_events::event_name(u + 1, ::getpid());
  quillo::test_support::write_file(dir / (after_next + ".json"), "stray");
  ASSERT_TRUE(agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", "first", "create_note", 5000}, u).ok());
  EXPECT_EQ(read_file(outside_ / "victim"), "untouched");
  EXPECT_EQ(read_file(dir / (after_next + ".json")), "stray");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / (agent_events::event_name(u + 2, ::getpid()) + ".json")))["after"],
            "first");
}

TEST_F(AgentEventsTest, FailuresLeaveNoTemporaryFile) {
  // The spool folder cannot be made.
  quillo::test_support::write_file(vault_ / ".quillo-history" / ".agent-events", "a file");
  auto r = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", "x", "t", 0}, ahead());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind((vault_ / ".quillo-history" / ".agent-events").string() + ": ", 0), 0u);
  fs::remove(vault_ / ".quillo-history" / ".agent-events");

  // The write fails half way.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 512;
  fs::create_directories(agent_events::spool_dir(vault_));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", std::string(4096, 'x'), "t", 0}, ahead());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find(".json.tmp: "), std::string::npos);
  EXPECT_TRUE(names().empty());

  // Text the serialiser refuses.
  auto bad = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "\xff", "x", "t", 0}, ahead());
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(names().empty());
}

// An event holds the note's whole text: it is the owner's alone, and so are the folders the
// spool makes, whatever the umask; a history store that is there already keeps its bits.
TEST_F(AgentEventsTest, EventsAndTheFoldersTheSpoolMakesAreTheOwnersAlone) {
  using quillo::test_support::mode_of;
  for (const mode_t mask : {mode_t(022), mode_t(0), mode_t(0277)}) {
    SCOPED_TRACE("umask " + std::to_string(mask));
    quillo::test_support::ScopedUmask scoped(mask);
    std::error_code ec;
    fs::remove_all(vault_ / ".quillo-history", ec);
    AgentEditEvent e{"Private/n.md", "secret before", "secret after", "edit_note", 1000};
    ASSERT_TRUE(agent_events::emit_at(vault_, e, ahead()).ok());
    ASSERT_EQ(names().size(), 1u);
    EXPECT_EQ(mode_of(agent_events::spool_dir(vault_) / names()[0]), 0600u);
    EXPECT_EQ(mode_of(vault_ / ".quillo-history"), 0700u);
    EXPECT_EQ(mode_of(agent_events::spool_dir(vault_)), 0700u);
  }
  fs::remove_all(vault_ / ".quillo-history");
  fs::create_directory(vault_ / ".quillo-history");
  fs::permissions(vault_ / ".quillo-history", static_cast<fs::perms>(0750));
  AgentEditEvent e{"n.md", "a", "b", "edit_note", 1000};
  ASSERT_TRUE(agent_events::emit_at(vault_, e, ahead()).ok());
  EXPECT_EQ(mode_of(vault_ / ".quillo-history"), 0750u);
  EXPECT_EQ(mode_of(agent_events::spool_dir(vault_)), 0700u);
}
