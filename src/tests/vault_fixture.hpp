/*
 * Points process-wide environment variables at a fresh folder for as long as a TempHome lives, so
 * overlapping instances must be destroyed in reverse order of construction. Files are written
 * first and dated afterwards, because a later write_file would replace the time given by
 * set_mtime.
 */
#pragma once
// A temporary folder with its own HOME and XDG folders, restored afterwards, and small file helpers.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vault_test {

namespace fs = std::filesystem;

class TempHome {
 public:
  TempHome() {
    char tmpl[] = "/tmp/qv-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      const char* old = ::getenv(v);
      // Copies the value, since the setenv calls below may invalidate getenv's pointer; nullopt
      // keeps an unset variable distinct from an empty one.
      saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(dir_ / "home" / ".config");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home" / ".config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (dir_ / "home" / ".cache").c_str(), 1);
  }
  ~TempHome() {
    for (auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  fs::path home() const { return dir_ / "home"; }

 private:
  fs::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Truncation rewrites an existing file in place, so its inode stays the same.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets a file's modification time to `seconds` since the epoch.
inline void set_mtime(const fs::path& p, long seconds, long nanos = 0) {
  // Access time first, then modification time.
  struct timespec ts[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vault_test
