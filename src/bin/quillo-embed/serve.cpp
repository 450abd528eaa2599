/*
 * Runs the embedding helper: one process that holds the model and answers requests over a unix
 * socket. The calling thread accepts connections, and a detached thread per connection reads
 * request lines, queues embedding jobs and blocks on a future until the model thread has answered.
 * That single model thread loads the model and runs the jobs, queries first, while an idle thread
 * ends the process after a quiet period. They share one Helper, whose `lifecycle` mutex orders
 * admitting a connection against exiting. A file lock taken before the socket is touched keeps a
 * second helper from replacing a live one.
 */
#include "serve.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "quillo/base/line_reader.hpp"
#include "quillo/base/thread_name.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::serve {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;
using embed_ipc::Instruction;
using embed_ipc::Priority;
using ::quillo::fs::UniqueFd;

constexpr unsigned kConnectionTimeoutSecs = 30;
constexpr unsigned kMaxConnections = 32;
constexpr size_t kBatchSize = 8;
// The idle limit is checked at this interval, so an exit can come up to about 15 s late: a check
// that sees 119 s of a 120 s limit waits, and the next one sees 134 s.
constexpr auto kIdleCheck = std::chrono::seconds(15);
// Replaces the configured idle limit once the model has failed to load.
constexpr uint64_t kFailedIdleSecs = 60;
constexpr uint64_t kShutdownIfIdleSecs = 2;

// One fputs per line, because several threads report here and separate writes could interleave.
void say(const std::string& line) {
  std::string out = "quillo-embed: " + line + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

// Ends the process from any thread without running destructors under the other threads' feet.
[[noreturn]] void exit_now() {
  // _exit skips the flushing that a normal exit does, so buffered output has to go out first.
  std::fflush(nullptr);
  ::_exit(0);
}

bool is_socket_file(const fs::path& p) {
  // lstat, so a symbolic link that points at a socket does not count as one and is left in place.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Only a socket is ever deleted: the path may have been pointed at something else.
void remove_socket_file(const fs::path& p) {
  if (is_socket_file(p)) ::unlink(p.c_str());
}

using TextsOutcome = std::variant<std::vector<Vector>, std::string>;
using ImageOutcome = std::variant<Vector, std::string>;

// One request's work, handed from a connection thread to the model thread. `images` decides
// whether `items` are paths or texts and which of the two promises is fulfilled; the other stays
// unused.
struct Job {
  bool images = false;
  Instruction instruction = Instruction::Query;
  std::vector<std::string> items;
  std::promise<TextsOutcome> texts_reply;
  std::promise<std::vector<ImageOutcome>> images_reply;
};

// The two unbounded queues; the model thread takes query jobs first.
class JobQueues {
 public:
  void push(Priority p, std::unique_ptr<Job> job) {
    {
      std::lock_guard<std::mutex> g(m_);
      (p == Priority::Query ? query_ : index_).push_back(std::move(job));
    }
    // Waking one thread is enough: the model thread is the sole waiter. The mutex is released
    // first so that it does not wake into a held lock.
    cv_.notify_one();
  }
  // Returns null at once when no query waits, which lets an index job look for queries without
  // blocking.
  std::unique_ptr<Job> try_query() {
    std::lock_guard<std::mutex> g(m_);
    return take(query_);
  }
  // Blocks until a job exists. An index job is handed out only when no query is waiting, so a
  // steady run of queries holds indexing back.
  std::pair<Priority, std::unique_ptr<Job>> wait_any() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return !query_.empty() || !index_.empty(); });
    if (!query_.empty()) return {Priority::Query, take(query_)};
    return {Priority::Index, take(index_)};
  }

 private:
  // The caller must hold `m_`.
  static std::unique_ptr<Job> take(std::deque<std::unique_ptr<Job>>& q) {
    if (q.empty()) return nullptr;
    auto j = std::move(q.front());
    q.pop_front();
    return j;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> query_, index_;
};

