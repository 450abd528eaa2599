// The ui_* tools through a real quillo-mcp process and a stand-in app on the UI socket.

#include "mcp_process.hpp"
#include "quillo/base/unix_socket.hpp"
#include "vault_tools.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// Answers every connection on <app folder>/ui.sock with reply(request line).
class StandInApp {
 public:
  // Binds and listens before the thread starts, so a client can connect as soon as the constructor
  // returns. The path must be free: bind fails on a leftover socket file, and the constructor
  // throws.
  StandInApp(const fs::path& socket, std::function<std::string(const Json&)> reply) : reply_(std::move(reply)) {
    fs::create_directories(socket.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, socket.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("bind");
    // Started in the body, when all members exist, including the mutex and the list declared after
    // thread_.
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        // The destructor's shutdown makes accept fail, which is the way out of the loop.
        if (c < 0) return;
        std::string line;
        char ch;
        while (::read(c, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
        Json request = Json::parse(line);
        {
          // Recorded before the answer is sent, so a test that has its tool result also finds the
          // request in requests(). The lock is released before reply_, which may sleep.
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(request);
        }
        // Runs on the accepting thread, so connections are answered one at a time and a slow reply
        // holds up the next.
        std::string out = reply_(request);
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The thread may be back in accept: wake it and wait for it before the descriptor goes.
  ~StandInApp() {
    ::shutdown(fd_, SHUT_RDWR);
    // Waits for a reply still in progress, so destroying the app can take as long as its reply
    // function.
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, which stays valid while the thread adds more.
  std::vector<Json> requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }

 private:
  std::function<std::string(const Json&)> reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::vector<Json> requests_;
};

fs::path ui_socket(const McpHome& home) { return home.app_folder() / "ui.sock"; }

class UiTools : public VaultTools {
 protected:
  UiTools() : VaultTools({{"a.md", "alpha\n"}}) {}
};

TEST_F(UiTools, AppNotRunningIsAFailedToolResult) {
  start();
  Json r = server->call_tool("ui_state");
  ASSERT_TRUE(r.contains("content")) << r.dump();
  EXPECT_TRUE(r["isError"].get<bool>());
  std::string text = r["content"][0]["text"];
  EXPECT_EQ(text.rfind("Quillo is not running (no UI socket at " + ui_socket(home).string() + ": ", 0), 0u) << text;
}

TEST_F(UiTools, RecordsBecomeParamsAndAnswersPassThrough) {
  // Echoes the method and puts "z" before "a", so the test notices if the keys are sorted on the
  // way back.
  StandInApp app(ui_socket(home), [](const Json& req) {
    return Json{{"id", req["id"]}, {"result", {{"method", req["method"]}, {"z", 1}, {"a", 2}}}}.dump() + "\n";
  });
  start();
  struct Case {
    const char* tool;
    Json args;
    const char* params;
  } cases[] = {
      {"ui_state", nullptr, "{}"},
      {"ui_open_settings", nullptr, "{}"},
      {"ui_dismiss_modal", nullptr, "{}"},
      {"ui_raise_window", nullptr, "{}"},
      {"ui_read_tab", {{"untitled_id", 3}}, R"({"path":null,"untitled_id":3})"},
      {"ui_open_note", {{"path", "../outside.md"}},
       R"({"path":"../outside.md","background":null,"line":null,"reveal":null,"raise":null})"},
      {"ui_close_tab", {{"path", "a.md"}, {"pane_id", 2}}, R"({"path":"a.md","untitled_id":null,"pane_id":2})"},
      {"ui_activate_tab", {{"path", "a.md"}}, R"({"path":"a.md","untitled_id":null,"pane_id":null})"},
      {"ui_split_pane", {{"direction", "down"}}, R"({"direction":"down"})"},
      {"ui_close_pane", {{"pane_id", 7}}, R"({"pane_id":7})"},
      {"ui_activate_pane", {{"pane_id", 7}}, R"({"pane_id":7})"},
      {"ui_set_dock", {{"side", "left"}}, R"({"side":"left","visible":null,"panel":null})"},
      {"ui_reveal_in_sidebar", {{"path", "a.md"}}, R"({"path":"a.md"})"},
      {"ui_focus_tag", {{"tag", "idea"}}, R"({"tag":"idea"})"},
      {"ui_go_to_line", {{"line", 12}}, R"({"line":12,"path":null})"},
      {"ui_open_history", nullptr, R"({"path":null})"},
      {"ui_accept_edits", nullptr, R"({"path":null})"},
      {"ui_reject_edits", {{"path", "a.md"}}, R"({"path":"a.md"})"},
  };
  for (const auto& c : cases) {
    Json r = server->call_tool(c.tool, c.args);
    ASSERT_TRUE(r.contains("content")) << c.tool << ": " << r.dump();
    EXPECT_FALSE(r["isError"].get<bool>()) << c.tool << ": " << r.dump();
    // The agent gets only the value of "result", indented by two spaces, without the id around it.
    EXPECT_EQ(r["content"][0]["text"].get<std::string>(),
              "{\n  \"method\": \"" + std::string(c.tool) + "\",\n  \"z\": 1,\n  \"a\": 2\n}")
        << c.tool;
    // The last request belongs to this call, because the calls run in turn and each is recorded
    // before its answer.
    Json sent = app.requests().back();
    EXPECT_EQ(sent["method"], c.tool);
    EXPECT_EQ(sent["params"].dump(), c.params) << c.tool;
  }
  // Ids run on within the process.
  auto all = app.requests();
  // Compares neighbours only, so the first id is not fixed; a call that took two ids or reused one
  // would fail.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i]["id"].get<uint64_t>(), all[i - 1]["id"].get<uint64_t>() + 1);

  // Arguments that do not decode never reach the app.
  size_t before = app.requests().size();
  // "up" is not a direction the tool knows. The unchanged request count below shows that decoding
  // failed before a connection was used.
  Json bad = server->call_tool("ui_split_pane", {{"direction", "up"}});
  EXPECT_TRUE(bad.value("isError", false)) << bad.dump();
  EXPECT_EQ(bad["content"][0]["text"].get<std::string>().rfind("failed to deserialize parameters: unknown variant `up`", 0), 0u);
  EXPECT_EQ(app.requests().size(), before);
}

TEST_F(UiTools, AppErrorsAndOddResults) {
  StandInApp app(ui_socket(home), [](const Json& req) -> std::string {
    std::string m = req["method"];
    // An empty error string is still an error: the expected result has isError set and an empty
    // text.
    if (m == "ui_state") return R"({"id":1,"error":""})" "\n";
    if (m == "ui_raise_window") return R"({"id":1,"result":null})" "\n";
    if (m == "ui_dismiss_modal") return R"({"id":1,"result":"plain"})" "\n";
    // Carries both an error and a result; the error must win and the result must not show in the
    // text.
    return R"({"id":1,"error":"No such pane.","result":{"ignored":true}})" "\n";
  });
  start();
  struct Case {
    const char* tool;
    Json args;
    bool is_error;
    const char* text;
  } cases[] = {
      {"ui_state", nullptr, true, ""},
      {"ui_raise_window", nullptr, true, "Quillo sent a UI response with neither a result nor an error."},
      {"ui_dismiss_modal", nullptr, false, "\"plain\""},
      {"ui_close_pane", {{"pane_id", 1}}, true, "No such pane."},
  };
  for (const auto& c : cases) {
    Json r = server->call_tool(c.tool, c.args);
    ASSERT_TRUE(r.contains("content")) << c.tool << ": " << r.dump();
    EXPECT_EQ(r["isError"].get<bool>(), c.is_error) << c.tool;
    // A string result keeps its JSON quotes, so "plain" arrives as seven characters, while error
    // messages arrive as bare text.
    EXPECT_EQ(r["content"][0]["text"].get<std::string>(), c.text) << c.tool;
  }
}

// The real 5 s time-out of an ordinary UI tool, against an app that answers too late.
TEST_F(UiTools, SilentAppFailsAfterTheDefaultTimeout) {
  StandInApp app(ui_socket(home), [](const Json&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5600));
    return std::string(R"({"id":1,"result":true})" "\n");
  });
  start();
  Json r = server->call_tool("ui_open_note", {{"path", "a.md"}});
  ASSERT_TRUE(r.contains("content")) << r.dump();
  EXPECT_TRUE(r["isError"].get<bool>());
  EXPECT_EQ(r["content"][0]["text"].get<std::string>().rfind("Quillo did not answer the UI request: ", 0), 0u)
      << r.dump();
}

// The stand-in itself: destroyed before its thread reached accept, or while it waits there, it
// ends the thread and closes its socket without the thread ever touching a closed descriptor:
// the destructor returns, and the socket refuses the next connection.
TEST(UiStandInApp, EndsWhereverItsThreadIs) {
  McpHome home;
  auto addr = unix_socket::make_address(ui_socket(home));
  ASSERT_TRUE(addr.ok());
  for (int i = 0; i < 40; ++i) {
    {
      StandInApp app(ui_socket(home), [](const Json&) { return std::string(); });
      // Odd rounds let the thread settle in accept; even rounds destroy the app at once.
      if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A new socket for each round, closed when probe goes out of scope.
    auto probe = unix_socket::open_stream_socket();
    ASSERT_TRUE(probe.ok());
    EXPECT_NE(::connect(probe->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0) << i;
    // Refused means the socket file is there but nobody listens; a missing file would give ENOENT.
    // errno must be read before another system call changes it.
    EXPECT_EQ(errno, ECONNREFUSED) << i;
    // The destructor leaves the file behind, and the next round's bind would fail on it.
    fs::remove(ui_socket(home));
  }
}

}  // namespace
}  // namespace quillo::mcp::testing
