#pragma once
// A stand-in for the embedding helper on a real socket, answering each connection's first line
// with whatever the test scripts.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::embed_ipc::testing {

// A unix socket listening at `path` (bind and listen checked by the test).
inline int listen_on(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

namespace fs = std::filesystem;

// A ready helper's status (the default model and protocol) on the CPU with `dtype`.
inline HelperStatus ready_status(std::string dtype) {
  HelperStatus s;
  s.state = HelperState::Ready;
  s.device = "cpu";
  s.dtype = std::move(dtype);
  s.pid = 1;
  return s;
}

// A value the test changes between calls while a helper's thread reads it: a reply over the socket
// gives a race checker no happens-before, so the mutex does.
template <class T>
class Shared {
 public:
  void set(T v) {
    std::lock_guard<std::mutex> g(m_);
    v_ = std::move(v);
  }
  T get() {
    std::lock_guard<std::mutex> g(m_);
    return v_;
  }

 private:
  std::mutex m_;
  T v_{};
};

// A helper stand-in: answers each connection's first line with what `reply` makes of its method.
class ScriptedHelper {
 public:
  using Reply = std::function<std::string(const std::string& method, const json::Value& params)>;
  ScriptedHelper(const fs::path& path, Reply reply) : path_(path), reply_(std::move(reply)) {
    fd_ = listen_on(path);
    thread_ = std::thread([this] { loop(); });
  }
  ~ScriptedHelper() { stop(); }
  // Stops answering and removes the socket, as a helper that exits does.
  void stop() {
    if (stopped_.exchange(true)) return;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }

 private:
  void loop() {
    while (!stopped_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string got;
      char buf[4096];
      while (got.find('\n') == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, size_t(n));
      }
      {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(got);
      }
      auto req = read_request(got.substr(0, got.find('\n')));
      std::string out = req ? reply_(req->method, req->params) : "";
      size_t sent = 0;
      while (sent < out.size()) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
      }
      ::close(c);
    }
  }
  fs::path path_;
  Reply reply_;
  int fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace quillo::embed_ipc::testing
