// quillo-embed with the fake model in place of the real one: for the helper's tests only.

#include <csignal>

#include "fake_model.hpp"
#include "options.hpp"
#include "serve.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  quillo::embed_cli::Args args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "serve") return quillo::embed_cli::run_main(args);
  auto r = quillo::serve::run_with(quillo::embed_cli::Args(args.begin() + 1, args.end()), quillo::serve::fake::load);
  if (!r) {
    std::fprintf(stderr, "quillo-embed: %s\n", r.error().to_string().c_str());
    return 1;
  }
  return *r ? 0 : 1;
}
