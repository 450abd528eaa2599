// The fair gate and the dispatch order (gate, then name, then decoding), in process; and MCP
// turned off while a call runs, through a real process.

#include "access.hpp"
#include "mcp_process.hpp"
#include "server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace quillo::mcp {
namespace {
using namespace std::chrono_literals;

TEST(FairRwLock, WaitingWriterHoldsBackLaterReaders) {
  FairRwLock lock;
  std::mutex m;
  std::vector<std::string> order;
  auto note = [&](const char* s) {
    std::lock_guard l(m);
    order.push_back(s);
  };
  lock.lock_shared();  // reader 1 holds a permit
  std::thread writer([&] {
    lock.lock();
    note("writer");
    lock.unlock();
  });
  while (lock.writers_waiting() == 0) std::this_thread::sleep_for(1ms);
  std::thread reader2([&] {
    lock.lock_shared();
    note("reader2");
    lock.unlock_shared();
  });
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard l(m);
    EXPECT_TRUE(order.empty());  // reader 2 waits behind the writer
  }
  note("reader1 done");
  lock.unlock_shared();
  writer.join();
  reader2.join();
  EXPECT_EQ(order, (std::vector<std::string>{"reader1 done", "writer", "reader2"}));
}

TEST(Access, ClosesAfterRunningCallsAndRefusesForGood) {
  std::atomic<bool> on{true};
  Access access([&] { return on.load(); });
  auto entered = access.enter();
  ASSERT_TRUE(std::holds_alternative<Access::ReadGuard>(entered));
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    std::stop_source never;
    EXPECT_TRUE(access.wait_until_disabled(never.get_token(), 10ms));
    done = true;
  });
  on = false;
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load());  // waits for the running call
  std::get<Access::ReadGuard>(entered).release();
  monitor.join();
  EXPECT_TRUE(access.disabled());
  on = true;  // the gate never reopens
  auto refused = access.enter();
  ASSERT_TRUE(std::holds_alternative<RpcError>(refused));
  EXPECT_EQ(std::get<RpcError>(refused).code, -32600);
  EXPECT_EQ(std::get<RpcError>(refused).message, kMcpOffMessage);
}

TEST(Dispatch, GateComesBeforeNameAndDecoding) {
  testing::McpHome home;
  std::atomic<bool> on{false};
  QuilloMcp server(VaultState::open(home.vault()), Access([&] { return on.load(); }));
  auto call = [&](const char* name, Json args) {
    Json p = {{"name", name}, {"arguments", args}};
    Reply r = server.handle_request("tools/call", p);
    return is_error(r) ? std::get<RpcError>(r).to_json().dump() : std::get<Json>(r).dump();
  };
  const std::string off = RpcError::invalid_request(kMcpOffMessage).to_json().dump();
  EXPECT_EQ(call("nope", Json::object()), off);
  EXPECT_EQ(call("find_notes", Json::object()), off);
  EXPECT_EQ(call("vault_info", Json::object()), off);
  Reply list = server.handle_request("tools/list", Json::object());
  ASSERT_FALSE(is_error(list));
  EXPECT_EQ(std::get<Json>(list)["tools"].size(), 37u);
  on = true;
  EXPECT_EQ(call("nope", Json::object()), R"({"code":-32602,"message":"tool not found"})");
  EXPECT_EQ(call("find_notes", Json::object()),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `query`"}],"isError":true})");
}

TEST(Dispatch, AnExceptionUnderTheVaultLockBreaksTheVaultTools) {
  testing::McpHome home;
  VaultCell cell(VaultState::open(home.vault()));
  try {
    auto taken = cell.take();
    ASSERT_TRUE(std::holds_alternative<VaultCell::Guard>(taken));
    throw std::runtime_error("fault");
  } catch (const std::runtime_error&) {
  }
  auto again = cell.take();
  ASSERT_TRUE(std::holds_alternative<RpcError>(again));
  EXPECT_EQ(std::get<RpcError>(again).to_json().dump(), R"({"code":-32603,"message":"Vault state is unavailable."})");
}

// A vault tool call lasts while the watcher keeps reporting changes (the refresh waits up to
// five times for them to settle); MCP is turned off meanwhile.
TEST(Switch, OffDuringACallLetsItFinish) {
  testing::McpHome home;
  home.set_mcp(true);
  home.write_note("a.md", "a\n");
  testing::McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  ASSERT_TRUE(p.call_tool("vault_info").contains("content"));
  std::atomic<bool> churn{true};
  std::thread writer([&] {
    for (int i = 0; churn; ++i) home.write_note("churn.md", std::to_string(i));
  });
  std::this_thread::sleep_for(50ms);
  auto start = std::chrono::steady_clock::now();
  int64_t long_call = p.request("tools/call", {{"name", "list_notes"}});
  std::this_thread::sleep_for(300ms);
  home.set_mcp(false);
  int64_t later = p.request("tools/call", {{"name", "list_notes"}});
  Json first = p.answer(long_call);
  auto took = std::chrono::steady_clock::now() - start;
  Json second = p.answer(later);
  churn = false;
  writer.join();
  EXPECT_EQ(first["result"]["isError"], false) << first.dump();
  // The call outlasted the switch change (five settling waits); a check on the test's premise.
  EXPECT_GT(took, 300ms);
  EXPECT_EQ(second["error"]["code"], -32600) << second.dump();
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + home.vault().string() +
                                 "\nquillo-mcp: MCP was turned off; stopping.\n");
}

// Keeps the watcher busy so that a vault tool call lasts for its five settling waits.
class Churn {
 public:
  explicit Churn(const testing::McpHome& home) : home_(home), thread_([this] {
    for (int i = 0; on_; ++i) home_.write_note("churn.md", std::to_string(i));
  }) {}
  ~Churn() {
    on_ = false;
    thread_.join();
  }

 private:
  const testing::McpHome& home_;
  std::atomic<bool> on_{true};
  std::thread thread_;
};

// A server whose settings churn, with a list_notes call sent to it.
struct CallUnderChurn {
  CallUnderChurn() {
    home.set_mcp(true);
    p.emplace(home, std::vector<std::string>{"--vault", home.vault().string()});
    p->handshake();
    churn.emplace(home);
    std::this_thread::sleep_for(50ms);
    id = p->request("tools/call", {{"name", "list_notes"}});
  }
  testing::McpHome home;
  std::optional<testing::McpProcess> p;
  std::optional<Churn> churn;
  int64_t id = 0;
};

TEST(Engine, InputEndsWithACallInFlight) {
  CallUnderChurn c;
  c.p->close_input();
  EXPECT_EQ(c.p->answer(c.id)["result"]["isError"], false);  // written inside the closing window
  EXPECT_EQ(c.p->wait(), 0);
}

TEST(Engine, ACancelledCallGetsNoAnswer) {
  CallUnderChurn c;
  auto& p = *c.p;
  const int64_t id = c.id;
  p.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", id}}}});
  int64_t after = p.request("tools/call", {{"name", "list_notes"}});  // waits behind it on the vault lock
  EXPECT_TRUE(p.answer(after).contains("result"));
  EXPECT_TRUE(p.answer(id, 1000ms).is_null());
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace quillo::mcp
