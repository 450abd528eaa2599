#pragma once
// Running the real quillo-embed program in a short temporary app folder.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillo/test_support/temp.hpp"

namespace quillo::embed_test {

// A temporary HOME with XDG folders under it, removed at the end.
class TempHome {
 public:
  TempHome();
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path app() const { return dir() / "c" / "quillo"; }
  void settings(const std::string& json) const;
  void smart_search(bool on) const { settings(std::string("{\"smart_search_enabled\":") + (on ? "true" : "false") + "}"); }
  std::vector<std::string> env() const;

 private:
  test_support::TempDir dir_{"qe"};
};

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

// Runs the program to its end with the given arguments (no shell) and no standard input.
Outcome run(const TempHome& home, const std::vector<std::string>& args);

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

}  // namespace quillo::embed_test
