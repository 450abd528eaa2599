// Command dispatch: the command word, then the command with the rest of the arguments.

#include <cstdio>
#include <map>

#include "bench.hpp"
#include "export_query_model_command.hpp"
#include "index_command.hpp"
#include "options.hpp"
#include "search_command.hpp"
#include "client_commands.hpp"
#include "serve.hpp"
#include "verify.hpp"

namespace quillo::embed_cli {
namespace {

// The table is built on the first call and shared by later ones; its keys are the exact command
// words.
const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> table = {
      {"serve", serve::run},
      {"status", serve::status},
      {"shutdown", serve::shutdown},
      {"embed-text", serve::embed_text},
      {"embed-image", serve::embed_image},
      {"index", index::run},
      {"search", search::run},
      {"verify", [](const Args& a) { return verify::run(a); }},
      {"bench", [](const Args& a) { return bench::run(a); }},
      {"export-query-model", export_query_model::run},
  };
  return table;
}

}  // namespace

// Exit code 0 stands for help or a command that returned true; false, an error or an empty
// argument list gives 1.
int run_main(const Args& args) {
  if (args.empty()) {
    std::fputs(kHelpText, stdout);
    return 1;
  }
  // The whole list is searched before dispatch, so `index --help` prints the help and indexes
  // nothing.
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kHelpText, stdout);
      return 0;
    }
  // Starts as the error and is replaced only when the table knows the word.
  Result<bool> outcome = Error("unknown command `" + args[0] + "`");
  auto it = commands().find(args[0]);
  if (it != commands().end()) outcome = it->second(Args(args.begin() + 1, args.end()));
  // Results leave the buffer before an error line is written.
  std::fflush(stdout);
  if (!outcome) {
    std::fprintf(stderr, "quillo-embed: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  return *outcome ? 0 : 1;
}

}  // namespace quillo::embed_cli
