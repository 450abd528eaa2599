/*
 * Runs programs against a test home and sets up a second local user for tests that need one. A
 * background start hands back a pid and a log file; waiting or killing reaps the child and resets
 * the pid to -1, after which both do nothing. The lock holder is a forked child that reports
 * through a pipe before its parent goes on.
 */
#include "test_process.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <csignal>
#include <stdexcept>

#include "quillo/test_support/modes.hpp"
#include "quillo/test_support/process.hpp"

namespace quillo::embed_test {
namespace fs = std::filesystem;

test_support::ProgramExit run(const TempHome& home, const std::vector<std::string>& args) {
  return test_support::run_program(QUILLO_PROGRAM, args, home.child_env());
}

Started start(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
              const std::string& program) {
  Started s;
  static int counter = 0;
  s.err_file = home.dir() / ("err-" + std::to_string(++counter) + ".log");
  int fd = ::open(s.err_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open");
  std::vector<std::string> env = home.child_env();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  try {
    // Standard output and standard error share one descriptor, so err() returns both, interleaved.
    s.pid = test_support::spawn_program(program, args, env, -1, fd, fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return s;
}

int Started::wait(double seconds) {
  if (pid < 0) return -1;
  int status = test_support::wait_for_exit(
      pid, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds)));
  // A timeout keeps the pid, so the caller can still wait again or call kill_now().
  if (status != -1) pid = -1;
  return status;
}

std::string Started::err() const { return test_support::read_file(err_file); }

void Started::kill_now() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    pid = -1;
  }
}

Result<OtherUser> other_local_user() {
  if (::geteuid() != 0) return Error("needs root to make and act as another local user");
  auto uid = test_support::other_local_user();
  if (!uid) return std::move(uid).error();
  const passwd* pw = ::getpwuid(*uid);
  if (!pw) return Error("the local user " + std::to_string(*uid) + " has no entry");
  return OtherUser{pw->pw_uid, pw->pw_gid};
}

pid_t hold_lock_as(const OtherUser& user, const fs::path& file) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t holder = ::fork();
  if (holder == 0) {
    char c = 'n';
    // The group changes first, because after setuid the child no longer has the privilege to
    // change it.
    if (::setgid(user.gid) == 0 && ::setuid(user.uid) == 0) {
      int fd = ::open(file.c_str(), O_RDONLY);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) c = 'y';
    }
    (void)!::write(ready[1], &c, 1);
    // Staying alive keeps the descriptor open, and with it the flock.
    if (c == 'y') ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child has tried the lock; if it dies without writing, read returns 0, as the
  // parent's write end is already closed.
  const bool holding = holder > 0 && ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
  if (holder > 0 && !holding) ::waitpid(holder, nullptr, 0);
  return holding ? holder : -1;
}

}  // namespace quillo::embed_test
