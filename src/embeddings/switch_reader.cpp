#include "switch_reader.hpp"

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "quillo/base/fs.hpp"
#include "quillo/config/config.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::embeddings {
namespace {

// Longer than any file system's time granularity: a write after a read then always moves a time.
constexpr int64_t kSettledNs = 1'000'000'000;

int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

int64_t realtime_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns(t);
}

struct LastRead {
  bool reusable = false;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool on = false;

  bool matches(const std::string& p, const struct stat& st) const {
    return reusable && path == p && dev == st.st_dev && ino == st.st_ino && size == st.st_size &&
           mtime_ns == ns(st.st_mtim) && ctime_ns == ns(st.st_ctim);
  }
};

thread_local LastRead last;

}  // namespace

bool smart_search_on_now() {
  const std::string path = config::get_config_path().native();
  const auto status = quillo::fs::stat_path(path);
  if (!status) {
    last.reusable = false;
    return smart_search_enabled();
  }
  const struct stat& st = *status;
  if (last.matches(path, st)) return last.on;
  // The status is taken before the read: a change in between shows at the next call.
  const int64_t read_at = realtime_ns();
  const bool on = smart_search_enabled();
  last.path = path;
  last.dev = st.st_dev;
  last.ino = st.st_ino;
  last.size = st.st_size;
  last.mtime_ns = ns(st.st_mtim);
  last.ctime_ns = ns(st.st_ctim);
  last.on = on;
  last.reusable = last.mtime_ns < read_at - kSettledNs && last.ctime_ns < read_at - kSettledNs;
  return on;
}

}  // namespace quillo::embeddings
