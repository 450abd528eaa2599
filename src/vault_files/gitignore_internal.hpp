#pragma once
// The ignore rules' pattern matcher, for the rules and their tests.

#include <string_view>

namespace quillo::vault_files {

// Git's wildmatch with path semantics: "*" and "?" and classes never match "/", "**" as a whole
// component matches any number of components. Time is bounded by pattern length x text length.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace quillo::vault_files
