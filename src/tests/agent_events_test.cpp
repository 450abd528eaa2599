#include "quillo/agent_events/agent_events.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "notes_fixture.hpp"

using namespace notes_test;
namespace agent_events = quillo::agent_events;
using quillo::AgentEditEvent;

namespace {

constexpr unsigned __int128 kOneSecond = 1'000'000'000;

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
  AgentEditEvent e{"Projects/plan.md", "", "say \"hi\"\\\n\tnaïve ✓", "edit_note", 1000};
  ASSERT_TRUE(agent_events::emit_at(vault_, e, kOneSecond).ok());
  const std::string name = std::string(29, '0') + "1000000000-" + pid() + ".json";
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

// Two events of one process at one clock reading must both survive, and a name already taken
// (or a planted temporary name) is never written through.
TEST_F(AgentEventsTest, EventsNeverOverwriteEachOther) {
  const unsigned __int128 t = 5 * kOneSecond + 7;
  AgentEditEvent a{"a.md", "", "first", "create_note", 5000};
  AgentEditEvent b{"a.md", "first", "second", "edit_note", 5000};
  ASSERT_TRUE(agent_events::emit_at(vault_, a, t).ok());
  ASSERT_TRUE(agent_events::emit_at(vault_, b, t).ok());
  const std::string base = agent_events::event_name(t, ::getpid(), 0);
  EXPECT_EQ(base, std::string(29, '0') + "5000000007-" + pid());
  const fs::path dir = agent_events::spool_dir(vault_);
  EXPECT_EQ(names(), std::vector<std::string>({base + "-1.json", base + ".json"}));
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / (base + ".json")))["after"], "first");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / (base + "-1.json")))["after"], "second");

  // A new reading whose names are taken by strays: a link at the temporary name and a file at
  // the final name of the next counter.
  const unsigned __int128 u = 6 * kOneSecond;
  const std::string next = agent_events::event_name(u, ::getpid(), 0);
  vault_test::write_file(outside_ / "victim", "untouched");
  fs::create_symlink(outside_ / "victim", dir / (next + ".json.tmp"));
  vault_test::write_file(dir / (next + "-1.json"), "stray");
  ASSERT_TRUE(agent_events::emit_at(vault_, a, u).ok());
  EXPECT_EQ(read_file(outside_ / "victim"), "untouched");
  EXPECT_EQ(read_file(dir / (next + "-1.json")), "stray");
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / (next + "-2.json")))["after"], "first");
}

TEST_F(AgentEventsTest, FailuresLeaveNoTemporaryFile) {
  // The spool folder cannot be made.
  vault_test::write_file(vault_ / ".quillo-history" / ".agent-events", "a file");
  auto r = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", "x", "t", 0}, 1);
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
  auto w = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "", std::string(4096, 'x'), "t", 0}, 2);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find(".json.tmp: "), std::string::npos);
  EXPECT_TRUE(names().empty());

  // Text the serialiser refuses.
  auto bad = agent_events::emit_at(vault_, AgentEditEvent{"a.md", "\xff", "x", "t", 0}, 3);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(names().empty());
}
