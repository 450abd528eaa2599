// Command dispatch: the command word, then the command with the rest of the arguments. The
// commands that load the model (serve, verify, bench) run in the model program beside this one,
// which alone links the tensor library: loading it costs a new process about a second, which
// every other command would pay for nothing.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "client_commands.hpp"
#include "export_query_model_command.hpp"
#include "index_command.hpp"
#include "options.hpp"
#include "quillo/app_paths/app_paths.hpp"
#include "quillo/config/config.hpp"
#include "search_command.hpp"

namespace quillo::embed_cli {
namespace {

constexpr const char* kModelProgram = "quillo-embed-model";

// Replaces this process with the model program, given the same command and arguments; returns
// only on failure.
Result<bool> run_in_model_program(const std::string& command, const Args& args) {
  auto program = app_paths::sibling_executable(kModelProgram);
  if (!program) return Error(std::string(kModelProgram) + " is missing beside this program");
  std::vector<std::string> words = {program->string(), command};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  ::execv(argv[0], argv.data());
  return os_error(errno).context("running " + program->string());
}

}  // namespace

const std::map<std::string, Command>& client_commands() {
  static const std::map<std::string, Command> table = {
      {"status", serve::status},
      {"shutdown", serve::shutdown},
      {"embed-text", serve::embed_text},
      {"embed-image", serve::embed_image},
      {"index", index::run},
      {"search", search::run},
      {"export-query-model", export_query_model::run},
  };
  return table;
}

int dispatch(const Args& args, const std::map<std::string, Command>& table) {
  config::report_to(print_line);
  if (args.empty()) {
    std::fputs(kHelpText, stdout);
    return 1;
  }
  for (const auto& a : args)
    if (a == "--help" || a == "-h") {
      std::fputs(kHelpText, stdout);
      return 0;
    }
  Result<bool> outcome = Error("unknown command `" + args[0] + "`");
  auto it = table.find(args[0]);
  if (it != table.end()) outcome = it->second(Args(args.begin() + 1, args.end()));
  std::fflush(stdout);
  if (!outcome) {
    std::fprintf(stderr, "quillo-embed: %s\n", outcome.error().to_string().c_str());
    return 1;
  }
  return *outcome ? 0 : 1;
}

int run_client_main(const Args& args) {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t = client_commands();
    for (const char* model_command : {"serve", "verify", "bench"})
      t[model_command] = [c = std::string(model_command)](const Args& a) { return run_in_model_program(c, a); };
    return t;
  }();
  return dispatch(args, table);
}

}  // namespace quillo::embed_cli
