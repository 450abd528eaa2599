#pragma once
// The served vault: its folder and path rules, the live note index and the tag and link index.
// One instance per process, behind the server's vault lock.

#include "paths.hpp"
#include "rpc/rpc.hpp"

#include <quillo/aux_index/aux_index.hpp>
#include <quillo/base/report.hpp>
#include <quillo/note_store/vault_ref.hpp>
#include <quillo/vault_index/vault_index.hpp>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace quillo::mcp {

class VaultState : public PathRules {
 public:
  // Full scan, tag and link indexes, watcher. Never fails. `report` takes the lines the note
  // store and the index have for the user (none: they are dropped).
  static std::unique_ptr<VaultState> open(std::filesystem::path root, Report report = {});

  // Applies the watcher's changes (at most five 120 ms settling waits).
  void refresh();

  // A tool's own change, applied to both indexes at once so that the next call sees it before
  // the watcher reports it. Paths are absolute; a moved or removed path may be a folder.
  void note_written(const std::filesystem::path& path, const std::string& text);
  void note_removed(const std::filesystem::path& path);
  void note_moved(const std::filesystem::path& from, const std::filesystem::path& to);

  VaultState(std::filesystem::path root, vault_index::VaultIndex index, aux_index::VaultAuxIndex aux)
      : PathRules(std::move(root)), index(std::move(index)), aux(std::move(aux)) {}

  // A snapshot of the note index, reused until the index changes.
  const vault_index::VaultIndexSnapshot& snapshot();

  // Whether every key of the snapshot is "<root>/<rest>" as remainder_under_root takes it, with
  // no "\\" in the rest: the relative paths are then the rests, in the keys' order. Worked out
  // once for each state of the index.
  bool keys_are_plain_paths();

  // Number of distinct tags in the vault's notes.
  size_t tag_count() const { return aux.tags().all_tags().size(); }

  vault_index::VaultIndex index;
  aux_index::VaultAuxIndex aux;
  // What the note store is handed with this vault: the program's sink, and the crash points at
  // which tests stop it.
  note_store::StoreEnv store_env;

  // The store's view of the open vault, in this state's environment.
  note_store::VaultRef store(const quillo::fs::RootFolder& root) const { return {root, store_env}; }

 private:
  std::optional<vault_index::VaultIndexSnapshot> snapshot_;
  uint64_t plain_keys_generation_ = 0;  // the index generation plain_keys_ holds for
  bool plain_keys_ = false;
};

// The vault lock with its broken mark: a tool body that ends in an exception while holding the
// lock leaves the state unusable for the rest of the process.
class VaultCell {
 public:
  explicit VaultCell(std::unique_ptr<VaultState> state) : state_(std::move(state)) {}

  class Guard {
   public:
    Guard(VaultCell& cell) : cell_(&cell), lock_(cell.m_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept
        : cell_(o.cell_), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {
      o.cell_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (cell_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        cell_->broken_ = true;
    }
    VaultState& operator*() const { return *cell_->state_; }
    VaultState* operator->() const { return cell_->state_.get(); }
    // Lets go of the lock early (a semantic search waits without it).
    void unlock() { lock_.unlock(); }
    void lock() { lock_.lock(); }

   private:
    VaultCell* cell_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The refreshed state, or -32603 "Vault state is unavailable." once broken.
  std::variant<Guard, RpcError> take();

 private:
  std::mutex m_;
  bool broken_ = false;  // under m_
  std::unique_ptr<VaultState> state_;
};

// Marks a note write in progress. The exit path waits for every write that has begun, and a
// write that would begin after the exit started never begins.
class NoteWriteScope {
 public:
  NoteWriteScope();
  ~NoteWriteScope();
  NoteWriteScope(const NoteWriteScope&) = delete;
  NoteWriteScope& operator=(const NoteWriteScope&) = delete;
};

// Called once on the way out: waits for the writes in progress and holds back new ones.
void finish_note_writes_for_exit();

}  // namespace quillo::mcp
