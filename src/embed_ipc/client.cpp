#include "quillo/embed_ipc/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>
#include <thread>

#include "quillo/base/fs.hpp"
#include "quillo/app_paths/app_paths.hpp"
#include "quillo/assets/model_assets.hpp"
#include "quillo/base/line_reader.hpp"
#include "quillo/base/thread_name.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/smart_search_switch/switch.hpp"

extern char** environ;

namespace quillo::embed_ipc {

namespace {

constexpr unsigned kStatusTimeoutSecs = 5;
constexpr unsigned kEmbedTimeoutSecs = 300;
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr auto kPollPause = std::chrono::milliseconds(100);
// A helper log above this size is emptied when the next helper starts.
constexpr uint64_t kMaxLogBytes = 4194304;
// Replies larger than this are refused (64 vectors are about 350 KB).
constexpr size_t kMaxReplyBytes = 16u << 20;

// Request ids of this process: 1, 2, 3, ... across every client and thread.
std::atomic<uint64_t> next_request_id{1};

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using ::quillo::fs::UniqueFd;

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\r' || s.back() == '\t' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

std::string whole_seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); }

// A status that a client may use: protocol 2, the model's exact name, 1024 dimensions.
bool is_matching(const HelperStatus& s) {
  return s.protocol_version == kProtocolVersion && s.model == kModelName && s.dimensions == kDimensions;
}

}  // namespace

EmbedClient::EmbedClient()
    : EmbedClient(embed_ipc::socket_path(), assets::app_model_dir("quillo"),
                  app_paths::sibling_executable("quillo-embed")) {}

EmbedClient::EmbedClient(fs::path socket_path, fs::path model_dir, std::optional<fs::path> helper_program)
    : socket_path_(std::move(socket_path)), model_dir_(std::move(model_dir)), helper_program_(std::move(helper_program)) {}

EmbedClient EmbedClient::with_socket_path(fs::path socket_path) {
  EmbedClient c;
  c.socket_path_ = std::move(socket_path);
  return c;
}

Result<std::optional<json::Value>> EmbedClient::call(std::string_view method, const ojson& params,
                                                     unsigned timeout_secs) const {
  const std::string shown = socket_path_.string();
  const std::string name(method);
  auto unreachable = [&](const std::string& why) {
    return Error("Could not reach the embedding helper at " + shown + ": " + why + ".");
  };
  auto opened = unix_socket::open_stream_socket();
  if (!opened) return unreachable(opened.error().message());
  UniqueFd fd = std::move(*opened);
  auto addr = unix_socket::make_address(socket_path_);
  if (!addr) return unreachable(addr.error().message());
  // The time-outs bound each read and write of the exchange; the connect is bounded by the same time.
  if (Status st = unix_socket::set_timeouts(fd.get(), std::chrono::seconds(timeout_secs)); !st)
    return Error("Could not set a timeout on the embedding helper socket: " + st.error().message() + ".");
  if (Status connected = unix_socket::connect_bounded(fd.get(), *addr, std::chrono::seconds(timeout_secs)); !connected) {
    if (connected.error().is(ENOENT) || connected.error().is(ECONNREFUSED)) return std::optional<json::Value>();
    return unreachable(connected.error().message());
  }
  // Only a helper running as this user is trusted with the request and its answer.
  if (!unix_socket::peer_is_same_user(fd.get())) return unreachable("the socket is served by another user");

  const uint64_t id = next_request_id.fetch_add(1);
  auto line = request_line(id, method, params);
  if (!line) return Error("Could not encode the " + name + " request: " + line.error().to_string() + ".");
  // A failed send or a read that got no byte keeps its errno: status tells a reset from the rest.
  Status sent = unix_socket::send_all(fd.get(), *line);

  const auto send_failed = [&] {
    return Error("Could not send " + name + " to the embedding helper: " + sent.error().message() + ".",
                 sent.error().code());
  };
  // Only a peer that closed is read after a failed send: a send that timed out would wait again.
  if (!sent && !sent.error().is(EPIPE) && !sent.error().is(ECONNRESET)) return send_failed();

  // The bound counts the line feed; the reader's does not.
  auto reader = quillo::LineReader::for_fd(fd.get(), kMaxReplyBytes - 1, quillo::LineReader::Overlong::Stop);
  std::string reply;
  auto got = reader.next(reply);
  if (!sent) {
    // A helper that refuses the connection (busy) answers and closes before reading the request:
    // its answer is still on the socket and says more than the broken pipe.
    const bool answered = got == quillo::LineReader::Status::Line && reader.terminated() &&
                          trim_end(reply).find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
    if (!answered) return send_failed();
  }
  // A reply cut short by a failed read is no reply.
  if (got == quillo::LineReader::Status::Line && !reader.terminated() && reader.error())
    return Error("The embedding helper did not answer " + name + ": " + os_error_text(reader.error()) + ".");
  switch (got) {
    case quillo::LineReader::Status::Failed:
      return Error("The embedding helper did not answer " + name + ": " + os_error_text(reader.error()) + ".",
                   reader.error());
    case quillo::LineReader::Status::TooLong:
      return Error("The embedding helper did not answer " + name + ": the reply is longer than " +
                   std::to_string(kMaxReplyBytes >> 20) + " MiB.");
    case quillo::LineReader::Status::End:
      reply.clear();
      break;
    case quillo::LineReader::Status::Line:
      break;
  }
  std::string_view text = trim_end(reply);
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos)
    return Error("The embedding helper closed the connection without answering " + name + ".");
  auto response = read_response(text);
  if (!response) return Error("The embedding helper sent an unreadable reply: " + response.error().to_string() + ".");
  if (response->error) return Error(*response->error);
  if (response->result) return std::optional<json::Value>(std::move(*response->result));
  return Error("The embedding helper sent neither a result nor an error.");
}

