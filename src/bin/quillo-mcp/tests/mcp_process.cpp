#include "mcp_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillo::mcp::testing {
namespace fs = std::filesystem;

TestHome::TestHome() {
  fs::create_directories(dir() / "cfg" / "quillo");
  fs::create_directories(dir() / "cache");
  fs::create_directories(vault());
}

void TestHome::set_config(const std::string& text) const {
  fs::path tmp = config_file();
  tmp += ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << text;
  }
  fs::rename(tmp, config_file());
}

void TestHome::set_mcp(bool on) const {
  set_config(std::string("{\"mcp_enabled\":") + (on ? "true" : "false") + "}");
}

void TestHome::remove_config() const {
  std::error_code ec;
  fs::remove(config_file(), ec);
}

void TestHome::write_note(const std::string& rel, const std::string& text) const {
  test_support::write_file(vault() / rel, text);
}

std::vector<std::string> TestHome::env() const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string s = *p;
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
    e.push_back(s);
  }
  e.push_back("HOME=" + dir().string());
  e.push_back("XDG_CONFIG_HOME=" + (dir() / "cfg").string());
  e.push_back("XDG_CACHE_HOME=" + (dir() / "cache").string());
  e.push_back("TZ=UTC");
  return e;
}

namespace {

int spawn(const TestHome& home, const std::vector<std::string>& args, const fs::path& cwd, int& in,
          int& out, int& err, const fs::path& program = QUILLO_PROGRAM) {
  int pin[2], pout[2], perr[2];
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_s = home.env();
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  in = pin[1];
  out = pout[0];
  err = perr[0];
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  ::fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

void drain(int fd, std::string& into) {
  char b[65536];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    if (n > 0) {
      into.append(b, size_t(n));
      continue;
    }
    return;
  }
}

}  // namespace

Exit run_to_end(const TestHome& home, const std::vector<std::string>& args, const std::string& input,
                const fs::path& cwd) {
  std::signal(SIGPIPE, SIG_IGN);
  int in, out, err;
  int pid = spawn(home, args, cwd, in, out, err);
  if (!input.empty()) (void)!::write(in, input.data(), input.size());
  ::close(in);
  Exit e;
  for (;;) {
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    ::poll(p, 2, 100);
    drain(out, e.out);
    drain(err, e.err);
    int st;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      drain(out, e.out);
      drain(err, e.err);
      e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
  }
  ::close(out);
  ::close(err);
  return e;
}

McpProcess::McpProcess(const TestHome& home, std::vector<std::string> args)
    : McpProcess(home, std::move(args), QUILLO_PROGRAM) {}

McpProcess::McpProcess(const TestHome& home, std::vector<std::string> args, std::filesystem::path program) {
  std::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(home, args, {}, in_, out_, err_, program);
}

McpProcess::~McpProcess() {
  if (in_ >= 0) ::close(in_);
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::close(out_);
  ::close(err_);
}

void McpProcess::send_line(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

int64_t McpProcess::request(const std::string& method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  int64_t id = next_id_++;
  m["id"] = id;
  m["method"] = method;
  if (!params.is_null()) m["params"] = std::move(params);
  send(m);
  return id;
}

bool McpProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = ::poll(p, 2, int(timeout.count()));
  drain(err_, err_text_);
  std::string got;
  drain(out_, got);
  buf_ += got;
  size_t nl;
  while ((nl = buf_.find('\n')) != std::string::npos) {
    std::string line = buf_.substr(0, nl);
    buf_.erase(0, nl + 1);
    lines_.push_back(line);
    try {
      Json j = Json::parse(line);
      if (j.contains("id") && j["id"].is_number_integer()) answers_[j["id"].get<int64_t>()] = j;
    } catch (...) {
    }
  }
  return n > 0;
}

Json McpProcess::answer(int64_t id, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto it = answers_.find(id);
    if (it != answers_.end()) return it->second;
    read_some(std::chrono::milliseconds(50));
  }
  return Json();
}

Json McpProcess::handshake(const std::string& version) {
  Json p = Json::object();
  p["protocolVersion"] = version;
  p["capabilities"] = Json::object();
  p["clientInfo"] = {{"name", "test"}, {"version", "1"}};
  Json r = call("initialize", p);
  send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  return r;
}

Json McpProcess::call_tool(const std::string& name, Json arguments) {
  Json p = Json::object();
  p["name"] = name;
  if (!arguments.is_null()) p["arguments"] = std::move(arguments);
  Json a = call("tools/call", p);
  if (a.contains("result")) return a["result"];
  return a.contains("error") ? a["error"] : a;
}

void McpProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

int McpProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    read_some(std::chrono::milliseconds(20));
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      read_some(std::chrono::milliseconds(0));
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return *status_;
    }
  }
  return -1;
}

bool McpProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_text_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    read_some(std::chrono::milliseconds(20));
  }
  return true;
}

std::string McpProcess::stderr_text() {
  read_some(std::chrono::milliseconds(0));
  return err_text_;
}

}  // namespace quillo::mcp::testing
