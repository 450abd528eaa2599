/*
 * Keeps a map from note path to entry, filled by walking a vault and reading each file's metadata,
 * and brings it up to date from file-watch events. Walked paths become candidates, and entering a
 * candidate gives it an id: the one its path already has, one retired under the same inode and
 * modification time, or a new one. Removing an entry retires its id, which is how a moved note can
 * be reported as a rename. Snapshots share the map, so in-place changes go through `own_entries`,
 * which copies it while a snapshot holds it. Polls gather event paths in `pending_` until the
 * debounce has passed, then collapse and rescan them.
 */
#include "quillo/vault_index/vault_index.hpp"
#include "internal.hpp"
#include "quillo/base/ascii.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <unordered_set>

#include "quillo/base/fs.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/channel/bounded_channel.hpp"
#include "quillo/file_watch/file_watch.hpp"
#include "quillo/filesystem/exclusion.hpp"

namespace quillo::vault_index {

using vault_files::compare_paths;
using vault_files::normalize_path_text;
using vault_files::path_component_count;
using vault_files::path_starts_with;

// Folds the text into a set of the characters it holds: bits 0 to 25 for letters in either case,
// 26 to 35 for digits, 36 to 40 for the marks below. "A1/b" sets bits 0, 1, 27 and 38. Other bytes
// set no bit, so the mask tells nothing about them.
uint64_t char_class_mask(std::string_view text) {
  uint64_t mask = 0;
  for (unsigned char c : text) {
    c = static_cast<unsigned char>(ascii::to_lower(static_cast<char>(c)));
    if (c >= 'a' && c <= 'z') mask |= uint64_t{1} << (c - 'a');
    else if (c >= '0' && c <= '9') mask |= uint64_t{1} << (26 + c - '0');
    else if (c == '-') mask |= uint64_t{1} << 36;
    else if (c == '_') mask |= uint64_t{1} << 37;
    else if (c == '/' || c == '\\') mask |= uint64_t{1} << 38;
    else if (c == '.') mask |= uint64_t{1} << 39;
    else if (c == ' ') mask |= uint64_t{1} << 40;
  }
  return mask;
}

// The handler holds its own references to the queue and the flag, so both stay alive for as long
// as the handler does.
struct VaultIndex::Watch {
  using Queue = channel::BoundedChannel<file_watch::Item>;
  std::shared_ptr<Queue> receiver;
  std::shared_ptr<std::atomic<bool>> overflow;  // shared with the handler
  std::unique_ptr<file_watch::Watcher> watcher;

