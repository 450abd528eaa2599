#include "quillo/note_store/local_history.hpp"
#include "internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>
#include <system_error>

#include "file_io.hpp"
#include "quillo/base/exact_mode.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/history/history.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::note_store {

namespace {

using std::filesystem::path;
using detail::path_text;
using quillo::fs::relative_under;

constexpr int kMaxCollisionSuffix = 999;
// Folders of the history store hold copies of notes that may be private: only their owner
// enters them.
constexpr mode_t kHistoryFolderMode = 0700;
// A copy of a note whose own bits cannot be read is kept private.
constexpr mode_t kPrivateCopyMode = 0600;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

bool take_digits(std::string_view& s, std::size_t n, unsigned& out) {
  if (s.size() < n) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  s.remove_prefix(n);
  return true;
}

// "%Y%m%dT%H%M%S" with an optional "." and fraction, as UTC; the whole text must match.
std::optional<HistoryTime> parse_stamp(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  if (!take_digits(s, 4, year) || !take_digits(s, 2, month) || !take_digits(s, 2, day))
    return std::nullopt;
  if (s.empty() || s.front() != 'T') return std::nullopt;
  s.remove_prefix(1);
  if (!take_digits(s, 2, hour) || !take_digits(s, 2, minute) || !take_digits(s, 2, second))
    return std::nullopt;
  std::int64_t nanos = 0;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::size_t digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (digits < 9) nanos = nanos * 10 + (s.front() - '0');
      ++digits;
      s.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  if (!s.empty()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  const std::int64_t secs =
      days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  return HistoryTime(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos));
}

std::pair<std::int64_t, std::int64_t> split(HistoryTime t) {
  const auto ns = t.time_since_epoch().count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, ns - secs * 1'000'000'000};
}

HistoryTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// One try of one name: a fresh exclusive temporary file with the bits `mode`, written and synced,
// hard-linked to the name (which never replaces one). The errno of an already-exists failure is
// reported through `taken`.
Status try_snapshot_name(const fs::Folder& dir, const std::string& name, std::string_view content, mode_t mode,
                         bool& taken, const StoreEnv& env) {
  taken = false;
  const std::string tmp = sync::Uuid::new_v4().to_string() + ".tmp";
  auto opened = fs::create_with_mode(dir, tmp, O_WRONLY, mode);
  if (!opened.ok()) {
    taken = opened.error().is(EEXIST);
    return std::move(opened).error();
  }
  fs::UniqueFd fd = std::move(*opened);
  Status written = fs::write_all_and_sync(fd.get(), content);
  fd.reset();
  detail::at_crash_point(env);
  Status linked = written.ok() ? dir.link(tmp, dir, name) : Status();
  Status unlinked = dir.unlink(tmp);
  if (!written.ok()) return written;
  if (!linked.ok()) {
    taken = linked.error().is(EEXIST);
    return linked;
  }
  return unlinked;
}

// The permission bits a copy of the note takes: the note's own, read from a descriptor of it
// (O_PATH: nothing is opened for reading, so a FIFO or a device there costs nothing); private
// when no regular file is there.
mode_t copy_mode(const detail::NoteFile& note) {
  if (const auto dir = note.folder.open_raw(false); dir.ok()) {
    struct stat st;
    const auto fd = dir->open(note.name, O_PATH | note.folder.open_flags());
    if (fd.ok() && ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 0777;
  }
  return kPrivateCopyMode;
}

// The same for a note named by its path.
mode_t copy_mode(const path& note, const detail::OpenVault* vault) {
  const auto located = detail::locate_note(note, vault);
  return located.ok() ? copy_mode(*located) : kPrivateCopyMode;
}

std::optional<std::uint64_t> entry_size(const struct stat* st) {
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace

path history_dir_for_note(const path& note, const std::optional<path>& vault) {
  if (vault) {
    if (auto rel = relative_under(note, *vault)) return *vault / kHistoryFolderName / *rel;
  }
  path parent = note.parent_path();
  if (parent.empty()) parent = ".";
  path name = note.filename();
  if (name.empty() || name == "." || name == "..") name = "note.md";
  return parent / kHistoryFolderName / name;
}

bool is_quillo_history_path(const path& p) {
  for (const auto& part : p)
    if (part == kHistoryFolderName) return true;
  return false;
}

std::string history_stamp(HistoryTime time) {
  const auto [secs, nanos] = split(time);
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  char frac[16];
  std::snprintf(frac, sizeof frac, ".%09lldZ", static_cast<long long>(nanos));
  return std::string(buf) + frac;
}

namespace detail {

Folder history_folder(const path& note, const OpenVault* vault, const path& note_folder) {
  const path shown = history_dir_for_note(note, vault ? std::optional<path>(vault->given) : std::nullopt);
  if (!vault) return Folder(shown);
  if (auto rel = relative_under(note, vault->given)) return Folder(*vault, shown, kHistoryFolderName / *rel);
  return Folder(*vault, shown, note_folder / kHistoryFolderName / shown.filename());
}

Result<fs::Folder> open_making(const Folder& dir) {
  auto opened = dir.open_raw(false);
  if (opened.ok()) return opened;
  if (!opened.error().is(ENOENT) || !dir.has_parent()) return dir.open(true);
  auto up = open_making(dir.parent());
  if (!up.ok()) return std::move(up).error();
  auto made = fs::folder_with_mode(*up, dir.name(), kHistoryFolderMode);
  if (!made.ok()) return dir.failure(made.error());
  QUILLO_TRY(up->sync());
  return made;
}

Folder history_folder(const NoteFile& note) {
  return history_folder(note.path, note.folder.vault(), note.folder.rel());
}

const Result<fs::Folder>& HistoryDir::opened() {
  if (!opened_) opened_.emplace(where_.open_raw(false));
  return *opened_;
}

Result<const fs::Folder*> HistoryDir::for_listing() {
  const Result<fs::Folder>& opened = this->opened();
  if (opened.ok()) return &*opened;
  const Error& e = opened.error();
  if (where_.vault()) {
    if (e.is(ENOENT) || e.is(ELOOP) || e.is(ENOTDIR) || e.is(EINVAL)) return static_cast<const fs::Folder*>(nullptr);
    return e;
  }
  if (!fs::stat_path(where_.shown())) return static_cast<const fs::Folder*>(nullptr);
  return e;
}

Result<const fs::Folder*> HistoryDir::made() {
  if (opened().ok()) return &opened_->value();
  auto made = open_making(where_);
  if (!made.ok()) return std::move(made).error();
  opened_.emplace(std::move(*made));
  return &opened_->value();
}

}  // namespace detail

namespace {

using detail::Folder;
using detail::OpenVault;

// The history folder of a note named by its path: by name inside the vault's store when the note
// is named under the vault; otherwise beside the note, which is located first.
Result<Folder> history_folder_of(const path& note, const OpenVault* vault) {
  if (!vault || relative_under(note, vault->given)) return detail::history_folder(note, vault, path());
  auto located = detail::locate_note(note, vault);
  if (!located.ok()) return std::move(located).error();
  return detail::history_folder(*located);
}

// The time a snapshot's name carries: its stem up to the "Z", as history_stamp writes it.
std::optional<HistoryTime> time_in_name(const path& p) {
  const std::string stem = p.stem().native();
  if (stem.empty() || !utf8::is_valid(stem)) return std::nullopt;
  const std::string_view sv = stem;
  return parse_stamp(sv.substr(0, sv.find('Z')));
}

// The entry of the snapshot file `p`; `st` its status when it was looked at, which gives the size
// and, for a name without a time, the time.
HistorySnapshotEntry entry_for(const path& p, std::optional<HistoryTime> time, const struct stat* st) {
  HistorySnapshotEntry entry;
  entry.path = p;
  entry.file_name = path_text(p.filename());
  entry.size = entry_size(st);
  entry.time = time;
  if (!entry.time && st)
    entry.time = HistoryTime(std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec));
  entry.id = entry.time ? history_stamp(*entry.time) : entry.file_name;
  return entry;
}

// The snapshot files in the open history folder, their paths below `shown`, each with its size.
Result<std::vector<HistorySnapshotEntry>> entries_at(const fs::Folder& folder, const path& shown) {
  std::vector<HistorySnapshotEntry> out;
  auto names = folder.list();
  if (!names.ok()) return std::move(names).error();
  for (const std::string& name : *names) {
    // Snapshots are plain files here; a link is never listed through.
    const auto status = folder.stat(name, false);
    if (!status.ok() || !S_ISREG(status->st_mode)) continue;
    const path p = shown / name;
    if (p.extension() != ".md") continue;
    out.push_back(entry_for(p, time_in_name(p), &*status));
  }
  return out;
}

// A snapshot as a save lists it: its name, and the id and file name the history orders by.
struct Listed {
  std::string name, file_name, id;
};

// sort_history_entries_newest_first's order.
bool newer(const Listed& a, const Listed& b) {
  if (a.id != b.id) return a.id > b.id;
  return a.file_name > b.file_name;
}

// The time in the snapshot name `name` (ending in ".md"), read as entry_for reads it, and whether
// the name is the time as history_stamp writes it (then it is its own id).
std::optional<HistoryTime> name_time(std::string_view name, bool& canonical) {
  canonical = false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  if (stem.empty() || !utf8::is_valid(stem)) return std::nullopt;
  const std::string_view stamp = stem.substr(0, stem.find('Z'));
  const auto time = parse_stamp(stamp);
  // Nine digits of fraction, and a year whose nanoseconds since 1970 fit the clock's count.
  const std::string_view year = stamp.substr(0, 4);
  canonical = time && stamp.size() == 25 && stamp.size() < stem.size() && stamp[15] == '.' && year >= "1678" &&
              year <= "2261";
  return time;
}

// The listed snapshot `name` (a regular file ending in ".md"), `time` the time in its name, `st`
// its status when it was looked at, which gives the time of a name without one.
Listed listed_for(std::string_view name, std::optional<HistoryTime> time, bool canonical, const struct stat* st) {
  Listed out{std::string(name), utf8::lossy(name), {}};
  if (canonical) {
    out.id.assign(name.substr(0, 25)).push_back('Z');
    return out;
  }
  if (!time && st)
    time = HistoryTime(std::chrono::seconds(st->st_mtim.tv_sec) + std::chrono::nanoseconds(st->st_mtim.tv_nsec));
  out.id = time ? history_stamp(*time) : out.file_name;
  return out;
}

// True for a name whose path has the extension ".md".
bool is_md_name(std::string_view name) {
  return name.size() > 3 && name.substr(name.size() - 3) == ".md";
}

// The snapshots in the open history folder as a save needs them: the kind comes from the listing,
// and only a file whose name carries no time, or whose kind the listing leaves open, is looked at.
Result<std::vector<Listed>> snapshots_at(const fs::Folder& folder) {
  std::vector<Listed> out;
  QUILLO_TRY(folder.list([&](std::string_view name, unsigned char type) {
    if ((type != DT_REG && type != DT_UNKNOWN) || !is_md_name(name)) return;
    bool canonical = false;
    const auto time = name_time(name, canonical);
    if (type == DT_REG && time) {
      out.push_back(listed_for(name, time, canonical, nullptr));
      return;
    }
    const auto status = folder.stat(name, false);
    if (!status.ok() || !S_ISREG(status->st_mode)) return;
    out.push_back(listed_for(name, time, canonical, &*status));
  }));
  return out;
}

Result<std::vector<HistorySnapshotEntry>> entries_in(const Folder& dir) {
  detail::HistoryDir history(dir);
  auto opened = history.for_listing();
  if (!opened.ok()) return std::move(opened).error();
  if (!*opened) return std::vector<HistorySnapshotEntry>();
  return entries_at(**opened, dir.shown());
}

// Prunes the snapshots `listed` of the open history folder (all of them, as listed).
Status prune_listed(const fs::Folder& folder, const Folder& dir, std::vector<Listed>& listed) {
  if (listed.size() <= kHistoryKeep) return {};
  if (!dir.vault()) return {};
  std::stable_sort(listed.begin(), listed.end(), newer);
  history::PruneCheck check(dir.vault()->given);
  for (std::size_t i = kHistoryKeep; i < listed.size(); ++i) {
    if (!check.can_prune(dir.shown() / listed[i].name, folder)) continue;
    QUILLO_TRY(folder.unlink(listed[i].name));
  }
  return {};
}

Status prune_in(detail::HistoryDir& history) {
  auto opened = history.for_listing();
  if (!opened.ok()) return std::move(opened).error();
  if (!*opened) return {};
  auto listed = snapshots_at(**opened);
  if (!listed.ok()) return std::move(listed).error();
  return prune_listed(**opened, history.where(), *listed);
}

// `mode`: the note's permission bits, which the snapshot takes. `sync_name`: the new name is made
// durable here; without it the caller syncs the folder before anything relies on the snapshot.
// `listed`: the snapshots of the folder as the caller listed them under the same lock, so the
// pruning needs no listing of its own.
Result<path> snapshot_in(detail::HistoryDir& history, const path& note, std::string_view content, mode_t mode,
                         HistoryTime now, bool sync_name, std::vector<Listed>* listed = nullptr) {
  auto made = history.made();
  if (!made.ok()) return std::move(made).error();
  const fs::Folder& dir_fd = **made;

  const std::string stamp = history_stamp(now);
  std::optional<std::string> created;
  for (int n = 0; n <= kMaxCollisionSuffix && !created; ++n) {
    const std::string name = n == 0 ? stamp + ".md" : stamp + "-" + std::to_string(n) + ".md";
    bool taken = false;
    Status tried = try_snapshot_name(dir_fd, name, content, mode, taken, detail::env_of(history.where().vault()));
    if (tried.ok()) {
      created = name;
    } else if (!taken) {
      return std::move(tried).error();
    }
  }
  if (!created) return Error("Could not create note history snapshot for " + path_text(note));

  if (sync_name) QUILLO_TRY(dir_fd.sync());
  const path made_path = history.where().shown() / *created;
  Status pruned;
  if (listed) {
    bool canonical = false;
    const auto time = name_time(*created, canonical);
    listed->push_back(listed_for(*created, time, canonical, nullptr));
    pruned = prune_listed(dir_fd, history.where(), *listed);
  } else {
    pruned = prune_in(history);
  }
  if (!pruned.ok())
    detail::say_line(detail::env_of(history.where().vault()),
                     "Failed to prune note history for " + path_text(note) + ": " + pruned.error().message());
  return made_path;
}

}  // namespace

namespace detail {

namespace {

// `mode` gives the note's permission bits, asked only when a snapshot is taken.
Status snapshot_unless_newest_in(HistoryDir& history, const path& note, std::string_view previous,
                                 const std::function<mode_t()>& mode, bool sync_name) {
  auto opened = history.for_listing();
  if (!opened.ok()) return std::move(opened).error();
  std::vector<Listed> listed;
  if (*opened) {
    auto got = snapshots_at(**opened);
    if (!got.ok()) return std::move(got).error();
    listed = std::move(*got);
    if (!listed.empty()) {
      // Compared as it is read: a snapshot of another length is not read at all.
      const Listed& newest = *std::min_element(listed.begin(), listed.end(), newer);
      auto file = (*opened)->open_regular(newest.name, previous.size());
      if (file.ok()) {
        auto same_text = holds_exactly(file->fd.get(), previous);
        if (same_text.ok() && *same_text) return {};
      }
    }
  }
  // The pruning takes the listing above (none when the folder was missing: it holds only the new
  // snapshot then).
  auto snap = snapshot_in(history, note, previous, mode(), now_utc(), sync_name, &listed);
  if (!snap.ok()) return std::move(snap).error();
  return {};
}

}  // namespace

// The rewrite that follows syncs the history folder, with its record, before the note changes;
// a save that changes nothing needs no snapshot to survive.
Status snapshot_unless_newest(const NoteFile& note, std::string_view previous, HistoryDir& history) {
  return snapshot_unless_newest_in(history, note.path, previous, [&] { return copy_mode(note); }, false);
}

Status keep_in_history(const Folder& dir, const path& note, std::string_view text) {
  HistoryDir history(dir);
  return snapshot_unless_newest_in(history, note, text, [&] { return copy_mode(note, dir.vault()); }, true);
}

}  // namespace detail

Result<path> snapshot_note_version(const path& note, std::string_view content,
                                   const VaultRef& vault) {
  return snapshot_note_version_at(note, content, vault, now_utc());
}

Result<path> snapshot_note_version_at(const path& note, std::string_view content,
                                      const VaultRef& vault, HistoryTime now) {
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return std::move(opened).error();
  const OpenVault* v = opened->has_value() ? &**opened : nullptr;
  auto dir = history_folder_of(note, v);
  if (!dir.ok()) return std::move(dir).error();
  detail::HistoryDir history(*dir);
  return snapshot_in(history, note, content, copy_mode(note, v), now, true);
}

Result<std::string> snapshot_note_history(const path& note, std::string_view content,
                                          const VaultRef& vault) {
  if (is_quillo_history_path(note))
    return Error("Refusing to snapshot note history into note history.");
  auto snapshot = snapshot_note_version(note, content, vault);
  if (!snapshot.ok()) return std::move(snapshot).error();
  return path_text(*snapshot);
}

Result<std::vector<HistorySnapshotEntry>> note_history_entries(const path& note,
                                                               const VaultRef& vault) {
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return std::move(opened).error();
  auto dir = history_folder_of(note, opened->has_value() ? &**opened : nullptr);
  if (!dir.ok()) return std::move(dir).error();
  return entries_in(*dir);
}

void sort_history_entries_newest_first(std::vector<HistorySnapshotEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistorySnapshotEntry& a, const HistorySnapshotEntry& b) {
                     if (a.id != b.id) return a.id > b.id;
                     return a.file_name > b.file_name;
                   });
}

