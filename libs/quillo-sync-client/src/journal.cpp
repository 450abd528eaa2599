/*
 * Opens the vault's SQLite journal and reads and writes its JSON values: settings in `meta` by
 * key, file records in `files` by path. Opening prepares the folder, creates the database file
 * with owner-only permissions, lets SQLite open it, checks that the name still leads to the same
 * file, and only then creates the tables. A one-time fill of `object_refs` follows, remembered by
 * a flag in `meta`. Lookups tell a missing row, returned as none, from a stored value that cannot
 * be read, returned as an error.
 */
#include "quillo/journal/journal.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "first_text.hpp"

namespace quillo::journal {

namespace {

#include "journal_schema.inc"

// Stops at the first statement that fails. The batches run at every open, so each statement must
// also succeed on a database that already has its schema.
template <std::size_t N>
Status run_batch(sqlite::Connection& db, const char* const (&batch)[N]) {
  for (const char* sql : batch) QUILLO_TRY(db.exec(sql));
  return {};
}

}  // namespace

// ---- Records

Status read_json(const json::Value& v, ConflictResolution& out) {
  return json::read_enum(v, out,
                         {{"automatically_merge", ConflictResolution::AutomaticallyMerge},
                          {"create_conflict_file", ConflictResolution::CreateConflictFile}});
}

Status read_json(const json::Value& v, Configuration& out) {
  return json::read_whole(out, [&](Configuration& c) {
    return json::read_record(
        v, "struct Configuration",
        {json::required("server_url", c.server_url), json::required("vault_id", c.vault_id),
         json::required("device_id", c.device_id), json::required("device_name", c.device_name),
         json::required("paused", c.paused), json::required("exclusions", c.exclusions),
         json::field("conflict_resolution", c.conflict_resolution),
         json::required("root_device", c.root_device), json::required("root_inode", c.root_inode),
         json::field("root_volume_uuid", c.root_volume_uuid),
         json::field("note_limit", c.note_limit)});
  });
}

Status read_json(const json::Value& v, LocalFile& out) {
  return json::read_whole(out, [&](LocalFile& f) {
    return json::read_record(v, "struct LocalFile",
                             {json::required("file_id", f.file_id),
                              json::required("revision_id", f.revision_id),
                              json::required("entry", f.entry),
                              json::required("conflict", f.conflict)});
  });
}

std::string to_json(const LocalFile& f) {
  nlohmann::ordered_json j;
  j["file_id"] = f.file_id.to_string();
  j["revision_id"] = f.revision_id.to_string();
  j["entry"] = filesystem::disk_entry_json(f.entry);
  j["conflict"] = f.conflict;
  // Bytes that are not valid UTF-8 are written as U+FFFD instead of making dump throw, so this
  // function needs no error result.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string history_database_name(const sync::Uuid& vault_id) {
  return "history-" + vault_id.to_string() + ".sqlite3";
}

// ---- Opening

namespace {

// Opens (creating) the database file in `folder` before SQLite does, without following a link or
// waiting, and sets its permission bits to 0600 through that descriptor: the mode is never set by
// name on whatever the name leads to at that moment.
Result<fs::UniqueFd> owner_only(const fs::Folder& folder, std::string_view name) {
  auto fd = folder.open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (!fd.ok()) return std::move(fd).error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  // The mode given at creation is cut by the umask and has no effect on an existing file: 0600
  // under umask 0277 gives 0400, and an old 0644 stays, so both are corrected here.
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd->get(), 0600) != 0) return os_error(errno);
  return std::move(*fd);
}

// True when `name` in `folder` still leads to the file held open: the file SQLite opened by that
// name is the one whose mode was set.
Result<bool> still_named(int fd, const fs::Folder& folder, std::string_view name) {
  struct stat held;
  if (::fstat(fd, &held) != 0) return os_error(errno);
  auto named = folder.stat(name, /*follow=*/false);
  if (!named.ok()) return std::move(named).error();
  // While the descriptor is open its inode number cannot be reused, so equal device and inode mean
  // the same file.
  return held.st_dev == named->st_dev && held.st_ino == named->st_ino;
}

}  // namespace

