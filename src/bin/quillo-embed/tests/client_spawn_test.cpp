// EmbedClient starting real helpers: the log rule, the process group, the standard input, no
// zombie, no inherited descriptor, and a helper of the wrong model replaced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "helper_fixture.hpp"
#include "quillo/test_support/vectors.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/embed_ipc/client.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "scripted_helper.hpp"

namespace quillo::embed_test {
namespace {
namespace fs = std::filesystem;
using embed_ipc::EmbedClient;

// The client runs in this test process, so the app folder comes from this process's environment,
// which the test home sets.
class ClientHome {
 public:
  ClientHome() {
    home.set_smart_search(true);
    fs::create_directories(model());
  }
  ~ClientHome() {
    EmbedClient c = client();
    (void)c.shutdown();
    for (int i = 0; i < 100 && fs::exists(fs::symlink_status(socket())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fs::path socket() const { return home.dir() / "e.sock"; }
  fs::path model() const { return home.dir() / "m"; }
  fs::path log() const { return home.app() / "quillo-embed.log"; }
  EmbedClient client() const { return EmbedClient(socket(), model(), fs::path(fake_program())); }
  TempHome home;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool process_gone(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!fs::exists("/proc/" + std::to_string(pid))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The real program on the tiny random model as well as the fake one.
class ClientSpawnModel : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Models, ClientSpawnModel, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tiny" : "Fake"; });

TEST_P(ClientSpawnModel, StartsAHelperOfItsOwn) {
  ClientHome h;
  const bool tiny = GetParam();
  const EmbedClient client(h.socket(), tiny ? tiny_model() : h.model(), fs::path(tiny ? real_program() : fake_program()));
  fs::path vault = h.home.dir() / "vault";
  fs::create_directories(vault);
  // The starter holds the vault write lock; the helper must not inherit it.
  auto lock = filesystem::vault_write_lock(vault);
  ASSERT_TRUE(lock.ok()) << lock.error().to_string();

  auto ready = client.ensure_ready(std::chrono::seconds(60));
  ASSERT_TRUE(ready.ok()) << ready.error().to_string() << "\n" << read_file(h.log());
  const pid_t pid = pid_t(ready->pid);
  EXPECT_EQ(ready->state, embed_ipc::HelperState::Ready);
  auto vectors = client.embed_texts(embed_ipc::Instruction::Query, {"a question", "another"}, embed_ipc::Priority::Query);
  ASSERT_TRUE(vectors.ok()) << vectors.error().to_string();
  ASSERT_EQ(vectors->size(), 2u);
  for (const auto& v : *vectors) EXPECT_TRUE(test_support::is_unit_length(v));

  // Its own process group, standard input from /dev/null, output into the log.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close_paren = text.rfind(')');
  std::istringstream rest(text.substr(close_paren + 2));
  std::string state;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, pid);
  EXPECT_NE(pgrp, ::getpgrp());
  fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
  EXPECT_EQ(fs::read_symlink(fds / "0"), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fds / "1"), h.log());
  EXPECT_EQ(fs::read_symlink(fds / "2"), h.log());
  // None of this process's descriptors (files, sockets, pipes: each names its own object) is
  // open in the helper.
  std::set<std::string> ours;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::stoi(e.path().filename().string()) > 2) ours.insert(fs::read_symlink(e.path(), ec).string());
  }
  for (const auto& e : fs::directory_iterator(fds)) {
    std::error_code ec;
    fs::path target = fs::read_symlink(e.path(), ec);
    EXPECT_EQ(target.filename().string().find("writer.lock"), std::string::npos) << e.path();
    if (std::stoi(e.path().filename().string()) > 2) {
      EXPECT_EQ(ours.count(target.string()), 0u) << target;
    }
  }
  EXPECT_NE(read_file(h.log()).find("quillo-embed: serving " + h.socket().string()), std::string::npos);

  // Asked to go, it exits and is reaped by the watcher thread: no zombie stays behind.
  EXPECT_EQ(*client.shutdown(), true);
  EXPECT_TRUE(process_gone(pid, 10));
}

TEST(ClientSpawn, LogIsEmptiedOnlyAboveFourMiB) {
  for (uint64_t size : {uint64_t(4194304), uint64_t(4194305)}) {
    ClientHome h;
    test_support::write_file(h.log(), std::string(size, 'x'));
    auto ready = h.client().ensure_ready(std::chrono::seconds(60));
    ASSERT_TRUE(ready.ok()) << ready.error().to_string();
    std::string log = read_file(h.log());
    if (size == 4194304) {
      EXPECT_GT(log.size(), size);
      EXPECT_EQ(log.substr(0, 3), "xxx");
    } else {
      EXPECT_LT(log.size(), 4096u);
      EXPECT_EQ(log.rfind("quillo-embed: serving ", 0), 0u);
    }
  }
}

// The helper log is the user's alone under any umask; a log left open to others before is closed
// to them.
TEST(ClientSpawn, TheLogIsOwnerOnly) {
  for (bool log_there : {false, true}) {
    ClientHome h;
    if (log_there) {
      test_support::write_file(h.log(), "before\n");
      fs::permissions(h.log(), fs::perms(0644));
    }
    const mode_t old_mask = ::umask(022);
    auto ready = h.client().ensure_ready(std::chrono::seconds(60));
    ::umask(old_mask);
    ASSERT_TRUE(ready.ok()) << ready.error().to_string();
    EXPECT_EQ(fs::status(h.log()).permissions(), fs::perms(0600)) << log_there;
  }
}

TEST(ClientSpawn, WrongHelperIsReplaced) {
  ClientHome h;
  std::atomic<bool> asked{false};
  std::string pid_param;
  embed_ipc::testing::ScriptedHelper old(h.socket(), [&](const std::string& method, const json::Value& params) {
    if (method == "shutdown") {
      if (const json::Value* pid = params.find("pid")) pid_param = std::to_string(pid->as_unsigned());
      asked = true;
      return std::string("{\"id\":1,\"result\":{}}\n");
    }
    return std::string(
        "{\"id\":1,\"result\":{\"state\":\"ready\",\"model\":\"pplx-embed-v2-context-0.6b\",\"dimensions\":768,"
        "\"device\":\"cpu\",\"dtype\":\"f32\",\"pid\":31337,\"protocol_version\":2,\"queued_query_jobs\":0,"
        "\"queued_index_jobs\":0,\"uptime_secs\":1,\"idle_secs\":1}}\n");
  });
  std::thread leave([&] {
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    old.stop();
  });
  auto ready = h.client().ensure_ready(std::chrono::seconds(60));
  leave.join();
  ASSERT_TRUE(ready.ok()) << ready.error().to_string();
  EXPECT_EQ(pid_param, "31337");
  EXPECT_EQ(ready->dimensions, 1024u);
  EXPECT_NE(ready->pid, 31337u);
}

// A query longer than a request may be is answered with the helper's own sentence, not with the
// broken pipe of a connection closed under the client's write.
TEST(ClientSpawn, OverLongQueryGetsTheHelpersAnswer) {
  Helper helper;
  helper.start(fake_program());
  // The helper's home is this process's too (the test home sets it), so the switch reads as on.
  const EmbedClient client(helper.socket, helper.model, std::nullopt);
  auto r = client.embed_texts(embed_ipc::Instruction::Query, {std::string(5u << 20, 'q')}, embed_ipc::Priority::Query);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Malformed request: the request exceeds 4 MiB.");
  EXPECT_EQ(client.embed_texts(embed_ipc::Instruction::Query, {"short"}, embed_ipc::Priority::Query)->size(), 1u);
}

// Gone, or ended and waiting for a parent to collect it (an orphan in a container whose first
// process collects nothing).
bool process_ended(pid_t pid, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close_paren = text.rfind(')');
    if (text.empty() || (close_paren != std::string::npos && text.substr(close_paren + 2, 1) == "Z")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// quillo-embed in a folder of its own, where its model program can be missing, broken or a
// stand-in (a link where the file system allows one, else a copy).
fs::path program_alone(const fs::path& folder) {
  fs::create_directories(folder);
  fs::path copy = folder / "quillo-embed";
  std::error_code ec;
  fs::create_hard_link(real_program(), copy, ec);
  if (ec) fs::copy_file(real_program(), copy);
  return copy;
}

void write_script(const fs::path& p, const std::string& body, fs::perms perms = fs::perms(0755)) {
  test_support::write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, perms);
}

// A helper that cannot start says why as soon as it has ended, not after the 10 s wait for its
// first answer, and not only by naming the log.
TEST(ClientSpawn, AHelperThatCannotStartSaysWhyAtOnce) {
  struct Case {
    const char* name;
    std::string model_program;  // the script beside quillo-embed; none when empty
    fs::perms perms;
    std::vector<std::string> said;
  } cases[] = {
      {"missing", "", fs::perms(0755),
       {"exited before answering (status 1): quillo-embed-model is missing beside this program"}},
      {"not executable", "exit 0\n", fs::perms(0644), {"(status 1): running ", "Permission denied"}},
      {"failing", "echo 'quillo-embed: the model program broke' >&2\nexit 3\n", fs::perms(0755),
       {"(status 3): the model program broke \xE2\x80\x94 see the log at "}},
  };
  for (const Case& c : cases) {
    ClientHome h;
    const fs::path program = program_alone(h.home.dir() / "bin");
    if (!c.model_program.empty()) write_script(program.parent_path() / "quillo-embed-model", c.model_program, c.perms);
    const EmbedClient client(h.socket(), h.model(), program);
    const auto start = std::chrono::steady_clock::now();
    auto r = client.ensure_ready(std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string text = r.error().to_string();
    EXPECT_EQ(text.rfind("The embedding helper exited before answering (", 0), 0u) << c.name << ": " << text;
    for (const auto& part : c.said) EXPECT_NE(text.find(part), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(h.log().string()), std::string::npos) << text;
    // Well within the 10 s that a helper that still runs is given.
    EXPECT_LT(took, std::chrono::seconds(8)) << c.name;
  }
}

// A model program that starts and never answers is stopped, with what it started, when its
// client gives up on it.
TEST(ClientSpawn, AHelperThatNeverAnswersIsStoppedWhenItsClientGivesUp) {
  ClientHome h;
  const fs::path program = program_alone(h.home.dir() / "bin");
  const fs::path pids = h.home.dir() / "pids";
  write_script(program.parent_path() / "quillo-embed-model",
               "sleep 1000 &\necho $$ $! > '" + pids.string() + "'\nwait\n");
  auto r = EmbedClient(h.socket(), h.model(), program).ensure_ready(std::chrono::seconds(60));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The embedding helper did not answer within 10 s \xE2\x80\x94 see the log at " +
                                       h.log().string() + ".");
  std::ifstream in(pids);
  pid_t script = 0, sleeper = 0;
  in >> script >> sleeper;
  ASSERT_GT(script, 0);
  ASSERT_GT(sleeper, 0);
  EXPECT_TRUE(process_ended(script, 10));
  EXPECT_TRUE(process_ended(sleeper, 10));
}

// A helper whose load failed keeps its failure while nothing changed; once the model folder has
// changed, the next client replaces it by a helper that loads what is there now.
TEST(ClientSpawn, AFailedHelperIsReplacedWhenItsModelFolderChanged) {
  ClientHome h;
  fs::remove_all(h.model());
  const EmbedClient client = h.client();
  const std::string failed = "Loading " + h.model().string() + " failed: loading the fake model: reading " +
                             (h.model() / "config.json").string() + ".";
  auto first = client.ensure_ready(std::chrono::seconds(60));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().to_string(), failed);
  auto failed_status = client.status();
  ASSERT_TRUE(failed_status.ok() && failed_status->has_value());
  const uint32_t failed_pid = (*failed_status)->pid;

  // Unchanged: the same helper answers with the same failure.
  auto again = client.ensure_ready(std::chrono::seconds(60));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), failed);
  EXPECT_EQ((*client.status())->pid, failed_pid);

