/*
 * Holds note texts in memory that is zeroed on release, turns pending edits into JSON and back,
 * and keeps them in the journal's `text_edits` table, one row per path. An edit's `id` is kept
 * across saves, while each save gives it a new `save_id`; updates and moves match the stored row
 * on both, so a copy read before a later save cannot overwrite it. A save creates or merges the
 * row, storing an identity ties it to a device and inode, and confirming marks it written.
 */
#include "quillo/text/text_edit.hpp"

#include <openssl/crypto.h>

#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"

#include "first_text.hpp"

namespace quillo::text {

// ---- SecureText

SecureText::SecureText(SecureText&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }

// Wipes before assigning, because assignment may switch to a larger buffer and release the old one
// with its text still in it. Without the self check, the wipe would destroy the text being copied.
SecureText& SecureText::operator=(const SecureText& o) {
  if (this != &o) {
    wipe();
    s_ = o.s_;
  }
  return *this;
}

SecureText& SecureText::operator=(SecureText&& o) noexcept {
  if (this != &o) {
    wipe();
    s_ = std::move(o.s_);
    // A short string is kept inside the object and copied by a move, so the source may still hold
    // the text.
    o.wipe();
  }
  return *this;
}

SecureText::~SecureText() { wipe(); }

void SecureText::wipe() {
  // Covers the capacity, not just the size, since bytes past the end can remain from a longer
  // earlier text: with size 10 and capacity 100, all 100 bytes are zeroed. OPENSSL_cleanse is used
  // because a plain memset before release may be optimized away.
  if (s_.capacity()) OPENSSL_cleanse(s_.data(), s_.capacity());
  s_.clear();
}

// ---- JSON

namespace {

Status read_secure(const json::Value& v, SecureText& out) {
  std::string s;
  QUILLO_TRY(json::read(v, s));
  out = SecureText(std::move(s));
  OPENSSL_cleanse(s.data(), s.capacity());
  return {};
}

// Reads null as none and a two-element array as device, then inode: [5,42] gives device 5, inode
// 42. `out` is set only after both numbers are read, so a bad second one leaves it as it was.
Status read_identity(const json::Value& v, std::optional<FileIdentity>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_array()) return json::invalid_type(v, "a tuple of size 2");
  if (v.items().size() != 2) return json::invalid_length(v, v.items().size(), "a tuple of size 2");
  FileIdentity id;
  QUILLO_TRY(json::read(v.items()[0], id.device));
  QUILLO_TRY(json::read(v.items()[1], id.inode));
  out = id;
  return {};
}

nlohmann::ordered_json optional_uuid(const std::optional<sync::Uuid>& u) {
  return u ? nlohmann::ordered_json(u->to_string()) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::ordered_json(*s) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json identity_json(const std::optional<FileIdentity>& id) {
  if (!id) return nullptr;
  return nlohmann::ordered_json::array({id->device, id->inode});
}

}  // namespace

Status read_json(const json::Value& v, TextChange& out) {
  return json::read_whole(out, [&](TextChange& c) {
    return json::read_record(
        v, "struct TextChange",
        {json::required("start", c.start), json::required("end", c.end),
         json::field_with("text", [&](const json::Value& x) { return read_secure(x, c.text); },
                          true)});
  });
}

Status read_json(const json::Value& v, TextEdit& out) {
  TextEdit e;
  bool have_id = false;
  QUILLO_TRY(json::read_record(
      v, "struct TextEdit",
      {json::field_with("id",
                        [&](const json::Value& x) {
                          have_id = true;
                          return json::read(x, e.id);
                        }),
       json::field_with("baseline", [&](const json::Value& x) { return read_secure(x, e.baseline); },
                        true),
       json::field_with("edited", [&](const json::Value& x) { return read_secure(x, e.edited); },
                        true),
       json::field("revision", e.revision), json::field("save_id", e.save_id),
       json::field("previous_hash", e.previous_hash),
       json::field_with("identity", [&](const json::Value& x) { return read_identity(x, e.identity); }),
       json::field_with("previous_identity",
                        [&](const json::Value& x) { return read_identity(x, e.previous_identity); }),
       json::field("file_id", e.file_id), json::field("deleted", e.deleted),
       json::field("recovery_path", e.recovery_path), json::field("changes", e.changes),
       json::field_with("changes_base",
                        [&](const json::Value& x) -> Status {
                          if (x.is_null()) {
                            e.changes_base.reset();
                            return {};
                          }
                          SecureText t;
                          QUILLO_TRY(read_secure(x, t));
                          e.changes_base = std::move(t);
                          return {};
                        }),
       json::field("baseline_on_disk", e.baseline_on_disk), json::field("written", e.written)}));
  // A row without an identifier gets a new one at every read, so guarded writes never match it.
  if (!have_id) e.id = sync::Uuid::new_v4();
  out = std::move(e);
  return {};
}

Result<std::string> to_json(const TextEdit& e) {
  nlohmann::ordered_json j;
  // The journal's SQL matches on `$.id` and `$.save_id` in this text, so these two keys and the
  // form to_string gives must stay as they are.
  j["id"] = e.id.to_string();
  j["baseline"] = e.baseline.str();
  j["edited"] = e.edited.str();
  j["revision"] = optional_uuid(e.revision);
  j["save_id"] = optional_uuid(e.save_id);
  j["previous_hash"] = optional_text(e.previous_hash);
  j["identity"] = identity_json(e.identity);
  j["previous_identity"] = identity_json(e.previous_identity);
  j["file_id"] = optional_uuid(e.file_id);
  j["deleted"] = e.deleted;
  j["recovery_path"] = optional_text(e.recovery_path);
  if (e.changes) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : *e.changes) {
      nlohmann::ordered_json o;
      o["start"] = c.start;
      o["end"] = c.end;
      o["text"] = c.text.str();
      list.push_back(std::move(o));
    }
    j["changes"] = std::move(list);
  }
  if (e.changes_base) j["changes_base"] = e.changes_base->str();
  j["baseline_on_disk"] = e.baseline_on_disk;
  j["written"] = e.written;
  try {
    // With its default settings dump throws on text that is not valid UTF-8. That becomes an error
    // here, since replacing bytes would alter the note.
    return j.dump();
  } catch (const nlohmann::json::exception& ex) {
    return Error(std::string("the text edit cannot be written as JSON: ") + ex.what());
  }
}