Result<Journal> Journal::open(const std::filesystem::path& folder) {
  for (const char* sub : {"objects", "staging", "recovery"}) {
    std::error_code ec;
    // Creates `folder` itself as well, so it can be opened below; a directory that already exists
    // is no error.
    std::filesystem::create_directories(folder / sub, ec);
    if (ec) return os_error(ec.value());
  }
  constexpr std::string_view kName = "journal.sqlite3";
  const auto path = folder / kName;
  auto dir = fs::Folder::open_path(folder);
  if (!dir.ok()) return std::move(dir).error();
  // A link in the database's place is neither opened nor looked through, and its mode is set on
  // the file SQLite opened, never by name through whatever the name leads to.
  auto file = owner_only(*dir, kName);
  if (!file.ok()) return std::move(file).error();
  auto db = sqlite::Connection::open(
      path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!db.ok()) return std::move(db).error();
  // Checked after SQLite has opened the path: a check before that would miss a file swapped in
  // between.
  auto same = still_named(file->get(), *dir, kName);
  if (!same.ok()) return std::move(same).error();
  if (!*same) return Error("The journal database " + path.string() + " was replaced while it was opened");
  // Set before the schema runs, so those statements too wait up to 5 seconds for another
  // connection's lock.
  QUILLO_TRY(db->set_busy_timeout(5000));
  QUILLO_TRY(run_batch(*db, kSchemaTables));
  QUILLO_TRY(run_batch(*db, kSchemaClocks));
  QUILLO_TRY(run_batch(*db, kSchemaObjectRefs));
  Journal journal(folder, std::move(*db));
  auto filled = journal.get<bool>("object_refs_filled");
  if (!filled.ok()) return std::move(filled).error();
  if (!filled->value_or(false)) QUILLO_TRY(journal.fill_object_refs());
  return journal;
}

// Adds a reference for every object listed in the stored revisions. The flag is set in the same
// transaction, so an interrupted fill leaves neither rows nor flag and the next open does it
// again; OR IGNORE keeps an object listed by two revisions from stopping it.
Status Journal::fill_object_refs() {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx.ok()) return std::move(tx).error();
  QUILLO_TRY(db_.exec(
      "INSERT OR IGNORE INTO object_refs(id,value) SELECT json_extract(object.value,'$.id'),"
      "object.value FROM revisions,json_each(revisions.value,'$.objects') AS object"));
  QUILLO_TRY(set("object_refs_filled", true));
  return tx->commit();
}

// ---- meta

Result<std::optional<std::string>> Journal::get_text(std::string_view key) {
  auto st = db_.prepare("SELECT value FROM meta WHERE key=?1");
  if (!st.ok()) return std::move(st).error();
  QUILLO_TRY(st->bind_text(1, key));
  return first_text(*st);
}

Status Journal::set_text(std::string_view key, std::string_view json_text) {
  auto st = db_.prepare(
      "INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET "
      "value=excluded.value");
  if (!st.ok()) return std::move(st).error();
  QUILLO_TRY(st->bind_text(1, key));
  QUILLO_TRY(st->bind_text(2, json_text));
  return st->run();
}

// ---- files

Result<std::optional<LocalFile>> Journal::file(std::string_view path) {
  auto st = db_.cached("SELECT value FROM files WHERE path=?1");
  if (!st.ok()) return std::move(st).error();
  // The statement is kept for reuse, so it is reset on every way out; left unreset after a row, it
  // would hold its read open.
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, path));
  auto text = first_text(**st);
  if (!text.ok()) return std::move(text).error();
  if (!text->has_value()) return std::optional<LocalFile>();
  auto f = json::from_text<LocalFile>(**text);
  if (!f.ok()) return std::move(f).error();
  return std::optional<LocalFile>(std::move(*f));
}

// The whole configuration is parsed to get this one field, so a stored one that lacks a required
// field gives an error, not none.
Result<std::optional<sync::Uuid>> Journal::device_id() {
  auto config = get<Configuration>("configuration");
  if (!config.ok()) return std::move(config).error();
  if (!config->has_value()) return std::optional<sync::Uuid>();
  return std::optional<sync::Uuid>((*config)->device_id);
}

}  // namespace quillo::journal
