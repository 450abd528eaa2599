// Moves and deletions written ahead. A move is three changes (the note's name, its history
// folder's name, the starred list) and a deletion two (the note, the list); a crash between them
// would leave a history under the old name or a star on a note that is no longer there. So when
// there is more than one change to make, a record naming them all goes first:
//
//   "quillo pending change 1\n"
//   "<move|delete> <device> <inode> <has list 0|1> <length of each of the 9 fields>
//    <sha-256 of the fields>\n"   (one line)
//   "<sha-256 of the two lines above>\n" <the fields, one after the other>
//
// the fields being the note's folder and name before, after, its history folder before and
// after (all below the vault, the note's folders with their links resolved), the list's file, its
// text before and after. Each change is synced before the next is made, and the record is
// removed, synced, after the last, so a crash or a power loss leaves one of these:
//
//   no record                          nothing changed, or everything did
//   a record, the note where it was    nothing changed: the record is dropped
//   a record, the note moved or gone   the rest is finished: the history moved when nothing
//                                      else took its place, the list rewritten when it still
//                                      holds the text before
//
// Recovery changes nothing that it cannot tell is the change's own: the note is known by its
// identity, a history is carried only to a free name and only when no note has taken the old
// one, and a list that holds neither text is someone's save.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>

#include "file_io.hpp"
#include "internal.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/note_store/note_store.hpp"

