#pragma once
// Kills a child process at an exact point where a crash can stop the note store.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "../note_store/internal.hpp"
#include "quillo/base/error.hpp"

namespace notes_test {

inline int crash_countdown = 0;
inline void crash_at_countdown() {
  if (--crash_countdown == 0) ::raise(SIGKILL);
}

// Runs `body` in a child process that SIGKILLs itself at its `n`th crash point: true when it was
// killed there, false when `body` ended first (it must have succeeded).
inline bool killed_at(int n, const std::function<quillo::Status()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    crash_countdown = n;
    quillo::note_store::detail::crash_point_hook = crash_at_countdown;
    ::_exit(body().ok() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call failed";
  return false;
}

}  // namespace notes_test