Result<TextEdit> parse_text_edit(std::string_view text) { return json::from_text<TextEdit>(text); }

}  // namespace quillo::text

namespace quillo::journal {

using text::TextEdit;

namespace {

// Texts written into the journal hold note contents: wiped once SQLite has its copy.
struct WipedJson {
  std::string text;
  ~WipedJson() {
    if (text.capacity()) OPENSSL_cleanse(text.data(), text.capacity());
  }
};

std::optional<std::string> uuid_text(const std::optional<sync::Uuid>& u) {
  if (!u) return std::nullopt;
  return u->to_string();
}

// Runs `sql`, a statement that stores an edit, with the edit's JSON at ?1 (wiped once bound and
// run), `path` at ?2 and whatever `bind_rest` binds after them.
template <class BindRest>
Status store_text_edit(sqlite::Connection& db, std::string_view sql, std::string_view path, const TextEdit& edit,
                       BindRest&& bind_rest) {
  auto json = text::to_json(edit);
  if (!json.ok()) return std::move(json).error();
  WipedJson raw{std::move(*json)};
  auto st = db.cached(sql);
  if (!st.ok()) return std::move(st).error();
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, raw.text));
  QUILLO_TRY((*st)->bind_text(2, path));
  QUILLO_TRY(bind_rest(**st));
  return (*st)->run();
}

}  // namespace

Result<std::optional<TextEdit>> Journal::text_edit(std::string_view path) {
  auto st = db_.cached("SELECT value FROM text_edits WHERE path=?1");
  if (!st.ok()) return std::move(st).error();
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, path));
  auto t = journal::first_text(**st);
  if (!t.ok()) return std::move(t).error();
  if (!t->has_value()) return std::optional<TextEdit>();
  WipedJson raw{std::move(**t)};
  auto edit = text::parse_text_edit(raw.text);
  if (!edit.ok()) return std::move(edit).error();
  return std::optional<TextEdit>(std::move(*edit));
}

Result<std::vector<std::string>> Journal::text_edit_paths() {
  auto st = db_.prepare("SELECT path FROM text_edits ORDER BY path");
  if (!st.ok()) return std::move(st).error();
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) return out;
    out.push_back(st->column_text(0).value_or(""));
  }
}

