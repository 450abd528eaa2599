// Lines a hostile client can send on stdin: nesting deep enough to overflow any recursion, and
// lines longer than the server reads. Each is refused and the server goes on serving.

#include "rpc/engine.hpp"
#include "mcp_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace quillo::mcp::testing {
namespace {
using namespace std::chrono_literals;

// For example, nested(2) is "[[]]": valid JSON whose depth equals the argument.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The id is null even where the refused line carried one, because a line that fails to parse
// yields no id to answer.
const std::string kParseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";

// Each bad line is followed by a ping. The pong proves that the server survived, and waiting for
// it ensures that the earlier refusal has been collected too.
TEST(HostileInput, DeepValuesAreRefusedAndServingGoesOn) {
  McpHome home;
  home.set_mcp(true);
  McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  const std::string deep = nested(100000);
  struct {
    std::string name, line;
  } cases[] = {
      {"params", R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{"x":)" + deep + "}}"},
      {"id", R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})"},
      {"arguments", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"vault_info","arguments":{"x":)" +
                        deep + "}}}"},
      {"requestId", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + deep + "}}"},
      // One level past the limit: the message, params and arguments are three of the 129.
      {"one past", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"vault_info","arguments":{"x":)" +
                       nested(126) + "}}}"},
  };
  for (const auto& c : cases) {
    // Lines are kept in order of arrival, so the refusal is expected at this index and the pong
    // after it. The cancelled notification gets a refusal as well, though a readable notification
    // would get no answer.
    size_t before = p.lines().size();
    p.send_line(c.line);
    Json pong = p.call("ping", Json::object());
    ASSERT_TRUE(pong.contains("result")) << c.name << ": " << p.stderr_text();
    ASSERT_GE(p.lines().size(), before + 2) << c.name;
    EXPECT_EQ(p.lines()[before], kParseError) << c.name;
  }
  // At the limit the call is read and runs.
  Json at_limit = Json::parse(R"({"x":)" + nested(125) + "}");
  // The value is 125 arrays inside an object; with the message and params around it that makes 125
  // + 3 = 128 levels.
  Json r = p.call_tool("vault_info", at_limit);
  // The default of true makes an RPC error, which has no isError member, count as a failure.
  EXPECT_FALSE(r.value("isError", true)) << r.dump();
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  // The exact match shows that refused lines leave nothing on stderr.
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + home.vault().string() + "\n");
}

// A NUL byte is read as the byte it is, not as the end of the line: what follows it still counts.
TEST(HostileInput, ALineWithANulByteIsNoMessage) {
  McpHome home;
  home.set_mcp(true);
  McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  // The NUL is appended as a char because a string built from a literal would stop at it. Were the
  // line cut at the NUL, the first two cases would pass as a ping with id 7.
  for (const std::string& line : {std::string(R"({"jsonrpc":"2.0","id":7,"method":"ping"})") + '\0' + "garbage",
                                  std::string(R"({"jsonrpc":"2.0","id":7,"method":"ping"})") + '\0',
                                  std::string(R"({"jsonrpc":"2.0","id":7,"method":"pi)") + '\0' + "ng\"}"}) {
    size_t before = p.lines().size();
    p.send_line(line);
    Json pong = p.call("ping", Json::object());
    ASSERT_TRUE(pong.contains("result")) << p.stderr_text();
    ASSERT_EQ(p.lines().size(), before + 2);
    EXPECT_EQ(p.lines()[before], kParseError);
  }
  p.close_input();
  EXPECT_EQ(p.wait(), 0);

  // Before the handshake the line ends the start with the reason.
  std::string init = std::string(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") + '\0' + "x\n";
  // Unlike a bad line later in the session, one in place of the first message ends the program
  // with status 1.
  test_support::ProgramExit e = run_to_end(home, {"--vault", home.vault().string()}, init);
  EXPECT_EQ(e.status, 1);
  // The JSON in front is 58 bytes long, so the NUL is byte 59 counted from one.
  EXPECT_NE(e.err.find("message is not valid JSON: a NUL byte at byte 59"), std::string::npos) << e.err;
}

// The depth limit also holds for the first message, where going past it ends the program with a
// stated reason instead of a parse error reply.
TEST(HostileInput, DeepCapabilitiesEndTheHandshakeCleanly) {
  McpHome home;
  home.set_mcp(true);
  std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"x":)" +
                     nested(100000) + "}}}\n";
  test_support::ProgramExit e = run_to_end(home, {"--vault", home.vault().string()}, init);
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("quillo-mcp: failed to start the stdio server: message is not valid JSON: nesting deeper than 128 levels"),
            std::string::npos)
      << e.err;
}

