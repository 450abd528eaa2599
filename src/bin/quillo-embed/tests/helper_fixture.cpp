/*
 * Starts a helper process in a temporary home and talks to it over its unix socket, one JSON
 * object per line. Starting retries a fresh connection until one is accepted, then asks for the
 * status until the model has left its loading state. A request writes one line and takes the next
 * line received as its reply, so a connection carries one request at a time. On destruction the
 * helper is asked to shut down and is killed only if it hasn't ended in 10 seconds.
 */
#include "helper_fixture.hpp"
#include "quillo/test_support/vectors.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "model_folder.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "quillo/base/unix_socket.hpp"

namespace quillo::embed_test {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

Conn::Conn(const fs::path& socket) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zero-filled and the copy stops one byte short, so the path stays
  // null-terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    // Makes ok() false, which Helper::start relies on to try again.
    fd_ = -1;
  }
}
Conn::~Conn() { close(); }
// The source gives up its descriptor so that its destructor can't close it; a vector of
// connections moves them as it grows.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
void Conn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Conn::send(const std::string& bytes) { return unix_socket::send_all(fd_, bytes).ok(); }

// The deadline is fixed on entry, so a slow trickle of bytes can't extend it. Bytes past the line
// feed stay buffered: after "a\nb" arrives, "a" is returned and "b" waits for the next call.
std::optional<std::string> Conn::read_line(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, size_t(n));
  }
}

// Returns null JSON when sending fails or no line comes within 120 seconds; a line that isn't JSON
// makes parse throw.
ojson Conn::request(uint64_t id, const std::string& method, const ojson& params) {
  ojson req = {{"id", id}, {"method", method}, {"params", params}};
  if (!send(req.dump() + "\n")) return nullptr;
  auto line = read_line(120);
  if (!line) return nullptr;
  return ojson::parse(*line);
}

void take_every_connection(const Helper& helper, std::vector<Conn>& open) {
  for (int i = 0; i < kConnectionCap; ++i) {
    open.emplace_back(helper.socket);
    // A null reply has a null id, so it fails this comparison.
    ASSERT_EQ(open.back().request(uint64_t(i + 1), "status")["id"], i + 1) << i;
  }
}

Helper::Helper() {
  socket = home.dir() / "s" / "e.sock";
  model = home.dir() / "m";
  fs::create_directories(model);
  home.set_smart_search(true);
}

// The body runs before the members are destroyed, so the home still exists while the process ends.
Helper::~Helper() {
  if (process.pid > 0) {
    Conn c(socket);
    if (c.ok()) c.request(1, "shutdown");
    if (process.wait(10) < 0) process.kill_now();
  }
}

void Helper::start(const std::string& program, const std::vector<std::string>& extra,
                   const std::vector<std::string>& env, bool wait_ready) {
  std::vector<std::string> args = {"serve", "--socket", socket.string(), "--model-dir", model.string()};
  // Extra arguments come last, and a repeated option keeps its last value, so they can override
  // the socket or model folder.
  args.insert(args.end(), extra.begin(), extra.end());
  process = embed_test::start(home, args, env, program);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    Conn c(socket);
    if (c.ok()) {
      if (wait_ready) wait_loaded();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the helper did not answer: " << process.err();
}

ojson Helper::wait_loaded(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  ojson st;
  while (std::chrono::steady_clock::now() < deadline) {
    Conn c(socket);
    st = c.request(1, "status");
    // A failed load also ends the wait, so callers must check the state themselves.
    if (st.is_object() && st.contains("result") && st["result"]["state"] != "loading") return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the model did not load: " << st.dump();
  return st;
}

std::string fake_program() { return QUILLO_FAKE_PROGRAM; }
std::string real_program() { return QUILLO_PROGRAM; }

ojson texts_params(const std::vector<std::string>& texts, const std::string& priority, const std::string& instruction) {
  return {{"instruction", instruction}, {"texts", texts}, {"priority", priority}};
}

void expect_unit_vectors(const ojson& reply, size_t count) {
  ASSERT_TRUE(reply.contains("result")) << reply.dump().substr(0, 300);
  const auto& vectors = reply["result"]["vectors"];
  ASSERT_EQ(vectors.size(), count);
  for (const auto& text : vectors) {
    auto v = embed_ipc::decode_vector(text.get<std::string>(), 1024);
    ASSERT_TRUE(v.ok());
    EXPECT_TRUE(test_support::is_unit_length(*v));
  }
}

fs::path tiny_model() { return pplx::testing::tiny_model_folder(); }

}  // namespace quillo::embed_test
