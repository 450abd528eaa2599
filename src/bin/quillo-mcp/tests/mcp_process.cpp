/*
 * Runs the server program as a child on three pipes and exchanges JSON-RPC messages with it, one
 * per line. Requests are written at once, but output is read only when a method calls read_some,
 * which gathers stderr, splits stdout into lines and files answers by id; no thread reads in the
 * background. The waiting methods repeat that step until a deadline. A session begins with
 * handshake, and a normal end is close_input followed by wait.
 */
#include "mcp_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "quillo/test_support/process.hpp"

namespace quillo::mcp::testing {
namespace fs = std::filesystem;

McpHome::McpHome() : test_support::TestHome("qm") {
  fs::create_directories(app_folder());
  fs::create_directories(vault());
}

void McpHome::set_mcp(bool on) const {
  write_config(std::string("{\"mcp_enabled\":") + (on ? "true" : "false") + "}");
}

void McpHome::write_note(const std::string& rel, const std::string& text) const {
  test_support::write_file(vault() / rel, text);
}

namespace {

// Starts the program on three pipes; `in`, `out` and `err` get this side's ends (output ends
// non-blocking).
int spawn(const McpHome& home, const std::vector<std::string>& args, int& in, int& out, int& err,
          const fs::path& program) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps this side's ends out of the child. If the child held the write end of its
  // own stdin, it would never see end of input.
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = -1;
  try {
    pid = test_support::spawn_program(program, args, home.child_env(), pin[0], pout[1], perr[1]);
  } catch (...) {
    // Nothing has been handed to the caller yet, so all six ends must be closed here.
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) ::close(fd);
    throw;
  }
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  ::fcntl(out, F_SETFL, O_NONBLOCK);
  ::fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

// Reads until the pipe is empty or closed. The descriptor must be non-blocking, or the last read
// would wait for more output.
void drain(int fd, std::string& into) {
  char b[65536];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) into.append(b, size_t(n));
}

}  // namespace

test_support::ProgramExit run_to_end(const McpHome& home, const std::vector<std::string>& args, const std::string& input,
                const fs::path& cwd) {
  return test_support::run_program(QUILLO_PROGRAM, args, home.child_env(), input, cwd);
}

McpProcess::McpProcess(const McpHome& home, std::vector<std::string> args)
    : McpProcess(home, std::move(args), QUILLO_PROGRAM) {}

McpProcess::McpProcess(const McpHome& home, std::vector<std::string> args, std::filesystem::path program) {
  // Without this, writing to a child that has exited would kill the test process. The setting
  // holds for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(home, args, in_, out_, err_, program);
}

McpProcess::~McpProcess() {
  if (in_ >= 0) ::close(in_);
  // Without a status the child has not been reaped, so it is killed and waited for to leave no
  // zombie.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  ::close(out_);
  ::close(err_);
}

void McpProcess::send_line(const std::string& line) {
  // A failed write is not reported here; it shows later as a missing answer.
  std::string l = line + "\n";
  (void)!::write(in_, l.data(), l.size());
}

int64_t McpProcess::request(const std::string& method, Json params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  int64_t id = next_id_++;
  m["id"] = id;
  m["method"] = method;
  // Null params leave the member out altogether.
  if (!params.is_null()) m["params"] = std::move(params);
  send(m);
  return id;
}

bool McpProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int n = ::poll(p, 2, int(timeout.count()));
  // Both pipes are emptied whichever one was ready, so the child cannot stall on a full one. An
  // unfinished line stays in buf_ for the next call.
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
      // A parse error reply has a null id, so it is found in lines_ but never through answer().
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
  // A timeout gives a null value, not an exception.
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
  // Gives the error object if there is no result, or null after a timeout.
  return a.contains("error") ? a["error"] : a;
}

void McpProcess::close_input() {
  if (in_ >= 0) ::close(in_);
  // Makes a second call, and the destructor, skip the closed descriptor.
  in_ = -1;
}

int McpProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return *status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    read_some(std::chrono::milliseconds(20));
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // Output written just before the exit may still be in the pipes.
      read_some(std::chrono::milliseconds(0));
      status_ = test_support::exit_status(st);
      return *status_;
    }
  }
  // The child is still running and is left to the destructor.
  return -1;
}

bool McpProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Searches all the text so far, so a message that arrived earlier counts.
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