  // The body of a destructor runs before the members are destroyed, so without the explicit reset
  // `receiver_done` would come while the watcher still ran.
  ~Watch() {
    watcher.reset();  // stops the handler before the queue goes
    if (receiver) receiver->receiver_done();
  }
};

NoteStatter::NoteStatter(const quillo::fs::RootFolder& vault, const std::string& root) : vault_(vault), root_(root) {}

// Keeps the last folder open between calls, so a run of notes from one folder opens it once; paths
// in walk order profit most. With root "/v", "/v/a/b/n.md" splits into folder "a/b" and name
// "n.md".
std::optional<IndexedEntryCandidate> NoteStatter::candidate(const std::string& path) {
  const auto rel = vault_files::path_below(path, root_);
  if (!rel || rel->empty()) return std::nullopt;
  const size_t slash = rel->rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel->substr(0, slash);
  const std::string_view name = rel->substr(slash == std::string_view::npos ? 0 : slash + 1);
  // A note at the top level has an empty folder text, which an unset `folder_rel_` would match;
  // `looked_` forces the first open. A failed open is remembered too, so further notes of that
  // folder give nothing without another try.
  if (!looked_ || folder != folder_rel_) {
    auto opened = vault_.folder(std::filesystem::path(folder));
    folder_rel_ = folder;
    folder_ = opened ? std::optional<quillo::fs::Folder>(std::move(*opened)) : std::nullopt;
    looked_ = true;
  }
  if (!folder_) return std::nullopt;
  auto sx = folder_->statx(name, kCandidateStatxMask);
  if (!sx) return std::nullopt;
  return candidate_from_statx(root_, path, *sx);
}

std::optional<IndexedEntryCandidate> candidate_for_note(const quillo::fs::RootFolder& vault, const std::string& root,
                                                        const std::string& path) {
  return NoteStatter(vault, root).candidate(path);
}

// Derives the text fields from the path alone and the rest from `sx`. With root "/v", "/v/a/n.md"
// gives title "n", folder "a" and relative path "a/n.md". Anything but a regular file with a
// markdown path gives nothing.
std::optional<IndexedEntryCandidate> candidate_from_statx(const std::string& root, const std::string& path,
                                                          const struct statx& sx) {
  if (!S_ISREG(sx.stx_mode) || !vault_files::is_markdown_path_text(path)) return std::nullopt;
  IndexedEntryCandidate c;
  c.path = utf8::lossy(path);
  size_t slash = path.rfind('/');
  std::string_view name = std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  size_t dot = name.rfind('.');
  // A name whose only dot comes first is its own stem, so it does not end up with an empty title.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (utf8::is_valid(stem)) c.title = std::string(stem);
  // A name that is not valid UTF-8 is replaced by the title in the relative path and in both
  // masks.
  const std::string_view file_name = utf8::is_valid(name) ? name : std::string_view(c.title);
  std::string_view parent = slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  // For a file right below "/", cutting at the slash leaves an empty parent, which has to be put
  // back as "/".
  if (slash == 0) parent = "/";
  if (path_starts_with(parent, root) && parent.size() > root.size()) {
    // The separator is skipped along with the root: "/v" and "/v/a" drop three bytes and leave
    // "a". The root "/" is itself the separator, so there only one byte goes.
    c.folder = utf8::lossy(parent.substr(root.size() + (root == "/" ? 0 : 1)));
    if (c.folder == ".") c.folder.clear();
  }
  c.relative_path.reserve(c.folder.size() + 1 + file_name.size());
  if (!c.folder.empty()) (c.relative_path += c.folder) += '/';
  c.relative_path += file_name;
  c.name_mask = char_class_mask(file_name);
  c.path_mask = char_class_mask(c.relative_path);
  c.inode = sx.stx_ino;
  if (sx.stx_mask & STATX_MTIME) {
    c.modified = vault_files::timestamp_from(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    // A time before 1970 would turn into a huge number in the unsigned cast, so it leaves
    // `modified_ns` unset. 2 s and 5 ns become 2000000005; the product is taken in 128 bits so
    // that large seconds cannot overflow it.
    if (sx.stx_mtime.tv_sec >= 0)
      c.modified_ns = static_cast<uint128>(sx.stx_mtime.tv_sec) * 1000000000u + sx.stx_mtime.tv_nsec;
  }
  if (sx.stx_mask & STATX_BTIME) c.created = vault_files::timestamp_from(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
  return c;
}

namespace {

// The vault, opened now: what the index asks of the disk goes through it.
Result<quillo::fs::RootFolder> open_vault(const std::filesystem::path& root) { return quillo::fs::RootFolder::open(root); }

// Whether `path` leads to something in the vault (a regular file, with `regular`), links inside
// it followed and none out.
bool found_in(const Result<quillo::fs::RootFolder>& vault, const std::string& path, bool regular = false) {
  // A vault that could not be opened counts as holding nothing.
  if (!vault) return false;
  auto st = vault->stat(path);
  return st.ok() && (!regular || S_ISREG(st->st_mode));
}

std::string_view final_name(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Compares whole components, so ".gitignore" does not match ".git". The `<=` lets the loop reach
// the end of the text, where a path ending in a slash has one last, empty component.
bool has_component(std::string_view path, std::string_view name) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == name) return true;
    i = j + 1;
  }
  return false;
}

// Shallower paths come first: "/v/z" goes before "/v/a/b". Paths of equal depth fall back to path
// order.
bool component_order(const std::string& a, const std::string& b) {
  size_t ca = path_component_count(a), cb = path_component_count(b);
  if (ca != cb) return ca < cb;
  return compare_paths(a, b) < 0;
}

}  // namespace

// An unopenable vault gives an empty list. One `NoteStatter` serves the whole loop so that
// neighbouring notes share an open folder, and it gets the normalized root because it cuts paths
// by their text.
std::vector<IndexedEntryCandidate> candidates_from_entries(const std::filesystem::path& root,
                                                           const std::vector<vault_files::VaultEntry>& entries) {
  std::string r = normalize_path_text(root.native());
  std::vector<IndexedEntryCandidate> out;
  auto vault = quillo::fs::RootFolder::open(root);
  if (!vault) return out;
  NoteStatter notes(*vault, r);
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (!e.is_note()) continue;
    if (auto c = notes.candidate(e.note().path)) out.push_back(std::move(*c));
  }
  return out;
}

// Relies on path order putting a folder ahead of what lies below it, so each path need only be
// compared with the last one kept. "/v/a/n.md", "/v/b", "/v/a" become "/v/a", "/v/b"; repeats fall
// away the same way.
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths) {
  std::vector<std::string> texts;
  texts.reserve(paths.size());
  for (auto& p : paths) texts.push_back(normalize_path_text(p.native()));
  std::sort(texts.begin(), texts.end(), [](const std::string& a, const std::string& b) { return compare_paths(a, b) < 0; });
  std::vector<std::string> kept;
  for (auto& t : texts)
    if (kept.empty() || !path_starts_with(t, kept.back())) kept.push_back(std::move(t));
  std::sort(kept.begin(), kept.end(), component_order);
  return std::vector<std::filesystem::path>(kept.begin(), kept.end());
}

