#pragma once
// Running a real program from a test: posix_spawn with chosen standard streams and environment,
// and a run to the end that collects both outputs. Failures to start throw std::runtime_error.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quillo::test_support {

// Starts `program` with `args` and exactly `env`; standard input, output and error are dup2'd
// from the given descriptors (-1 for input: /dev/null). `cwd` empty: this process's folder.
pid_t spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, int in_fd, int out_fd, int err_fd,
                    const std::filesystem::path& cwd = {});

// A wait status as one number: the exit status, or 128 + the signal.
int exit_status(int wait_status);
// Waits up to `timeout` for `pid` to end: its exit_status, or -1 while it still runs.
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);

struct ProgramExit {
  int status = -1;  // see exit_status
  std::string out, err;
};

// Runs `program` to its end with `input` on its standard input (then closed), collecting what it
// writes until it exits; output left in the pipes by its own children is not waited for.
ProgramExit run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& input = "",
                        const std::filesystem::path& cwd = {});

}  // namespace quillo::test_support