enum class ModelState { Loading, Ready, Failed };

// State shared by the accept, model, idle and connection threads through a shared_ptr.
// `model_mutex` guards `model_state` and `failure`, and `activity_mutex` guards `last_activity`.
// The names, path and timeout are written before the threads start and only read afterwards.
struct Helper {
  JobQueues jobs;
  fs::path socket_path;
  Clock::time_point started = Clock::now();
  uint64_t idle_timeout_secs = 120;
  std::string device_name, dtype_name;
  // Held while a connection is admitted and while an exit is decided, so the idle thread cannot
  // exit between a connection's admission and its being counted. A thread that is about to exit
  // takes it and does not give it back.
  std::mutex lifecycle;
  std::mutex model_mutex;
  ModelState model_state = ModelState::Loading;
  std::string failure;
  std::atomic<uint64_t> dimensions{embed_ipc::kDimensions};
  std::mutex activity_mutex;
  // Initialised from `started`, so it must stay declared after it: members are initialised in
  // declaration order.
  Clock::time_point last_activity = started;
  std::atomic<unsigned> active_connections{0};
  std::atomic<uint64_t> queued_query_jobs{0}, queued_index_jobs{0};
  // Keeps the file lock for the life of the process. Closing this descriptor early would let a
  // second helper take over the socket.
  UniqueFd lock_file;
  // `draining` refuses new connections once an idle shutdown is decided, before its reply is sent;
  // `stopping` is set after the reply and ends the accept loop.
  std::atomic<bool> draining{false}, stopping{false};

  std::optional<std::string> load_failure() {
    std::lock_guard<std::mutex> g(model_mutex);
    if (model_state == ModelState::Failed) return failure;
    return std::nullopt;
  }
  ModelState state() {
    std::lock_guard<std::mutex> g(model_mutex);
    return model_state;
  }
  void touch() {
    std::lock_guard<std::mutex> g(activity_mutex);
    last_activity = Clock::now();
  }
  uint64_t idle_secs() {
    std::lock_guard<std::mutex> g(activity_mutex);
    return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_activity).count());
  }
  std::atomic<uint64_t>& counter(Priority p) { return p == Priority::Query ? queued_query_jobs : queued_index_jobs; }
  void remove_socket() { remove_socket_file(socket_path); }
};

// ---- the model thread ------------------------------------------------------------------------

void run_job(Helper& h, EmbedModel& model, Job& job, pplx::YieldPoint& yield);

// Inside an index job: every 4th call syncs the device and runs the query jobs waiting then.
class IndexYield final : public pplx::YieldPoint {
 public:
  IndexYield(Helper& h, EmbedModel& m) : h_(h), m_(m) {}
  void yield_now() override {
    // Calls 4, 8, 12 and so on go through; the others return at once, which limits how often the
    // device is synced.
    if (++calls_ % 4 != 0) return;
    m_.synchronize();
    while (auto job = h_.jobs.try_query()) {
      h_.queued_query_jobs--;
      // The nested query gets a yield point that does nothing, so queries cannot nest inside one
      // another.
      pplx::NoYield none;
      run_job(h_, m_, *job, none);
    }
  }

 private:
  Helper& h_;
  EmbedModel& m_;
  uint64_t calls_ = 0;
};

std::string join_chain(const Error& e) { return e.to_string(); }

// Returns the failure as this image's own outcome, so one unreadable path does not spoil the rest
// of the request. The file type is checked before the model sees the path, so a folder or a pipe
// gets a plain message.
ImageOutcome embed_one_image(EmbedModel& model, const std::string& path, pplx::YieldPoint& yield) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "Could not read " + path + ": " + os_error_text(errno) + ".";
  if (!S_ISREG(st.st_mode)) return path + " is not a regular file.";
  auto v = model.embed_image_pooled(path, yield);
  if (!v) return "Embedding " + path + " failed: " + join_chain(v.error()) + ".";
  return std::move(*v);
}

