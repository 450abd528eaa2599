#include "state.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

namespace quillo::mcp {

std::unique_ptr<VaultState> VaultState::open(std::filesystem::path root) {
  // The watcher is up before any note is read; then the whole-vault scan and the tag and link
  // indexes are built side by side (they share nothing).
  auto index = vault_index::VaultIndex::build(root);
  std::future<void> scan;
  try {
    scan = std::async(std::launch::async, [&index] { index.ensure_full_scan(); });
  } catch (const std::system_error&) {
    index.ensure_full_scan();  // no thread to spare
  }
  std::optional<aux_index::VaultAuxIndex> aux;
  try {
    aux.emplace(aux_index::VaultAuxIndex::build(root));
  } catch (...) {
    if (scan.valid()) scan.wait();
    throw;
  }
  if (scan.valid()) scan.get();
  return std::make_unique<VaultState>(std::move(root), std::move(index), std::move(*aux));
}

void VaultState::refresh() {
  // Snapshots share the index's entries until it changes; one held here would make the index
  // copy them all at the next change. Taking a new one is cheap.
  snapshot_.reset();
  vault_index::VaultChanges all;
  for (int pass = 1;; ++pass) {
    while (auto changes = index.poll_for_changes()) {
      for (auto& p : changes->paths) all.paths.push_back(std::move(p));
      for (auto& r : changes->renames) all.renames.push_back(std::move(r));
    }
    if (index.pending_path_count() == 0) break;
    // The index lets events settle for 100 ms from the first pending one.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    if (pass == 5) break;
  }
  if (all.paths.empty() && all.renames.empty()) return;
  aux.apply_changes(all);
}

const vault_index::VaultIndexSnapshot& VaultState::snapshot() {
  if (!snapshot_) snapshot_ = index.snapshot();
  return *snapshot_;
}

void VaultState::note_written(const std::filesystem::path& path, const std::string& text) {
  snapshot_.reset();
  index.rescan_paths({path});
  aux.update_note(path_text(path), text);
}

void VaultState::note_removed(const std::filesystem::path& path) {
  snapshot_.reset();
  index.rescan_paths({path});
  aux.remove_path(path_text(path));
}

void VaultState::note_moved(const std::filesystem::path& from, const std::filesystem::path& to) {
  snapshot_.reset();
  index.rescan_paths({from, to});
  aux.rename_path(path_text(from), path_text(to));
}

std::variant<VaultCell::Guard, RpcError> VaultCell::take() {
  Guard g(*this);
  if (broken_) return RpcError::internal("Vault state is unavailable.");
  g->refresh();
  return g;
}

namespace {
std::mutex g_writes_m;
std::condition_variable g_writes_cv;
unsigned long g_writes = 0;
bool g_exiting = false;
}  // namespace

NoteWriteScope::NoteWriteScope() {
  std::unique_lock l(g_writes_m);
  // Once the exit has begun a new write never starts; the process ends around it.
  g_writes_cv.wait(l, [] { return !g_exiting; });
  ++g_writes;
}

NoteWriteScope::~NoteWriteScope() {
  std::lock_guard l(g_writes_m);
  --g_writes;
  g_writes_cv.notify_all();
}

void finish_note_writes_for_exit() {
  std::unique_lock l(g_writes_m);
  g_exiting = true;
  g_writes_cv.wait(l, [] { return g_writes == 0; });
}

}  // namespace quillo::mcp