Status prune_note_history(const path& note, const VaultRef& vault) {
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return std::move(opened).error();
  auto dir = history_folder_of(note, opened->has_value() ? &**opened : nullptr);
  if (!dir.ok()) return std::move(dir).error();
  detail::HistoryDir history(*dir);
  return prune_in(history);
}

std::string history_size_text(std::uint64_t bytes) {
  char buf[64];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    const double k = static_cast<double>(bytes) / 1024.0;
    if (k < 1024.0)
      std::snprintf(buf, sizeof buf, "%.1f KB", k);
    else
      std::snprintf(buf, sizeof buf, "%.1f MB", k / 1024.0);
  }
  return buf;
}

std::string history_display_time(HistoryTime time) {
  const time_t t = static_cast<time_t>(split(time).first);
  tzset();
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[128];
  std::strftime(buf, sizeof buf, "%a, %b %-d, %Y %-I:%M %p", &tm);
  return buf;
}

std::string history_relative_time(HistoryTime time) { return history_relative_time(time, now_utc()); }

std::string history_relative_time(HistoryTime time, HistoryTime now) {
  const std::int64_t age =
      std::chrono::duration_cast<std::chrono::seconds>(now - time).count();
  if (age < 60) return "just now";
  if (age < 120) return "a minute ago";
  if (age < 3600) return std::to_string(age / 60) + " minutes ago";
  if (age < 7200) return "an hour ago";
  if (age < 86400) return std::to_string(age / 3600) + " hours ago";
  if (age < 172800) return "yesterday";
  return history_display_time(time);
}

