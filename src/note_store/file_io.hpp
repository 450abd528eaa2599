#pragma once
// How the note store and local history reach their files, and the small file helpers they
// share. Failures carry the system error's own message.
//
// With a vault, an operation opens the vault once at its start (`OpenVault`) and reaches every
// folder it works in from that one descriptor, a component at a time without following links
// (`Folder`). A note's folder is located once, with the links of its existing part resolved, so
// a link that stays inside the vault still leads where it leads; a link swapped in after that is
// refused, never followed out. The history store is the vault's own and is walked by name.
// Without a vault, paths are used as given.

#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/note_store/vault_ref.hpp"

namespace quillo::note_store::detail {

// The vault of one operation.
struct OpenVault {
  std::filesystem::path given;  // as the caller named it: history folders and journal paths use it
  std::optional<fs::RootFolder> own;
  const fs::RootFolder* borrowed = nullptr;  // the caller's, when it opened the vault
  const StoreEnv* env = nullptr;             // the caller's, when it named one
  const fs::RootFolder& root() const { return borrowed ? *borrowed : *own; }
};

// The environment of an operation in `vault`: the one its caller named, else an empty one (also
// without a vault).
const StoreEnv& env_of(const OpenVault* vault);

// Called at each point where a crash may stop a write.
inline void at_crash_point(const StoreEnv& env) {
  if (env.crash_point) env.crash_point();
}

// One line of what the operation found, to the environment's sink.
inline void say_line(const StoreEnv& env, std::string_view line) { report_line(env.report, line); }

// The vault when one is given, opened unless the caller passed it open; a failure is the system
// error.
Result<std::optional<OpenVault>> open_vault(const VaultRef& vault);

// "Refusing to write outside the vault: {}".
Error refused(const std::filesystem::path& path);

// A folder an operation works in.
class Folder {
 public:
  // Used by its path; "" is the current folder.
  explicit Folder(std::filesystem::path shown) : shown_(std::move(shown)) {}
  // `rel` below the vault's root, named `shown` in messages and in the paths handed back.
  Folder(const OpenVault& vault, std::filesystem::path shown, std::filesystem::path rel)
      : shown_(std::move(shown)), vault_(&vault), rel_(std::move(rel)) {}

  const std::filesystem::path& shown() const { return shown_; }
  const OpenVault* vault() const { return vault_; }
  const std::filesystem::path& rel() const { return rel_; }
  Folder parent() const;
  std::string name() const;
  // False for the vault's root and for a path without a parent.
  bool has_parent() const;

  // Opens it; with `create`, missing folders are made first (mode 0777 less the umask). A
  // failure is the system error with its errno (ELOOP: a link on the way below a vault).
  Result<fs::Folder> open_raw(bool create) const;
  // The same, with a link on the way below a vault, or a "." or ".." in the way, refused(shown).
  Result<fs::Folder> open(bool create) const;
  // The error open() makes of open_raw()'s.
  Error failure(const Error& raw) const;

  // Flags for a file in it: below a vault a link is never opened or looked through.
  int open_flags() const { return vault_ ? O_NOFOLLOW : 0; }
  bool follows_links() const { return !vault_; }

 private:
  std::filesystem::path shown_;
  const OpenVault* vault_ = nullptr;
  std::filesystem::path rel_;
};

// A file the store writes (a note, the starred list), located once for the operation.
struct NoteFile {
  std::filesystem::path path;  // as given
  Folder folder;               // its folder
  std::string name;            // its last component
  bool has_parent = true;      // false for "" and "/": no folder to write in
};

// The one check of an operation. With a vault, the folder's existing part with its links
// resolved must lie inside the vault, and the file must not be a link or be named "." or "..":
// otherwise refused() naming the folder, or the file when the file itself is the fault.
Result<NoteFile> locate_note(const std::filesystem::path& note, const OpenVault* vault);

// fsync of an open file.
Status sync_fd(int fd);

// True when the open file holds exactly `text`, read from its start through a small buffer: a
// check against a text in hand that copies nothing of the file.
using quillo::fs::holds_exactly;

std::string path_text(const std::filesystem::path& path);

}  // namespace quillo::note_store::detail