namespace quillo::note_store {

namespace detail {
namespace {

using std::filesystem::path;

constexpr std::string_view kMagic = "quillo pending change 1\n";
constexpr const char* kChangeTmpName = ".pending-change.tmp";
constexpr const char* kChangeRefusedName = ".pending-change.refused";
constexpr std::size_t kFields = 9;
constexpr std::size_t kDigestHex = 64;
// Two texts of the list and a few paths.
constexpr std::uint64_t kMaxRecordBytes = 2 * std::uint64_t(fs::kReadLimit) + 64 * 1024;

std::array<std::string, kFields> fields_of(const ChangeRecord& r) {
  return {r.from_folder.native(), r.from_name, r.to_folder.native(), r.to_name,
          r.history_from.native(), r.history_to.native(),
          r.list ? r.list->file.native() : std::string(), r.list ? r.list->before : std::string(),
          r.list ? r.list->after : std::string()};
}

std::string record_bytes(const ChangeRecord& r) {
  const auto fields = fields_of(r);
  std::string body;
  for (const std::string& f : fields) body += f;
  std::string line = r.kind == ChangeRecord::Kind::move ? "move" : "delete";
  for (const std::uint64_t n : {r.device, r.inode, std::uint64_t(r.list ? 1 : 0)}) line += " " + std::to_string(n);
  for (const std::string& f : fields) line += " " + std::to_string(f.size());
  line += " " + filesystem::hash(body) + "\n";
  const std::string head = std::string(kMagic) + line;
  return head + filesystem::hash(head) + "\n" + body;
}

bool take_word(std::string_view& in, char end, std::string_view& out) {
  const std::size_t at = in.find(end);
  if (at == std::string_view::npos || at == 0) return false;
  out = in.substr(0, at);
  in.remove_prefix(at + 1);
  return true;
}

bool take_number(std::string_view& in, char end, std::uint64_t& out) {
  std::string_view word;
  if (!take_word(in, end, word)) return false;
  const auto [next, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  return ec == std::errc() && next == word.data() + word.size();
}

// None when the bytes are not a whole, sound record.
std::optional<ChangeRecord> parse_record(std::string_view bytes) {
  if (bytes.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view in = bytes.substr(kMagic.size());
  std::string_view kind, body_digest, own;
  ChangeRecord r;
  std::uint64_t has_list = 0;
  std::array<std::uint64_t, kFields> sizes{};
  if (!take_word(in, ' ', kind) || !take_number(in, ' ', r.device) || !take_number(in, ' ', r.inode) ||
      !take_number(in, ' ', has_list))
    return std::nullopt;
  for (std::uint64_t& n : sizes)
    if (!take_number(in, ' ', n)) return std::nullopt;
  if (!take_word(in, '\n', body_digest) || body_digest.size() != kDigestHex) return std::nullopt;
  const std::size_t head = bytes.size() - in.size();
  if (!take_word(in, '\n', own) || own != filesystem::hash(bytes.substr(0, head))) return std::nullopt;
  if (in.size() > kMaxRecordBytes || filesystem::hash(in) != body_digest) return std::nullopt;
  std::array<std::string, kFields> fields;
  for (std::size_t i = 0; i < kFields; ++i) {
    if (sizes[i] > in.size()) return std::nullopt;
    fields[i] = std::string(in.substr(0, static_cast<std::size_t>(sizes[i])));
    in.remove_prefix(static_cast<std::size_t>(sizes[i]));
  }
  if (!in.empty() || has_list > 1) return std::nullopt;
  if (kind == "move")
    r.kind = ChangeRecord::Kind::move;
  else if (kind == "delete")
    r.kind = ChangeRecord::Kind::remove;
  else
    return std::nullopt;
  r.from_folder = fields[0];
  r.from_name = fields[1];
  r.to_folder = fields[2];
  r.to_name = fields[3];
  r.history_from = fields[4];
  r.history_to = fields[5];
  if (has_list) r.list = ListRewrite{fields[6], fields[7], fields[8]};
  return r;
}

OpenVault borrowed(const fs::RootFolder& root, const StoreEnv& env) {
  return OpenVault{root.path(), std::nullopt, &root, &env};
}

Folder store_folder(const OpenVault& vault) {
  return Folder(vault, vault.given / kHistoryFolderName, kHistoryFolderName);
}

// The store's history folder named by `rel` (below the vault).
Folder vault_folder(const OpenVault& vault, const path& rel) { return Folder(vault, vault.given / rel, rel); }

// A note's entry: its folder below the vault with the links on the way resolved, and its name.
struct Entry {
  path folder;
  std::string name;
};

Result<Entry> entry_of(const fs::RootFolder& root, const path& note) {
  const path up = note.parent_path();
  auto rel = root.locate(up.empty() ? path(".") : up);
  if (!rel.ok()) return std::move(rel).error();
  if (!*rel || note.filename().empty()) return refused(note);
  return Entry{std::move(**rel), note.filename().native()};
}

// The status of the entry itself, reached from the vault without following a link.
std::optional<struct stat> status_at(const fs::RootFolder& root, const path& folder, const std::string& name) {
  auto dir = root.folder(folder);
  if (!dir.ok()) return std::nullopt;
  auto st = dir->stat(name, false);
  if (!st.ok()) return std::nullopt;
  return *st;
}

bool is_record_note(const std::optional<struct stat>& st, const ChangeRecord& r) {
  return st && static_cast<std::uint64_t>(st->st_dev) == r.device && static_cast<std::uint64_t>(st->st_ino) == r.inode;
}

Status remove_record(const fs::Folder& store, const StoreEnv& env) {
  QUILLO_TRY(store.unlink(kPendingChangeName));
  at_crash_point(env);
  // Synced: a record that came back after a power loss would be finished a second time, over
  // whatever was made since.
  QUILLO_TRY(store.sync());
  at_crash_point(env);
  return {};
}

void say(const OpenVault& vault, const ChangeRecord& r, const std::string& what) {
  const path from = r.from_folder / r.from_name;
  const std::string name = r.kind == ChangeRecord::Kind::move ? "move of " : "deletion of ";
  say_line(env_of(&vault),
           "Interrupted " + name + path_text(from) +
               (r.kind == ChangeRecord::Kind::move ? " to " + path_text(r.to_folder / r.to_name) : std::string()) +
               ": " + what);
}

// The record in the open store: none when there is none; a refusal (why) when what is there is
// no sound record.
struct Read {
  std::optional<ChangeRecord> record;
  std::string refused;
};

Result<Read> read_record(const fs::Folder& store) {
  const auto entry = store.stat(kPendingChangeName, false);
  if (!entry) return entry.error().is(ENOENT) ? Read{} : Read{std::nullopt, "cannot be read"};
  if (!S_ISREG(entry->st_mode)) return Read{std::nullopt, "is not a regular file"};
  auto opened = store.open_regular(kPendingChangeName, kMaxRecordBytes);
  if (!opened) {
    if (opened.error().is(ENOENT)) return Read{};
    if (opened.error().is(EISDIR) || opened.error().is(EINVAL) || opened.error().is(EFBIG))
      return Read{std::nullopt, "is no record of a change"};
    return Read{std::nullopt, "cannot be read"};
  }
  auto bytes = fs::read_all(opened->fd.get(), static_cast<std::size_t>(kMaxRecordBytes));
  if (!bytes) return Read{std::nullopt, "cannot be read"};
  auto record = parse_record(*bytes);
  if (!record) return Read{std::nullopt, "is damaged"};
  return Read{std::move(record), {}};
}

// The list rewritten when it still holds the text from before the change; the text after it
// already there is the rewrite done.
void finish_list(const OpenVault& vault, const ChangeRecord& r) {
  if (!r.list) return;
  const path file = vault.given / r.list->file;
  // A rewrite of the list that the crash stopped is settled first (the caller holds the lock).
  auto located = locate_note(file, &vault);
  if (located.ok()) (void)recover_pending_write(*located);
  auto now = vault.root().read_text(r.list->file, fs::Links::none);
  if (now.ok() && *now == r.list->after) return;
  if (!now.ok() || *now != r.list->before) {
    say(vault, r, "the starred list was changed since, and left as it is");
    return;
  }
  auto written = rewrite_if_holding(file, r.list->before, r.list->after, VaultRef(vault.root(), env_of(&vault)));
  if (!written.ok())
    say(vault, r, "the starred list could not be saved (" + written.error().message() + ")");
  else if (!*written)
    say(vault, r, "the starred list was changed since, and left as it is");
}

// The rest of a change whose note has changed.
void finish(const OpenVault& vault, const ChangeRecord& r) {
  const fs::RootFolder& root = vault.root();
  if (r.kind == ChangeRecord::Kind::move) {
    // A name the note still has at its old place (a rename half kept by the file system) goes.
    if (auto dir = root.folder(r.from_folder); dir.ok()) {
      if (is_record_note(status_at(root, r.from_folder, r.from_name), r) && dir->unlink(r.from_name).ok())
        (void)dir->sync();
    }
    if (!r.history_from.empty()) {
      if (status_at(root, r.from_folder, r.from_name)) {
        say(vault, r, "a note was made at the old path since; the history there was left to it");
      } else {
        auto moved = move_history(vault_folder(vault, r.history_from), vault_folder(vault, r.history_to));
        if (!moved.ok()) say(vault, r, "its history could not be moved (" + moved.error().message() + ")");
      }
    }
  }
  finish_list(vault, r);
}

}  // namespace

Status write_change_record(const OpenVault& vault, const ChangeRecord& record) {
  auto store = open_making(store_folder(vault));
  if (!store.ok()) return std::move(store).error();
  // The temporary name is the record's own: one a crash left behind is ours to replace.
  if (Status stale = store->unlink(kChangeTmpName); !stale.ok() && !stale.error().is(ENOENT)) return stale;
  auto opened = store->open(kChangeTmpName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!opened.ok()) return std::move(opened).error();
  fs::UniqueFd fd = std::move(*opened);
  Status written = fs::write_all_and_sync(fd.get(), record_bytes(record));
  fd.reset();
  const StoreEnv& env = env_of(&vault);
  at_crash_point(env);
  if (written.ok()) written = store->rename_noreplace(kChangeTmpName, *store, kPendingChangeName);
  if (!written.ok()) {
    (void)store->unlink(kChangeTmpName);
    return written;
  }
  at_crash_point(env);
  QUILLO_TRY(store->sync());
  at_crash_point(env);
  return {};
}

Status recover_change_locked(const OpenVault& vault) {
  auto store = vault.root().folder(kHistoryFolderName);
  // No store, or none of the vault's own: no record of ours.
  if (!store.ok()) {
    const Error& e = store.error();
    return e.is(ENOENT) || e.is(ELOOP) || e.is(ENOTDIR) ? Status() : std::move(store).error();
  }
  if (const auto tmp = store->stat(kChangeTmpName, false); tmp.ok() && S_ISREG(tmp->st_mode))
    (void)store->unlink(kChangeTmpName);
  auto read = read_record(*store);
  if (!read.ok()) return std::move(read).error();
  if (!read->record) {
    if (read->refused.empty()) return {};
    const auto moved = set_record_aside(*store, kPendingChangeName, kChangeRefusedName);
    say_line(env_of(&vault), "Interrupted move or deletion: the record in the history store " + read->refused + "; " +
                                 (moved.ok() ? "it was set aside as " + *moved
                                             : "it could not be set aside (" + moved.error().message() + ")") +
                                 " and the vault left as it is.");
    return {};
  }
  const ChangeRecord& r = *read->record;
  const fs::RootFolder& root = vault.root();
  const bool at_from = is_record_note(status_at(root, r.from_folder, r.from_name), r);
  if (r.kind == ChangeRecord::Kind::move) {
    if (is_record_note(status_at(root, r.to_folder, r.to_name), r))
      finish(vault, r);
    else if (!at_from)
      say(vault, r, "the note is at neither path now; the vault was left as it is");
  } else if (!at_from) {
    finish(vault, r);
  }
  return remove_record(*store, env_of(&vault));
}

}  // namespace detail

using detail::ChangeRecord;
using detail::Folder;
using detail::OpenVault;

Status make_folders(const fs::RootFolder& vault, const std::filesystem::path& folder) {
  auto rel = vault.locate(folder.empty() ? std::filesystem::path(".") : folder);
  if (!rel.ok()) return std::move(rel).error();
  if (!*rel) return detail::refused(folder);
  auto dir = vault.folder(std::filesystem::path());
  if (!dir.ok()) return std::move(dir).error();
  for (const auto& part : **rel) {
    auto next = dir->folder(part);
    if (!next.ok() && next.error().is(ENOENT)) {
      // A note's folder, with the mode a note's folder gets; its name made durable in the one above.
      next = dir->folder(part, mode_t(0777));
      if (next.ok()) QUILLO_TRY(dir->sync());
    }
    if (!next.ok()) return std::move(next).error();
    dir = std::move(next);
  }
  return {};
}

namespace {

// The note's entry, opened for a change once any change a crash stopped is settled (its record's
// name is the one this change uses): its folder, and the record with the note's identity.
struct Opened {
  detail::Entry entry;
  fs::Folder dir;
  ChangeRecord record;
};

Result<Opened> open_for_change(const OpenVault& v, const std::filesystem::path& note, ChangeRecord::Kind kind,
                               const ListRewriteFor& list) {
  QUILLO_TRY(detail::recover_change_locked(v));
  auto at = detail::entry_of(v.root(), note);
  if (!at.ok()) return std::move(at).error();
  auto dir = v.root().folder(at->folder);
  if (!dir.ok()) return std::move(dir).error();
  auto st = dir->stat(at->name, false);
  if (!st.ok()) return std::move(st).error();
  Opened out{std::move(*at), std::move(*dir), {}};
  out.record.kind = kind;
  out.record.device = static_cast<std::uint64_t>(st->st_dev);
  out.record.inode = static_cast<std::uint64_t>(st->st_ino);
  out.record.from_folder = out.entry.folder;
  out.record.from_name = out.entry.name;
  if (list) out.record.list = list();
  return out;
}

// The record of a change whose first step failed: nothing changed.
void drop_record(const OpenVault& v) {
  if (auto store = v.root().folder(kHistoryFolderName); store.ok()) (void)detail::remove_record(*store, detail::env_of(&v));
}

// The list given the change's edit. A list that another program saved since the edit was made of
// it gets the edit made afresh of what it holds now: that save is never written over. One saved
// again in between is left as it is.
Status write_list(const OpenVault& v, const ListRewrite& list, const ListRewriteFor& rewrite) {
  const fs::RootFolder& vault = v.root();
  const VaultRef ref(vault, detail::env_of(&v));
  auto written = detail::rewrite_if_holding(vault.path() / list.file, list.before, list.after, ref);
  if (!written.ok()) return std::move(written).error();
  if (*written) return {};
  // None: no entry of the list as it is now changes, or it cannot be read, which the caller of
  // `rewrite` is told.
  const std::optional<ListRewrite> again = rewrite();
  if (!again) return {};
  written = detail::rewrite_if_holding(vault.path() / again->file, again->before, again->after, ref);
  if (!written.ok()) return std::move(written).error();
  if (!*written) return Error("it changed on disk while it was saved, and was left as it is");
  return {};
}

// The last steps of a change whose note changed: the list rewritten, the record removed.
Result<NoteChangeDone> finish_change(const OpenVault& v, const std::optional<ListRewrite>& list,
                                     const ListRewriteFor& rewrite, bool written_ahead) {
  NoteChangeDone done;
  if (list) {
    done.list = write_list(v, *list, rewrite);
    if (!done.list.ok()) done.list = Error("Could not save the starred notes: " + done.list.error().to_string());
  }
  if (written_ahead) {
    auto store = v.root().folder(kHistoryFolderName);
    if (!store.ok()) return std::move(store).error();
    QUILLO_TRY(detail::remove_record(*store, detail::env_of(&v)));
  }
  return done;
}

}  // namespace

Result<NoteChangeDone> move_note(const fs::RootFolder& vault, const StoreEnv& env, const std::filesystem::path& from,
                                 const std::filesystem::path& to, const ListRewriteFor& rewrite) {
  const OpenVault v = detail::borrowed(vault, env);
  auto src = open_for_change(v, from, ChangeRecord::Kind::move, rewrite);
  if (!src.ok()) return std::move(src).error();
  auto dst = detail::entry_of(vault, to);
  if (!dst.ok()) return std::move(dst).error();
  auto dst_dir = vault.folder(dst->folder);
  if (!dst_dir.ok()) return std::move(dst_dir).error();
  ChangeRecord& r = src->record;
  const std::optional<ListRewrite>& list = r.list;
  r.to_folder = dst->folder;
  r.to_name = dst->name;
  std::optional<Folder> history_from, history_to;
  if (!is_quillo_history_path(from)) {
    history_from = detail::history_folder(from, &v, src->entry.folder);
    history_to = detail::history_folder(to, &v, dst->folder);
    const auto parent = history_from->parent().open_raw(false);
    const auto there = parent.ok() ? parent->stat(history_from->name(), false) : Result<struct stat>(os_error(ENOENT));
    if (there.ok() && S_ISDIR(there->st_mode)) {
      r.history_from = history_from->rel();
      r.history_to = history_to->rel();
    } else {
      history_from.reset();
    }
  }
  // The rename alone needs no record: a crash leaves it done or not.
  const bool written_ahead = history_from || list;
  if (written_ahead) QUILLO_TRY(detail::write_change_record(v, r));
  if (Status moved = src->dir.rename_noreplace(src->entry.name, *dst_dir, dst->name); !moved.ok()) {
    if (written_ahead) drop_record(v);
    return std::move(moved).error();
  }
  detail::at_crash_point(env);
  QUILLO_TRY(dst_dir->sync());
  if (src->entry.folder != dst->folder) QUILLO_TRY(src->dir.sync());
  detail::at_crash_point(env);
  // A history that could not be carried keeps the record: the next recovery carries it once it
  // can, before a new note at the old path could take it.
  Status history;
  if (history_from) {
    if (auto carried = detail::move_history(*history_from, *history_to); !carried.ok())
      history = std::move(carried).error();
  }
  auto done = finish_change(v, list, rewrite, written_ahead && history.ok());
  if (done.ok()) done->history = std::move(history);
  return done;
}

Result<NoteChangeDone> delete_note(const fs::RootFolder& vault, const StoreEnv& env, const std::filesystem::path& note,
                                   const ListRewriteFor& rewrite) {
  const OpenVault v = detail::borrowed(vault, env);
  auto at = open_for_change(v, note, ChangeRecord::Kind::remove, rewrite);
  if (!at.ok()) return std::move(at).error();
  const std::optional<ListRewrite>& list = at->record.list;
  // The removal alone needs no record.
  const bool written_ahead = list.has_value();
  if (written_ahead) QUILLO_TRY(detail::write_change_record(v, at->record));
  if (Status removed = at->dir.unlink(at->entry.name); !removed.ok()) {
    if (written_ahead) drop_record(v);
    return std::move(removed).error();
  }
  detail::at_crash_point(env);
  QUILLO_TRY(at->dir.sync());
  detail::at_crash_point(env);
  return finish_change(v, list, rewrite, written_ahead);
}

Status recover_pending_change(const VaultRef& vault) {
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return opened.error().is(ENOENT) ? Status() : std::move(opened).error();
  if (!*opened) return {};
  const OpenVault& v = **opened;
  // The lock only when there is work: the app may hold it for a while.
  auto store = v.root().folder(kHistoryFolderName);
  if (!store.ok()) return {};
  if (!store->stat(detail::kPendingChangeName, false).ok() && !store->stat(".pending-change.tmp", false).ok())
    return {};
  auto lock = filesystem::vault_write_lock(vault.path());
  if (!lock.ok()) return Error(lock.error().message());
  return detail::recover_change_locked(v);
}

}  // namespace quillo::note_store