// Writes only over the row whose `id` and `save_id` equal those in `edit`, so `edit` must keep the
// `save_id` it was read with. If a later save changed it, no row matches and the result is still
// success. IS is used because `=` does not match two NULLs.
Status Journal::update_text_edit(std::string_view path, const TextEdit& edit) {
  return store_text_edit(db_,
                         "UPDATE text_edits SET value=?1 WHERE path=?2 AND json_extract(value,'$.id')=?3 "
                         "AND json_extract(value,'$.save_id') IS ?4",
                         path, edit, [&](sqlite::Statement& st) -> Status {
                           QUILLO_TRY(st.bind_text(3, edit.id.to_string()));
                           return st.bind_optional_text(4, uuid_text(edit.save_id));
                         });
}

// Changes the path only; the stored value stays. Returns false when the row at `from` is gone or
// was saved again since `edit` was read, or when `to` already has an edit, which includes `from`
// equal to `to`.
Result<bool> Journal::move_text_edit(std::string_view from, std::string_view to,
                                     const TextEdit& edit) {
  auto st = db_.cached(
      "UPDATE text_edits SET path=?1 WHERE path=?2 AND json_extract(value,'$.id')=?3 "
      "AND json_extract(value,'$.save_id') IS ?4 "
      "AND NOT EXISTS(SELECT 1 FROM text_edits WHERE path=?5)");
  if (!st.ok()) return std::move(st).error();
  sqlite::ResetOnExit reset(**st);
  QUILLO_TRY((*st)->bind_text(1, to));
  QUILLO_TRY((*st)->bind_text(2, from));
  QUILLO_TRY((*st)->bind_text(3, edit.id.to_string()));
  QUILLO_TRY((*st)->bind_optional_text(4, uuid_text(edit.save_id)));
  QUILLO_TRY((*st)->bind_text(5, to));
  QUILLO_TRY((*st)->run());
  return db_.changes() == 1;
}

// Reading, merging and writing share one transaction, so a save from another connection cannot be
// lost in between. The first save creates the edit; later ones fold into it and keep the `id`,
// `baseline` and `revision` of the first. Saving "a" to "b" and then "b" to "c" leaves baseline
// "a", edited "c" and the hash of "b" as previous_hash.
Status Journal::save_text_edit_at_revision(std::string_view path, const text::EditorSave& save) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx.ok()) return std::move(tx).error();
  auto pending = text_edit(path);
  if (!pending.ok()) return std::move(pending).error();

  TextEdit next;
  if (!pending->has_value()) {
    next.id = sync::Uuid::new_v4();
    next.baseline = text::SecureText(save.baseline);
    next.edited = text::SecureText(save.edited);
    auto record = file(path);
    if (!record.ok()) return std::move(record).error();
    if (save.revision)
      next.revision = save.revision;
    else if (*record)
      next.revision = (*record)->revision_id;
    if (*record) next.file_id = (*record)->file_id;
    next.save_id = sync::Uuid::new_v4();
    next.previous_hash = filesystem::hash(save.baseline);
    if (save.changes) next.changes = *save.changes;
    next.baseline_on_disk = save.baseline_on_disk;
  } else {
    TextEdit& p = **pending;
    const bool same_text = save.edited == p.edited.view();
    const bool continues = save.baseline == p.edited.view();
    // With "ab" pending, a save from "ab" to "abc" continues it and one from "a" to "ab" repeats
    // it. A save from "x" to "y" fits neither and is refused, unless its baseline is marked as
    // being on disk.
    if (!save.baseline_on_disk && !same_text && !continues)
      return Error("The note changed since this save started");
    next = std::move(p);
    // `next` still holds the pending edit's fields until they are replaced below.
    if (same_text) {
      // The same text saved again keeps the hash and the change lists.
    } else if (save.changes && next.changes && continues) {
      // Appending works only because the new baseline is the text the stored list ended at;
      // `changes_base` stays, as the joined list has the same start.
      next.previous_hash = filesystem::hash(save.baseline);
      next.changes->insert(next.changes->end(), save.changes->begin(), save.changes->end());
    } else if (!save.changes) {
      // Without a list for this step the older one no longer leads to the new text, so it goes
      // together with its base.
      next.previous_hash = filesystem::hash(save.baseline);
      next.changes.reset();
      next.changes_base.reset();
    } else {
      // The list starts over at this save's baseline. `baseline` still holds the first save's
      // text, so the new start is kept apart in `changes_base`.
      next.previous_hash = filesystem::hash(save.baseline);
      next.changes = *save.changes;
      next.changes_base = text::SecureText(save.baseline);
    }
    next.edited = text::SecureText(save.edited);
    // Renewed even for the same text, so copies read earlier no longer match an update; the edit
    // also counts as unwritten until confirmed again.
    next.save_id = sync::Uuid::new_v4();
    next.deleted = false;
    next.written = false;
  }

  QUILLO_TRY(store_text_edit(
      db_, "INSERT INTO text_edits(path,value) VALUES(?2,?1) ON CONFLICT(path) DO UPDATE SET value=excluded.value",
      path, next, [](sqlite::Statement&) { return Status(); }));
  return tx->commit();
}

