#pragma once
// Path rules for the paths that agents pass to vault tools: every one is vault-relative, stays
// inside the vault (also through symbolic links) and out of the local history store.

#include <quillo/base/error.hpp>
#include <quillo/base/fs.hpp>

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillo::mcp {

// `text` without leading and trailing Unicode white space.
std::string_view trim_white_space(std::string_view text);

struct ResolvedPath {
  std::filesystem::path joined;                    // root joined with the validated text
  std::optional<std::filesystem::path> canonical;  // where `joined` leads, when it already existed
  mode_t mode = 0;                                 // of what it leads to, with `canonical`
};

Result<std::string> validated_relative_path(std::string_view text);

// The rules that need the vault folder. `root` is absolute and canonical.
class PathRules {
 public:
  explicit PathRules(std::filesystem::path root) : root_(std::move(root)) {}
  const std::filesystem::path& root() const { return root_; }

  // The vault opened for one tool call, once its paths passed the rules: every file the call
  // reads or writes below the vault is then reached from this one descriptor, without following
  // a link that leads out.
  Result<quillo::fs::RootFolder> open_root() const { return quillo::fs::RootFolder::open(root_); }

  Result<ResolvedPath> resolve_confined(std::string_view text) const;
  Result<std::filesystem::path> resolve_folder(std::string_view text) const;
  Result<std::filesystem::path> resolve_note_path(std::string_view text) const;
  Result<std::filesystem::path> resolve_existing_note(std::string_view text) const;
  std::string relative_path(const std::filesystem::path& path) const;
  // relative_path of an index key (absolute path text, already valid UTF-8).
  std::string relative_text(const std::string& key) const;
  // The part of an index key after "<root>/" when relative_text takes it from there, as it is
  // (relative_text still turns any "\\" into "/").
  std::optional<std::string_view> remainder_under_root(std::string_view key) const;
  std::optional<std::string> confined_relative_path(const std::filesystem::path& path) const;

  // True when `path` is `root` or lies below it, compared component by component (lexical).
  bool within_root(const std::filesystem::path& path) const;

 private:
  // resolve_confined with the markdown extension checked on the path and where it leads.
  Result<ResolvedPath> resolve_note(std::string_view text) const;

  std::filesystem::path root_;
};

// Extension "md" or "markdown", ASCII case-insensitive.
bool has_markdown_extension(const std::filesystem::path& path);

// Path text as the indexes key it: invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace quillo::mcp