Result<json::Value> EmbedClient::call_running(std::string_view method, const ojson& params) const {
  if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
  auto r = call(method, params, kEmbedTimeoutSecs);
  if (!r) return std::move(r).error();
  if (!*r)
    return Error("The embedding helper is not running (nothing answers at " + socket_path_.string() +
                 "). Start it with ensure_ready and try again.");
  return std::move(**r);
}

namespace {
// The peer dropped the exchange before any byte of its reply: right after a helper crashed, its
// listener still takes connections for a moment and then resets them.
bool reset_before_reply(const Error& e) { return e.is(ECONNRESET) || e.is(EPIPE); }
}  // namespace

Result<std::optional<HelperStatus>> EmbedClient::status() const {
  auto r = call("status", nullptr, kStatusTimeoutSecs);
  if (!r && reset_before_reply(r.error())) {
    // One more try after a pause; a second reset means nothing answers there, so that the
    // caller starts a new helper instead of failing.
    std::this_thread::sleep_for(kPollPause);
    r = call("status", nullptr, kStatusTimeoutSecs);
    if (!r && reset_before_reply(r.error())) return std::optional<HelperStatus>();
  }
  if (!r) return std::move(r).error();
  if (!*r) return std::optional<HelperStatus>();
  HelperStatus s;
  Status st = json::read(**r, s);
  if (!st) return Error("The embedding helper sent an unreadable status: " + st.error().to_string() + ".");
  return std::optional<HelperStatus>(std::move(s));
}

Result<bool> EmbedClient::shutdown() const {
  auto r = call("shutdown", nullptr, kStatusTimeoutSecs);
  if (!r) return std::move(r).error();
  return r->has_value();
}

Result<HelperStatus> EmbedClient::ensure_ready(std::chrono::milliseconds timeout) const {
  if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
  auto first = status();
  if (!first) return std::move(first).error();
  HelperStatus current;
  if (!*first) {
    auto started = start_helper();
    if (!started) return std::move(started).error();
    current = std::move(*started);
  } else if (is_matching(**first)) {
    current = std::move(**first);
  } else {
    // A helper of another model or protocol holds the socket: ask it to go, then replace it.
    const HelperStatus old = std::move(**first);
    (void)call("shutdown", ojson{{"pid", old.pid}}, kStatusTimeoutSecs);
    const auto deadline = Clock::now() + kStartWait;
    bool found = false;
    for (bool first_poll = true; !found; first_poll = false) {
      if (!first_poll) {
        if (Clock::now() >= deadline)
          return Error("The embedding helper (pid " + std::to_string(old.pid) + ") serves " + old.model +
                       " with protocol " + std::to_string(old.protocol_version) + " and did not exit after " +
                       std::to_string(kStartWait.count()) + " s.");
        std::this_thread::sleep_for(kPollPause);
      }
      auto s = status();
      if (!s) continue;
      if (!*s) {
        auto started = start_helper();
        if (!started) return std::move(started).error();
        current = std::move(*started);
        found = true;
      } else if (is_matching(**s)) {
        current = std::move(**s);
        found = true;
      }
    }
  }

  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!is_matching(current))
      return Error("The embedding helper (pid " + std::to_string(current.pid) + ") serves " + current.model +
                   " with protocol " + std::to_string(current.protocol_version) + ", not " + kModelName + ".");
    if (current.state == HelperState::Ready) {
      if (embeddings::smart_search_enabled()) return current;
      (void)shutdown();
      return Error(embeddings::kSmartSearchOff);
    }
    if (current.state == HelperState::Failed)
      return Error(current.error.value_or("The embedding helper could not load the model."));
    if (Clock::now() >= deadline)
      return Error("The embedding helper is still loading " + current.model + " after " + whole_seconds(timeout) +
                   " s.");
    std::this_thread::sleep_for(kPollPause);
    auto s = status();
    if (!s) return std::move(s).error();
    if (!*s)
      return Error("The embedding helper stopped while loading the model \xE2\x80\x94 see the log at " +
                   log_path().string() + ".");
    current = std::move(**s);
  }
}

