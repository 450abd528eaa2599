#include "connections.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "instance.hpp"
#include "serve.hpp"
#include "quillo/base/line_reader.hpp"
#include "quillo/base/thread_name.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/base/utf8.hpp"

namespace quillo::serve {

using ojson = nlohmann::ordered_json;
using embed_ipc::Priority;
using ::quillo::fs::UniqueFd;

namespace {

constexpr unsigned kConnectionTimeoutSecs = 30;
constexpr unsigned kMaxConnections = 32;
constexpr uint64_t kShutdownIfIdleSecs = 2;
// How much of an over-long request is read past the line's bound before the connection closes.
constexpr size_t kMaxDrainBytes = size_t(64) << 20;

struct Handled {
  std::optional<ojson> result;
  std::optional<std::string> error;
  bool stop = false;
};

Handled fail(std::string s) { return Handled{std::nullopt, std::move(s), false}; }

std::string count_error(const char* key, size_t n) {
  if (n == 0) return std::string("`") + key + "` must not be empty.";
  return std::string("`") + key + "` holds " + std::to_string(n) + " items; the helper takes at most " +
         std::to_string(embed_ipc::kMaxItems) + " per request.";
}

Handled handle_status(Helper& h) {
  embed_ipc::HelperStatus s;
  {
    std::lock_guard<std::mutex> g(h.model_mutex);
    s.state = h.model_state == ModelState::Ready    ? embed_ipc::HelperState::Ready
              : h.model_state == ModelState::Failed ? embed_ipc::HelperState::Failed
                                                    : embed_ipc::HelperState::Loading;
    if (h.model_state == ModelState::Failed) s.error = h.failure;
  }
  s.dimensions = h.dimensions.load();
  s.device = h.device_name;
  s.dtype = h.dtype_name;
  s.pid = uint32_t(::getpid());
  s.queued_query_jobs = h.queued_query_jobs.load();
  s.queued_index_jobs = h.queued_index_jobs.load();
  s.uptime_secs = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - h.started).count());
  s.idle_secs = h.idle_secs();
  try {
    return Handled{s.to_json(), std::nullopt, false};
  } catch (const std::exception& e) {
    return fail(std::string("Could not encode the status: ") + e.what() + ".");
  }
}

Handled handle_shutdown(const json::Value& params) {
  if (params.is_object()) {
    const json::Value* pid = params.find("pid");
    if (pid && pid->is_integer() && !pid->is_negative() && pid->as_unsigned() != uint64_t(::getpid()))
      return fail("This helper is pid " + std::to_string(::getpid()) + ", not " + std::to_string(pid->as_unsigned()) +
                  ".");
  }
  return Handled{ojson::object(), std::nullopt, true};
}

Handled handle_shutdown_if_idle(Helper& h) {
  std::lock_guard<std::mutex> life(h.lifecycle);
  bool stop = h.active_connections.load() == 1 && h.state() == ModelState::Ready && h.idle_secs() >= kShutdownIfIdleSecs;
  if (stop) h.draining.store(true, std::memory_order_release);
  return Handled{ojson::object(), std::nullopt, stop};
}

template <class Outcome>
std::optional<Outcome> submit(Helper& h, Priority p, std::unique_ptr<Job> job, std::future<Outcome> reply) {
  h.counter(p)++;
  h.jobs.push(p, std::move(job));
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the job was dropped unanswered
  }
}

// Reads an embedding request's parameters into `p`; the failure reply when they do not read, when
// their `items` list is empty or too long, or when the model did not load.
template <class Params>
std::optional<Handled> read_items(Helper& h, const json::Value& params, Params& p, const char* items_key,
                                  std::vector<std::string> Params::*items) {
  Status st = json::read(params, p);
  if (!st) return fail("Invalid parameters: " + st.error().to_string() + ".");
  const std::vector<std::string>& list = p.*items;
  if (list.empty() || list.size() > embed_ipc::kMaxItems) return fail(count_error(items_key, list.size()));
  if (auto why = h.load_failure()) return fail(*why);
  return std::nullopt;
}

// The reply carrying an embedding result record.
template <class Record>
Handled reply_of(const Record& r) {
  try {
    return Handled{r.to_json(), std::nullopt, false};
  } catch (const std::exception& e) {
    return fail(std::string("Could not encode the reply: ") + e.what() + ".");
  }
}

