#pragma once
// `quillo-embed serve`: the single-instance embedding helper on its unix socket.

#include <cstdint>
#include <filesystem>

#include "options.hpp"

namespace quillo::serve {

struct ServeOptions {
  embed_cli::CommonOptions common;
  std::filesystem::path socket;
  uint64_t idle_timeout_secs = 120;
};

// The shared options plus `--socket <path>` and `--idle-timeout-secs <n>`.
Result<ServeOptions> parse_serve_options(const embed_cli::Args& args);

Result<bool> run(const embed_cli::Args& args);

}  // namespace quillo::serve
