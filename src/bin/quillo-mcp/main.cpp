#include "run.hpp"
#include "state.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // The runtime is threads: make sure one can be started before anything else.
  try {
    std::thread([] {}).join();
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "fatal: Could not start the MCP runtime: %s\n", ex.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = quillo::mcp::run(args);
  // Work still running is not waited for, except a note write that has begun.
  quillo::mcp::finish_note_writes_for_exit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