// Runs on the model thread and fulfils the job's promise exactly once on each path; the connection
// thread is blocked on it. Images are answered one by one, whereas a failure in a batch of texts
// fails the whole batch.
void run_job(Helper& h, EmbedModel& model, Job& job, pplx::YieldPoint& yield) {
  if (job.images) {
    std::vector<ImageOutcome> out;
    for (const auto& p : job.items) out.push_back(embed_one_image(model, p, yield));
    job.images_reply.set_value(std::move(out));
    return;
  }
  auto r = job.instruction == Instruction::Document ? model.embed_documents(job.items, kBatchSize, yield)
                                                     : model.embed_queries(job.items, kBatchSize, yield);
  if (!r) {
    job.texts_reply.set_value("Embedding " + std::to_string(job.items.size()) + " texts failed: " +
                              join_chain(r.error()) + ".");
    return;
  }
  job.texts_reply.set_value(std::move(*r));
}

void answer_without_model(Helper& h, Job& job) {
  std::string why = h.load_failure().value_or(stopped_message());
  // One copy of the reason per path, so the reply still lines up with the request's items.
  if (job.images) job.images_reply.set_value(std::vector<ImageOutcome>(job.items.size(), why));
  else job.texts_reply.set_value(why);
}

// Loads the model, then serves the queues until the process exits. Jobs that arrive during loading
// simply wait in the queues. A failed load does not end the thread: it goes on to answer queued
// jobs with the reason, or their connections would block for good.
void run_model(std::shared_ptr<Helper> h, ServeOptions opts, ModelLoader loader) {
  name_this_thread("quillo-embed-model");
  const auto start = Clock::now();
  Result<std::unique_ptr<EmbedModel>> loaded = embeddings::smart_search_enabled()
                                                   ? loader(opts.common.model_dir, opts.common.device, opts.common.dtype)
                                                   : Result<std::unique_ptr<EmbedModel>>(Error(embeddings::kSmartSearchOff));
  std::unique_ptr<EmbedModel> model;
  if (loaded) {
    // Asked again because the switch may have been turned off while the model was loading.
    if (!embeddings::smart_search_enabled()) {
      say(embeddings::kSmartSearchOff);
      h->lifecycle.lock();  // held until the exit
      h->remove_socket();
      exit_now();
    }
    model = std::move(*loaded);
    // Stored before the state turns Ready, so a status reply that says Ready carries the model's
    // own dimensions.
    h->dimensions = model->dimensions();
    // Restarts the idle clock, so the time spent loading does not count towards the timeout.
    h->touch();
    {
      std::lock_guard<std::mutex> g(h->model_mutex);
      h->model_state = ModelState::Ready;
    }
    char line[256];
    std::snprintf(line, sizeof line, "model loaded in %.1fs (%s, %s, %zu dimensions)",
                  std::chrono::duration<double>(Clock::now() - start).count(), h->device_name.c_str(),
                  h->dtype_name.c_str(), model->dimensions());
    say(line);
  } else {
    std::string sentence = "Loading " + opts.common.model_dir.string() + " failed: " + join_chain(loaded.error()) + ".";
    say(sentence);
    std::lock_guard<std::mutex> g(h->model_mutex);
    h->model_state = ModelState::Failed;
    h->failure = sentence;
  }
  for (;;) {
    auto [priority, job] = h->jobs.wait_any();
    // Counts waiting jobs, not the one being run. submit raises the counter before it pushes, so
    // this cannot take it below zero.
    h->counter(priority)--;
    if (!model) {
      answer_without_model(*h, *job);
    } else if (priority == Priority::Query) {
      pplx::NoYield none;
      run_job(*h, *model, *job, none);
    } else {
      IndexYield yield(*h, *model);
      run_job(*h, *model, *job, yield);
    }
  }
}

// ---- the idle thread -------------------------------------------------------------------------

