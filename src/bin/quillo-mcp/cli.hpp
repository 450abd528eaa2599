#pragma once
// The command line: `quillo-mcp [--vault <path>]`, `--help`/`-h`.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillo::mcp {

extern const char* const kHelpText;

struct HelpRequested {};
struct ArgsError {
  std::string message;
};

// Help, the canonical vault folder, or an error message (without the program prefix).
using ParsedArgs = std::variant<HelpRequested, std::filesystem::path, ArgsError>;

// `recent_vault` stands for the app's last-opened vault; tests pass their own.
ParsedArgs parse_args(const std::vector<std::string>& args,
                      const std::function<std::optional<std::string>()>& recent_vault);
ParsedArgs parse_args(const std::vector<std::string>& args);

}  // namespace quillo::mcp
