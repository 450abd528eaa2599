#pragma once
// Gitignore-syntax matching without a git repository: one file's rules (IgnoreRules) and the
// location of the user's global excludes file.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::vault_files {

struct CompiledGlob;

enum class IgnoreMatch { None, Ignore, Whitelist };

// The rules of one ignore file. Paths are matched relative to `base`, the folder of the file
// (or the walk root for the global excludes file).
class IgnoreRules {
 public:
  IgnoreRules() = default;
  IgnoreRules(std::string base, std::string_view text);

  // Reads a file; absent when it cannot be read.
  static std::optional<IgnoreRules> from_file(const std::filesystem::path& file, std::string base);

  // The last rule that matches `path` (normalised, absolute or relative like `base`) decides.
  IgnoreMatch matched(std::string_view path, bool is_dir) const;
  // Same, with the path already relative to `base` ("/" separators, no leading "/").
  IgnoreMatch matched_relative(std::string_view relative, bool is_dir) const;

  bool empty() const { return rules_.empty(); }
  const std::string& base() const { return base_; }

 private:
  struct Rule {
    std::string glob;  // pattern without "!", leading "/" and trailing "/"
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;  // matched against the whole relative path, else the final name
    std::shared_ptr<const CompiledGlob> compiled;
  };
  std::string base_;
  std::vector<Rule> rules_;
};

// The user's global git excludes file: core.excludesFile of the user's git configuration
// (~/.gitconfig over $XDG_CONFIG_HOME/git/config), else $XDG_CONFIG_HOME/git/ignore, else
// ~/.config/git/ignore. Absent when no home is known.
std::optional<std::filesystem::path> global_excludes_file();

}  // namespace quillo::vault_files
