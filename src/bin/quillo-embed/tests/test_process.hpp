#pragma once
// Running the real quillo-embed program in a private test home.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/test_support/process.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embed_test {

// The shared test home, as quillo-embed's tests use it.
class TempHome : public test_support::TestHome {
 public:
  TempHome() : test_support::TestHome("qe") { std::filesystem::create_directories(app()); }
  std::filesystem::path app() const { return app_folder(); }
};

// Runs the program to its end with the given arguments (no shell) and no standard input.
test_support::ProgramExit run(const TempHome& home, const std::vector<std::string>& args);

// A program started in the background, its standard error sent to a file.
struct Started {
  pid_t pid = -1;
  std::filesystem::path err_file;
  // Waits for the exit; returns the status (or 128 + signal), -1 if it did not end in time.
  int wait(double seconds);
  std::string err() const;
  void kill_now();
};
Started start(const TempHome& home, const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
              const std::string& program = QUILLO_PROGRAM);

// A real local user other than this process's (test_support::other_local_user), to act as
// another user in a child process; the reason when this process cannot have or become one.
struct OtherUser {
  uid_t uid;
  gid_t gid;
};
Result<OtherUser> other_local_user();
// A child process of `user` that opens `file` read-only and holds an exclusive flock on it until
// it is killed; -1 when it could not.
pid_t hold_lock_as(const OtherUser& user, const std::filesystem::path& file);

}  // namespace quillo::embed_test
