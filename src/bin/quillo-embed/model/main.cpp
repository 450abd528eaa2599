// The model program: `quillo-embed` with the commands that load the model, which `quillo-embed`
// hands serve, verify and bench to (the same process, by exec).

#include <csignal>

#include "options.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-reply must not end the helper.
  std::signal(SIGPIPE, SIG_IGN);
  return quillo::embed_cli::run_main(quillo::embed_cli::Args(argv + (argc > 0 ? 1 : 0), argv + argc));
}
