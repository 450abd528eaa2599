// Command dispatch of the model program: every command, the model's own among them.

#include <map>

#include "bench.hpp"
#include "options.hpp"
#include "serve.hpp"
#include "verify.hpp"

namespace quillo::embed_cli {

int run_main(const Args& args) {
  static const std::map<std::string, Command> table = [] {
    std::map<std::string, Command> t = client_commands();
    t["serve"] = serve::run;
    t["verify"] = [](const Args& a) { return verify::run(a); };
    t["bench"] = [](const Args& a) { return bench::run(a); };
    return t;
  }();
  return dispatch(args, table);
}

}  // namespace quillo::embed_cli