// The ignore checks look at the path as it came; only then is a relative one joined to the root,
// "a/n.md" below "/v" becoming "/v/a/n.md". Inside ".git" only the two named files are dropped
// here, and a path outside the root gives nothing.
std::optional<std::filesystem::path> pending_event_path(const std::filesystem::path& root,
                                                        const std::filesystem::path& path) {
  const std::string& p = path.native();
  if (has_component(p, filesystem::kHistoryFolderName)) return std::nullopt;
  std::string_view name = final_name(p);
  if ((name == "COMMIT_EDITMSG" || name == "index.lock") && has_component(p, ".git")) return std::nullopt;
  std::string joined = path.is_absolute() ? normalize_path_text(p) : normalize_path_text((root / path).native());
  if (!path_starts_with(joined, normalize_path_text(root.native()))) return std::nullopt;
  return std::filesystem::path(joined);
}

// Equal keys must hash alike, so only the key's own fields go in, the 128-bit time as two halves.
// The shift folds high bits into the low ones before the last multiply, whose low result bits
// depend on low input bits alone.
size_t VaultIndex::StampHash::operator()(const StampKey& k) const noexcept {
  uint64_t lo = static_cast<uint64_t>(k.modified_ns), hi = static_cast<uint64_t>(k.modified_ns >> 64);
  uint64_t h = k.inode * 0x9E3779B97F4A7C15ull ^ (lo + 0x632BE59BD9B4E019ull + (hi << 7));
  h ^= h >> 31;
  return static_cast<size_t>(h * 0xBF58476D1CE4E5B9ull);
}

// Defaulted here, where `Watch` is a complete type, since moving or destroying an index may
// destroy its watch.
VaultIndex::VaultIndex() = default;
VaultIndex::VaultIndex(VaultIndex&&) noexcept = default;
VaultIndex& VaultIndex::operator=(VaultIndex&&) noexcept = default;
VaultIndex::~VaultIndex() = default;

VaultIndex VaultIndex::build(const std::filesystem::path& root, Report report) {
  VaultIndex index = build_unwatched(root, std::move(report));
  index.start_watcher();
  return index;
}

// A new index has no fully scanned roots, so this enters only the notes at the root's top level;
// deeper ones wait for a full scan.
VaultIndex VaultIndex::build_unwatched(const std::filesystem::path& root, Report report) {
  VaultIndex index = unscanned(root, std::move(report));
  index.refresh_full();
  return index;
}

// Both forms of the root must be set together: `root_` is the path as given, used for walks and
// opening, while `root_text_` is the normalized form that other paths are compared with.
VaultIndex VaultIndex::unscanned(const std::filesystem::path& root, Report report) {
  VaultIndex index;
  index.root_ = root;
  index.root_text_ = normalize_path_text(root.native());
  index.report_ = std::move(report);
  return index;
}

// What a watch is started with: the queue of its events, the overflow flag and the handler
// that feeds them.
struct VaultIndex::WatchParts {
  std::shared_ptr<Watch::Queue> queue;
  std::shared_ptr<std::atomic<bool>> overflow;
  file_watch::Handler handler;
  file_watch::WatchOptions options;
  std::filesystem::path root;
};

VaultIndex::WatchParts VaultIndex::watch_parts() const {
  WatchParts w;
  w.queue = std::make_shared<Watch::Queue>(kQueueCapacity);
  w.overflow = std::make_shared<std::atomic<bool>>(false);
  // Hidden and always-skipped folders can never hold indexed notes.
  w.options.skip_folder = [](const std::filesystem::path& folder) {
    std::string_view name = final_name(folder.native());
    return name.empty() || name[0] == '.' || name == "node_modules" || name == "target";
  };
  // Does not wait for room: with the queue full the event is lost and the flag raised instead, and
  // the next poll answers the flag by rescanning the whole root.
  w.handler = [queue = w.queue, overflow = w.overflow](file_watch::Item item) {
    if (queue->try_send(std::move(item)) == channel::SendStatus::Full) overflow->store(true);
  };
  w.options.unwatched = [report = report_](const std::filesystem::path&, const Error& why) {
    report_line(report, "Vault watcher: " + why.to_string());
  };
  w.root = root_text_.empty() ? root_ : std::filesystem::path(root_text_);
  return w;
}

// The queue and flag taken over here must be the ones the handler captured, or polls would read a
// queue nobody fills. On failure the error is reported and `watch_` stays empty; the index remains
// usable, but polls report nothing.
void VaultIndex::keep_watch(WatchParts& parts, Result<std::unique_ptr<file_watch::Watcher>> watcher) {
  if (!watcher.ok()) {
    report_line(report_, "Vault watcher unavailable: " + watcher.error().to_string());
    return;
  }
  auto w = std::make_unique<Watch>();
  w->receiver = std::move(parts.queue);
  w->overflow = std::move(parts.overflow);
  w->watcher = std::move(watcher).value();
  watch_ = std::move(w);
}

