#pragma once
// `quillo-embed serve`: the single-instance embedding helper on its unix socket. The model
// thread is the only user of the model; query jobs always go before index jobs, and run inside a
// running index job at every fourth yield point.

#include <cstdint>
#include <filesystem>

#include "helper_model.hpp"
#include "options.hpp"

namespace quillo::serve {

struct ServeOptions {
  embed_cli::CommonOptions common;
  std::filesystem::path socket;
  uint64_t idle_timeout_secs = 120;
};

// The shared options plus `--socket <path>` and `--idle-timeout-secs <n>`.
Result<ServeOptions> parse_serve_options(const embed_cli::Args& args);

// Serves until a stop request, the idle time-out or Smart Search turned off during the load;
// those end the process with status 0. Returns only when it gives up at start (true) or fails.
Result<bool> run(const embed_cli::Args& args);
Result<bool> run_with(const embed_cli::Args& args, const ModelLoader& loader);

// "The embedding helper stopped before answering."
const char* stopped_message();

}  // namespace quillo::serve
