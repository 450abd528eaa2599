/*
 * Runs call_app against listeners on a Unix socket in a temporary home, so each test fixes the
 * bytes the app sends and their timing. The usual path is FakeApp::listen, then serve with a
 * script on a worker thread, then call_app on the test thread, then join or stop. The worker
 * stores the request line without a lock, so request() may be read only after that join. Request
 * ids come from one counter for the whole process, so tests compare ids with upcoming_request_id()
 * or with each other, not with fixed numbers.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <csignal>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "quillo/test_support/temp.hpp"
#include "tools/ui_call.hpp"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using AppAnswer = quillo::Result<nlohmann::ordered_json>;

// A stand-in for the app: listens on <XDG_CONFIG_HOME>/quillo/ui.sock and answers one connection
// per serve() with a script.
class FakeApp {
 public:
  // Makes the folder but no socket, so a test that never calls listen() sees an app that is not
  // running.
  FakeApp() {
    fs::create_directories(root_ / "quillo");
    path_ = (root_ / "quillo" / "ui.sock").string();
  }
  // Runs before the members go: destroying a std::thread that is still joinable would terminate
  // the process.
  ~FakeApp() { stop(); }
  const std::string& path() const { return path_; }
  int listen_fd() const { return fd_; }

  // Returns void because ASSERT_* needs it. A failed assertion leaves only this function, and the
  // calling test goes on.
  void listen() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // From here a client can connect and wait in the backlog, so tests need not wait for the
    // worker to reach accept.
    ASSERT_EQ(::listen(fd_, 8), 0);
  }

  // Accepts one connection, reads the request line, then runs `script` on the connection.
  void serve(std::function<void(int)> script) {
    // The thread gets the descriptor by value: stop() changes fd_ while it may be waiting.
    worker_ = std::thread([this, script, listening = fd_] {
      // Fails once stop() has shut the listening socket down; the script is then skipped and
      // request_ stays empty.
      int c = ::accept(listening, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      // Ends at the line feed, which is kept so that tests can compare the whole line, or when the
      // peer closes.
      while (::read(c, &ch, 1) == 1) {
        line.push_back(ch);
        if (ch == '\n') break;
      }
      request_ = line;
      // Runs on the worker thread. The connection stays open until the script returns, so a
      // sleeping script is a silent app and an empty one closes at once.
      script(c);
      ::close(c);
    });
  }
  // The joinable check lets a test join and the destructor's stop() come by later without joining
  // twice.
  void join() {
    if (worker_.joinable()) worker_.join();
  }
  // Wakes a waiting accept, and closes the descriptor only once nobody can use it any more.
  void stop() {
    // Affects only the listening socket: a script already running on its connection is waited for,
    // not interrupted.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    join();
    if (fd_ >= 0) ::close(fd_);
    // Makes a second stop() do nothing; closing the old number again could hit a descriptor opened
    // since.
    fd_ = -1;
  }
  std::string request() const { return request_; }

 private:
  // Must stay declared before root_, which is initialised from it in declaration order.
  quillo::test_support::TestHome home_{"qui"};
  fs::path root_ = home_.config();  // XDG_CONFIG_HOME
  std::string path_;
  int fd_ = -1;
  std::thread worker_;
  std::string request_;
};

// MSG_NOSIGNAL turns a write to a client that has already hung up into an error instead of a
// SIGPIPE that would end the test program.
void write_all(int fd, const std::string& s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Gives a success a text of its own, so a comparison with an expected error fails and shows the
// result instead of asking a success for its error.
std::string error_of(const AppAnswer& o) {
  return o ? "(result " + o->dump() + ")" : o.error().message();
}

// A call that finds no socket must leave the id counter as it was.
TEST(UiCall, NotRunningTakesNoId) {
  FakeApp app;
  uint64_t before = quillo::mcp::tools::upcoming_request_id();
  auto out = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 1s);
  // rfind(prefix, 0) looks only at position 0, so this means "starts with". The system's reason
  // after the colon is left open.
  EXPECT_EQ(error_of(out).rfind("Quillo is not running (no UI socket at " + app.path() + ": ", 0), 0u) << error_of(out);
  EXPECT_NE(error_of(out).find("). UI tools need the Quillo app open."), std::string::npos);
  EXPECT_EQ(quillo::mcp::tools::upcoming_request_id(), before);
}

// The app is a peer on a socket: one that runs as another user is not our app.
TEST(UiCall, PeerOfAnotherUserCountsAsNotRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a listener as another user";
  FakeApp app;
  // The listener runs as nobody, which must be able to reach the folder.
  fs::permissions(fs::path(app.path()).parent_path(), fs::perms::all);
  // Another user needs search permission on each folder along the path, and write permission in
  // the last one to create the socket.
  fs::permissions(fs::path(app.path()).parent_path().parent_path(), fs::perms::all);
  fs::permissions(fs::path(app.path()).parent_path().parent_path().parent_path(), fs::perms::all);
  // The child writes one byte after listen succeeds. If it exits earlier, the pipe closes and the
  // parent's read returns 0 instead of hanging.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group goes first, since the process may no longer change it once it has given up root.
    // _exit skips destructors, so the forked copy of app does not clean up the parent's.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, app.path().c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) _exit(3);
    (void)!::write(ready[1], "x", 1);
    int c = ::accept(fd, nullptr, nullptr);
    // A well-formed answer: without the check of the peer's user, call_app would return "spoofed"
    // as a result and the test would fail.
    std::string reply = "{\"id\":1,\"result\":\"spoofed\"}\n";
    (void)!::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(200ms);
    _exit(0);
  }
  ::close(ready[1]);
  char ch;
  if (::read(ready[0], &ch, 1) != 1) {
    ::waitpid(child, nullptr, 0);
    FAIL() << "the listener could not start";
  }
  auto out = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 1s);
  EXPECT_EQ(error_of(out), "Quillo is not running (no UI socket at " + app.path() +
                               ": the socket belongs to another user). UI tools need the Quillo app open.");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(UiCall, RequestLineIsCompactAndOrdered) {
  FakeApp app;
  app.listen();
  // The answer's id need not match the request's, the unknown "extra" key is ignored, and the two
  // UTF-8 bytes must come back unescaped.
  app.serve([](int c) { write_all(c, "{\"id\":9,\"result\":{\"b\":1,\"a\":[true,null,\"\xC3\xA9\"]},\"extra\":{\"x\":[1,2]}}\n"); });
  // ordered_json keeps insertion order where plain json would sort the keys, and the expected line
  // below relies on that.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  params["path"] = "projects/roadmap.md";
  params["background"] = nullptr;
  params["line"] = 12;
  params["reveal"] = nullptr;
  params["raise"] = true;
  // Read just before the call, because earlier tests in the same process may have moved the
  // counter.
  uint64_t id = quillo::mcp::tools::upcoming_request_id();
  auto out = quillo::mcp::tools::call_app("ui_open_note", params, 2s);
  app.join();
  EXPECT_EQ(app.request(), "{\"id\":" + std::to_string(id) +
                               ",\"method\":\"ui_open_note\",\"params\":{\"path\":\"projects/roadmap.md\","
                               "\"background\":null,\"line\":12,\"reveal\":null,\"raise\":true}}\n");
  ASSERT_TRUE(out.ok()) << error_of(out);
  // The app's key order survives.
  EXPECT_EQ(out->dump(), "{\"b\":1,\"a\":[true,null,\"\xC3\xA9\"]}");
}

TEST(UiCall, AnswersAreJudgedAsTheAppSentThem) {
  struct Case {
    const char* name;
    std::string reply;  // written, then the connection closes
    // Compared as a prefix, so a message may end in parser details that are not pinned.
    std::string expect_error;  // empty: a result is expected
    std::string expect_result = "";
  } cases[] = {
      {"closes at once", "", "Quillo closed the UI socket without answering."},
      {"only a line feed", "\n", "Quillo closed the UI socket without answering."},
      {"spaces and a carriage return", "  \r\n", "Quillo closed the UI socket without answering."},
      {"no final line feed", "{\"id\":1,\"result\":\"ok\"}", "", "\"ok\""},
      {"pretty printed", "{\n  \"id\": 1,\n  \"result\": 1\n}\n", "Quillo sent an unreadable UI response: "},
      {"null result", "{\"id\":1,\"result\":null}\n", "Quillo sent a UI response with neither a result nor an error."},
      {"only id", "{\"id\":1}\n", "Quillo sent a UI response with neither a result nor an error."},
      {"no id", "{\"result\":1}\n", "Quillo sent an unreadable UI response: missing field `id`"},
      {"both", "{\"id\":1,\"result\":1,\"error\":\"App says no.\"}\n", "App says no."},
      {"empty error", "{\"id\":1,\"error\":\"\"}\n", ""},
      {"null error, empty array", "{\"id\":1,\"error\":null,\"result\":[]}\n", "", "[]"},
      {"another id", "{\"id\":777,\"result\":3}\n", "", "3"},
      {"negative id", "{\"id\":-1,\"result\":3}\n", "Quillo sent an unreadable UI response: "},
      {"fractional id", "{\"id\":1.5,\"result\":3}\n", "Quillo sent an unreadable UI response: "},
      {"repeated key", "{\"id\":1,\"id\":2,\"result\":3}\n", "Quillo sent an unreadable UI response: duplicate field `id`"},
      {"text after the object", "{\"id\":1,\"result\":3} x\n", "Quillo sent an unreadable UI response: "},
      {"error not a string", "{\"id\":1,\"error\":5}\n", "Quillo sent an unreadable UI response: "},
      {"not UTF-8", "{\"id\":1,\"result\":\"\xFF\"}\n", "Quillo did not answer the UI request: "},
      {"bare string result", "{\"id\":1,\"result\":\"plain\"}\r\n", "", "\"plain\""},
  };
  // A new app for each case, because serve() answers a single connection.
  for (const auto& c : cases) {
    FakeApp app;
    app.listen();
    std::string reply = c.reply;
    app.serve([reply](int fd) { write_all(fd, reply); });
    auto out = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 2s);
    app.join();
    // An empty expect_error normally means success. The "empty error" case is the exception and is
    // told apart by its name.
    bool want_result = c.expect_error.empty() && !std::string(c.name).starts_with("empty error");
    if (want_result) {
      ASSERT_TRUE(out.ok()) << c.name << ": " << error_of(out);
      EXPECT_EQ(out->dump(), c.expect_result) << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(error_of(out).rfind(c.expect_error, 0), 0u) << c.name << ": " << error_of(out);
      // An empty prefix matches any message, so this case needs the exact comparison as well.
      if (c.expect_error.empty()) {
        EXPECT_EQ(error_of(out), "") << c.name;
      }
    }
    EXPECT_EQ(app.request().rfind("{\"id\":", 0), 0u) << c.name;
    EXPECT_NE(app.request().find(",\"method\":\"ui_state\",\"params\":{}}\n"), std::string::npos) << c.name;
  }
}

TEST(UiCall, SilentAndTricklingAppsTimeOut) {
  {
    FakeApp app;
    app.listen();
    // Holds the connection open well past the 200 ms limit, so the call ends by time-out and not
    // by a closed socket.
    app.serve([](int) { std::this_thread::sleep_for(700ms); });
    auto out = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 200ms);
    EXPECT_EQ(error_of(out).rfind("Quillo did not answer the UI request: ", 0), 0u) << error_of(out);
    app.stop();
  }
  {
    // One byte every 50 ms never lets a single read time out, but the whole exchange is bounded.
    FakeApp app;
    app.listen();
    app.serve([](int fd) {
      // Left alone this would run 40 x 50 ms = 2 s, so the 1500 ms bound below fails if each byte
      // restarts the clock. No line feed is sent, so the answer is never complete.
      for (int i = 0; i < 40; ++i) {
        // Fails once the client has given up, which ends the script early and keeps stop() short.
        if (::send(fd, " ", 1, MSG_NOSIGNAL) != 1) return;
        std::this_thread::sleep_for(50ms);
      }
    });
    auto start = std::chrono::steady_clock::now();
    auto out = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_EQ(error_of(out).rfind("Quillo did not answer the UI request: ", 0), 0u) << error_of(out);
    app.stop();
  }
}

// The stand-in itself: stopped before its thread reached accept, or while it waits there, it
// ends the thread and closes its socket without the thread ever touching a closed descriptor
// (ThreadSanitizer reports the race when the thread reads the member stop() clears).
TEST(UiCall, StandInStopsWhereverItsThreadIs) {
  for (int i = 0; i < 40; ++i) {
    FakeApp app;
    app.listen();
    // A plain bool is enough: stop() joins the worker before the test reads it.
    bool served = false;
    app.serve([&served](int) { served = true; });
    // Odd rounds give the thread time to reach accept; even rounds stop it straight away.
    if (i % 2) std::this_thread::sleep_for(2ms);
    app.stop();
    EXPECT_FALSE(served) << i;
    EXPECT_EQ(app.listen_fd(), -1);
    // Nothing listens any more.
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, app.path().c_str());
    // stop() does not remove the socket file, so the path still exists and it is the missing
    // listener that makes connect fail.
    EXPECT_NE(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << i;
    ::close(c);
  }
}

TEST(UiCall, ConcurrentCallsUseTheirOwnConnectionsAndIds) {
  FakeApp app;
  app.listen();
  // The app answers only once both connections stand, so the calls overlap.
  std::vector<std::string> requests(2);
  // A server of its own, since serve() takes one connection. If the calls ran one after the other,
  // the second accept would wait while the first call timed out.
  std::thread server([&] {
    int conns[2];
    for (int& c : conns) c = ::accept(app.listen_fd(), nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
      char ch;
      while (::read(conns[i], &ch, 1) == 1 && ch != '\n') requests[size_t(i)].push_back(ch);
      // Either call may be connection 0, so the test checks only that both succeed, not which
      // number each got.
      write_all(conns[i], "{\"id\":1,\"result\":" + std::to_string(i) + "}\n");
      ::close(conns[i]);
    }
  });
  // Starts as an error, so a call that never stored its answer cannot pass as a success.
  AppAnswer a = quillo::Error("not run"), b = quillo::Error("not run");
  std::thread ta([&] { a = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 2s); });
  std::thread tb([&] { b = quillo::mcp::tools::call_app("ui_state", nlohmann::ordered_json::object(), 2s); });
  ta.join();
  tb.join();
  server.join();
  EXPECT_TRUE(a.ok()) << error_of(a);
  EXPECT_TRUE(b.ok()) << error_of(b);
  auto id = [](const std::string& r) { return nlohmann::json::parse(r).at("id").get<uint64_t>(); };
  // Safe to read without a lock, as server has been joined.
  EXPECT_NE(id(requests[0]), id(requests[1]));
}

}  // namespace