template <class Start>
void VaultIndex::start_watch(Start&& start) {
  // A running watch is left alone, so a repeated call does no harm to events already queued.
  if (watch_) return;
  WatchParts parts = watch_parts();
  // Only the handler and options are moved out for `start`; the queue and flag stay in `parts` for
  // `keep_watch` to take.
  keep_watch(parts, start(parts.root, std::move(parts.handler), std::move(parts.options)));
}

void VaultIndex::start_watcher() {
  start_watch([](const std::filesystem::path& root, file_watch::Handler handler, file_watch::WatchOptions options) {
    return file_watch::watch_recursive(root, std::move(handler), std::move(options));
  });
}

namespace {

// Watches the folders of a walk as it comes to them; those it leaves out are watched with all
// below them, as the watcher itself would (a change of the ignore rules may let them in).
class WatchingWalk final : public vault_files::WalkObserver {
 public:
  WatchingWalk(file_watch::WatchSetup& setup, vault_files::WalkObserver* also) : setup_(setup), also_(also) {}
  void entering(const std::string& folder) override {
    setup_.add_folder(folder);
    if (also_) also_->entering(folder);
  }
  void passing(const std::string& folder) override {
    setup_.add_tree(folder);
    if (also_) also_->passing(folder);
  }
  void listed(const std::string& folder, const std::vector<vault_files::ListedEntry>& entries) override {
    if (also_) also_->listed(folder, entries);
  }

 private:
  // Both observers' targets are borrowed: the setup must outlive the walk, and `also_` may be
  // null.
  file_watch::WatchSetup& setup_;
  vault_files::WalkObserver* also_;
};

}  // namespace


// A walk in parts with the watch beside it: made ready before the walk, started after it.
struct VaultIndex::WatchedWalkSteps final : VaultIndex::WatchedWalk {
  // The order of these members matters: `notes` holds a pointer to `watching`, which refers to
  // `setup`, and destruction runs from the last member to the first.
  WatchParts parts;
  std::unique_ptr<file_watch::WatchSetup> setup;  // absent: the walk alone
  std::unique_ptr<WatchingWalk> watching;
  std::optional<vault_files::NoteWalk> notes;
  vault_files::NoteWalk& walk() override { return *notes; }
};

// The caller runs the walk between this and `finish_walk_and_watch`, which starts the watch. If a
// watch already runs or the setup fails, the walk goes ahead with `also` alone and the finishing
// call does nothing.
std::unique_ptr<VaultIndex::WatchedWalk> VaultIndex::begin_walk_and_watch(vault_files::WalkObserver* also) {
  auto steps = std::make_unique<WatchedWalkSteps>();
  vault_files::WalkObserver* observer = also;
  if (!watch_) {
    steps->parts = watch_parts();
    // The handler and options are passed without a move, so `parts` stays whole for `keep_watch`.
    auto setup = file_watch::prepare_watch(steps->parts.root, steps->parts.handler, steps->parts.options);
    if (setup.ok()) {
      steps->setup = std::move(setup).value();
      steps->watching = std::make_unique<WatchingWalk>(*steps->setup, also);
      observer = steps->watching.get();
    } else {
      keep_watch(steps->parts, std::move(setup).error());
    }
  }
  steps->notes.emplace(root_, root_, observer);
  return steps;
}

// `walk` must come from `begin_walk_and_watch`, as the cast is unchecked. Call it once the walk is
// done: the setup is freed here while `watching` still refers to it, so walking on afterwards
// would reach a dead object.
void VaultIndex::finish_walk_and_watch(WatchedWalk& walk) {
  auto& steps = static_cast<WatchedWalkSteps&>(walk);
  if (!steps.setup) return;
  keep_watch(steps.parts, steps.setup->start());
  steps.setup.reset();
}

