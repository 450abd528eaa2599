#include "state.hpp"

#include <quillo/base/fs.hpp>
#include <quillo/base/heap.hpp>
#include <quillo/base/parallel.hpp>
#include <quillo/vault_files/vault_files.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

namespace quillo::mcp {
namespace {

// Runs `a` on a thread of its own beside `b` on this one; both have returned when it returns.
// Without a thread to spare they run one after the other.
template <class A, class B>
void run_beside(A&& a, B&& b) {
  std::future<void> other;
  try {
    other = std::async(std::launch::async, std::forward<A>(a));
  } catch (const std::system_error&) {
    a();
    b();
    return;
  }
  try {
    b();
  } catch (...) {
    other.wait();
    throw;
  }
  other.get();
}

// The steps of an open, with what they share. One walk serves both indexes. It sets up the
// watcher as it goes, each folder watched before it is listed, so no change after a read goes
// unseen. The walk comes in parts (the folders two levels down) that the same threads walk and
// read: every note is stat'ed, read and parsed on all cores as soon as its part is walked, while
// this thread enters the tags and links in walk order right behind.
class Opening {
 public:
  // `report`: the index's sink.
  Opening(std::filesystem::path root, const Report& report);
  // The walk, the reading and the entering, on all cores.
  void walk_and_read();
  // Every part is walked: the watcher takes over, and the threads beside are done.
  void finish_walk();
  // The note index takes its entries beside the link index's final filing.
  std::unique_ptr<VaultState> finish();

 private:
  struct Note {
    std::optional<vault_index::VaultIndex::PreparedEntry> entry;
    std::unique_ptr<aux_index::NoteParse> parse;
  };
  // Backs ahead, on a thread of its own, the fresh pages that this thread fills while entering
  // (most of what the indexes keep): about what the vault's notes are sure to take, once the
  // walk has counted them.
  struct Filler {
    std::thread t;
    std::atomic<size_t>* count;
    ~Filler() {
      if (!t.joinable()) return;
      size_t unknown = SIZE_MAX;
      if (count->compare_exchange_strong(unknown, 0)) count->notify_all();
      t.join();
    }
  };
  // Each worker allocates from a heap of its own (its part of the walk, what it keeps of the
  // note index's entries, its parses), this thread from the first one. A worker's heap is
  // readied for its part of the walk first; when it starts reading (the parts are all taken by
  // then), it is grown at once by the worker's share of the notes, about 1 KiB each, so that
  // huge pages back all of it.
  static constexpr size_t kWalkHeap = (size_t{2} << 20) + (size_t{64} << 10);
  static constexpr size_t kLargestGrowth = (size_t{32} << 20) - 4096;
  // The readers stay at most kAhead notes in walk order ahead of this thread's entering: each
  // note read and not yet entered holds its parse (about 1 KiB), and on all cores the readers
  // would otherwise lead by tens of thousands, all of that memory the process's for good. A
  // reader that runs too far ahead waits, for steps of kStep notes entered, once the walk has
  // counted every part (it does not wait during the walk). Nothing waits on a note this thread
  // still needs; a failure anywhere releases the waiting.
  static constexpr size_t kAhead = 2048, kStep = 256;
  static_assert(kStep < kAhead);
  static constexpr size_t kRun = aux_index::kOpenBatch;

  // A place in walk order: (part << 32) | index in the part.
  static uint64_t place(size_t part, size_t i) { return uint64_t{part} << 32 | i; }
  // The note index's own look at the vault's top level (the entries it holds before a full
  // scan), on a thread of its own beside the walk, which does not need it.
  void start_top_level();
  void start_filler();
  // The next part walked: its number and note count, or nothing when none is left.
  std::optional<std::pair<size_t, size_t>> walk_part();
  // Note `i` of part `p` read and parsed, its entry made ready.
  void read_note(size_t p, size_t i);
  // Note `i` of part `p` entered into the tag and link indexes, in walk order.
  void enter_note(size_t p, size_t i);
  // The parses this thread has entered go back to the readers, who parse the next notes into
  // them: after the first notes a reader allocates next to nothing for parsing, and this thread
  // spends no time on freeing.
  void release_entered();
  void release_waiting();
  static void ready_walker();
  void ready_reader();
  // `f` that releases the waiting readers when it throws.
  template <class F>
  auto guarded(F f) {
    return [this, f](auto... a) mutable -> decltype(auto) {
      try {
        return f(a...);
      } catch (...) {
        release_waiting();
        throw;
      }
    };
  }