Handled handle_embed_texts(Helper& h, const json::Value& params) {
  embed_ipc::EmbedTextsParams p;
  if (auto refused = read_items(h, params, p, "texts", &embed_ipc::EmbedTextsParams::texts)) return *refused;
  auto job = std::make_unique<Job>();
  job->instruction = p.instruction;
  job->items = std::move(p.texts);
  auto reply = job->texts_reply.get_future();
  auto outcome = submit(h, p.priority, std::move(job), std::move(reply));
  if (!outcome) return fail(stopped_message());
  if (!*outcome) return fail(outcome->error().message());
  embed_ipc::EmbedTextsResult r;
  for (const auto& v : outcome->value()) r.vectors.push_back(embed_ipc::encode_vector(v));
  return reply_of(r);
}

// `opened`: the files that came with the request, one per path when the client handed over what
// it opened (the index opens its images beneath the vault), else none.
Handled handle_embed_images(Helper& h, const json::Value& params, std::vector<UniqueFd> opened) {
  embed_ipc::EmbedImagesParams p;
  if (auto refused = read_items(h, params, p, "paths", &embed_ipc::EmbedImagesParams::paths)) return *refused;
  if (!opened.empty() && opened.size() != p.paths.size())
    return fail("Invalid parameters: the request carries " + std::to_string(opened.size()) + " open files for " +
                std::to_string(p.paths.size()) + " paths.");
  auto job = std::make_unique<Job>();
  job->images = true;
  job->items = std::move(p.paths);
  job->image_fds = std::move(opened);
  auto reply = job->images_reply.get_future();
  auto outcome = submit(h, p.priority, std::move(job), std::move(reply));
  if (!outcome) return fail(stopped_message());
  embed_ipc::EmbedImagesResult r;
  for (auto& slot : *outcome) {
    if (slot) {
      r.vectors.push_back(embed_ipc::encode_vector(*slot));
      r.errors.push_back(std::nullopt);
    } else {
      r.vectors.push_back(std::nullopt);
      r.errors.push_back(slot.error().message());
    }
  }
  return reply_of(r);
}

Handled handle(Helper& h, const embed_ipc::EmbedRequest& req, std::vector<UniqueFd> opened) {
  const std::string& m = req.method;
  if (m == "status") return handle_status(h);
  if (m == "embed_texts") return handle_embed_texts(h, req.params);
  if (m == "embed_images") return handle_embed_images(h, req.params, std::move(opened));
  if (m == "shutdown") return handle_shutdown(req.params);
  if (m == "shutdown_if_idle") return handle_shutdown_if_idle(h);
  std::string names;
  for (const char* n : embed_ipc::kMethods) names += (names.empty() ? "" : ", ") + std::string(n);
  return fail("Unknown method `" + m + "`. The helper answers: " + names + ".");
}

bool write_response(int fd, uint64_t id, const std::optional<ojson>& result, const std::optional<std::string>& error) {
  auto line = embed_ipc::response_line(id, result, error);
  // Every request read whole gets one reply, also when its answer cannot be written as JSON.
  if (!line) line = embed_ipc::response_line(id, std::nullopt, "Could not encode the reply: " + line.error().to_string() + ".");
  if (!line) return false;
  return unix_socket::send_all(fd, *line).ok();
}

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// After the answer to an over-long request: the peer is most likely still writing the rest of
// it, and closing with its bytes unread would reset the connection and lose the answer. So the
// answer is followed by the end of our stream, and the peer's bytes are read and dropped until it
// closes, up to a bound (the 30 s time-outs still apply to each read).
void drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (size_t left = kMaxDrainBytes; left > 0;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left -= std::min(left, size_t(n));
  }
}

// Wakes the accept loop so that it sees `stopping`.
void wake(const Helper& h) { (void)answers(h.socket_path); }

// Reads like read(2), keeping the files that a client hands over with its bytes (at most one per
// item of a request; more are closed).
ssize_t receive(int fd, char* into, size_t n, std::vector<UniqueFd>& opened) {
  iovec iov{into, n};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * embed_ipc::kMaxItems)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t got;
  do got = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (got < 0 && errno == EINTR);
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      opened.emplace_back(passed);
    }
  }
  if (opened.size() > embed_ipc::kMaxItems) opened.erase(opened.begin(), opened.end() - embed_ipc::kMaxItems);
  return got;
}

