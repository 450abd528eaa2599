/*
 * Turns a caller's path into a folder and a file name for later steps, checking the vault's bounds
 * when there is one. The vault is opened first, the note's folder is then resolved against its
 * root, and the resulting Folder opens itself by its path below that root. A Folder keeps a
 * pointer to the OpenVault, which must therefore outlive it and stay in place.
 */
#include "file_io.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "quillo/base/utf8.hpp"

namespace quillo::note_store::detail {

Result<std::optional<OpenVault>> open_vault(const VaultRef& vault) {
  if (!vault) return std::optional<OpenVault>();
  // The caller's open root is only pointed to, so it must outlive the result.
  if (vault.open()) return std::optional<OpenVault>(OpenVault{vault.path(), std::nullopt, vault.open(), vault.env()});
  auto root = fs::RootFolder::open(vault.path());
  if (!root.ok()) return std::move(root).error();
  return std::optional<OpenVault>(OpenVault{vault.path(), std::move(*root), nullptr, vault.env()});
}

const StoreEnv& env_of(const OpenVault* vault) {
  static const StoreEnv none;
  return vault && vault->env ? *vault->env : none;
}

Error refused(const std::filesystem::path& path) {
  return Error("Refusing to write outside the vault: " + path_text(path));
}

Folder Folder::parent() const {
  if (!vault_) return Folder(shown_.parent_path());
  return Folder(*vault_, shown_.parent_path(), rel_.parent_path());
}

// Links are already resolved in rel_, so its last component can differ from that of shown_; at the
// vault's root it is empty.
std::string Folder::name() const { return (vault_ ? rel_ : shown_).filename().native(); }

bool Folder::has_parent() const {
  if (vault_) return !rel_.empty();
  const auto up = shown_.parent_path();
  // The parent of "/" is "/" itself, so an empty check alone would not stop there.
  return !up.empty() && up != shown_;
}

Result<fs::Folder> Folder::open_raw(bool create) const {
  if (vault_) return vault_->root().folder(rel_, create ? std::optional<mode_t>(0777) : std::nullopt);
  return fs::Folder::open_path(shown_, create);
}

Result<fs::Folder> Folder::open(bool create) const {
  auto folder = open_raw(create);
  if (folder) return folder;
  return failure(folder.error());
}

Error Folder::failure(const Error& raw) const {
  if (vault_ && (raw.is(ELOOP) || raw.is(EINVAL))) return refused(shown_);
  return raw;
}

Result<NoteFile> locate_note(const std::filesystem::path& note, const OpenVault* vault) {
  const bool has_parent = !note.empty() && note.has_relative_path();
  const std::filesystem::path up = has_parent ? note.parent_path() : std::filesystem::path();
  const std::string name = note.filename().native();
  if (!vault) return NoteFile{note, Folder(up), name, has_parent};
  if (!has_parent || name.empty() || name == "." || name == "..") return refused(note);
  // A bare "a.md" has an empty parent, so "." is located instead.
  auto rel = vault->root().locate(up.empty() ? std::filesystem::path(".") : up);
  if (!rel.ok()) return std::move(rel).error();
  if (!*rel) return refused(up.empty() ? std::filesystem::path(".") : up);
  // A folder that cannot be opened here, such as one not made yet, skips the link check and is
  // still accepted.
  if (auto folder = vault->root().folder(**rel)) {
    auto st = folder->stat(name, false);
    if (st && S_ISLNK(st->st_mode)) return refused(note);
  }
  return NoteFile{note, Folder(*vault, up, std::move(**rel)), name, true};
}

Status sync_fd(int fd) { return fs::sync(fd); }

std::string path_text(const std::filesystem::path& path) { return utf8::lossy(path.native()); }

}  // namespace quillo::note_store::detail
