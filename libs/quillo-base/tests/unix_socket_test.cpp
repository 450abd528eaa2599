#include "quillo/base/unix_socket.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace {

namespace us = quillo::unix_socket;
using namespace std::chrono_literals;

// Each failure is the system's error with its errno, as callers tell them apart by it.
TEST(UnixSocket, FailuresCarryTheirErrno) {
  EXPECT_TRUE(us::make_address("").error().is(ENOENT));
  EXPECT_TRUE(us::make_address(std::string(sizeof(sockaddr_un::sun_path), 'a')).error().is(ENAMETOOLONG));
  EXPECT_TRUE(us::make_address(std::string(sizeof(sockaddr_un::sun_path) - 1, 'a')).ok());

  quillo::test_support::TempDir dir;
  auto fd = us::open_stream_socket();
  ASSERT_TRUE(fd.ok()) << fd.error().to_string();
  auto addr = us::make_address(dir.path() / "nobody.sock");
  ASSERT_TRUE(addr.ok());
  EXPECT_TRUE(us::connect_bounded(fd->get(), *addr, 100ms).error().is(ENOENT));

  // Nothing to read: one wait gives EAGAIN, the deadline ETIMEDOUT.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  quillo::fs::UniqueFd a(pair[0]), b(pair[1]);
  const auto far = std::chrono::steady_clock::now() + 10s;
  EXPECT_TRUE(us::wait_ready(a.get(), POLLIN, 10ms, far).error().is(EAGAIN));
  EXPECT_TRUE(us::wait_ready(a.get(), POLLIN, 10ms, std::chrono::steady_clock::now()).error().is(ETIMEDOUT));
  ASSERT_TRUE(us::send_all(b.get(), "x\n").ok());
  EXPECT_TRUE(us::wait_ready(a.get(), POLLIN, 10ms, far).ok());
  b.reset();
  // A write to a closed peer fails with EPIPE instead of raising SIGPIPE.
  EXPECT_TRUE(us::send_all(a.get(), "y").error().is(EPIPE));
}

}  // namespace
