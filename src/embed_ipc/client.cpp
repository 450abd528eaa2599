#include "quillo/embed_ipc/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <span>
#include <thread>

#include "quillo/base/fs.hpp"
#include "quillo/app_paths/app_paths.hpp"
#include "quillo/assets/model_assets.hpp"
#include "quillo/base/line_reader.hpp"
#include "quillo/base/thread_name.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/base/unix_socket.hpp"
#include "quillo/base/utf8.hpp"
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

namespace {
// The request line, with `opened` handed over along its first bytes.
Status send_request(int fd, std::string_view line, const std::vector<int>& opened) {
  if (opened.empty()) return unix_socket::send_all(fd, line);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * opened.size()), 0);
  iovec iov{const_cast<char*>(line.data()), line.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * opened.size());
  std::memcpy(CMSG_DATA(c), opened.data(), sizeof(int) * opened.size());
  ssize_t n;
  do n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) return os_error(errno);
  return unix_socket::send_all(fd, line.substr(size_t(n)));
}
}  // namespace

Result<std::optional<json::Value>> EmbedClient::call(std::string_view method, const ojson& params,
                                                     unsigned timeout_secs, const std::vector<int>& opened) const {
  const std::string shown = socket_path_.string();
  const std::string name(method);
  auto unreachable = [&](const std::string& why) {
    return Error("Could not reach the embedding helper at " + shown + ": " + why + ".");
  };
  auto made = unix_socket::open_stream_socket();
  if (!made) return unreachable(made.error().message());
  UniqueFd fd = std::move(*made);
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
  Status sent = send_request(fd.get(), *line, opened);

  const auto send_failed = [&] {
    return Error("Could not send " + name + " to the embedding helper: " + sent.error().message() + ".",
                 sent.error().code());
  };
  // Only a peer that closed is read after a failed send: a send that timed out would wait again.
  if (!sent && !sent.error().is(EPIPE) && !sent.error().is(ECONNRESET)) return send_failed();

  // The bound counts the line feed; the reader's does not.
  auto reader = quillo::LineReader::for_fd(fd.get(), kMaxReplyBytes - 1, quillo::LineReader::Overlong::Stop);
  std::string reply;
  using Got = quillo::LineReader::Got;
  auto got = reader.next(reply);
  if (!sent) {
    // A helper that refuses the connection (busy) answers and closes before reading the request:
    // its answer is still on the socket and says more than the broken pipe.
    const bool answered = got.ok() && *got == Got::Line && reader.terminated() &&
                          trim_end(reply).find_first_not_of(" \t\r\n\v\f") != std::string_view::npos;
    if (!answered) return send_failed();
  }
  // A reply cut short by a failed read is no reply.
  if (got.ok() && *got == Got::Line && !reader.terminated()) {
    std::string rest;
    if (auto after = reader.next(rest); !after)
      return Error("The embedding helper did not answer " + name + ": " + after.error().message() + ".");
  }
  if (!got)
    return Error("The embedding helper did not answer " + name + ": " + got.error().message() + ".",
                 got.error().code());
  switch (*got) {
    case Got::TooLong:
      return Error("The embedding helper did not answer " + name + ": the reply is longer than " +
                   std::to_string(kMaxReplyBytes >> 20) + " MiB.");
    case Got::End:
      reply.clear();
      break;
    case Got::Line:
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

Result<json::Value> EmbedClient::call_running(std::string_view method, const ojson& params,
                                              const std::vector<int>& opened) const {
  if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
  auto r = call(method, params, kEmbedTimeoutSecs, opened);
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
    auto replaced = replace_helper(**first);
    if (!replaced) return std::move(replaced).error();
    current = std::move(*replaced);
  }

  const auto deadline = Clock::now() + timeout;
  bool restarted = false;
  for (;;) {
    if (!is_matching(current))
      return Error("The embedding helper (pid " + std::to_string(current.pid) + ") serves " + current.model +
                   " with protocol " + std::to_string(current.protocol_version) + ", not " + kModelName + ".");
    if (current.state == HelperState::Ready) {
      if (embeddings::smart_search_enabled()) return current;
      (void)shutdown();
      return Error(embeddings::kSmartSearchOff);
    }
    if (current.state == HelperState::Failed) {
      // A helper keeps its failed load until it exits idle; a model installed (or mended) since
      // it started is worth a new helper at once, once.
      if (!restarted && model_changed_since_start(current)) {
        restarted = true;
        auto replaced = replace_helper(current);
        if (!replaced) return std::move(replaced).error();
        current = std::move(*replaced);
        continue;
      }
      return Error(current.error.value_or("The embedding helper could not load the model."));
    }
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

Result<HelperStatus> EmbedClient::replace_helper(const HelperStatus& old) const {
  (void)call("shutdown", ojson{{"pid", old.pid}}, kStatusTimeoutSecs);
  const auto deadline = Clock::now() + kStartWait;
  for (bool first_poll = true;; first_poll = false) {
    if (!first_poll) {
      if (Clock::now() >= deadline)
        return Error("The embedding helper (pid " + std::to_string(old.pid) + ") serves " + old.model +
                     " with protocol " + std::to_string(old.protocol_version) + " and did not exit after " +
                     std::to_string(kStartWait.count()) + " s.");
      std::this_thread::sleep_for(kPollPause);
    }
    auto s = status();
    if (!s) continue;
    if (!*s) return start_helper();
    // The old helper may still answer while it goes; another client may have started a new one.
    if (is_matching(**s) && (*s)->pid != old.pid) return std::move(**s);
  }
}

bool EmbedClient::model_changed_since_start(const HelperStatus& s) const {
  // The helper's start on this clock, a second early for the whole seconds of its uptime.
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(s.uptime_secs + 1);
  const auto started_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(started.time_since_epoch()).count();
  auto changed_after = [&](const struct stat& st) {
    for (const timespec& t : {st.st_mtim, st.st_ctim})
      if (int64_t(t.tv_sec) * 1000000000 + t.tv_nsec > started_ns) return true;
    return false;
  };
  const auto st = quillo::fs::stat_path(model_dir_);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  if (changed_after(*st)) return true;
  std::error_code ec;
  // Only the folder's own entries: the model's files lie there, and a hostile tree costs no walk.
  size_t seen = 0;
  for (fs::directory_iterator it(model_dir_, ec), end; !ec && it != end && seen < 256; it.increment(ec), ++seen) {
    if (const auto entry = quillo::fs::stat_path(it->path(), false); entry && changed_after(*entry)) return true;
  }
  return false;
}

// The started helper as its watcher thread sees it: whether it has ended, and how.
struct ChildWatch {
  std::mutex m;
  bool ended = false;
  int status = 0;
};

struct EmbedClient::Spawned {
  pid_t pid = -1;
  std::shared_ptr<ChildWatch> watch;
  fs::path log;
  uint64_t log_from = 0;  // where its output begins in the log
};

namespace {

// The last lines the helper wrote to the log since it started (without the program's prefix),
// which hold its reason when it ended at once.
std::string last_words(const fs::path& log, uint64_t from) {
  constexpr size_t kMaxTail = 4096;
  constexpr size_t kMaxLines = 3;
  auto folder = quillo::fs::Folder::open_path(log.parent_path());
  if (!folder) return "";
  auto file = folder->open_regular(log.filename().native(), quillo::fs::kAnySize);
  if (!file || uint64_t(file->status.st_size) <= from) return "";
  const uint64_t size = uint64_t(file->status.st_size);
  const uint64_t start = std::max<uint64_t>(from, size - std::min<uint64_t>(size, kMaxTail));
  std::string tail(size_t(size - start), '\0');
  auto got = quillo::fs::read_full_at(file->fd.get(), std::span<char>(tail), start);
  tail.resize(got ? *got : 0);
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < tail.size();) {
    size_t nl = tail.find('\n', pos);
    std::string line = tail.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? tail.size() : nl + 1;
    if (line.rfind("quillo-embed: ", 0) == 0) line.erase(0, 14);
    line = std::string(trim_end(line));
    if (!line.empty() && utf8::is_valid(line)) lines.push_back(std::move(line));
  }
  if (lines.size() > kMaxLines) lines.erase(lines.begin(), lines.end() - kMaxLines);
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : "; ") + l;
  return out;
}

std::string exit_text(int status) {
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

Result<HelperStatus> EmbedClient::start_helper() const {
  if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
  if (!helper_program_) return Error(embeddings::helper_not_built_sentence());
  auto spawned = spawn_helper();
  if (!spawned) return std::move(spawned).error();
  const std::string see_log = " \xE2\x80\x94 see the log at " + log_path().string() + ".";
  auto ended = [&]() -> std::optional<int> {
    std::lock_guard<std::mutex> g(spawned->watch->m);
    if (spawned->watch->ended) return spawned->watch->status;
    return std::nullopt;
  };
  auto ended_sentence = [&](int status) {
    std::string words = last_words(spawned->log, spawned->log_from);
    return Error("The embedding helper exited before answering (" + exit_text(status) + ")" +
                 (words.empty() ? "" : ": " + words) + see_log);
  };
  // What is given up on is not left running: its whole process group goes. The watcher reaps it
  // only under this lock, so the id is still the child's here.
  auto give_up = [&] {
    std::lock_guard<std::mutex> g(spawned->watch->m);
    if (!spawned->watch->ended) ::kill(-spawned->pid, SIGKILL);
  };
  const auto deadline = Clock::now() + kStartWait;
  for (;;) {
    // Looked at before the poll, so that a poll that finds no helper after the end is the end's.
    std::optional<int> end = ended();
    auto s = status();
    if (!s) {
      give_up();
      return std::move(s).error();
    }
    if (*s) return std::move(**s);
    if (end) {
      // A helper that failed says why at once. One that ended well found another serving there
      // (another starter's), which is waited for, unless the switch went off meanwhile.
      if (!WIFEXITED(*end) || WEXITSTATUS(*end) != 0) return ended_sentence(*end);
      if (!embeddings::smart_search_enabled()) return Error(embeddings::kSmartSearchOff);
    }
    if (Clock::now() >= deadline) {
      give_up();
      if (end) return ended_sentence(*end);
      return Error("The embedding helper did not answer within " + std::to_string(kStartWait.count()) + " s" +
                   see_log);
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

Result<EmbedClient::Spawned> EmbedClient::spawn_helper() const {
  const fs::path log = log_path();
  // The log tells what the user embeds and from where: it and the folder it makes are the user's
  // alone, whatever the umask.
  if (Status made = create_private_folders(log.parent_path()); !made)
    return Error("Could not create " + log.parent_path().string() + ": " + made.error().message() + ".");
  const auto st = quillo::fs::stat_path(log);
  const bool too_big = st && uint64_t(st->st_size) > kMaxLogBytes;
  UniqueFd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (too_big ? O_TRUNC : O_APPEND), 0600));
  if (!out.valid()) return Error("Could not open " + log.string() + ": " + os_error_text(errno) + ".");
  // One made readable to others before is closed to them now.
  if (struct stat opened {}; ::fstat(out.get(), &opened) == 0 && opened.st_uid == ::geteuid() &&
                             S_ISREG(opened.st_mode) && (opened.st_mode & 077) != 0)
    (void)::fchmod(out.get(), opened.st_mode & 0700);
  UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
  if (!err.valid()) return Error("Could not open the embedding helper log: " + os_error_text(errno) + ".");
  Spawned child;
  child.log = log;
  if (struct stat opened {}; ::fstat(out.get(), &opened) == 0) child.log_from = uint64_t(opened.st_size);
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

  child.pid = pid;
  child.watch = std::make_shared<ChildWatch>();
  try {
    std::thread([pid, watch = child.watch] {
      name_this_thread("quillo-embed-reaper");
      // Waits without reaping first, so that the id stays the child's until `ended` is set under
      // the lock that a kill of the child takes.
      siginfo_t info{};
      while (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
      std::lock_guard<std::mutex> g(watch->m);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      watch->status = status;
      watch->ended = true;
    }).detach();
  } catch (const std::system_error& e) {
    // Unwatched, the helper could be neither told from a reused id nor reaped: it is stopped
    // and reaped here instead of being left running.
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error(std::string("Could not watch the embedding helper: ") + e.what() + "; it was stopped.");
  }
  return child;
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

Result<std::vector<Result<Vector>>> EmbedClient::embed_images(const std::vector<fs::path>& paths, Priority priority,
                                                               const std::vector<int>& opened) const {
  if (paths.empty()) return std::vector<Result<Vector>>{};
  if (!opened.empty() && opened.size() != paths.size())
    return Error("Could not encode the embedding request: " + std::to_string(opened.size()) + " open files for " +
                 std::to_string(paths.size()) + " images.");
  EmbedImagesParams p;
  p.priority = priority;
  for (const auto& path : paths) {
    std::error_code ec;
    fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return Error("Could not resolve " + path.string() + ": " + ec.message() + ".");
    p.paths.push_back(abs.string());
  }
  Result<EmbedImagesResult> result = embed_call<EmbedImagesResult>(
      p.to_json(), [&](const ojson& params) { return call_running("embed_images", params, opened); });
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