Status Journal::confirm_text_edit(std::string_view path, std::string_view content) {
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx.ok()) return std::move(tx).error();
  auto pending = text_edit(path);
  if (!pending.ok()) return std::move(pending).error();
  // A late confirmation has no effect: with "a" saved and then "b", confirming "a" finds "b"
  // pending and changes nothing.
  if (*pending && (*pending)->edited == content && !(*pending)->written) {
    (*pending)->written = true;
    QUILLO_TRY(update_text_edit(path, **pending));
  }
  return tx->commit();
}

// Finds the file record an edit belongs to. The record at `path` is taken if its file_id matches;
// otherwise all records with that file_id are searched, which finds a note recorded under another
// path. There the edit's present or previous identity must match too, and anything but exactly one
// match gives none.
Result<std::optional<LocalFile>> Journal::text_edit_local_file(std::string_view path,
                                                               const TextEdit& edit) {
  auto record = file(path);
  if (!record.ok()) return std::move(record).error();
  if (*record && edit.file_id && (*record)->file_id == *edit.file_id) return record;
  if (!edit.file_id) return std::optional<LocalFile>();

  auto st = db_.prepare("SELECT value FROM files WHERE json_extract(value,'$.file_id')=?1");
  if (!st.ok()) return std::move(st).error();
  QUILLO_TRY(st->bind_text(1, edit.file_id->to_string()));
  std::optional<LocalFile> found;
  int matches = 0;
  for (;;) {
    auto row = st->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    auto f = json::from_text<LocalFile>(st->column_text(0).value_or(""));
    if (!f.ok()) return std::move(f).error();
    text::FileIdentity id{f->entry.device, f->entry.inode};
    if ((edit.identity && *edit.identity == id) ||
        (edit.previous_identity && *edit.previous_identity == id)) {
      ++matches;
      found = std::move(*f);
    }
  }
  if (matches != 1) return std::optional<LocalFile>();
  return found;
}

Status Journal::store_text_edit_identity(std::string_view path, std::uint64_t device,
                                         std::uint64_t inode,
                                         std::optional<text::FileIdentity> previous_identity) {
  auto pending = text_edit(path);
  if (!pending.ok()) return std::move(pending).error();
  if (!*pending) return {};
  TextEdit& p = **pending;
  auto tx = sqlite::Transaction::begin(db_);
  if (!tx.ok()) return std::move(tx).error();
  // Looked up before the identity is replaced, because the search compares the edit's old identity
  // with the record's. If both hold (1,50) and the new file is (1,51), a lookup after the change
  // would no longer match a record under another path.
  auto record = text_edit_local_file(path, p);
  if (!record.ok()) return std::move(record).error();
  p.identity = text::FileIdentity{device, inode};
  p.previous_identity = previous_identity;
  QUILLO_TRY(update_text_edit(path, p));
  if (*record) {
    LocalFile& f = **record;
    f.entry.inode = inode;
    f.entry.device = device;
    auto st = db_.cached("UPDATE files SET value=?1 WHERE path=?2");
    if (!st.ok()) return std::move(st).error();
    sqlite::ResetOnExit reset(**st);
    QUILLO_TRY((*st)->bind_text(1, to_json(f)));
    // The record may have been found under another path, so its own path is used, not `path`.
    QUILLO_TRY((*st)->bind_text(2, f.entry.path));
    QUILLO_TRY((*st)->run());
  }
  return tx->commit();
}

}  // namespace quillo::journal
