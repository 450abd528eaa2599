#pragma once
// Temporary folders, a private home for a test, and whole-file helpers. Failures throw
// std::runtime_error: a test cannot go on without its fixture.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillo::test_support {

// A fresh folder in the temporary folder, removed with all it holds on destruction (permissions
// a test took away are given back first). Paths stay short: a unix socket path holds 107 bytes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "q");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Environment variables set or unset for its lifetime; the earlier values come back after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary folder that is the process's home while it lives: HOME=<dir>/home,
// XDG_CONFIG_HOME=<dir>/config, XDG_CACHE_HOME=<dir>/cache (all created) and TZ=UTC. Programs a
// test starts get the same home through child_env().
class TestHome {
 public:
  explicit TestHome(std::string_view prefix = "qh");

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path home() const { return dir() / "home"; }
  std::filesystem::path config() const { return dir() / "config"; }
  std::filesystem::path cache() const { return dir() / "cache"; }
  // The app folder the programs use under this home, and the app's settings file in it.
  std::filesystem::path app_folder() const { return config() / "quillo"; }
  std::filesystem::path config_file() const { return app_folder() / "config.json"; }
  // Replaces the app's settings in one rename, so that a program reading them never sees half a
  // file.
  void write_config(std::string_view json) const;
  // Settings that hold only the Smart Search switch, written as write_config writes them.
  void set_smart_search(bool on) const;
  void remove_config() const;
  // The environment of a program run in this home: this process's without HOME, XDG_* and TZ,
  // then this home's four, then `extra` ("NAME=value").
  std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) const;
  ScopedEnv& env() { return env_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Writes `bytes` to `path`, creating its parent folders and replacing what was there.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole file's bytes.
std::string read_file(const std::filesystem::path& path);
// A relative path of folders longer than PATH_MAX, each of its names fitting.
std::filesystem::path path_over_path_max();
// Writes `bytes` to `rel` below the folder `base`, making the folders on the way one name at a
// time: a path longer than PATH_MAX cannot be made (or removed) whole.
void write_file_below(const std::filesystem::path& base, const std::filesystem::path& rel, std::string_view bytes);
// Removes everything below the folder `base` through descriptors, however deep.
void remove_below(const std::filesystem::path& base);
// Sets a file's access and modification times to `seconds` (+ `nanos`) since the epoch.
void set_mtime(const std::filesystem::path& path, long seconds, long nanos = 0);
void sleep_ms(int ms);

}  // namespace quillo::test_support
