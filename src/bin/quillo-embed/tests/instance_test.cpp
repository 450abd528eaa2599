// The look for a live helper at a socket, against a real listener.

#include "instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <vector>

#include "quillo/base/unix_socket.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::serve {
namespace {

using fs::UniqueFd;

// A listener whose queue is full answers, within a bound: a busy helper is a live one, and the
// look does not wait for it to accept.
TEST(Instance, AListenerWithAFullQueueAnswersWithoutWaiting) {
  test_support::TempDir dir("qinst");
  const auto path = dir / "embed.sock";
  auto listener = unix_socket::open_stream_socket();
  ASSERT_TRUE(listener.ok());
  auto addr = unix_socket::make_address(path);
  ASSERT_TRUE(addr.ok());
  ASSERT_EQ(::bind(listener->get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ASSERT_EQ(::listen(listener->get(), 0), 0);
  // Connections that nobody accepts, until the queue takes no more.
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    UniqueFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(c.valid());
    if (::connect(c.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) break;
    queued.push_back(std::move(c));
  }
  ASSERT_FALSE(queued.empty());

  auto look = std::async(std::launch::async, [&] { return answers(path); });
  if (look.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the look waited for the listener to accept";
    // Accepting lets the look end, so that the test can.
    for (;;) {
      UniqueFd taken(::accept(listener->get(), nullptr, nullptr));
      if (look.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
    }
  }
  EXPECT_TRUE(look.get());

  // Nothing listening: no answer.
  listener = Result<UniqueFd>(UniqueFd());
  EXPECT_FALSE(answers(path));
}

}  // namespace
}  // namespace quillo::serve
