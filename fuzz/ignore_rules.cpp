// The ignore rules: one file's rules (the input up to its first NUL byte) against paths (the
// rest, one a line, a final "/" marking a folder). Every match is bounded by pattern length x
// path length, which the run's time-out checks; the public matcher agrees with the rules' own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillo/vault_files/gitignore.hpp"
#include "vault_files/gitignore_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view rules_text = input.substr(0, nul);
  std::string_view paths = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
  quillo::vault_files::IgnoreRules rules("/v", rules_text);
  while (!paths.empty()) {
    size_t nl = paths.find('\n');
    std::string_view path = paths.substr(0, nl);
    paths = nl == std::string_view::npos ? std::string_view() : paths.substr(nl + 1);
    bool is_dir = !path.empty() && path.back() == '/';
    if (is_dir) path.remove_suffix(1);
    (void)rules.matched_relative(path, is_dir);
    // A rule line without "!", "/" or trailing spaces is matched as written against the name.
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty() && rules_text.find_first_of("\n\r !/#\\") == std::string_view::npos && !rules_text.empty()) {
      bool direct = quillo::vault_files::glob_match(rules_text, name);
      bool via_rules = rules.matched_relative(name, false) == quillo::vault_files::IgnoreMatch::Ignore;
      if (direct != via_rules) std::abort();
    }
  }
  return 0;
}
