/*
 * Starts programs with posix_spawn and waits for them by polling waitpid without blocking.
 * run_program joins the parts: it makes three pipes, spawns the program on them, sends the input,
 * then keeps emptying both outputs until the program has ended. Status numbers pass through
 * exit_status, so both ways of waiting report alike.
 */
#include "quillo/test_support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

namespace quillo::test_support {

namespace {

// The pointers lead into the strings of `v`, so it must outlive the result and stay unchanged. The
// null at the end is how exec finds the end of the list.
std::vector<char*> c_strings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Appends what `fd` (non-blocking) holds now.
void drain(int fd, std::string& into) {
  // Stops at end of file and also when a read fails because nothing is there yet. On a blocking
  // descriptor it would hang instead.
  char b[65536];
  for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) into.append(b, size_t(n));
}

}  // namespace

pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd,
                    const std::filesystem::path& cwd) {
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  // Built from local copies, as data() must give writable char pointers and the arguments are
  // const.
  auto argv = c_strings(argv_s), envp = c_strings(env_s);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These actions run in the child, in this order. A descriptor made by dup2 loses close-on-exec,
  // so the program gets 0, 1 and 2 even from pipes opened with O_CLOEXEC.
  if (in_fd < 0) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  // Changes the folder in the child only, before the program is started, so a relative program
  // path is looked up from `cwd`.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string());
  return pid;
}

int exit_status(int wait_status) {
  // An exit with 3 gives 3 and a death by signal 9 gives 137; a status that is neither gives -1.
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    // This also reaps the child, so its status can be fetched only once.
    if (::waitpid(pid, &st, WNOHANG) == pid) return exit_status(st);
    // Checked after the wait, so even a timeout of 0 looks once.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

ProgramExit run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& input,
                        const std::filesystem::path& cwd) {
  // A program that ends without reading its input would otherwise kill the test through SIGPIPE.
  // The setting stays for the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps the parent's ends out of the program. If it inherited the write end of its
  // own input, it would never see that input end.
  if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC) || ::pipe2(perr, O_CLOEXEC))
    throw std::runtime_error("pipe");
  pid_t pid = -1;
  try {
    pid = spawn_program(program, args, env, pin[0], pout[1], perr[1], cwd);
  } catch (...) {
    for (int fd : {pin[0], pin[1], pout[0], pout[1], perr[0], perr[1]}) ::close(fd);
    throw;
  }
  for (int fd : {pin[0], pout[1], perr[1]}) ::close(fd);
  if (!input.empty()) (void)!::write(pin[1], input.data(), input.size());
  ::close(pin[1]);
  ::fcntl(pout[0], F_SETFL, O_NONBLOCK);
  ::fcntl(perr[0], F_SETFL, O_NONBLOCK);
  ProgramExit e;
  // The 100 ms limit on poll makes the loop look for the exit even when the program writes
  // nothing.
  for (;;) {
    pollfd p[2] = {{pout[0], POLLIN, 0}, {perr[0], POLLIN, 0}};
    ::poll(p, 2, 100);
    drain(pout[0], e.out);
    drain(perr[0], e.err);
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) {
      // The program may have written between the last drain and its exit, and those bytes are
      // still in the pipes. Waiting for end of file instead could hang on a child of the program
      // that keeps a write end open.
      drain(pout[0], e.out);
      drain(perr[0], e.err);
      e.status = exit_status(st);
      break;
    }
  }
  ::close(pout[0]);
  ::close(perr[0]);
  return e;
}

}  // namespace quillo::test_support
