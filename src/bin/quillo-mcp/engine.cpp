/*
 * Serves JSON-RPC messages, one per line, between two file descriptors. A detached reader thread
 * takes the client through the handshake, answers ping and initialize itself and starts a thread
 * for each other request, so answers can leave in another order than the requests came. The
 * threads share one Shared object and keep it alive by their own references. When the input ends
 * or cancel() is called, finish() gives running requests a limited time, closes the output and
 * reports the end through the events.
 */
#include "engine.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <unistd.h>

namespace quillo::mcp {

// Compact output escapes line feeds inside strings, so a message is always exactly one line.
// Invalid UTF-8 is replaced rather than making dump throw.
std::string dump_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

struct StdioEngine::Shared : std::enable_shared_from_this<StdioEngine::Shared> {
  std::shared_ptr<RequestHandler> handler;
  int in_fd;
  int out_fd;
  std::shared_ptr<EngineEvents> events;
  EngineOptions options;

  // Guards the output, apart from state_m, which guards the request bookkeeping. No code here
  // holds both at once, so there is no lock order to keep.
  std::mutex write_m;
  bool write_failed = false;
  bool closed = false;  // after the service ended nothing more is written

  std::mutex state_m;
  std::condition_variable state_cv;
  unsigned long in_flight = 0;
  bool stopping = false;
  bool end_reported = false;
  // Keyed by the id in its JSON form, which keeps the number 1 and the string "1" apart.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;

  // Holds the lock for the whole line, so lines from different threads never mix. After a failed
  // write part of a line may already be out, so nothing more is sent.
  bool write_line(const Json& message) {
    std::string line = dump_line(message);
    line.push_back('\n');
    std::lock_guard l(write_m);
    if (closed || write_failed) return false;
    const char* p = line.data();
    size_t left = line.size();
    while (left) {
      ssize_t n = ::write(out_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_failed = true;
        return false;
      }
      // A write may take only part of the line: if 60 of 100 bytes went out, the next turn sends
      // the remaining 40.
      p += n;
      left -= size_t(n);
    }
    return true;
  }

  static Json response(const Json& id, const Reply& reply) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    if (auto* e = std::get_if<RpcError>(&reply))
      r["error"] = e->to_json();
    else
      r["result"] = std::get<Json>(reply);
    return r;
  }

  // Waits up to `window` for the answers in progress, then reports the end once.
  void finish(std::chrono::milliseconds window) {
    {
      std::unique_lock l(state_m);
      state_cv.wait_for(l, window, [&] { return in_flight == 0; });
      // Both the reader and cancel() can lead here; whichever gets past its wait first reports,
      // and the other leaves.
      if (end_reported) return;
      end_reported = true;
    }
    {
      // Taking the write lock lets a line in progress finish first. As the output is closed before
      // the event is set, whoever sees the end knows that no line follows it.
      std::lock_guard l(write_m);
      closed = true;
    }
    events->set([](EngineEvents& e) { e.service_ended = true; });
  }

