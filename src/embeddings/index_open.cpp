// Kept apart from index.cpp: only programs that write an index link the worker.

#include "quillo/embeddings/index.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "quillo/base/unique_fd.hpp"
#include "quillo/base/utf8.hpp"
#include "index_db.hpp"
#include "index_location.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "writer.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

namespace {

// The exclusive lock that one writer of a vault's index holds while it runs ("<db>.lock" beside
// the database, created with the database's folder); waits while another writer holds it, after
// calling `waiting` once.
Result<quillo::fs::UniqueFd> lock_index_runs(const std::filesystem::path& db_path,
                                             const std::function<void()>& waiting) {
  (void)make_index_folders(db_path.parent_path());  // a failure shows in the open
  fs::path lock_path = db_path;
  lock_path += ".lock";
  quillo::fs::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return os_error(errno).context("Could not open " + utf8::lossy(lock_path.native()));
  int rc;
  do {
    rc = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == EWOULDBLOCK) {
    if (waiting) waiting();
    do {
      rc = ::flock(fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) return os_error(errno).context("Could not lock " + utf8::lossy(lock_path.native()));
  return fd;
}

}  // namespace

Result<std::shared_ptr<VaultEmbeddingIndex>> VaultEmbeddingIndex::open(const fs::path& vault,
                                                                       const std::function<void()>& waiting,
                                                                       Report report) {
  if (!smart_search_enabled()) return Error(kSmartSearchOff);
  // One writer per vault: a second run waits here and then loads what the first one stored, so
  // nothing is embedded twice and neither run meets the other's locks.
  auto db_path = embedding_index_db_path(vault);
  if (!db_path) return std::move(db_path).error();
  auto run_lock = lock_index_runs(*db_path, waiting);
  if (!run_lock) return std::move(run_lock).error();
  auto loaded = load_writable_index(vault, report);
  if (!loaded) return std::move(loaded).error();
  WriterOptions options;
  options.report = std::move(report);
  options.run_lock = std::make_shared<const quillo::fs::UniqueFd>(std::move(*run_lock));
  return start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
}

}  // namespace quillo::embeddings