VaultIndex VaultIndex::build_scanned(const std::filesystem::path& root, Report report) {
  auto index = unscanned(root, std::move(report));
  // Enters the top level first; the full walk meets those notes again, and `apply_fresh_full_scan`
  // treats them as already held.
  index.refresh_full();
  const auto vault = open_vault(root);
  auto watched = index.begin_walk_and_watch();
  vault_files::NoteWalk& walk = watched->walk();
  // Each part's notes have their metadata read on the core that walked the part, in walk order,
  // so that the notes of one folder come one after another.
  std::vector<std::vector<PreparedEntry>> parts(walk.part_count());
  // The loop index is ignored: `walk_next` says which part was walked, and each run writes only to
  // that part's slot, so the results need no lock.
  parallel::for_each_index(
      parts.size(),
      [&](size_t) {
        const std::optional<size_t> p = walk.walk_next();
        // The part is walked before this check, so the observer still gets its folders for the
        // watch when the vault cannot be opened.
        if (!p || !vault) return;
        // Made afresh for each part because it keeps an open folder between calls and so cannot be
        // shared by threads.
        NoteStatter notes(*vault, index.root_text_);
        for (const std::string& path : walk.part(*p))
          if (auto c = notes.candidate(path)) parts[*p].push_back(prepare_entry(std::move(*c)));
      },
      1);
  // The watch starts before the entries are merged; events that arrive meanwhile wait in the queue
  // for the first poll.
  index.finish_walk_and_watch(*watched);
  size_t n = 0;
  for (const auto& part : parts) n += part.size();
  std::vector<PreparedEntry> entries;
  entries.reserve(n);
  for (auto& part : parts)
    for (auto& e : part) entries.push_back(std::move(e));
  index.apply_fresh_full_scan(std::move(entries));
  return index;
}

// Uses the same begin and finish steps as `build_scanned` but returns the paths and leaves the
// entries alone.
std::vector<std::string> VaultIndexInternal::walk_and_watch(VaultIndex& index, vault_files::WalkObserver* also) {
  auto walk = index.begin_walk_and_watch(also);
  vault_files::NoteWalk& notes = walk->walk();
  parallel::for_each_index(notes.part_count(), [&](size_t) { notes.walk_next(); }, 1);
  std::vector<std::string> keys = notes.take_all();
  index.finish_walk_and_watch(*walk);
  return keys;
}

std::string VaultIndex::normalize(const std::filesystem::path& path) const {
  return normalize_path_text(path.native());
}

// Files the id under inode and modification time, which a rename within one filesystem leaves as
// they are, so `new_id` can hand it back. Over the cap one record goes, not chosen by age; its
// note would then come back under a new id.
void VaultIndex::retire(const IndexedEntry& e) {
  ids_.erase(e.id);
  retired_[StampKey{e.inode, e.modified_ns}] = e.id;
  if (retired_.size() > kRetiredCap) retired_.erase(retired_.begin());
}

// The counter is shared by all indexes of the process, so two of them do not draw the same number.
// Relaxed order is enough, since only uniqueness is asked of it.
uint64_t VaultIndex::next_generation() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Entries are retired before the map goes, so a rescan gives unchanged files their ids back,
// within the cap. The map is replaced rather than emptied because snapshots may still be reading
// it.
void VaultIndex::clear_entries() {
  generation_ = next_generation();
  for (const auto& [key, e] : *entries_) retire(e);
  entries_ = std::make_shared<std::map<std::string, IndexedEntry>>();
  ids_.clear();
}

// A retired id is taken out as it is given back, so a second file with the same stamp does not
// receive it too. The counter stops at its maximum instead of wrapping round to low ids.
uint64_t VaultIndex::new_id(uint64_t inode, uint128 modified_ns) {
  auto r = retired_.find(StampKey{inode, modified_ns});
  if (r != retired_.end()) {
    uint64_t id = r->second;
    retired_.erase(r);
    return id;
  }
  uint64_t id = next_id_;
  if (next_id_ != UINT64_MAX) ++next_id_;
  return id;
}

// Builds the map nodes away from the index, so worker threads can do the allocating and
// `apply_fresh_full_scan` only links the nodes in. The id key 0 is a placeholder; extracting the
// node leaves the thread's table empty for the next call.
VaultIndex::PreparedEntry VaultIndex::prepare_entry(IndexedEntryCandidate candidate) {
  PreparedEntry p;
  // Kept by the thread, so that its buckets are not made afresh for each entry.
  thread_local std::unordered_map<uint64_t, std::string> ids;
  p.id = ids.extract(ids.emplace(0, candidate.path).first);
  std::map<std::string, IndexedEntry> entries;
  std::string key = candidate.path;
  IndexedEntry e;
  static_cast<IndexedEntryCandidate&>(e) = std::move(candidate);
  p.entry = entries.extract(entries.emplace(std::move(key), std::move(e)).first);
  return p;
}

// Returns whether anything changed. A known path keeps its id even when its inode or time differs,
// so an edited note stays the same note; an unknown path may take over a retired id.
bool VaultIndex::insert_candidate(IndexedEntryCandidate candidate) {
  uint64_t id;
  auto it = entries_->find(candidate.path);
  if (it != entries_->end()) {
    // Leaving before `own_entries` spares an unchanged note both a new generation and a copy of a
    // shared map.
    if (it->second.modified_ns == candidate.modified_ns && it->second.inode == candidate.inode) return false;
    id = it->second.id;
  } else {
    id = new_id(candidate.inode, candidate.modified_ns);
  }
  ids_[id] = candidate.path;
  IndexedEntry e;
  static_cast<IndexedEntryCandidate&>(e) = std::move(candidate);
  e.id = id;
  std::string key = e.path;
  own_entries().insert_or_assign(std::move(key), std::move(e));
  return true;
}

