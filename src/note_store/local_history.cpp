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
#include <iostream>
#include <memory>
#include <system_error>

#include "file_io.hpp"
#include "quillo/base/fs.hpp"
#include "path_prefix.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/history/history.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::note_store {

namespace {

using std::filesystem::path;
using detail::path_text;

constexpr int kMaxCollisionSuffix = 999;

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

// A history folder inside the vault must stay inside it, also when `.quillo-history` or a
// folder on the way is a link.
Status require_confined(const path& dir, const std::optional<path>& vault) {
  if (!vault) return {};
  return detail::require_inside_vault(dir, *vault);
}

// One try of one name: a fresh exclusive temporary file, written and synced, hard-linked to the
// name (which never replaces one). The errno of an already-exists failure is reported through
// `taken`.
Status try_snapshot_name(int dir_fd, const std::string& name, std::string_view content,
                         bool& taken) {
  taken = false;
  const std::string tmp = sync::Uuid::new_v4().to_string() + ".tmp";
  fs::UniqueFd fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) {
    const int err = errno;
    taken = err == EEXIST;
    return os_error(err);
  }
  Status written = fs::write_all_and_sync(fd.get(), content);
  fd.reset();
  int link_err = 0;
  if (written.ok() && ::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0)
    link_err = errno;
  const int unlink_rc = ::unlinkat(dir_fd, tmp.c_str(), 0);
  const int unlink_err = errno;
  if (!written.ok()) return written;
  if (link_err != 0) {
    taken = link_err == EEXIST;
    return os_error(link_err);
  }
  if (unlink_rc != 0) return os_error(unlink_err);
  return {};
}

// Syncs the new name's folder and each folder above it up to the parent of `.quillo-history`.
Status sync_folder_chain(const path& dir) {
  path p = dir;
  for (;;) {
    QUILLO_TRY(detail::sync_folder(p));
    if (p.filename() == kHistoryFolderName) return detail::sync_folder(p.parent_path());
    const path parent = p.parent_path();
    if (parent.empty() || parent == p) return {};
    p = parent;
  }
}

std::optional<std::uint64_t> entry_size(const struct stat* st) {
  if (!st) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

}  // namespace

