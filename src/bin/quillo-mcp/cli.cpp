/*
 * Turns the argument list into a help request, an error or a resolved vault folder, falling back
 * to the recent vault when none is named.
 */
#include "cli.hpp"

#include "settings.hpp"

#include <quillo/base/error.hpp>
#include <quillo/base/fs.hpp>

namespace quillo::mcp {

const char* const kHelpText =
    "quillo-mcp \u2014 MCP stdio server for a Quillo markdown vault\n"
    "\n"
    "Usage:\n"
    "  quillo-mcp [--vault <path>]\n"
    "\n"
    "Options:\n"
    "  --vault <path>  Vault (notes folder) to serve. Defaults to the vault most\n"
    "                  recently opened in Quillo.\n"
    "  --help, -h      Show this message.\n";

ParsedArgs parse_args(const std::vector<std::string>& args,
                      const std::function<std::optional<std::string>()>& recent_vault) {
  std::optional<std::string> vault;
  // The first help flag or error ends the loop, so "--vault a --help" asks for help, while
  // "--vault --help" takes "--help" as the path. Of several vaults the last wins.
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") return HelpRequested{};
    if (a == "--vault") {
      if (i + 1 >= args.size()) return ArgsError{"--vault needs a path."};
      vault = args[++i];
    } else if (a.rfind("--vault=", 0) == 0) {
      // Skips the 8 characters of "--vault=". With nothing after them the path is empty but still
      // counts as given, so the recent vault is not used.
      vault = a.substr(8);
    } else {
      return ArgsError{"unrecognized argument `" + a + "`. Try --help."};
    }
  }
  if (!vault) {
    vault = recent_vault();
    if (!vault) return ArgsError{"no vault configured \u2014 open one in Quillo or pass --vault <path>."};
  }
  // Relative against the current folder, links resolved, no "~" expansion; an empty path fails
  // like a missing one.
  auto resolved = quillo::fs::resolve_folder(*vault);
  // The message shows the path as it was typed, since there is no resolved one.
  if (!resolved) return ArgsError{"vault " + *vault + " is unusable: " + os_error_text(resolved.error().code())};
  if (!resolved->is_folder) return ArgsError{"vault " + resolved->path.string() + " is not a folder."};
  return std::move(resolved->path);
}

ParsedArgs parse_args(const std::vector<std::string>& args) {
  return parse_args(args, [] { return recent_vault_path(); });
}

}  // namespace quillo::mcp