// Rebuilds everything: the top level first, then each fully scanned root that still exists, at any
// depth. Notes met twice are settled by `insert_candidate`. The result is true even if the entries
// come out the same.
bool VaultIndex::refresh_full() {
  clear_entries();
  for (auto& c : candidates_from_entries(root_, vault_files::walk_vault_entries(root_, root_, 1)))
    insert_candidate(std::move(c));
  std::vector<std::string> roots;
  // With no scanned roots the vault is not opened; the error only fills the variable, as the loop
  // that would use it has nothing to go through.
  const auto vault = fully_scanned_roots_.empty() ? Result<quillo::fs::RootFolder>(os_error(ENOENT)) : open_vault(root_);
  for (const auto& r : fully_scanned_roots_)
    if (found_in(vault, r) && path_starts_with(r, root_text_)) roots.push_back(r);
  // Roots that have gone are dropped here, so their paths no longer count as covered in later
  // rescans.
  fully_scanned_roots_ = std::set<std::string>(roots.begin(), roots.end());
  std::sort(roots.begin(), roots.end(), component_order);
  for (const auto& r : roots)
    for (auto& c : candidates_from_entries(root_, vault_files::walk_vault_entries(root_, r, std::nullopt)))
      insert_candidate(std::move(c));
  return true;
}

// True when a scanned root is the vault root itself or a folder above it; scanned folders below it
// are not enough.
bool VaultIndex::root_fully_scanned() const {
  for (const auto& r : fully_scanned_roots_)
    if (path_starts_with(root_text_, r)) return true;
  return false;
}

bool VaultIndex::ensure_full_scan() {
  if (root_fully_scanned()) return false;
  // Each note is entered as soon as its metadata is read, instead of holding every candidate of
  // the vault first; its file was found regular just now, so it is not asked again.
  const auto vault = open_vault(root_);
  if (vault) {
    NoteStatter notes(*vault, root_text_);
    for (const auto& path : vault_files::walk_vault_note_paths(root_, root_))
      if (auto c = notes.candidate(path)) apply_scanned(std::move(*c), false);
  }
  // The vault root covers whatever narrower roots were listed, so it replaces them.
  fully_scanned_roots_.clear();
  fully_scanned_roots_.insert(root_text_);
  return true;
}

// A held entry gives way only to a candidate at least as new: with 200 held, one of 150 is
// dropped, so a slow scan cannot undo a later update. With `check_file`, an unknown path must
// still be a regular file, or a note deleted since the scan would return.
void VaultIndex::apply_scanned(IndexedEntryCandidate c, bool check_file) {
  auto it = entries_->find(c.path);
  if (it != entries_->end()) {
    if (c.modified_ns >= it->second.modified_ns) insert_candidate(std::move(c));
  } else if (!check_file || found_in(open_vault(root_), c.path, true)) {
    insert_candidate(std::move(c));
  }
}

bool VaultIndex::apply_fresh_full_scan(std::vector<PreparedEntry> prepared) {
  if (root_fully_scanned()) return false;
  // This call leaves the map with a single owner, so the `own_entries` calls made through
  // `apply_scanned` below do not copy it and the reference stays good.
  auto& entries = own_entries();
  // Grown once instead of rehashing all the ids held so far time after time.
  ids_.reserve(ids_.size() + prepared.size());
  // A walk names each note once: only the entries held before it (the root's top level) can be
  // met again, so only those are looked up.
  std::unordered_set<std::string_view> held;
  held.reserve(entries.size());
  // The views point at the map's own keys. They stay valid through the loop because held notes are
  // assigned in place and no entry is erased.
  for (const auto& [key, e] : entries) held.insert(key);
  for (auto& p : prepared) {
    IndexedEntry& e = p.entry.mapped();
    if (!held.empty() && held.count(p.entry.key())) {
      // Held already (a note of the root's top level): entered as any scanned candidate.
      apply_scanned(std::move(static_cast<IndexedEntryCandidate&>(e)), false);
      continue;
    }
    e.id = new_id(e.inode, e.modified_ns);
    // Puts the real id in place of the 0 set by `prepare_entry`, which the node allows without a
    // new allocation.
    p.id.key() = e.id;
    // An id already in the table refuses the node, so its path is overwritten in place.
    if (auto r = ids_.insert(std::move(p.id)); !r.inserted) r.position->second = e.path;
    // The hint suits notes that arrive in key order; a wrong hint costs a search but not
    // correctness.
    entries.insert(entries.end(), std::move(p.entry));
  }
  fully_scanned_roots_.clear();
  fully_scanned_roots_.insert(root_text_);
  return true;
}