  std::filesystem::path root_;
  vault_index::VaultIndex index_;
  const bool scan_;
  std::future<void> top_level_;
  std::string root_text_;
  // The notes are read through it, as the walk reaches them.
  Result<quillo::fs::RootFolder> vault_ = os_error(ENOENT);
  std::unique_ptr<vault_index::VaultIndex::WatchedWalk> watched_;
  vault_files::NoteWalk* walk_ = nullptr;
  size_t parts_ = 0;
  // A part's notes, made when the part is walked.
  std::vector<std::vector<Note>> notes_;
  std::optional<aux_index::VaultAuxIndex::Builder> aux_;
  std::atomic<uint64_t> entered_{0}, released_{0};
  uint64_t this_open_ = 0;
  std::atomic<size_t> walked_notes_{0};
  const size_t workers_ = parallel::worker_count();
  std::atomic<size_t> walked_parts_{0};
  std::atomic<size_t> note_count_{SIZE_MAX};
  Filler filler_{{}, &note_count_};
  std::vector<size_t> first_of_part_;
  std::atomic<bool> counted_{false}, failed_{false};
  std::atomic<size_t> entered_step_{0};
  size_t entered_notes_ = 0;
};

thread_local std::vector<std::unique_ptr<aux_index::NoteParse>> spare_parses;

uint64_t next_open_number() {
  static std::atomic<uint64_t> opens{0};
  return ++opens;
}

Opening::Opening(std::filesystem::path root, const Report& report)
    : root_(std::move(root)),
      index_(vault_index::VaultIndex::unscanned(root_, report)),
      scan_(index_.needs_full_scan()) {
  start_top_level();
  root_text_ = vault_files::normalize_path_text(root_.native());
  vault_ = quillo::fs::RootFolder::open(root_);
  // The link filing takes the walk's folder listings instead of reading the folders again.
  auto listings = std::make_shared<vault_files::WalkListings>();
  watched_ = index_.begin_walk_and_watch(listings.get());
  walk_ = &watched_->walk();
  parts_ = walk_->part_count();
  notes_.resize(parts_);
  aux_.emplace(root_);
  aux_->use_walk_listings(std::move(listings));
  this_open_ = next_open_number();
  start_filler();
  first_of_part_.resize(parts_);
}

void Opening::start_top_level() {
  try {
    top_level_ = std::async(std::launch::async, [this] { index_.refresh_full(); });
  } catch (const std::system_error&) {
    index_.refresh_full();
  }
}

void Opening::start_filler() {
  try {
    filler_.t = std::thread([this] {
      note_count_.wait(SIZE_MAX);
      heap::fill_ahead(note_count_.load() * 640);
    });
  } catch (const std::system_error&) {
  }
}

void Opening::release_entered() {
  const uint64_t end = entered_.load(std::memory_order_acquire);
  for (uint64_t r = released_.load(std::memory_order_relaxed); r < end;) {
    const size_t p = r >> 32, i = r & 0xffffffffu;
    const uint64_t next = i + 1 < notes_[p].size() ? r + 1 : place(p + 1, 0);
    if (released_.compare_exchange_weak(r, next, std::memory_order_acq_rel)) {
      if (i < notes_[p].size())
        if (auto& q = notes_[p][i].parse) spare_parses.push_back(std::move(q));
      r = next;
    }
  }
}

void Opening::release_waiting() {
  failed_.store(true);
  entered_step_.fetch_add(kAhead);
  entered_step_.notify_all();
}

void Opening::ready_walker() {
  thread_local bool ready = false;
  if (!ready) {
    heap::prepare_thread_for_bulk_build(kWalkHeap);
    ready = true;
  }
}

void Opening::ready_reader() {
  thread_local uint64_t grown_for = 0;
  if (grown_for == this_open_) return;
  grown_for = this_open_;
  const size_t share = walked_notes_.load() / workers_ * 1024 + (size_t{1} << 20);
  void* volatile ahead = std::malloc(std::min(share, kLargestGrowth));
  std::free(ahead);
}

void Opening::walk_and_read() {
  // The workers walk first (a part's walk is far shorter than its reading) and read the parts
  // as the last ones are walked: measured, any lead smaller than the whole walk left the
  // entering waiting on parts still unwalked, most on 2 cores.
  const size_t lead = SIZE_MAX;
  parallel::for_each_in_order_of_parts(
      parts_, guarded([this] { return walk_part(); }), guarded([this](size_t p, size_t i) { read_note(p, i); }),
      guarded([this](size_t p, size_t i) { enter_note(p, i); }), lead, kRun);
}

std::optional<std::pair<size_t, size_t>> Opening::walk_part() {
  ready_walker();
  const std::optional<size_t> p = walk_->walk_next();
  if (!p) return std::nullopt;
  const size_t n = walk_->part(*p).size();
  notes_[*p].resize(n);
  const size_t total = walked_notes_.fetch_add(n) + n;
  if (walked_parts_.fetch_add(1) + 1 == parts_) {
    for (size_t q = 0, first = 0; q < parts_; ++q) {
      first_of_part_[q] = first;
      first += notes_[q].size();
    }
    counted_.store(true, std::memory_order_release);
    note_count_.store(total);
    note_count_.notify_all();
  }
  return std::make_pair(*p, n);
}

void Opening::read_note(size_t p, size_t i) {
  if (counted_.load(std::memory_order_acquire)) {
    const size_t at = first_of_part_[p] + i;
    for (size_t e; at >= (e = entered_step_.load(std::memory_order_acquire)) + kAhead && !failed_.load();)
      entered_step_.wait(e, std::memory_order_acquire);
  }
  ready_walker();
  ready_reader();
  release_entered();
  std::vector<std::string>& keys = walk_->part(p);
  // Each worker takes the notes in runs of kRun indices and reads a run at once when its first
  // note comes up (fewer system calls); what it holds of an earlier open is stale.
  struct Run {
    uint64_t open = 0;
    size_t part = 0, from = 0, to = 0;
    std::string texts[kRun];
    aux_index::OpenedNote notes[kRun];
  };
  thread_local Run run;
  if (run.open != this_open_ || run.part != p || i < run.from || i >= run.to) {
    run.open = this_open_;
    run.part = p;
    run.from = i;
    run.to = std::min(keys.size(), (i / kRun + 1) * kRun);
    if (vault_) {
      aux_index::open_notes(*vault_, root_text_, keys.data() + i, run.to - i, run.texts, run.notes);
    } else {
      for (size_t k = 0; k < run.to - i; ++k) run.notes[k] = aux_index::OpenedNote{};
    }
  }
  auto& note = run.notes[i - run.from];
  std::string& text = run.texts[i - run.from];
  Note& slot = notes_[p][i];
  // A note whose metadata cannot be read is left out of both, as the walk would.
  if (!note.entry) return;
  if (note.text) {
    std::unique_ptr<aux_index::NoteParse> parse;
    if (spare_parses.empty()) {
      parse = std::make_unique<aux_index::NoteParse>();
    } else {
      parse = std::move(spare_parses.back());
      spare_parses.pop_back();
    }
    aux_index::parse_note(text, *parse);
    slot.parse = std::move(parse);
  }
  if (scan_) {
    // The walk's path serves as the entry's (the run's reads are done): no second copy of every
    // path stays behind, freed only once the open is done.
    if (note.entry->path == keys[i]) {
      std::string walked = std::move(keys[i]);  // (a move assignment would swap the two)
      note.entry->path.swap(walked);
    }
    slot.entry = vault_index::VaultIndex::prepare_entry(std::move(*note.entry));
  }
  // Made here, on all cores, for the entering that follows on one.
  if (slot.parse) slot.parse->title = link_index::title_hashes(scan_ ? slot.entry->entry.key() : keys[i]);
}

void Opening::enter_note(size_t p, size_t i) {
  // With a scan, a note with a parse has an entry, which holds its path.
  if (const Note& n = notes_[p][i]; n.parse) aux_->add(scan_ ? n.entry->entry.key() : walk_->part(p)[i], *n.parse);
  entered_.store(place(p, i + 1), std::memory_order_release);
  if (++entered_notes_ % kStep == 0) {
    entered_step_.store(entered_notes_, std::memory_order_release);
    entered_step_.notify_all();
  }
}

void Opening::finish_walk() {
  index_.finish_walk_and_watch(*watched_);
  if (top_level_.valid()) top_level_.get();
  if (filler_.t.joinable()) {
    size_t unknown = SIZE_MAX;
    if (note_count_.compare_exchange_strong(unknown, walked_notes_.load())) note_count_.notify_all();
    filler_.t.join();
  }
}

std::unique_ptr<VaultState> Opening::finish() {
  std::optional<aux_index::VaultAuxIndex> built;
  run_beside(
      [&] {
        watched_.reset();  // the walk's paths: each note's entry has its own
        if (!scan_) return;
        // The parses that the readers left (most of the last notes', when this thread trails
        // them: thousands of blocks) are freed on a thread of their own.
        run_beside(
            [&] {
              for (auto& part : notes_)
                for (auto& n : part) n.parse.reset();
            },
            [&] {
              std::vector<vault_index::VaultIndex::PreparedEntry> entries;
              entries.reserve(walked_notes_.load());
              for (auto& part : notes_)
                for (auto& n : part)
                  if (n.entry) entries.push_back(std::move(*n.entry));
              index_.apply_fresh_full_scan(std::move(entries));
            });
      },
      [&] { built.emplace(std::move(*aux_).finish()); });
  return std::make_unique<VaultState>(std::move(root_), std::move(index_), std::move(*built));
}

}  // namespace

std::unique_ptr<VaultState> VaultState::open(std::filesystem::path root, Report report) {
  // The heap is readied first for what the indexes of a vault of about 100k notes hold.
  heap::prepare_for_bulk_build(size_t{256} << 20);
  Opening opening(std::move(root), report);
  opening.walk_and_read();
  opening.finish_walk();
  auto state = opening.finish();
  heap::finish_bulk_build();
  state->store_env.report = std::move(report);
  return state;
}

void VaultState::refresh() {
  // Snapshots share the index's entries until it changes; one held here would make the index
  // copy them all at the next change. Taking a new one is cheap.
  snapshot_.reset();
  vault_index::VaultChanges all;
  for (int pass = 1;; ++pass) {
    while (auto changes = index.poll_for_changes()) {
      for (auto& p : changes->paths) all.paths.push_back(std::move(p));
      for (auto& r : changes->renames) all.renames.push_back(std::move(r));
    }
    if (index.pending_path_count() == 0) break;
    // The index lets events settle for 100 ms from the first pending one.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    if (pass == 5) break;
  }
  if (all.paths.empty() && all.renames.empty()) return;
  aux.apply_changes(all);
}

const vault_index::VaultIndexSnapshot& VaultState::snapshot() {
  if (!snapshot_) snapshot_ = index.snapshot();
  return *snapshot_;
}

bool VaultState::keys_are_plain_paths() {
  const uint64_t generation = index.generation();
  if (plain_keys_generation_ != generation) {
    plain_keys_ = std::all_of(snapshot().entries().begin(), snapshot().entries().end(), [&](const auto& kv) {
      auto rest = remainder_under_root(kv.first);
      return rest && rest->find('\\') == std::string_view::npos;
    });
    plain_keys_generation_ = generation;
  }
  return plain_keys_;
}

void VaultState::note_written(const std::filesystem::path& path, const std::string& text) {
  snapshot_.reset();
  index.rescan_own_paths({path});
  aux.update_note(path_text(path), text);
}

void VaultState::note_removed(const std::filesystem::path& path) {
  snapshot_.reset();
  index.rescan_own_paths({path});
  aux.remove_path(path_text(path));
}

void VaultState::note_moved(const std::filesystem::path& from, const std::filesystem::path& to) {
  snapshot_.reset();
  index.rescan_own_paths({from, to});
  aux.rename_path(path_text(from), path_text(to));
}

std::variant<VaultCell::Guard, RpcError> VaultCell::take() {
  Guard g(*this);
  if (broken_) return RpcError::internal("Vault state is unavailable.");
  g->refresh();
  return g;
}

namespace {
std::mutex g_writes_m;
std::condition_variable g_writes_cv;
unsigned long g_writes = 0;
bool g_exiting = false;
}  // namespace

NoteWriteScope::NoteWriteScope() {
  std::unique_lock l(g_writes_m);
  // Once the exit has begun a new write never starts; the process ends around it.
  g_writes_cv.wait(l, [] { return !g_exiting; });
  ++g_writes;
}

NoteWriteScope::~NoteWriteScope() {
  std::lock_guard l(g_writes_m);
  --g_writes;
  g_writes_cv.notify_all();
}

void finish_note_writes_for_exit() {
  std::unique_lock l(g_writes_m);
  g_exiting = true;
  g_writes_cv.wait(l, [] { return g_writes == 0; });
}

}  // namespace quillo::mcp
