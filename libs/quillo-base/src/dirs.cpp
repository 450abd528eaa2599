/*
 * Works out the per-user configuration and cache folders from the environment, then from the home
 * folder. Paths are only composed: nothing here creates them or checks that they exist. With no
 * home known, configuration falls back to the current folder, while the cache lookup returns
 * nullopt.
 */
#include "quillo/base/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quillo::dirs {
namespace fs = std::filesystem;

namespace {

// An unset, empty or relative value counts as absent, so callers go on to the home folder.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  fs::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to suggest.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  // A user without an entry yields 0 with a null result, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

std::filesystem::path user_config_folder() {
#if defined(__APPLE__)
  if (auto home = home_folder()) return *home / "Library" / "Application Support";
  return fs::path(".");
#else
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return *xdg;
  if (auto home = home_folder()) return *home / ".config";
  return fs::path(".");
#endif
}

// Must test the same sources as user_config_folder: false means app_folder is the relative
// "./quillo".
bool app_folder_known() {
#if !defined(__APPLE__)
  if (absolute_env("XDG_CONFIG_HOME")) return true;
#endif
  return home_folder().has_value();
}

std::filesystem::path app_folder() { return user_config_folder() / "quillo"; }

std::optional<std::filesystem::path> user_cache_folder() {
#if defined(__APPLE__)
  if (auto home = home_folder()) return *home / "Library" / "Caches";
#else
  if (auto xdg = absolute_env("XDG_CACHE_HOME")) return *xdg;
  if (auto home = home_folder()) return *home / ".cache";
#endif
  return std::nullopt;
}

}  // namespace quillo::dirs