// Gives the path itself, if held, and the keys below it; an empty path gives all keys. Keys are
// stored as valid UTF-8, so other text matches nothing.
std::vector<std::string> VaultIndex::entries_under_path(const std::filesystem::path& path) const {
  std::string p = normalize(path);
  if (!utf8::is_valid(p)) return {};
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<std::string> out;
  if (p.empty()) {
    for (const auto& [k, e] : *entries_) out.push_back(k);
    return out;
  }
  if (entries_->count(p)) out.push_back(p);
  // The slash keeps siblings out: "/v/a" finds "/v/a/n.md" but not "/v/ab.md". Keys with one
  // prefix lie together in the sorted map, so the loop can stop at the first that differs.
  std::string prefix = p == "/" ? p : p + "/";
  for (auto it = entries_->lower_bound(prefix); it != entries_->end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it)
    out.push_back(it->first);
  return out;
}

// Works from copied keys, so erasing does not disturb the listing. Each entry is moved out before
// the erase because `retire` needs its id and stamp afterwards.
size_t VaultIndex::remove_entries_under_path(const std::filesystem::path& path) {
  auto keys = entries_under_path(path);
  if (keys.empty()) return 0;
  auto& entries = own_entries();
  for (const auto& k : keys) {
    auto it = entries.find(k);
    if (it == entries.end()) continue;
    IndexedEntry e = std::move(it->second);
    entries.erase(it);
    retire(e);
  }
  return keys.size();
}

bool VaultIndex::rescan_paths(const std::vector<std::filesystem::path>& paths) {
  if (paths.empty()) return false;
  for (const auto& path : paths) {
    std::string p = normalize(path);
    std::string_view name = final_name(p);
    // Ignore rules can let notes in or out anywhere below them, so one such path, or the root
    // itself, turns the whole call into a full refresh before any single path is handled.
    if (p == root_text_ || (utf8::is_valid(name) && ascii::iequals(name, ".gitignore"))) return refresh_full();
  }
  bool changed = false;
  std::optional<Result<quillo::fs::RootFolder>> vault;  // opened for the first path that needs it
  for (const auto& path : paths) {
    std::string p = normalize(path);
    if (!path_starts_with(p, root_text_) || p == root_text_) continue;
    bool covered = false;
    for (const auto& r : fully_scanned_roots_)
      if (path_starts_with(p, r)) covered = true;
    if (!covered) {
      size_t slash = p.rfind('/');
      std::string parent = slash == 0 ? "/" : p.substr(0, slash);
      // Outside the scanned roots only markdown paths directly in the root count: with root "/v",
      // "/v/n.md" is rescanned, while "/v/a/n.md" is passed over until "/v/a" or the root has been
      // scanned.
      covered = parent == root_text_ && vault_files::is_markdown_path(p);
    }
    if (!covered) continue;
    // Removing first retires the ids, which the walk below can then take back. Any removal counts
    // as a change, even if the same notes return.
    if (remove_entries_under_path(p) > 0) changed = true;
    if (!vault) vault = open_vault(root_);
    if (found_in(*vault, p)) {
      for (auto& c : candidates_from_entries(root_, vault_files::walk_vault_entries(root_, p, std::nullopt)))
        if (insert_candidate(std::move(c))) changed = true;
    }
  }
  return changed;
}

// Nothing is a meaningful answer too: it stands for a path that cannot be read, which is how a
// deletion is recorded.
std::optional<VaultIndex::Seen> VaultIndex::seen_at(const Result<quillo::fs::RootFolder>& vault,
                                                    const std::filesystem::path& path) {
  if (!vault) return std::nullopt;
  auto st = vault->stat(path);  // as a rescan reads it: links inside the vault followed
  if (!st.ok()) return std::nullopt;
  return Seen{uint64_t(st->st_ino),          uint64_t(st->st_size),         int64_t(st->st_mtim.tv_sec),
              int64_t(st->st_mtim.tv_nsec),   int64_t(st->st_ctim.tv_sec),   int64_t(st->st_ctim.tv_nsec),
              mode_t(st->st_mode)};
}

