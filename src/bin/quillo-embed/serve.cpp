#include "serve.hpp"

#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::serve {

Result<ServeOptions> parse_serve_options(const embed_cli::Args& args) {
  ServeOptions o;
  o.socket = embed_ipc::socket_path();
  auto common = embed_cli::parse_common(args, [&](const embed_cli::Args& a, size_t& i) -> Result<bool> {
    if (a[i] == "--socket") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      o.socket = *v;
      return true;
    }
    if (a[i] == "--idle-timeout-secs") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      auto n = embed_cli::parse_number_option("--idle-timeout-secs", *v);
      if (!n) return std::move(n).error();
      o.idle_timeout_secs = *n;
      return true;
    }
    return false;
  });
  if (!common) return std::move(common).error();
  o.common = std::move(*common);
  return o;
}

Result<bool> run(const embed_cli::Args& args) {
  auto options = parse_serve_options(args);
  if (!options) return std::move(options).error();
  return Error("the `serve` command is not built yet");
}

}  // namespace quillo::serve