Result<std::vector<NoteHistoryVersion>> list_note_history_versions(
    const path& note, const VaultRef& vault) {
  return list_note_history_versions_at(note, vault, now_utc());
}

Result<std::vector<NoteHistoryVersion>> list_note_history_versions_at(
    const path& note, const VaultRef& vault, HistoryTime now) {
  auto entries = note_history_entries(note, vault);
  if (!entries.ok()) return std::move(entries).error();
  sort_history_entries_newest_first(*entries);
  std::vector<NoteHistoryVersion> out;
  out.reserve(entries->size());
  for (const HistorySnapshotEntry& e : *entries) {
    NoteHistoryVersion v;
    v.path = path_text(e.path);
    if (e.time) {
      v.display_time = history_display_time(*e.time);
      v.relative_time = history_relative_time(*e.time, now);
    } else {
      v.display_time = e.file_name;
      v.relative_time = "Unknown time";
    }
    v.size = e.size ? history_size_text(*e.size) : "Unknown size";
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::string> read_note_history_version(const path& snapshot,
                                              const VaultRef& vault) {
  const Error outside("History snapshot is outside Quillo's local history store.");
  if (!is_quillo_history_path(snapshot)) return outside;
  if (snapshot.extension() != ".md") return Error("History snapshot is not a markdown snapshot.");
  if (!vault) {
    // The store's vault is the folder above the history store the path names. The snapshot is
    // read from that vault as its files are, so a link may lead only to a snapshot of its store.
    path owner, below;
    bool in_store = false;
    for (const auto& part : snapshot) {
      in_store = in_store || part == kHistoryFolderName;
      (in_store ? below : owner) /= part;
    }
    auto root = fs::RootFolder::open(owner.empty() ? path(".") : owner);
    if (!root.ok()) return std::move(root).error();
    auto rel = root->locate(below);
    if (!rel.ok()) return std::move(rel).error();
    if (!*rel || (*rel)->empty() || *(*rel)->begin() != kHistoryFolderName) return outside;
    if ((*rel)->extension() != ".md") return Error("History snapshot is not a markdown snapshot.");
    return root->read_text(**rel);
  }
  // With a vault, only a plain file of the vault's own store is read, reached from the vault
  // without following links.
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return std::move(opened).error();
  const OpenVault& v = **opened;
  std::optional<path> rel = relative_under(snapshot.parent_path(), v.given);
  if (!rel) {
    auto located = v.root().locate(snapshot.parent_path());
    if (!located.ok()) return std::move(located).error();
    rel = std::move(*located);
  }
  if (!rel || rel->empty() || *rel->begin() != kHistoryFolderName) return outside;
  const auto dir = v.root().folder(*rel);
  if (!dir.ok()) {
    if (dir.error().is(ELOOP) || dir.error().is(EINVAL)) return outside;
    return dir.error();
  }
  const std::string name = snapshot.filename().native();
  if (const auto st = dir->stat(name, false); st.ok() && S_ISLNK(st->st_mode)) return outside;
  return dir->read_text(name, O_NOFOLLOW);
}

Result<std::string> read_note_history_version_named(const path& note, std::string_view version,
                                                    const VaultRef& vault) {
  if (version.empty() || version == "." || version == ".." ||
      version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return Error("History snapshot name must be a plain file name.");
  return read_note_history_version(history_dir_for_note(note, vault.optional_path()) / std::string(version), vault);
}

void rename_history_for_item(const path& old_path, const path& new_path,
                             const VaultRef& vault) {
  if (is_quillo_history_path(old_path)) return;
  auto opened = detail::open_vault(vault);
  if (!opened.ok()) return;
  const OpenVault* v = opened->has_value() ? &**opened : nullptr;
  auto from = history_folder_of(old_path, v);
  auto to = history_folder_of(new_path, v);
  if (!from.ok() || !to.ok()) return;
  (void)detail::move_history(*from, *to);
}

namespace detail {

Result<bool> move_history(const Folder& from, const Folder& to) {
  const auto from_parent = from.parent().open_raw(false);
  if (!from_parent.ok()) return false;
  const auto st = from_parent->stat(from.name(), from.follows_links());
  if (!st.ok() || !S_ISDIR(st->st_mode)) return false;
  auto to_parent = open_making(to.parent());
  if (!to_parent.ok()) return std::move(to_parent).error();
  const auto there = to_parent->stat(to.name(), to.follows_links());
  if (there.ok() || !(there.error().is(ENOENT) || there.error().is(ENOTDIR))) return false;
  // A folder that appeared meanwhile is not replaced.
  QUILLO_TRY(from_parent->rename_noreplace(from.name(), *to_parent, to.name()));
  const StoreEnv& env = env_of(from.vault());
  at_crash_point(env);
  QUILLO_TRY(to_parent->sync());
  QUILLO_TRY(from_parent->sync());
  at_crash_point(env);
  return true;
}

}  // namespace detail

}  // namespace quillo::note_store