// Rescans paths, then records how each looks on disk, so that the watcher's events for the same
// change can be recognised by `echoes_own_rescan`. Without a watch there are no events to match
// and nothing is recorded.
bool VaultIndex::rescan_own_paths(const std::vector<std::filesystem::path>& paths) {
  const bool changed = rescan_paths(paths);
  if (!watch_) return changed;
  const auto vault = open_vault(root_);
  auto record = [&](std::string p) {
    // Only the latest changes' echoes matter; a record dropped early only lets an echo settle.
    if (own_rescans_.size() >= kOwnRescanCap && !own_rescans_.count(p)) own_rescans_.clear();
    std::optional<Seen> seen = seen_at(vault, p);
    own_rescans_[std::move(p)] = OwnRescan{seen, std::chrono::steady_clock::now()};
  };
  for (const auto& path : paths) {
    std::string p = normalize(path);
    if (!path_starts_with(p, root_text_) || p == root_text_) continue;
    // The folders above it too: a move makes the folders it moves into, whose own events tell
    // of nothing but what was just rescanned.
    for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > root_text_.size();
         slash = p.rfind('/', slash - 1))
      record(p.substr(0, slash));
    record(std::move(p));
  }
  return changed;
}

// A record survives a match, since one change can bring several events, and goes once it is too
// old or the disk differs. `vault` is the caller's, so the events of one poll share a single
// opening.
bool VaultIndex::echoes_own_rescan(const std::string& path, std::optional<Result<quillo::fs::RootFolder>>& vault) {
  auto it = own_rescans_.find(path);
  if (it == own_rescans_.end()) return false;
  if (std::chrono::steady_clock::now() - it->second.made > kOwnRescanLife) {
    own_rescans_.erase(it);
    return false;
  }
  if (!vault) vault = open_vault(root_);
  // Two absent states are equal, so the events of a recorded deletion are echoes as well.
  if (seen_at(*vault, path) == it->second.seen) return true;
  // Changed since: someone else's change, and the record no longer tells anything.
  own_rescans_.erase(it);
  return false;
}

// The poll that first finds a pending path only starts the clock; a later one, at least 100 ms on,
// does the rescan. Found at 0 ms, a poll at 60 ms gives nothing and one at 120 ms handles all
// gathered so far. New events do not restart the clock.
std::optional<VaultChanges> VaultIndex::poll_for_changes() {
  if (!watch_) return std::nullopt;
  // Read before the queue is drained, so an overflow during the drain keeps its flag for the next
  // poll.
  if (watch_->overflow->exchange(false)) pending_.push_back(root_);
  std::optional<Result<quillo::fs::RootFolder>> vault;  // opened for the first event that needs it
  file_watch::Item item;
  while (watch_->receiver->try_recv(item) == channel::RecvStatus::Received) {
    if (std::holds_alternative<file_watch::WatchError>(item)) {
      // A watcher error does not say which paths were missed, so the whole root is queued.
      pending_.push_back(root_);
      continue;
    }
    for (const auto& p : std::get<file_watch::Event>(item).paths)
      if (auto kept = pending_event_path(root_, p))
        if (own_rescans_.empty() || !echoes_own_rescan(normalize(*kept), vault)) pending_.push_back(std::move(*kept));
  }
  if (pending_.empty()) {
    first_pending_.reset();
    return std::nullopt;
  }
  auto now = std::chrono::steady_clock::now();
  if (!first_pending_) {
    first_pending_ = now;
    return std::nullopt;
  }
  if (now - *first_pending_ < std::chrono::milliseconds(100)) return std::nullopt;
  first_pending_.reset();
  auto kept = dedupe_paths(std::move(pending_));
  pending_.clear();
  // Must be gathered before the rescan, which removes and re-enters these notes.
  std::unordered_map<uint64_t, std::string> before;
  for (const auto& p : kept)
    for (const auto& k : entries_under_path(p)) before.emplace(entries_->at(k).id, k);
  if (!rescan_paths(kept)) return std::nullopt;
  VaultChanges changes;
  changes.paths = std::move(kept);
  for (const auto& [id, old_key] : before) {
    auto it = ids_.find(id);
    // An id now at another path is a rename: 7 at "/v/a.md" before and "/v/b.md" after gives that
    // pair. An id no longer in the table belongs to a note that went and is not listed.
    if (it != ids_.end() && it->second != old_key) changes.renames.emplace_back(old_key, it->second);
  }
  return changes;
}

// Shares the map instead of copying it; the cost of a copy falls on the next change, and only if
// the snapshot is still alive then.
VaultIndexSnapshot VaultIndex::snapshot() const {
  return VaultIndexSnapshot(std::shared_ptr<const VaultIndexSnapshot::Entries>(entries_), root_text_);
}

// Call this before taking iterators: with a snapshot alive the count is 2, the index moves to a
// copy, and earlier iterators point into the snapshot's map. The generation advances with each
// call, whether or not the caller goes on to change anything.
std::map<std::string, IndexedEntry>& VaultIndex::own_entries() {
  generation_ = next_generation();
  // Only this index hands out references, so a count of one cannot grow behind its back.
  if (entries_.use_count() > 1) entries_ = std::make_shared<std::map<std::string, IndexedEntry>>(*entries_);
  else std::atomic_thread_fence(std::memory_order_acquire);  // after the last reader let go
  return *entries_;
}

}  // namespace quillo::vault_index
