#include "state.hpp"

#include <condition_variable>

namespace quillo::mcp {

std::unique_ptr<VaultState> VaultState::open(std::filesystem::path root) {
  return std::make_unique<VaultState>(std::move(root));
}

void VaultState::refresh() {}

void VaultState::note_written(const std::filesystem::path&, const std::string&) {}
void VaultState::note_removed(const std::filesystem::path&) {}
void VaultState::note_moved(const std::filesystem::path&, const std::filesystem::path&) {}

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
