#include "test_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillo::embed_test {
namespace fs = std::filesystem;

TempHome::TempHome() {
  char t[] = "/tmp/qe-XXXXXX";
  if (!::mkdtemp(t)) throw std::runtime_error("mkdtemp");
  dir_ = t;
  fs::create_directories(app());
}

TempHome::~TempHome() {
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void TempHome::settings(const std::string& json) const {
  std::ofstream(app() / "config.json", std::ios::trunc) << json;
}

std::vector<std::string> TempHome::env() const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string s = *p;
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0) continue;
    e.push_back(s);
  }
  e.push_back("HOME=" + dir_.string());
  e.push_back("XDG_CONFIG_HOME=" + (dir_ / "c").string());
  e.push_back("XDG_CACHE_HOME=" + (dir_ / "k").string());
  return e;
}

namespace {
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

pid_t spawn(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra,
            int out_fd, int err_fd, const std::string& program = QUILLO_PROGRAM) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envv = home.env();
  envv.insert(envv.end(), extra.begin(), extra.end());
  auto a = c_strings(argv), e = c_strings(envv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn");
  return pid;
}
}  // namespace

Outcome run(const TempHome& home, const std::vector<std::string>& args) {
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) || ::pipe2(pe, O_CLOEXEC)) throw std::runtime_error("pipe");
  pid_t pid = spawn(home, args, {}, po[1], pe[1]);
  ::close(po[1]);
  ::close(pe[1]);
  Outcome o;
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, 60000) <= 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      } else {
        (k == 0 ? o.out : o.err).append(buf, size_t(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = decode_status(st);
  return o;
}

Started start(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
              const std::string& program) {
  Started s;
  static int counter = 0;
  s.err_file = home.dir() / ("err-" + std::to_string(++counter) + ".log");
  int fd = ::open(s.err_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open");
  s.pid = spawn(home, args, extra_env, fd, fd, program);
  ::close(fd);
  return s;
}

int Started::wait(double seconds) {
  if (pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      pid = -1;
      return decode_status(st);
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Started::err() const {
  std::ifstream in(err_file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Started::kill_now() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
}

}  // namespace quillo::embed_test
