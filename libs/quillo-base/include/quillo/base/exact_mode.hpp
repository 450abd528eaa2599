#pragma once
// Files and folders made with exactly the permission bits asked for, whatever the umask: what
// holds a copy of private text must never be made more readable than it, and a umask that takes
// the owner's bits away must not leave a folder the writer cannot use.

#include <sys/types.h>

#include <string_view>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"

namespace quillo::fs {

// Creates the new file `name` in `dir` (O_CREAT | O_EXCL | O_CLOEXEC added to `flags`), opened
// for writing as `flags` say, with exactly the bits `mode` (of 07777): it is created 0600 at most
// and given `mode` on its descriptor before the caller writes a byte. Errors carry their errno
// (EEXIST when the name is taken); a file made and then refused its mode is removed again.
Result<UniqueFd> create_with_mode(const Folder& dir, std::string_view name, int flags, mode_t mode);

// The folder `name` in `parent`, opened without following a link (ELOOP; another kind of file:
// ENOTDIR). When it is missing it is made with exactly the bits `mode`, set on its descriptor,
// and `made` (when given) is set; a folder that is there already is opened as it is.
Result<Folder> folder_with_mode(const Folder& parent, std::string_view name, mode_t mode, bool* made = nullptr);

}  // namespace quillo::fs