// The engine on a pipe with a small line bound.
class EchoHandler : public rpc::RequestHandler {
 public:
  Json initialize(const Json&) override { return Json::object(); }
  // The reply names the method and leaves out the params, so answers stay short however long the
  // padding is.
  Reply handle_request(const std::string& method, Json) override { return Json{{"method", method}}; }
};

// The test writes to to_engine[1] and reads from from_engine[0]; the engine gets the other two
// ends. The destructor closes all four, except any set to -1.
struct Pipes {
  int to_engine[2], from_engine[2];
  Pipes() {
    if (::pipe(to_engine) || ::pipe(from_engine)) throw std::runtime_error("pipe");
  }
  ~Pipes() {
    for (int fd : {to_engine[0], to_engine[1], from_engine[0], from_engine[1]})
      if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const {
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. Lines larger than the pipe get through only as the engine reads.
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = ::write(to_engine[1], bytes.data() + at, bytes.size() - at);
      if (n <= 0) throw std::runtime_error("write");
      at += size_t(n);
    }
  }
  // Reads one byte at a time because nothing is buffered between calls: bytes past the newline
  // must stay in the pipe. Failures come back as marker texts, which then show up in the failed
  // comparison.
  std::string read_line() const {
    std::string line;
    char c;
    for (;;) {
      pollfd p{from_engine[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return "(no answer)";
      if (::read(from_engine[0], &c, 1) != 1) return "(closed)";
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
};

TEST(HostileInput, OverlongLinesAreAnsweredAndSkipped) {
  Pipes pipes;
  auto events = std::make_shared<rpc::EngineEvents>();
  rpc::EngineOptions options;
  options.max_line_bytes = 1000;
  rpc::StdioEngine engine(std::make_shared<EchoHandler>(), pipes.to_engine[0], pipes.from_engine[1], events, options);
  engine.start();
  // Both lines go out together but bring one answer, since the second is a notification.
  pipes.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"
             R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
  EXPECT_EQ(pipes.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");

  auto call = [](int id, size_t padding) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"m","params":{"pad":")" +
           std::string(padding, 'x') + "\"}}";
  };
  // With a one-digit id the message is 57 bytes without padding, so 943 bytes of padding reach the
  // bound. The newline is not counted.
  const std::string at_bound = call(2, 1000 - call(2, 0).size());
  ASSERT_EQ(at_bound.size(), 1000u);
  struct {
    std::string input, answer;
  } cases[] = {
      {at_bound + "\n", R"({"jsonrpc":"2.0","id":2,"result":{"method":"m"}})"},
      {call(3, 1000) + "\n", kParseError},
      // Far past the bound and cut into many writes; the next line is read as usual.
      {call(4, 5'000'000) + "\n" + call(5, 10) + "\n", kParseError},
      {"", R"({"jsonrpc":"2.0","id":5,"result":{"method":"m"}})"},
  };
  // The last case sends nothing: its answer belongs to the line with id 5 that was sent along with
  // the overlong one before it.
  for (const auto& c : cases) {
    pipes.send(c.input);
    EXPECT_EQ(pipes.read_line(), c.answer);
  }
  ::close(pipes.to_engine[1]);
  // The closed end is marked so that the destructor does not close the same number again. The
  // engine sees end of input and must report that its service ended.
  pipes.to_engine[1] = -1;
  std::unique_lock l(events->m);
  // The predicate is also checked before waiting, so an end signalled earlier is not missed.
  EXPECT_TRUE(events->cv.wait_for(l, 20s, [&] { return events->service_ended; }));
}

}  // namespace
}  // namespace quillo::mcp::testing