void watch_idle(std::shared_ptr<Helper> h) {
  name_this_thread("quillo-embed-idle");
  for (;;) {
    std::this_thread::sleep_for(kIdleCheck);
    // The accept loop is already on its way to the exit and removes the socket itself.
    if (h->stopping.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> life(h->lifecycle);
    // An open connection keeps the helper alive, however long ago its last request was.
    // `lifecycle` is held from here to the exit, so no connection can be admitted after this
    // check.
    if (h->active_connections.load() != 0) continue;
    uint64_t limit = h->state() == ModelState::Failed ? kFailedIdleSecs : h->idle_timeout_secs;
    uint64_t idle = h->idle_secs();
    if (idle >= limit) {
      say("exiting after " + std::to_string(idle) + "s idle");
      // Removed while this process still holds the file lock. A successor cannot bind before the
      // lock is free, so its new socket is not the one deleted here.
      h->remove_socket();
      exit_now();  // still holding lifecycle
    }
  }
}

// ---- connections -----------------------------------------------------------------------------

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
    // State and failure text are read under one lock, so a Failed status comes with its reason.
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

Handled handle_shutdown(Helper& h, const json::Value& params) {
  if (params.is_object()) {
    const json::Value* pid = params.find("pid");
    // A request that names another process is refused, so it cannot stop this helper by mistake.
    // Without a `pid`, or with one that is negative or not an integer, the shutdown goes ahead.
    if (pid && pid->is_integer() && !pid->is_negative() && pid->as_unsigned() != uint64_t(::getpid()))
      return fail("This helper is pid " + std::to_string(::getpid()) + ", not " + std::to_string(pid->as_unsigned()) +
                  ".");
  }
  return Handled{ojson::object(), std::nullopt, true};
}

// Stops only if nobody else is using the helper. The reply is the same empty object either way, so
// the caller cannot tell the decision from it.
Handled handle_shutdown_if_idle(Helper& h) {
  std::lock_guard<std::mutex> life(h.lifecycle);
  // The one connection is the caller's own. Idle time is cut to whole seconds, so 1.9 s counts as
  // 1 and is not enough.
  bool stop = h.active_connections.load() == 1 && h.state() == ModelState::Ready && h.idle_secs() >= kShutdownIfIdleSecs;
  // Set under `lifecycle`, so the accept loop admits nobody between this decision and the exit.
  if (stop) h.draining.store(true, std::memory_order_release);
  return Handled{ojson::object(), std::nullopt, stop};
}

template <class Outcome>
std::optional<Outcome> submit(Helper& h, Priority p, std::unique_ptr<Job> job, std::future<Outcome> reply) {
  // Raised before the push: the model thread may take the job and lower the counter at once.
  h.counter(p)++;
  h.jobs.push(p, std::move(job));
  try {
    // Blocks the connection thread until the model thread answers. If the job is destroyed
    // unanswered, its promise breaks and get() throws, which becomes an empty optional.
    return reply.get();
  } catch (const std::future_error&) {
    return std::nullopt;  // the job was dropped unanswered
  }
}

Handled handle_embed_texts(Helper& h, const json::Value& params) {
  embed_ipc::EmbedTextsParams p;
  Status st = json::read(params, p);
  if (!st) return fail("Invalid parameters: " + st.error().to_string() + ".");
  if (p.texts.empty() || p.texts.size() > embed_ipc::kMaxItems) return fail(count_error("texts", p.texts.size()));
  // Answers at once when loading has failed. While it is still loading the job is queued, and if
  // loading then fails the model thread replies with the same reason.
  if (auto why = h.load_failure()) return fail(*why);
  auto job = std::make_unique<Job>();
  job->instruction = p.instruction;
  job->items = std::move(p.texts);
  // The future has to be taken before the job is moved into the queue, where this thread can no
  // longer reach it.
  auto reply = job->texts_reply.get_future();
  auto outcome = submit(h, p.priority, std::move(job), std::move(reply));
  if (!outcome) return fail(stopped_message());
  if (auto* why = std::get_if<std::string>(&*outcome)) return fail(*why);
  embed_ipc::EmbedTextsResult r;
  for (const auto& v : std::get<std::vector<Vector>>(*outcome)) r.vectors.push_back(embed_ipc::encode_vector(v));
  try {
    return Handled{r.to_json(), std::nullopt, false};
  } catch (const std::exception& e) {
    // Caught here because an exception that left a detached connection thread would terminate the
    // whole process.
    return fail(std::string("Could not encode the reply: ") + e.what() + ".");
  }
}

Handled handle_embed_images(Helper& h, const json::Value& params) {
  embed_ipc::EmbedImagesParams p;
  Status st = json::read(params, p);
  if (!st) return fail("Invalid parameters: " + st.error().to_string() + ".");
  if (p.paths.empty() || p.paths.size() > embed_ipc::kMaxItems) return fail(count_error("paths", p.paths.size()));
  if (auto why = h.load_failure()) return fail(*why);
  auto job = std::make_unique<Job>();
  job->images = true;
  job->items = std::move(p.paths);
  auto reply = job->images_reply.get_future();
  auto outcome = submit(h, p.priority, std::move(job), std::move(reply));
  if (!outcome) return fail(stopped_message());
  embed_ipc::EmbedImagesResult r;
  // Fills two parallel lists with one entry per path. For three paths of which the second is
  // unreadable, `vectors` is [v, null, v] and `errors` is [null, reason, null].
  for (auto& slot : *outcome) {
    if (auto* v = std::get_if<Vector>(&slot)) {
      r.vectors.push_back(embed_ipc::encode_vector(*v));
      r.errors.push_back(std::nullopt);
    } else {
      r.vectors.push_back(std::nullopt);
      r.errors.push_back(std::get<std::string>(slot));
    }
  }
  try {
    return Handled{r.to_json(), std::nullopt, false};
  } catch (const std::exception& e) {
    return fail(std::string("Could not encode the reply: ") + e.what() + ".");
  }
}

Handled handle(Helper& h, const embed_ipc::EmbedRequest& req) {
  const std::string& m = req.method;
  if (m == "status") return handle_status(h);
  if (m == "embed_texts") return handle_embed_texts(h, req.params);
  if (m == "embed_images") return handle_embed_images(h, req.params);
  if (m == "shutdown") return handle_shutdown(h, req.params);
  if (m == "shutdown_if_idle") return handle_shutdown_if_idle(h);
  std::string names;
  for (const char* n : embed_ipc::kMethods) names += (names.empty() ? "" : ", ") + std::string(n);
  return fail("Unknown method `" + m + "`. The helper answers: " + names + ".");
}

// False means the reply could not be encoded or sent, and the connection is then closed.
bool write_response(int fd, uint64_t id, const std::optional<ojson>& result, const std::optional<std::string>& error) {
  auto line = embed_ipc::response_line(id, result, error);
  if (!line) return false;
  return unix_socket::send_all(fd, *line) == 0;
}

bool blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// Wakes the accept loop so that it sees `stopping`.
void wake(const Helper& h) {
  // A throwaway connection is enough, as accept returns for it and the loop then tests `stopping`.
  // The descriptor closes at the end of this function.
  UniqueFd fd(unix_socket::open_stream_socket());
  sockaddr_un addr{};
  if (fd.valid() && unix_socket::make_address(h.socket_path, addr))
    (void)::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Serves one connection's requests in order, one line each, until the peer ends, an error breaks
// the stream or a shutdown is accepted. The accept loop has already counted this connection; the
// decrement at the end gives its place back.
void serve_connection(std::shared_ptr<Helper> h, UniqueFd conn, uint64_t number) {
  name_this_thread("quillo-embed-conn-" + std::to_string(number));
  using Status = quillo::LineReader::Status;
  // The bound counts the line feed; the reader's does not.
  auto reader =
      quillo::LineReader::for_fd(conn.get(), embed_ipc::kMaxRequestLine - 1, quillo::LineReader::Overlong::Stop);
  bool carried = false;
  std::string line;
  for (;;) {
    auto got = reader.next(line);
    if (got == Status::End || got == Status::Failed) break;
    if (got == Status::Line && !reader.terminated() && reader.error()) break;  // cut short by a failed read
    // Too long, or the last bytes without their line feed.
    if (got != Status::Line || !reader.terminated()) {
      // Id 0, because no request was read that could supply one. The connection ends here, since
      // the rest of an overlong line cannot be told from a new request.
      write_response(conn.get(), 0, std::nullopt,
                     "Malformed request: the request exceeds " + std::to_string(embed_ipc::kMaxRequestLine >> 20) +
                         " MiB.");
      break;
    }
    if (!utf8::is_valid(line)) break;
    if (blank(line)) continue;
    auto req = embed_ipc::read_request(line);
    if (!req) {
      if (!write_response(conn.get(), 0, std::nullopt, "Malformed request: " + req.error().to_string() + ".")) break;
      // The line itself was complete, so the next one can still be read.
      continue;
    }
    const bool embedding = req->method == "embed_texts" || req->method == "embed_images";
    if (embedding) {
      // Only embedding requests count as activity; status requests leave the idle clock running.
      // It is set again after the answer, so that a long job does not count as idle time.
      h->touch();
      carried = true;
    }
    Handled out = handle(*h, *req);
    if (embedding) h->touch();
    // The reply is written before `stopping` is set: the accept loop ends the process at once and
    // would cut it off.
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

[[noreturn]] void accept_loop(std::shared_ptr<Helper> h, UniqueFd listener) {
  uint64_t count = 0;
  for (;;) {
#if defined(__linux__)
    UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
#else
    UniqueFd conn(::accept(listener.get(), nullptr, nullptr));
    if (conn.valid()) ::fcntl(conn.get(), F_SETFD, FD_CLOEXEC);
#endif
    // Comes before the validity test and the admission steps, so the connection made by wake is
    // dropped without a thread.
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
    if (int err = unix_socket::set_timeouts(conn.get(), std::chrono::seconds(kConnectionTimeoutSecs))) {
      say("could not set the connection timeouts: " + os_error_text(err));
      continue;
    }
    if (!unix_socket::peer_is_same_user(conn.get())) {
      say("refused a connection from another user");
      continue;
    }
    {
      // Covers both the test and the increment, so the idle thread sees either no connection or a
      // counted one. With 32 connections active the 33rd is refused.
      std::unique_lock<std::mutex> life(h->lifecycle);
      if (h->draining.load(std::memory_order_acquire) || h->stopping.load(std::memory_order_acquire) ||
          h->active_connections.load() > kMaxConnections - 1) {
        // Released before writing, so a slow peer cannot hold up the idle check or a shutdown.
        life.unlock();
        write_response(conn.get(), 0, std::nullopt, "The embedding helper is busy with too many connections.");
        continue;
      }
      // Counted here and not in the new thread, which may start later than the next idle check.
      h->active_connections++;
    }
    try {
      std::thread(serve_connection, h, std::move(conn), count).detach();
    } catch (const std::system_error& e) {
      // The thread that would have lowered the count does not exist.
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

// Creates the missing folders owner-only: the socket lives in the last one.
Status create_private_folders(const fs::path& folder) {
  std::vector<fs::path> missing;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

// Tells a live helper from a socket file left behind by a dead one: the file outlives its process,
// but connecting to it then fails.
bool answers(const fs::path& socket) {
  UniqueFd fd(unix_socket::open_stream_socket());
  sockaddr_un addr{};
  if (!fd.valid() || !unix_socket::make_address(socket, addr)) return false;
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

const char* stopped_message() { return "The embedding helper stopped before answering."; }

Result<ServeOptions> parse_serve_options(const embed_cli::Args& args) {
  ServeOptions o;
  // The default, replaced if --socket is given.
  o.socket = embed_ipc::socket_path();
  auto common = embed_cli::parse_common(args, [&](const embed_cli::Args& a, size_t& i) -> Result<bool> {
    if (a[i] == "--socket") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      o.socket = *v;
      return true;
    }
    if (a[i] == "--idle-timeout-secs") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      auto n = embed_cli::parse_number_option("--idle-timeout-secs", *v);
      if (!n) return std::move(n).error();
      o.idle_timeout_secs = *n;
      return true;
    }
    return false;
  });
  if (!common) return std::move(common).error();
  o.common = std::move(*common);
  return o;
}

Result<bool> run(const embed_cli::Args& args) { return run_with(args, load_embedder); }

// Order matters here: take the file lock, clear a stale socket, bind, listen, then start the
// threads. Finding another helper counts as success, since the socket is being served. Once
// accept_loop is entered this function does not return.
Result<bool> run_with(const embed_cli::Args& args, const ModelLoader& loader) {
  auto parsed = parse_serve_options(args);
  if (!parsed) return std::move(parsed).error();
  ServeOptions opts = std::move(*parsed);
  const fs::path socket = opts.socket;
  const std::string shown = socket.string();

  if (!embeddings::smart_search_enabled()) {
    say(embeddings::kSmartSearchOff);
    return true;
  }
  if (socket.has_parent_path()) {
    Status st = create_private_folders(socket.parent_path());
    if (!st) return std::move(st).error().context("creating " + socket.parent_path().string());
  }
  const fs::path lock = embed_ipc::lock_path(socket);
  UniqueFd lock_fd(::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
  if (!lock_fd.valid()) return os_error(errno).context("opening " + lock.string());
  // Non-blocking, so a second helper gives up instead of waiting. The system drops the lock when
  // its holder ends, even after a crash, so the file may stay behind.
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) {
      say("another helper already serves " + shown);
      return true;
    }
    return Error("locking " + lock.string() + ": " + os_error_text(err));
  }
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    if (answers(socket)) {
      say("another helper already serves " + shown);
      return true;
    }
    // Whatever else sits there (a note, a folder) is not ours to delete.
    if (!S_ISSOCK(st.st_mode)) return Error("it is not a socket, so it is left alone").context("removing " + shown);
    // A socket that is already gone is as good as removed.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return os_error(errno).context("removing " + shown);
  }

  UniqueFd listener(unix_socket::open_stream_socket());
  if (!listener.valid()) return os_error(errno).context("binding " + shown);
  sockaddr_un addr{};
  if (!unix_socket::make_address(socket, addr)) return os_error(errno).context("binding " + shown);
  // Owner-only from the first moment: no window in which another user could connect.
  mode_t old_mask = ::umask(077);
  int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  // Saved before further calls can overwrite errno.
  int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0) return os_error(bind_err).context("binding " + shown);
  if (::listen(listener.get(), 128) != 0) return os_error(errno).context("binding " + shown);
  if (::chmod(socket.c_str(), 0600) != 0) return os_error(errno).context("locking down " + shown);
  say("serving " + shown);

  auto h = std::make_shared<Helper>();
  h->socket_path = socket;
  h->idle_timeout_secs = opts.idle_timeout_secs;
  h->device_name = std::string(pplx::device_name(opts.common.device));
  h->dtype_name = std::string(pplx::dtype_name(opts.common.dtype));
  // Moved into the shared state so that the lock outlives this function's local descriptor.
  h->lock_file = std::move(lock_fd);
  try {
    std::thread(run_model, h, opts, loader).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("starting the model thread");
  }
  try {
    std::thread(watch_idle, h).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("starting the idle thread");
  }
  accept_loop(h, std::move(listener));
}

}  // namespace quillo::serve