  void dispatch_request(const Json& id, std::string method, Json params) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string key = id.dump();
    {
      // Registered on the reader thread before the task starts, so a cancellation on the very next
      // line finds its flag and finish() already counts the request.
      std::lock_guard l(state_m);
      ++in_flight;
      cancel_flags[key] = flag;
    }
    auto self = shared_from_this();
    auto keep = handler;  // the handler outlives every task
    try {
      std::thread([self, keep, id, key, flag, method = std::move(method),
                   params = std::move(params)]() mutable {
        Reply reply = RpcError::internal("request failed");
        try {
          reply = keep->handle_request(method, params);
        } catch (const std::exception& ex) {
          reply = RpcError::internal(ex.what());
        }
        // The flag is looked at only now: cancelling does not interrupt the handler, it just holds
        // back the answer.
        if (!flag->load()) self->write_line(response(id, reply));
        std::lock_guard l(self->state_m);
        auto it = self->cancel_flags.find(key);
        // If the client reuses an id while the first request still runs, the entry belongs to the
        // newer one; comparing the flags keeps the older task from removing it.
        if (it != self->cancel_flags.end() && it->second == flag) self->cancel_flags.erase(it);
        // Counted down after the answer is written, so when finish() sees zero no answer is still
        // on its way.
        --self->in_flight;
        self->state_cv.notify_all();
      }).detach();
    } catch (const std::exception& ex) {
      {
        // The thread could not be started, so nobody else will undo the registration; a count left
        // behind would make finish() wait out its whole window.
        std::lock_guard l(state_m);
        --in_flight;
        cancel_flags.erase(key);
        state_cv.notify_all();
      }
      write_line(response(id, RpcError::internal(std::string("could not start a task: ") + ex.what())));
    }
  }

  void cancel_request(const Json& params) {
    if (!params.is_object() || !params.contains("requestId")) return;
    std::lock_guard l(state_m);
    // An id that is unknown or already answered has no entry, and the cancellation is then
    // ignored.
    auto it = cancel_flags.find(params["requestId"].dump());
    if (it != cancel_flags.end()) it->second->store(true);
  }

  bool is_stopping() {
    std::lock_guard l(state_m);
    return stopping;
  }

  // One message after the handshake.
  void serve_message(const std::string& line) {
    Json msg;
    try {
      msg = Json::parse(line);
    } catch (const std::exception&) {
      write_line(response(nullptr, RpcError{-32700, "Parse error"}));
      return;
    }
    if (!msg.is_object()) {
      write_line(response(nullptr, RpcError::invalid_request("Invalid Request")));
      return;
    }
    auto m = msg.find("method");
    auto idit = msg.find("id");
    // Only strings and integers count as ids. A message with an id such as null or 1.5 is not a
    // notification either, and is refused further down with a null id.
    bool has_id = idit != msg.end() && (idit->is_string() || idit->is_number_integer());
    if (m == msg.end()) return;  // a response from the client: this server sends no requests
    if (!m->is_string()) {
      if (has_id) write_line(response(*idit, RpcError::invalid_request("Invalid Request")));
      return;
    }
    std::string method = m->get<std::string>();
    Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
    if (idit == msg.end()) {
      if (method == "notifications/cancelled") cancel_request(params);
      return;  // every other notification is ignored
    }
    if (!has_id) {
      write_line(response(nullptr, RpcError::invalid_request("Invalid Request")));
      return;
    }
    if (method == "ping") {
      write_line(response(*idit, Json::object()));
    } else if (method == "initialize") {
      write_line(response(*idit, handler->initialize(params)));
    } else {
      dispatch_request(*idit, std::move(method), std::move(params));
    }
  }

  void fail_handshake(std::string why) {
    events->set([&](EngineEvents& e) { e.handshake_failed = std::move(why); });
  }

  void reader() {
    std::string buf;
    char chunk[65536];
    bool eof = false;
    enum { kAwaitInitialize, kAwaitInitialized, kServing } phase = kAwaitInitialize;

    // Hands out one line at a time and keeps what was read beyond it in buf. Input "a", line feed,
    // "b" gives "a", then at the end "b" although no line feed closes it, then false.
    auto next_line = [&](std::string& line) -> bool {
      for (;;) {
        size_t nl = buf.find('\n');
        if (nl != std::string::npos) {
          line.assign(buf, 0, nl);
          buf.erase(0, nl + 1);
          if (!line.empty() && line.back() == '\r') line.pop_back();
          return true;
        }
        if (eof) {
          if (buf.empty()) return false;
          line.swap(buf);
          buf.clear();
          return true;
        }
        ssize_t n = ::read(in_fd, chunk, sizeof chunk);
        if (n < 0) {
          if (errno == EINTR) continue;
          // A read error is treated like the end of the input, so lines already buffered are still
          // served.
          eof = true;
        } else if (n == 0) {
          eof = true;
        } else {
          buf.append(chunk, size_t(n));
        }
      }
    };

    std::string line;
    for (;;) {
      bool got = next_line(line);
      // Stricter than the serving phase: apart from blank lines and a ping before initialize, an
      // unexpected message ends the reader with a handshake failure instead of an error answer.
      if (phase != kServing) {
        if (!got) {
          fail_handshake(phase == kAwaitInitialize
                             ? "connection closed: initialize request"
                             : "connection closed: initialized notification");
          return;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        Json msg;
        try {
          msg = Json::parse(line);
        } catch (const std::exception& ex) {
          fail_handshake(std::string("message is not valid JSON: ") + ex.what());
          return;
        }
        std::string method = msg.is_object() && msg.contains("method") && msg["method"].is_string()
                                 ? msg["method"].get<std::string>()
                                 : std::string();
        bool is_request = msg.is_object() && msg.contains("id");
        if (phase == kAwaitInitialize) {
          if (is_request && method == "ping") {
            if (!write_line(response(msg["id"], Json::object()))) {
              fail_handshake("could not write to standard output");
              return;
            }
            continue;
          }
          if (!is_request || method != "initialize") {
            fail_handshake("expected initialize request, got " +
                           (method.empty() ? std::string("another message") : "`" + method + "`"));
            return;
          }
          Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
          if (!write_line(response(msg["id"], handler->initialize(params)))) {
            fail_handshake("could not write the initialize answer");
            return;
          }
          phase = kAwaitInitialized;
          continue;
        }
        if (is_request || method != "notifications/initialized") {
          fail_handshake("expected initialized notification, got " +
                         (method.empty() ? std::string("another message") : "`" + method + "`"));
          return;
        }
        phase = kServing;
        events->set([](EngineEvents& e) { e.handshake_done = true; });
        continue;
      }
      // A stop is noticed only once next_line returns, as the read may block until then; the line
      // just received is dropped.
      if (!got || is_stopping()) break;
      if (line.find_first_not_of(" \t") == std::string::npos) continue;
      serve_message(line);
      {
        std::lock_guard l(write_m);
        if (write_failed) break;  // the client is gone
      }
    }
    // After cancel() its own thread reports the end, with its own window.
    if (!is_stopping()) finish(options.input_end_window);
  }
};

StdioEngine::StdioEngine(std::shared_ptr<RequestHandler> handler, int in_fd, int out_fd,
                         std::shared_ptr<EngineEvents> events, EngineOptions options)
    : s_(std::make_shared<Shared>()) {
  s_->handler = std::move(handler);
  s_->in_fd = in_fd;
  s_->out_fd = out_fd;
  s_->events = std::move(events);
  s_->options = options;
}

// Neither stops nor joins the threads; they go on with the Shared object they hold.
StdioEngine::~StdioEngine() = default;

void StdioEngine::start() {
  auto s = s_;
  std::thread([s] {
    try {
      s->reader();
    } catch (const std::exception& ex) {
      std::string what = ex.what();
      s->events->set([&](EngineEvents& e) {
        // An exception before the handshake is done counts as its failure, unless one is already
        // recorded; otherwise it is a failure of the service.
        if (!e.handshake_done && !e.handshake_failed) e.handshake_failed = what;
        else e.service_failed = what;
      });
    }
  }).detach();
}

void StdioEngine::cancel() {
  {
    std::lock_guard l(s_->state_m);
    s_->stopping = true;
  }
  auto s = s_;
  // Waiting on a separate thread lets cancel() return at once, and the end is reported even while
  // the reader is blocked on input.
  std::thread([s] { s->finish(s->options.cancel_window); }).detach();
}

}  // namespace quillo::mcp
