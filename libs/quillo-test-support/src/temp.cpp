/*
 * Builds the surroundings a test runs in and takes them down again: temporary folders, environment
 * variables, a private home and whole-file helpers. TestHome joins a TempDir with a ScopedEnv, and
 * child_env passes the same home to programs. Trees deeper than PATH_MAX are made and removed one
 * name at a time through folder descriptors, which TempDir falls back on when a normal removal
 * fails. Most failures throw, but destructors don't let them out.
 */
#include "quillo/test_support/temp.hpp"

#include <iostream>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

// Declared outside the namespace so that it names the C library's own variable.
extern char** environ;

namespace quillo::test_support {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  // mkdtemp overwrites the six X in place, so this string is first the pattern and then the
  // folder's real name.
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Access is given when a folder is visited, before the iterator steps into it. Links are left
    // out because the change would follow them to a target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // A tree deeper than PATH_MAX is left by remove_all: taken apart by descriptor.
  if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) && fs::exists(path_)) {
    // A throw out of a destructor ends the test run: what cannot be removed is said and left.
    try {
      remove_below(path_);
    } catch (const std::exception& e) {
      std::cerr << "could not remove the test folder " << path_.string() << ": " << e.what() << "\n";
      return;
    }
    // remove_below empties the folder but leaves it standing.
    fs::remove(path_, ec);
  }
}

ScopedEnv::~ScopedEnv() {
  // Undone in reverse because a name may be saved twice. With X=a, setting b and then c saves a
  // and b; going backwards restores b first and a last.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else ::unsetenv(it->first.c_str());
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Null means unset and is kept apart from an empty value, so that the variable is removed again
  // and not left empty. The text is copied, as a later setenv may overwrite it.
  const char* old = ::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

// Members are destroyed in reverse order of declaration, so env_ puts the variables back before
// dir_ removes the folder they point to.
TestHome::TestHome(std::string_view prefix) : dir_(prefix) {
  for (const fs::path& p : {home(), config(), cache()}) fs::create_directories(p);
  env_.set("HOME", home().string());
  env_.set("XDG_CONFIG_HOME", config().string());
  env_.set("XDG_CACHE_HOME", cache().string());
  env_.set("TZ", "UTC");
}

void TestHome::write_config(std::string_view json) const {
  // The temporary name, config.json.tmp, lies in the same folder, which keeps the rename on one
  // file system. write_file makes that folder if needed.
  fs::path tmp = config_file();
  tmp += ".tmp";
  write_file(tmp, json);
  fs::rename(tmp, config_file());
}

void TestHome::set_smart_search(bool on) const {
  write_config(on ? R"({"smart_search_enabled":true})" : R"({"smart_search_enabled":false})");
}

void TestHome::remove_config() const {
  // Taking the error code makes a missing settings file no failure.
  std::error_code ec;
  fs::remove(config_file(), ec);
}

std::vector<std::string> TestHome::child_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string_view s = *p;
    // rfind from position 0 tests for a prefix. All XDG_ names go, also those this home doesn't
    // set, such as XDG_DATA_HOME, so the real user's folders don't leak in.
    if (s.rfind("HOME=", 0) == 0 || s.rfind("XDG_", 0) == 0 || s.rfind("TZ=", 0) == 0) continue;
    e.emplace_back(s);
  }
  for (std::string v : {"HOME=" + home().string(), "XDG_CONFIG_HOME=" + config().string(),
                        "XDG_CACHE_HOME=" + cache().string(), std::string("TZ=UTC")})
    e.push_back(std::move(v));
  e.insert(e.end(), extra.begin(), extra.end());
  return e;
}

void write_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  // The stream buffers, so a full disk may show only at the flush. A failed open is caught here
  // too.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// Removes everything below the open folder `at`.
void remove_below_fd(int at) {
  // closedir closes the descriptor given to fdopendir. A duplicate is handed over so that `at`
  // still works for the calls below.
  DIR* listing = ::fdopendir(::fcntl(at, F_DUPFD_CLOEXEC, 0));
  if (!listing) throw std::runtime_error("cannot list a folder to remove");
  // Names are gathered and the listing closed before anything is removed, so deletions don't
  // disturb the reading and fewer descriptors stay open on the way down.
  std::vector<std::pair<std::string, bool>> entries;
  while (const struct dirent* d = ::readdir(listing)) {
    const std::string n = d->d_name;
    if (n != "." && n != "..") entries.emplace_back(n, d->d_type == DT_DIR);
  }
  ::closedir(listing);
  for (const auto& [n, folder] : entries) {
    if (folder) {
      // Opened relative to `at`, so the length of the whole path doesn't matter. A link in the
      // folder's place is refused, not followed.
      const int below = ::openat(at, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (below < 0) throw std::runtime_error("cannot open " + n + " to remove it");
      remove_below_fd(below);
      ::close(below);
    }
    // A folder can be unlinked only when empty, so this comes after the descent into it.
    if (::unlinkat(at, n.c_str(), folder ? AT_REMOVEDIR : 0) != 0) throw std::runtime_error("cannot remove " + n);
  }
}

}  // namespace

fs::path path_over_path_max() {
  fs::path rel;
  // Each name adds 200 letters and a slash. With PATH_MAX at 4096, 20 names give 4019 characters
  // and the 21st, of the letter u, brings 4220 and ends the loop.
  for (char c = 'a'; rel.native().size() <= PATH_MAX; ++c) rel /= std::string(200, c);
  return rel;
}

void write_file_below(const fs::path& base, const fs::path& rel, std::string_view bytes) {
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw std::runtime_error("cannot open " + base.string());
  for (const auto& name : rel.parent_path()) {
    // A folder that is already there is fine, so several files can share the way down.
    if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + name.string());
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    if (next < 0) throw std::runtime_error("cannot open " + name.string());
    // Only the deepest folder reached stays open; the one above was closed as soon as the next was
    // opened.
    at = next;
  }
  const int file = ::openat(at, rel.filename().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ::close(at);
  if (file < 0) throw std::runtime_error("cannot write " + rel.filename().string());
  // A short write counts as a failure and is not continued.
  const bool whole = ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(file);
  if (!whole) throw std::runtime_error("cannot write " + rel.filename().string());
}

void remove_below(const fs::path& base) {
  const int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) throw std::runtime_error("cannot open " + base.string());
  remove_below_fd(at);
  ::close(at);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Stream buffer iterators take the bytes as they are, so white space is not skipped and an empty
  // file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_mtime(const fs::path& path, long seconds, long nanos) {
  // The first entry is the access time and the second the modification time.
  struct timespec ts[2] = {{seconds, nanos}, {seconds, nanos}};
  if (::utimensat(AT_FDCWD, path.c_str(), ts, 0) != 0)
    throw std::runtime_error("cannot set the times of " + path.string());
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace quillo::test_support