Result<HelperStatus> EmbedClient::start_helper() const {
  if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
  if (!helper_program_) return Error(embeddings::helper_not_built_sentence());
  auto spawned = spawn_helper();
  if (!spawned) return std::move(spawned).error();
  const auto deadline = Clock::now() + kStartWait;
  for (;;) {
    auto s = status();
    if (!s) return std::move(s).error();
    if (*s) return std::move(**s);
    if (Clock::now() >= deadline)
      return Error("The embedding helper did not answer within " + std::to_string(kStartWait.count()) +
                   " s \xE2\x80\x94 see the log at " + log_path().string() + ".");
    std::this_thread::sleep_for(kPollPause);
  }
}

Status EmbedClient::spawn_helper() const {
  const fs::path log = log_path();
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  if (ec) return Error("Could not create " + log.parent_path().string() + ": " + ec.message() + ".");
  const auto st = quillo::fs::stat_path(log);
  const bool too_big = st && uint64_t(st->st_size) > kMaxLogBytes;
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (too_big ? O_TRUNC : O_APPEND), 0666));
  if (!out.valid()) return Error("Could not open " + log.string() + ": " + os_error_text(errno) + ".");
  UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err.valid()) return Error("Could not open the embedding helper log: " + os_error_text(errno) + ".");

  std::string program = helper_program_->string();
  std::vector<std::string> args = {program, "serve", "--socket", socket_path_.string(), "--model-dir",
                                   model_dir_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Every descriptor is close-on-exec already; this also covers ones that libraries opened
  // without it, so that the helper never holds a vault lock or a socket of its starter.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own: an interrupt at the starter's terminal does not reach it.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Error("Could not start " + program + ": " + os_error_text(rc) + ".");

  try {
    std::thread([pid] {
      name_this_thread("quillo-embed-reaper");
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    return Error(std::string("Could not watch the embedding helper: ") + e.what() + ".");
  }
  return {};
}

namespace {
// An embedding request to a running helper: the parameters are first checked to encode (a text
// that is no UTF-8 fails here, before any send), and the reply is read as the method's result.
template <class Reply, class Call>
Result<Reply> embed_call(const ojson& params, Call&& call_running) {
  try {
    (void)params.dump(-1, ' ', false, ojson::error_handler_t::strict);
  } catch (const std::exception& e) {
    return Error(std::string("Could not encode the embedding request: ") + e.what() + ".");
  }
  Result<json::Value> value = call_running(params);
  if (!value) return std::move(value).error();
  Reply reply;
  Status st = json::read(*value, reply);
  if (!st) return Error("The embedding helper sent unreadable vectors: " + st.error().to_string() + ".");
  return reply;
}
}  // namespace

Result<std::vector<Vector>> EmbedClient::embed_texts(Instruction instruction, const std::vector<std::string>& texts,
                                                     Priority priority) const {
  if (texts.empty()) return std::vector<Vector>{};
  Result<EmbedTextsResult> result =
      embed_call<EmbedTextsResult>(EmbedTextsParams{instruction, texts, priority}.to_json(),
                                   [&](const ojson& p) { return call_running("embed_texts", p); });
  if (!result) return std::move(result).error();
  if (result->vectors.size() != texts.size())
    return Error("The embedding helper returned " + std::to_string(result->vectors.size()) + " vectors for " +
                 std::to_string(texts.size()) + " texts.");
  std::vector<Vector> out;
  out.reserve(texts.size());
  for (const auto& text : result->vectors) {
    auto v = decode_vector(text, kDimensions);
    if (!v) return std::move(v).error();
    out.push_back(std::move(*v));
  }
  return out;
}

Result<std::vector<Result<Vector>>> EmbedClient::embed_images(const std::vector<fs::path>& paths,
                                                               Priority priority) const {
  if (paths.empty()) return std::vector<Result<Vector>>{};
  EmbedImagesParams p;
  p.priority = priority;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return Error("Could not resolve " + path.string() + ": " + ec.message() + ".");
    p.paths.push_back(abs.string());
  }
  Result<EmbedImagesResult> result = embed_call<EmbedImagesResult>(
      p.to_json(), [&](const ojson& params) { return call_running("embed_images", params); });
  if (!result) return std::move(result).error();
  if (result->vectors.size() != paths.size() || result->errors.size() != paths.size())
    return Error("The embedding helper returned " + std::to_string(result->vectors.size()) + " vectors and " +
                 std::to_string(result->errors.size()) + " errors for " + std::to_string(paths.size()) + " images.");
  std::vector<Result<Vector>> out;
  out.reserve(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    if (result->vectors[i]) {
      out.push_back(decode_vector(*result->vectors[i], kDimensions));
    } else if (result->errors[i]) {
      out.emplace_back(Error(*result->errors[i]));
    } else {
      out.emplace_back(Error("The embedding helper reported neither a vector nor an error."));
    }
  }
  return out;
}

}  // namespace quillo::embed_ipc
