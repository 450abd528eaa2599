#pragma once
// The MCP stdio engine: JSON-RPC 2.0, one message per line on stdin/stdout. It runs the
// initialize handshake, then handles each request on a thread of its own and writes each
// answer when it is ready, so answers may come out in any order. Ping and cancellation are
// handled here; other notifications are ignored.

#include "rpc.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillo::mcp::rpc {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The initialize answer; never fails.
  virtual Json initialize(const Json& params) = 0;
  // Every request after the handshake other than ping and initialize. Runs on its own thread;
  // the params are the handler's to take apart (a note's text can run to megabytes).
  virtual Reply handle_request(const std::string& method, Json params) = 0;
};

// What the engine reports to the code that runs it.
struct EngineEvents {
  std::mutex m;
  std::condition_variable cv;
  bool handshake_done = false;
  std::optional<std::string> handshake_failed;
  bool service_ended = false;
  std::optional<std::string> service_failed;  // the engine's own thread failed
  bool monitor_fired = false;                 // set by the switch monitor, not the engine

  void set(const std::function<void(EngineEvents&)>& f) {
    {
      std::lock_guard l(m);
      f(*this);
    }
    cv.notify_all();
  }
};

struct EngineOptions {
  std::chrono::milliseconds input_end_window{5000};
  std::chrono::milliseconds cancel_window{2000};
  // The longest line read; a longer one is answered with a parse error and skipped. Room for
  // the largest note the sync journal takes (256 MiB) with JSON escaping and framing.
  size_t max_line_bytes = size_t(320) << 20;
};

class StdioEngine {
 public:
  StdioEngine(std::shared_ptr<RequestHandler> handler, int in_fd, int out_fd, std::shared_ptr<EngineEvents> events,
              EngineOptions options = {});
  ~StdioEngine();
  StdioEngine(const StdioEngine&) = delete;
  StdioEngine& operator=(const StdioEngine&) = delete;

  // Starts the reader thread, which runs the handshake and then serves.
  void start();
  // Stops serving: no further input is handled; waits up to the cancel window for answers in
  // progress, then reports the end of the service.
  void cancel();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace quillo::mcp::rpc