  fs::create_directories(h.model());
  test_support::write_file(h.model() / "config.json", "{}");
  auto ready = client.ensure_ready(std::chrono::seconds(60));
  ASSERT_TRUE(ready.ok()) << ready.error().to_string();
  EXPECT_EQ(ready->state, embed_ipc::HelperState::Ready);
  EXPECT_NE(ready->pid, failed_pid);
  EXPECT_TRUE(process_ended(pid_t(failed_pid), 10));
}

// A lock that another user holds keeps no helper of this user's from starting.
TEST(ClientSpawn, ALockHeldByAnotherUserKeepsNoHelperFromStarting) {
  auto other = other_local_user();
  if (!other) GTEST_SKIP() << other.error().to_string();
  ClientHome h;
  const fs::path lock = h.socket().string() + ".lock";
  fs::permissions(h.home.dir(), fs::perms(0755));
  test_support::write_file(lock, "");
  fs::permissions(lock, fs::perms(0644));
  const pid_t holder = hold_lock_as(*other, lock);
  ASSERT_GT(holder, 0) << "the other user could not hold the lock";
  auto ready = h.client().ensure_ready(std::chrono::seconds(60));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(ready.ok()) << ready.error().to_string();
  EXPECT_EQ(ready->state, embed_ipc::HelperState::Ready);
  EXPECT_NE(read_file(h.log()).find("; it is replaced by a new lock file of this user's own"), std::string::npos);
}

// A helper serving its 32 connections refuses the others with its busy answer, which every
// client reports, also one whose request was still being sent when the helper closed (a request
// larger than the socket's buffer always is).
TEST(ClientSpawn, EveryClientOverTheCapGetsTheBusyAnswer) {
  Helper helper;
  helper.start(fake_program());
  std::vector<Conn> open;
  ASSERT_NO_FATAL_FAILURE(take_every_connection(helper, open));
  const EmbedClient client(helper.socket, helper.model, std::nullopt);
  const std::string busy = "The embedding helper is busy with too many connections.";
  for (size_t size : {size_t(8), size_t(1) << 20}) {
    std::vector<std::string> got(8);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < got.size(); ++i)
      clients.emplace_back([&, i] {
        for (int round = 0; round < 5 && got[i].empty(); ++round) {
          auto r = client.embed_texts(embed_ipc::Instruction::Query, {std::string(size, 'q')}, embed_ipc::Priority::Query);
          std::string text = r.ok() ? "(answered)" : r.error().to_string();
          if (text != busy) got[i] = text;
        }
        if (got[i].empty()) got[i] = busy;
      });
    for (auto& t : clients) t.join();
    for (const auto& g : got) EXPECT_EQ(g, busy) << size << " bytes";
  }
}

TEST(ClientSpawn, NoHelperProgram) {
  ClientHome h;
  EmbedClient c(h.socket(), h.model(), std::nullopt);
  auto r = c.ensure_ready(std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string().rfind("quillo-embed is not built. Quillo looks for it next to its own executable", 0),
            0u);
}

}  // namespace
}  // namespace quillo::embed_test
