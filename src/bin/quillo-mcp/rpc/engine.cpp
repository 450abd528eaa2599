#include "engine.hpp"

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>
#include <unistd.h>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/base/line_reader.hpp"
#include "quillo/base/utf8.hpp"
#include "results.hpp"

namespace quillo::mcp::rpc {

namespace {

// Builds the parsed value as the library's own reader does (a repeated key keeps its first place
// and takes the later value), but moves each string out of the lexer rather than copying it, so
// a long text costs its bytes once more than the line.
class MovingBuilder {
 public:
  explicit MovingBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool b) { return put(Json(b)); }
  bool number_integer(Json::number_integer_t n) { return put(Json(n)); }
  bool number_unsigned(Json::number_unsigned_t n) { return put(Json(n)); }
  bool number_float(Json::number_float_t f, const Json::string_t&) { return put(Json(f)); }
  bool string(Json::string_t& s) { return put(Json(std::move(s))); }
  bool binary(Json::binary_t& b) { return put(Json::binary(std::move(b))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(Json::string_t& k) {
    slot_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    why_ = ex.what();
    return false;
  }
  const std::string& why() const { return why_; }

 private:
  Json* place(Json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      return &stack_.back()->back();
    }
    *slot_ = std::move(v);
    return slot_;
  }
  bool put(Json v) {
    place(std::move(v));
    return true;
  }
  bool open(Json v) {
    stack_.push_back(place(std::move(v)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  std::string why_;
};

// Reads one message. Nesting is checked before the parser sees the text, since copies and dumps
// recurse: past the strict reader's depth a line is unreadable like any other bad JSON. A NUL
// byte is never valid JSON, though the library's lexer would take it for the end of the text.
Result<Json> parse_message(const std::string& line) {
  if (json::nesting_exceeds(line))
    return Error("nesting deeper than " + std::to_string(json::kMaxNesting) + " levels");
  if (size_t nul = line.find('\0'); nul != std::string::npos)
    return Error("a NUL byte at byte " + std::to_string(nul + 1));
  Json msg;
  MovingBuilder builder(msg);
  try {
    if (!Json::sax_parse(line, &builder)) return Error(builder.why());
  } catch (const std::exception& ex) {
    return Error(ex.what());
  }
  return msg;
}

// The message's params, moved out rather than copied.
Json take_params(Json& msg) {
  auto it = msg.find("params");
  return it == msg.end() ? Json(nullptr) : std::move(*it);
}

}  // namespace

std::string dump_line(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The threads the requests run on. A request goes to a thread that has finished an earlier one
// and waits for the next, the one that finished last first, and to a new thread only when none
// waits: no thread is started for it, and it runs where the last request left the vault's data in
// the caches. As many requests run at once as before; a few threads stay waiting.
class Workers {
 public:
  Workers() : s_(std::make_shared<State>()) {}
  ~Workers() {
    {
      std::lock_guard l(s_->m);
      s_->stopped = true;
      for (Slot* w : s_->waiting) w->cv.notify_one();
      s_->waiting.clear();
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `task` on a waiting thread or a new one; throws as std::thread does.
  template <class F>
  void run(F&& task) {
    {
      std::lock_guard l(s_->m);
      if (!s_->waiting.empty()) {
        Slot* w = s_->waiting.back();
        s_->waiting.pop_back();
        w->task = std::forward<F>(task);
        w->cv.notify_one();
        return;
      }
    }
    std::thread([s = s_, first = std::function<void()>(std::forward<F>(task))]() mutable {
      serve(s, std::move(first));
    }).detach();
  }

 private:
  static constexpr size_t kMaxWaiting = 8;
  struct Slot {
    std::function<void()> task;
    std::condition_variable cv;
  };
  struct State {
    std::mutex m;
    std::vector<Slot*> waiting;
    bool stopped = false;
  };

  static void serve(const std::shared_ptr<State>& s, std::function<void()> first) {
    Slot self;
    self.task = std::move(first);
    for (;;) {
      self.task();
      self.task = nullptr;  // what the task holds goes before the thread waits
      std::unique_lock l(s->m);
      if (s->stopped || s->waiting.size() >= kMaxWaiting) return;
      s->waiting.push_back(&self);
      self.cv.wait(l, [&] { return self.task || s->stopped; });
      if (!self.task) return;  // only once stopped, when it is no longer listed
    }
  }

  std::shared_ptr<State> s_;
};

struct StdioEngine::Shared : std::enable_shared_from_this<StdioEngine::Shared> {
  std::shared_ptr<RequestHandler> handler;
  int in_fd;
  int out_fd;
  std::shared_ptr<EngineEvents> events;
  EngineOptions options;

  std::mutex write_m;
  bool write_failed = false;
  bool closed = false;  // after the service ended nothing more is written

  std::mutex state_m;
  std::condition_variable state_cv;
  unsigned long in_flight = 0;
  bool stopping = false;
  bool end_reported = false;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
  // Declared last: gone first, it lets its waiting threads end.
  std::unique_ptr<Workers> workers = std::make_unique<Workers>();

  // Serialises straight to the output in blocks, so a large answer is never held a second
  // time as its line.
  class FdOutput : public nlohmann::detail::output_adapter_protocol<char> {
   public:
    FdOutput(int fd, bool& failed) : fd_(fd), failed_(failed) { buf_.reserve(kBlock); }
    void write_character(char c) override {
      buf_.push_back(c);
      if (buf_.size() >= kBlock) flush();
    }
    void write_characters(const char* s, std::size_t n) override {
      if (buf_.size() + n > kBlock) flush();
      if (n >= kBlock) {
        put(s, n);
      } else {
        buf_.append(s, n);
      }
    }
    void flush() {
      put(buf_.data(), buf_.size());
      buf_.clear();
    }

   private:
    static constexpr size_t kBlock = 64 * 1024;
    void put(const char* p, size_t left) {
      while (left && !failed_) {
        ssize_t n = ::write(fd_, p, left);
        if (n < 0) {
          if (errno == EINTR) continue;
          failed_ = true;
          return;
        }
        p += n;
        left -= size_t(n);
      }
    }
    int fd_;
    bool& failed_;
    std::string buf_;
  };

  // Writes `value` as dump_line does. Strings go through the byte-run escaper, which writes
  // what the library writes for valid UTF-8 in a fraction of its time; anything else, through
  // the library.
  static void write_json(FdOutput& out, nlohmann::detail::serializer<Json>& lib, const Json& value) {
    auto string = [&](const std::string& text) {
      if (!utf8::is_valid(text)) {
        lib.dump(Json(text), false, false, 0);
        return;
      }
      write_json_string(text, [&](const char* p, size_t n) { out.write_characters(p, n); });
    };
    if (value.is_object()) {
      out.write_character('{');
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out.write_character(',');
        first = false;
        string(key);
        out.write_character(':');
        write_json(out, lib, item);
      }
      out.write_character('}');
    } else if (value.is_array()) {
      out.write_character('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.write_character(',');
        first = false;
        write_json(out, lib, item);
      }
      out.write_character(']');
    } else if (value.is_string()) {
      string(value.get_ref<const std::string&>());
    } else {
      lib.dump(value, false, false, 0);
    }
  }

  bool write_line(const Json& message) {
    std::lock_guard l(write_m);
    if (closed || write_failed) return false;
    auto out = std::make_shared<FdOutput>(out_fd, write_failed);
    nlohmann::detail::serializer<Json> lib(out, ' ', Json::error_handler_t::replace);
    write_json(*out, lib, message);
    out->write_character('\n');
    out->flush();
    return !write_failed;
  }

  static Json response(const Json& id, Reply reply) {
    Json r = Json::object();
    r["jsonrpc"] = "2.0";
    r["id"] = id;
    if (auto* e = std::get_if<RpcError>(&reply))
      r["error"] = e->to_json();
    else
      r["result"] = std::move(std::get<Json>(reply));
    return r;
  }

  // Waits up to `window` for the answers in progress, then reports the end once.
  void finish(std::chrono::milliseconds window) {
    {
      std::unique_lock l(state_m);
      state_cv.wait_for(l, window, [&] { return in_flight == 0; });
      if (end_reported) return;
      end_reported = true;
    }
    {
      std::lock_guard l(write_m);
      closed = true;
    }
    events->set([](EngineEvents& e) { e.service_ended = true; });
  }

  void dispatch_request(const Json& id, std::string method, Json params) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::string key = id.dump();
    {
      std::lock_guard l(state_m);
      ++in_flight;
      cancel_flags[key] = flag;
    }
    auto self = shared_from_this();
    auto keep = handler;  // the handler outlives every task
    try {
      workers->run([self, keep, id, key, flag, method = std::move(method),
                    params = std::move(params)]() mutable {
        Reply reply = RpcError::internal("request failed");
        try {
          reply = keep->handle_request(method, std::move(params));
        } catch (const std::exception& ex) {
          reply = RpcError::internal(ex.what());
        }
        if (!flag->load()) self->write_line(response(id, std::move(reply)));
        std::lock_guard l(self->state_m);
        auto it = self->cancel_flags.find(key);
        if (it != self->cancel_flags.end() && it->second == flag) self->cancel_flags.erase(it);
        --self->in_flight;
        self->state_cv.notify_all();
      });
    } catch (const std::exception& ex) {
      {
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
    auto it = cancel_flags.find(params["requestId"].dump());
    if (it != cancel_flags.end()) it->second->store(true);
  }

  bool is_stopping() {
    std::lock_guard l(state_m);
    return stopping;
  }

  // One message after the handshake.
  void parse_error() { write_line(response(nullptr, RpcError{kParseError, "Parse error"})); }

  void serve_message(const std::string& line) {
    auto parsed = parse_message(line);
    if (!parsed) {
      parse_error();
      return;
    }
    Json msg = std::move(parsed).value();
    if (!msg.is_object()) {
      write_line(response(nullptr, RpcError::invalid_request("Invalid Request")));
      return;
    }
    auto m = msg.find("method");
    auto idit = msg.find("id");
    bool has_id = idit != msg.end() && (idit->is_string() || idit->is_number_integer());
    if (m == msg.end()) return;  // a response from the client: this server sends no requests
    if (!m->is_string()) {
      if (has_id) write_line(response(*idit, RpcError::invalid_request("Invalid Request")));
      return;
    }
    std::string method = m->get<std::string>();
    Json params = take_params(msg);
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
    enum { kAwaitInitialize, kAwaitInitialized, kServing } phase = kAwaitInitialize;
    LineReader lines = LineReader::for_fd(in_fd, options.max_line_bytes);

    std::string line;
    for (;;) {
      // A failed read ends the input as its end does.
      auto next = lines.next(line);
      const LineReader::Got status = next.ok() ? *next : LineReader::Got::End;
      bool got = status == LineReader::Got::Line || status == LineReader::Got::TooLong;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (phase != kServing) {
        if (!got) {
          fail_handshake(phase == kAwaitInitialize
                             ? "connection closed: initialize request"
                             : "connection closed: initialized notification");
          return;
        }
        if (status == LineReader::Got::TooLong) {
          fail_handshake("message is longer than " + std::to_string(options.max_line_bytes) + " bytes");
          return;
        }
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        auto parsed = parse_message(line);
        if (!parsed) {
          fail_handshake("message is not valid JSON: " + parsed.error().message());
          return;
        }
        Json msg = std::move(parsed).value();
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
          Json params = take_params(msg);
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
      if (!got || is_stopping()) break;
      if (status == LineReader::Got::TooLong) {
        parse_error();  // and on with the next line
      } else if (line.find_first_not_of(" \t") != std::string::npos) {
        serve_message(line);
      }
      {
        std::lock_guard l(write_m);
        if (write_failed) break;  // the client is gone
      }
    }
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

StdioEngine::~StdioEngine() = default;

void StdioEngine::start() {
  auto s = s_;
  std::thread([s] {
    try {
      s->reader();
    } catch (const std::exception& ex) {
      std::string what = ex.what();
      s->events->set([&](EngineEvents& e) {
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
  std::thread([s] { s->finish(s->options.cancel_window); }).detach();
}

}  // namespace quillo::mcp::rpc
