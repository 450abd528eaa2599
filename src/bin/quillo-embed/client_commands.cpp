/*
 * Runs the commands that talk to the embedding helper over its socket. Each one turns its
 * arguments into a client with client_from. The two embedding commands also pass a hook that fills
 * a ClientArgs, refuse an empty item list, and wait in ready before they send work. The status and
 * shutdown commands skip ready, so they report a missing helper instead of waiting for one. A
 * result of false means the command ran without full success, while an Error means it stopped
 * early.
 */
#include "client_commands.hpp"

#include <cmath>
#include <cstdio>

namespace quillo::serve {

using embed_cli::Args;
using embed_ipc::EmbedClient;

Result<EmbedClient> client_from(const Args& args, const embed_cli::OptionHook& hook) {
  std::filesystem::path socket = embed_ipc::socket_path();
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--socket") {
      auto v = embed_cli::option_value(args, i);
      if (!v) return std::move(v).error();
      socket = *v;
      continue;
    }
    // Without a hook, an argument other than --socket is refused, so `status foo` ends in the
    // unknown option error. A hook gets i by reference and can step past the value of an option it
    // takes.
    Result<bool> taken = hook ? hook(args, i) : Result<bool>(false);
    if (!taken) return std::move(taken).error();
    if (!*taken) return Error("unknown option `" + args[i] + "`");
  }
  return EmbedClient::with_socket_path(socket);
}

Result<bool> parse_client_arg(ClientArgs& state, const Args& args, size_t& i) {
  const std::string& a = args[i];
  if (a == "--priority") {
    auto v = embed_cli::option_value(args, i);
    if (!v) return std::move(v).error();
    if (*v == "query") state.priority = embed_ipc::Priority::Query;
    else if (*v == "index") state.priority = embed_ipc::Priority::Index;
    else return Error("unknown priority `" + *v + "`");
    return true;
  }
  // Declining here makes client_from report a mistyped option instead of embedding it as text.
  // Only a double dash counts, so `-x` is kept as an item.
  if (a.rfind("--", 0) == 0) return false;
  state.items.push_back(a);
  return true;
}

Status ready(const EmbedClient& client) {
  auto st = client.ensure_ready(embed_ipc::kCommandReadyTimeout);
  if (!st) return std::move(st).error();
  std::fprintf(stderr, "quillo-embed: helper pid %u on %s (%s)\n", st->pid, st->device.c_str(), st->dtype.c_str());
  return {};
}

void print_vector(const std::vector<float>& v) {
  std::printf("dimensions: %zu\n", v.size());
  std::string first;
  for (size_t i = 0; i < v.size() && i < 8; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.5f", double(v[i]));
    first += (i ? ", " : "") + std::string(buf);
  }
  std::printf("first 8: [%s]\n", first.c_str());
  // The norm covers the whole vector, not just the values listed above: {3, 4} sums to 25 and
  // prints 5.00000.
  float sum = 0;
  for (float f : v) sum += f * f;
  std::printf("norm: %.5f\n", double(std::sqrt(sum)));
}

Result<bool> status(const Args& args) {
  auto client = client_from(args, nullptr);
  if (!client) return std::move(client).error();
  auto st = client->status();
  if (!st) return std::move(st).error();
  // The outer result holds a failed request; an empty inner value means that no helper is running,
  // which gives false and no further error line.
  if (!*st) {
    std::fprintf(stderr, "quillo-embed: no helper is running at %s\n", client->socket_path().c_str());
    return false;
  }
  std::printf("%s\n", (*st)->to_json().dump(2).c_str());
  return true;
}

Result<bool> shutdown(const Args& args) {
  auto client = client_from(args, nullptr);
  if (!client) return std::move(client).error();
  auto answered = client->shutdown();
  if (!answered) return std::move(answered).error();
  // A helper that is already gone counts as success, unlike in status.
  if (*answered) std::printf("quillo-embed: asked the helper at %s to exit\n", client->socket_path().c_str());
  else std::printf("quillo-embed: no helper is running at %s\n", client->socket_path().c_str());
  return true;
}

namespace {
embed_cli::OptionHook items_hook(ClientArgs& state) {
  // The hook keeps a reference to state, so state must outlive it; both callers hold it as a local
  // while client_from runs.
  return [&state](const Args& a, size_t& i) { return parse_client_arg(state, a, i); };
}
}  // namespace

Result<bool> embed_text(const Args& args) {
  ClientArgs state;
  auto client = client_from(args, items_hook(state));
  if (!client) return std::move(client).error();
  if (state.items.empty()) return Error("`embed-text` needs some text");
  std::string text;
  // Separate words become one text, so `embed-text red fox` embeds "red fox" and gets a single
  // vector.
  for (size_t i = 0; i < state.items.size(); ++i) text += (i ? " " : "") + state.items[i];
  QUILLO_TRY(ready(*client));
  auto vectors = client->embed_texts(embed_ipc::Instruction::Query, {text}, state.priority);
  if (!vectors) return std::move(vectors).error();
  print_vector(vectors->at(0));
  return true;
}

Result<bool> embed_image(const Args& args) {
  ClientArgs state;
  // Set before the arguments are parsed, so that --priority can still override it.
  state.priority = embed_ipc::Priority::Index;
  auto client = client_from(args, items_hook(state));
  if (!client) return std::move(client).error();
  if (state.items.empty()) return Error("`embed-image` needs an image path");
  QUILLO_TRY(ready(*client));
  std::vector<std::filesystem::path> paths(state.items.begin(), state.items.end());
  auto results = client->embed_images(paths, state.priority);
  if (!results) return std::move(results).error();
  bool all = true;
  for (size_t i = 0; i < results->size(); ++i) {
    if (const auto& r = (*results)[i]) {
      std::printf("%s\n", state.items[i].c_str());
      print_vector(*r);
    } else {
      // Pushes out the vectors printed so far, so the error keeps its place among them when both
      // streams share a terminal. The loop then goes on with the other images.
      std::fflush(stdout);
      std::fprintf(stderr, "quillo-embed: %s\n", r.error().to_string().c_str());
      all = false;
    }
  }
  return all;
}

}  // namespace quillo::serve