path history_dir_for_note(const path& note, const std::optional<path>& vault) {
  if (vault) {
    if (auto rel = detail::relative_under(note, *vault)) return *vault / kHistoryFolderName / *rel;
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

Result<path> snapshot_note_version(const path& note, std::string_view content,
                                   const std::optional<path>& vault) {
  return snapshot_note_version_at(note, content, vault, now_utc());
}

Result<path> snapshot_note_version_at(const path& note, std::string_view content,
                                      const std::optional<path>& vault, HistoryTime now) {
  const path dir = history_dir_for_note(note, vault);
  QUILLO_TRY(require_confined(dir, vault));
  QUILLO_TRY(detail::create_folders(dir));
  QUILLO_TRY(require_confined(dir, vault));
  const fs::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return os_error(errno);

  const std::string stamp = history_stamp(now);
  std::optional<std::string> created;
  for (int n = 0; n <= kMaxCollisionSuffix && !created; ++n) {
    const std::string name = n == 0 ? stamp + ".md" : stamp + "-" + std::to_string(n) + ".md";
    bool taken = false;
    Status tried = try_snapshot_name(dir_fd.get(), name, content, taken);
    if (tried.ok()) {
      created = name;
    } else if (!taken) {
      return std::move(tried).error();
    }
  }
  if (!created) return Error("Could not create note history snapshot for " + path_text(note));

  QUILLO_TRY(sync_folder_chain(dir));
  if (Status pruned = prune_note_history(note, vault); !pruned.ok())
    std::cerr << "Failed to prune note history for " << path_text(note) << ": "
              << pruned.error().message() << "\n";
  return dir / *created;
}

Result<std::string> snapshot_note_history(const path& note, std::string_view content,
                                          const std::optional<path>& vault) {
  if (is_quillo_history_path(note))
    return Error("Refusing to snapshot note history into note history.");
  auto snapshot = snapshot_note_version(note, content, vault);
  if (!snapshot.ok()) return std::move(snapshot).error();
  return path_text(*snapshot);
}

namespace {

// The note's history folder, open. With a vault it is reached from the vault without following
// links, so a listing shows only what reading a version would accept. None when it is missing
// (or, with a vault, is not a folder of the vault's own store).
Result<std::optional<fs::UniqueFd>> open_history_dir(const path& dir, const std::optional<path>& vault) {
  if (vault) {
    auto rel = detail::relative_under(dir, *vault);
    if (!rel) return std::optional<fs::UniqueFd>();
    return fs::open_folder_beneath(*vault, *rel, false);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::optional<fs::UniqueFd>();
  fs::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return os_error(errno);
  return std::optional<fs::UniqueFd>(std::move(fd));
}

}  // namespace

Result<std::vector<HistorySnapshotEntry>> note_history_entries(const path& note,
                                                               const std::optional<path>& vault) {
  const path dir = history_dir_for_note(note, vault);
  std::vector<HistorySnapshotEntry> out;
  auto opened = open_history_dir(dir, vault);
  if (!opened) return std::move(opened).error();
  if (!*opened) return out;
  DIR* listing = ::fdopendir((*opened)->get());
  if (!listing) return os_error(errno);
  (*opened)->release();  // the listing owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, ::closedir);
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(listing);
    if (!d) {
      if (errno != 0) return os_error(errno);
      break;
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    // Snapshots are plain files here; a link is never listed through.
    struct stat st;
    const bool have_stat = ::fstatat(::dirfd(listing), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!have_stat || !S_ISREG(st.st_mode)) continue;
    const path p = dir / name;
    if (p.extension() != ".md") continue;

    HistorySnapshotEntry entry;
    entry.path = p;
    entry.file_name = path_text(p.filename());
    entry.size = entry_size(&st);

    const std::string stem = p.stem().native();
    if (!stem.empty() && utf8::is_valid(stem)) {
      const std::string_view s = stem;
      entry.time = parse_stamp(s.substr(0, s.find('Z')));
    }
    if (!entry.time)
      entry.time = HistoryTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    entry.id = entry.time ? history_stamp(*entry.time) : entry.file_name;
    out.push_back(std::move(entry));
  }
  return out;
}

void sort_history_entries_newest_first(std::vector<HistorySnapshotEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const HistorySnapshotEntry& a, const HistorySnapshotEntry& b) {
                     if (a.id != b.id) return a.id > b.id;
                     return a.file_name > b.file_name;
                   });
}

Status prune_note_history(const path& note, const std::optional<path>& vault) {
  auto entries = note_history_entries(note, vault);
  if (!entries.ok()) return std::move(entries).error();
  if (entries->size() <= kHistoryKeep) return {};
  if (!vault) return {};
  sort_history_entries_newest_first(*entries);
  for (std::size_t i = kHistoryKeep; i < entries->size(); ++i) {
    const path& snapshot = (*entries)[i].path;
    if (!history::can_prune_history(*vault, snapshot)) continue;
    if (::unlink(snapshot.c_str()) != 0) return os_error(errno);
  }
  return {};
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
    const path& note, const std::optional<path>& vault) {
  return list_note_history_versions_at(note, vault, now_utc());
}

Result<std::vector<NoteHistoryVersion>> list_note_history_versions_at(
    const path& note, const std::optional<path>& vault, HistoryTime now) {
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
                                              const std::optional<path>& vault) {
  const Error outside("History snapshot is outside Quillo's local history store.");
  if (!is_quillo_history_path(snapshot)) return outside;
  if (snapshot.extension() != ".md") return Error("History snapshot is not a markdown snapshot.");
  // The path as given may pass through links; what is read must really be a snapshot file in a
  // history store (the vault's own store when a vault is given).
  std::error_code ec;
  const path real = std::filesystem::canonical(snapshot, ec);
  if (ec) return os_error(ec.value());
  if (vault) {
    const path root = std::filesystem::canonical(*vault, ec);
    if (ec) return os_error(ec.value());
    if (!detail::lies_under(real, root / kHistoryFolderName)) return outside;
  } else if (!is_quillo_history_path(real)) {
    return outside;
  }
  if (real.extension() != ".md") return Error("History snapshot is not a markdown snapshot.");
  return quillo::fs::read_text(real);
}

Result<std::string> read_note_history_version_named(const path& note, std::string_view version,
                                                    const std::optional<path>& vault) {
  if (version.empty() || version == "." || version == ".." ||
      version.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return Error("History snapshot name must be a plain file name.");
  return read_note_history_version(history_dir_for_note(note, vault) / std::string(version), vault);
}

void rename_history_for_item(const path& old_path, const path& new_path,
                             const std::optional<path>& vault) {
  if (is_quillo_history_path(old_path)) return;
  const path old_dir = history_dir_for_note(old_path, vault);
  const path new_dir = history_dir_for_note(new_path, vault);
  std::error_code ec;
  if (!std::filesystem::exists(old_dir, ec)) return;
  if (std::filesystem::exists(new_dir, ec) || ec) return;
  if (vault && (!require_confined(old_dir, vault).ok() || !require_confined(new_dir, vault).ok()))
    return;
  (void)detail::create_folders(new_dir.parent_path());
  // Histories are never merged: a folder that appeared meanwhile is not replaced.
  (void)fs::rename_noreplace(old_dir, new_dir);
}

}  // namespace quillo::note_store
