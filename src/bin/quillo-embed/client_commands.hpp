#pragma once
// The client commands: status, shutdown, embed-text and embed-image talk to the helper through
// EmbedClient and start one when needed.

#include <string>
#include <vector>

#include "options.hpp"
#include "quillo/embed_ipc/client.hpp"

namespace quillo::serve {

struct ClientArgs {
  embed_ipc::Priority priority = embed_ipc::Priority::Query;
  std::vector<std::string> items;  // texts or image paths, in order
};

// "--socket <path>"; everything else goes to `hook` ("unknown option `{}`" when it declines).
Result<embed_ipc::EmbedClient> client_from(const embed_cli::Args& args, const embed_cli::OptionHook& hook);
// The hook of embed-text and embed-image: "--priority query|index"; other "--" arguments are not
// taken; every other argument is an item.
Result<bool> parse_client_arg(ClientArgs& state, const embed_cli::Args& args, size_t& i);
// ensure_ready with 120 s, then "quillo-embed: helper pid {} on {} ({})" on standard error.
Status ready(const embed_ipc::EmbedClient& client);
// "dimensions: N", "first 8: [...]" and "norm: ..." on standard output.
void print_vector(const std::vector<float>& v);

Result<bool> status(const embed_cli::Args& args);
Result<bool> shutdown(const embed_cli::Args& args);
Result<bool> embed_text(const embed_cli::Args& args);
Result<bool> embed_image(const embed_cli::Args& args);

}  // namespace quillo::serve