void serve_connection(std::shared_ptr<Helper> h, UniqueFd conn, uint64_t number) {
  name_this_thread("quillo-embed-conn-" + std::to_string(number));
  using Got = quillo::LineReader::Got;
  // Files handed over with the bytes read so far, for the request they came with.
  std::vector<UniqueFd> opened;
  // The bound counts the line feed; the reader's does not.
  quillo::LineReader reader([fd = conn.get(), &opened](char* into, size_t n) { return receive(fd, into, n, opened); },
                            embed_ipc::kMaxRequestLine - 1, quillo::LineReader::Overlong::Stop);
  bool carried = false;
  std::string line;
  for (;;) {
    auto next = reader.next(line);
    if (!next || *next == Got::End) break;
    const Got got = *next;
    if (got == Got::Line && !reader.terminated()) {
      std::string rest;
      if (!reader.next(rest)) break;  // cut short by a failed read
    }
    // Bytes that are not UTF-8 end the connection without a reply, ended by a line feed or not.
    if (got == Got::Line && !utf8::is_valid(line)) break;
    // Too long, or the last bytes without their line feed.
    if (got != Got::Line || !reader.terminated()) {
      write_response(conn.get(), 0, std::nullopt,
                     "Malformed request: the request exceeds " + std::to_string(embed_ipc::kMaxRequestLine >> 20) +
                         " MiB.");
      if (got == Got::TooLong) drain(conn.get());
      break;
    }
    if (blank(line)) continue;
    auto req = embed_ipc::read_request(line);
    if (!req) {
      if (!write_response(conn.get(), 0, std::nullopt, "Malformed request: " + req.error().to_string() + ".")) break;
      continue;
    }
    const bool embedding = req->method == "embed_texts" || req->method == "embed_images";
    if (embedding) {
      h->touch();
      carried = true;
    }
    Handled out = handle(*h, *req, std::move(opened));
    opened.clear();
    if (embedding) h->touch();
    bool written = write_response(conn.get(), req->id, out.result, out.error);
    if (out.stop) {
      h->stopping.store(true, std::memory_order_release);
      wake(*h);
      break;
    }
    if (!written) break;
  }
  h->active_connections--;
  if (carried) h->touch();
}

}  // namespace

[[noreturn]] void accept_loop(std::shared_ptr<Helper> h, UniqueFd listener) {
  uint64_t count = 0;
  for (;;) {
#if defined(__linux__)
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
#else
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    if (conn.valid()) ::fcntl(conn.get(), F_SETFD, FD_CLOEXEC);
#endif
    if (h->stopping.load(std::memory_order_acquire)) break;
    if (!conn.valid()) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED) continue;
      say("accept failed: " + os_error_text(err));
      // Out of descriptors: give running connections a moment to end instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    ++count;
    if (Status st = unix_socket::set_timeouts(conn.get(), std::chrono::seconds(kConnectionTimeoutSecs)); !st) {
      say("could not set the connection timeouts: " + st.error().message());
      continue;
    }
    if (!unix_socket::peer_is_same_user(conn.get())) {
      say("refused a connection from another user");
      continue;
    }
    {
      std::unique_lock<std::mutex> life(h->lifecycle);
      if (h->draining.load(std::memory_order_acquire) || h->stopping.load(std::memory_order_acquire) ||
          h->active_connections.load() > kMaxConnections - 1) {
        life.unlock();
        write_response(conn.get(), 0, std::nullopt, "The embedding helper is busy with too many connections.");
        continue;
      }
      h->active_connections++;
    }
    try {
      std::thread(serve_connection, h, std::move(conn), count).detach();
    } catch (const std::system_error& e) {
      h->active_connections--;
      say(std::string("could not start a connection thread: ") + e.what());
    }
    if (h->stopping.load(std::memory_order_acquire)) break;
  }
  say("shutting down");
  h->lifecycle.lock();  // held until the exit
  h->remove_socket();
  exit_now();
}

}  // namespace quillo::serve
