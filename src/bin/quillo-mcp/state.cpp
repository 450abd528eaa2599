#include "state.hpp"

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

}  // namespace

std::unique_ptr<VaultState> VaultState::open(std::filesystem::path root) {
  // One walk serves both indexes. It sets up the watcher as it goes, each folder watched before
  // it is listed, so no change after a read goes unseen. The walk comes in parts (the folders
  // two levels down) that the same threads walk and read: every note is stat'ed, read and parsed
  // on all cores as soon as its part is walked, while this thread enters the tags and links in
  // walk order right behind. The heap is readied first for what the indexes of a vault of about
  // 100k notes hold.
  heap::prepare_for_bulk_build(size_t{256} << 20);
  auto index = vault_index::VaultIndex::unscanned(root);
  const bool scan = index.needs_full_scan();
  // The note index's own look at the vault's top level (the entries it holds before a full
  // scan) runs on a thread of its own beside the walk, which does not need it.
  std::future<void> top_level;
  try {
    top_level = std::async(std::launch::async, [&index] { index.refresh_full(); });
  } catch (const std::system_error&) {
    index.refresh_full();
  }
  const std::string root_text = vault_files::normalize_path_text(root.native());
  // The link filing takes the walk's folder listings instead of reading the folders again.
  auto listings = std::make_shared<vault_files::WalkListings>();
  auto watched = index.begin_walk_and_watch(listings.get());
  vault_files::NoteWalk& walk = watched->walk();
  const size_t parts = walk.part_count();
  struct Note {
    std::optional<vault_index::VaultIndex::PreparedEntry> entry;
    std::unique_ptr<aux_index::NoteParse> parse;
  };
  // A part's notes, made when the part is walked.
  std::vector<std::vector<Note>> notes(parts);
  aux_index::VaultAuxIndex::Builder aux(root);
  aux.use_walk_listings(std::move(listings));
  // The parses this thread has entered go back to the readers, who parse the next notes into
  // them: after the first notes a reader allocates next to nothing for parsing, and this thread
  // spends no time on freeing. A place in walk order is (part << 32) | index in the part.
  auto place = [](size_t part, size_t i) { return uint64_t{part} << 32 | i; };
  std::atomic<uint64_t> entered{0}, released{0};
  thread_local std::vector<std::unique_ptr<aux_index::NoteParse>> spare;
  auto release_entered = [&] {
    const uint64_t end = entered.load(std::memory_order_acquire);
    for (uint64_t r = released.load(std::memory_order_relaxed); r < end;) {
      const size_t p = r >> 32, i = r & 0xffffffffu;
      const uint64_t next = i + 1 < notes[p].size() ? r + 1 : place(p + 1, 0);
      if (released.compare_exchange_weak(r, next, std::memory_order_acq_rel)) {
        if (i < notes[p].size())
          if (auto& q = notes[p][i].parse) spare.push_back(std::move(q));
        r = next;
      }
    }
  };
  // Each worker allocates from a heap of its own (its part of the walk, what it keeps of the
  // note index's entries, its parses), this thread from the first one. A worker's heap is
  // readied for its part of the walk first; when it starts reading (the parts are all taken by
  // then), it is grown at once by the worker's share of the notes, about 1 KiB each, so that
  // huge pages back all of it.
  constexpr size_t kWalkHeap = (size_t{2} << 20) + (size_t{64} << 10);
  constexpr size_t kLargestGrowth = (size_t{32} << 20) - 4096;
  static std::atomic<uint64_t> opens{0};
  const uint64_t this_open = ++opens;
  std::atomic<size_t> walked_notes{0};
  const size_t workers = parallel::worker_count();
  auto ready_walker = [] {
    thread_local bool ready = false;
    if (!ready) {
      heap::prepare_thread_for_bulk_build(kWalkHeap);
      ready = true;
    }
  };
  auto ready_reader = [&] {
    thread_local uint64_t grown_for = 0;
    if (grown_for == this_open) return;
    grown_for = this_open;
    const size_t share = walked_notes.load() / workers * 1024 + (size_t{1} << 20);
    void* volatile ahead = std::malloc(std::min(share, kLargestGrowth));
    std::free(ahead);
  };
  // The fresh pages that this thread fills while entering (most of what the indexes keep) are
  // backed ahead on a thread of its own, about what the vault's notes are sure to take, once the
  // walk has counted them.
  std::atomic<size_t> walked_parts{0};
  std::atomic<size_t> note_count{SIZE_MAX};
  struct Filler {
    std::thread t;
    std::atomic<size_t>* count;
    ~Filler() {
      if (!t.joinable()) return;
      size_t unknown = SIZE_MAX;
      if (count->compare_exchange_strong(unknown, 0)) count->notify_all();
      t.join();
    }
  } filler{{}, &note_count};
  try {
    filler.t = std::thread([&note_count] {
      note_count.wait(SIZE_MAX);
      heap::fill_ahead(note_count.load() * 640);
    });
  } catch (const std::system_error&) {
  }
  // The readers stay at most kAhead notes in walk order ahead of this thread's entering: each
  // note read and not yet entered holds its parse (about 1 KiB), and on all cores the readers
  // would otherwise lead by tens of thousands, all of that memory the process's for good. A
  // reader that runs too far ahead waits, for steps of kStep notes entered, once the walk has
  // counted every part (it does not wait during the walk). Nothing waits on a note this thread
  // still needs; a failure anywhere releases the waiting.
  constexpr size_t kAhead = 2048, kStep = 256;
  static_assert(kStep < kAhead);
  std::vector<size_t> first_of_part(parts);
  std::atomic<bool> counted{false}, failed{false};
  std::atomic<size_t> entered_step{0};
  size_t entered_notes = 0;
  auto release_waiting = [&] {
    failed.store(true);
    entered_step.fetch_add(kAhead);
    entered_step.notify_all();
  };
  auto guarded = [&release_waiting](auto f) {
    return [&release_waiting, f](auto... a) mutable -> decltype(auto) {
      try {
        return f(a...);
      } catch (...) {
        release_waiting();
        throw;
      }
    };
  };
  // The workers walk first (a part's walk is far shorter than its reading) and read the parts
  // as the last ones are walked: measured, any lead smaller than the whole walk left the
  // entering waiting on parts still unwalked, most on 2 cores.
  const size_t lead = SIZE_MAX;
  constexpr size_t kRun = aux_index::kOpenBatch;
  parallel::for_each_in_order_of_parts(
      parts,
      guarded([&]() -> std::optional<std::pair<size_t, size_t>> {
        ready_walker();
        const std::optional<size_t> p = walk.walk_next();
        if (!p) return std::nullopt;
        const size_t n = walk.part(*p).size();
        notes[*p].resize(n);
        const size_t total = walked_notes.fetch_add(n) + n;
        if (walked_parts.fetch_add(1) + 1 == parts) {
          for (size_t q = 0, first = 0; q < parts; ++q) {
            first_of_part[q] = first;
            first += notes[q].size();
          }
          counted.store(true, std::memory_order_release);
          note_count.store(total);
          note_count.notify_all();
        }
        return std::make_pair(*p, n);
      }),
      guarded([&](size_t p, size_t i) {
        if (counted.load(std::memory_order_acquire)) {
          const size_t at = first_of_part[p] + i;
          for (size_t e; at >= (e = entered_step.load(std::memory_order_acquire)) + kAhead && !failed.load();)
            entered_step.wait(e, std::memory_order_acquire);
        }
        ready_walker();
        ready_reader();
        release_entered();
        std::vector<std::string>& keys = walk.part(p);
        // Each worker takes the notes in runs of kRun indices and reads a run at once when its
        // first note comes up (fewer system calls); what it holds of an earlier open is stale.
        struct Run {
          uint64_t open = 0;
          size_t part = 0, from = 0, to = 0;
          std::string texts[kRun];
          aux_index::OpenedNote notes[kRun];
        };
        thread_local Run run;
        if (run.open != this_open || run.part != p || i < run.from || i >= run.to) {
          run.open = this_open;
          run.part = p;
          run.from = i;
          run.to = std::min(keys.size(), (i / kRun + 1) * kRun);
          aux_index::open_notes(root_text, keys.data() + i, run.to - i, run.texts, run.notes);
        }
        auto& note = run.notes[i - run.from];
        std::string& text = run.texts[i - run.from];
        Note& slot = notes[p][i];
        // A note whose metadata cannot be read is left out of both, as the walk would.
        if (!note.entry) return;
        if (note.text) {
          std::unique_ptr<aux_index::NoteParse> parse;
          if (spare.empty()) {
            parse = std::make_unique<aux_index::NoteParse>();
          } else {
            parse = std::move(spare.back());
            spare.pop_back();
          }
          aux_index::parse_note(text, *parse);
          slot.parse = std::move(parse);
        }
        if (scan) {
          // The walk's path serves as the entry's (the run's reads are done): no second copy of
          // every path stays behind, freed only once the open is done.
          if (note.entry->path == keys[i]) {
            std::string walked = std::move(keys[i]);  // (a move assignment would swap the two)
            note.entry->path.swap(walked);
          }
          slot.entry = vault_index::VaultIndex::prepare_entry(std::move(*note.entry));
        }
      }),
      guarded([&](size_t p, size_t i) {
        // With a scan, a note with a parse has an entry, which holds its path.
        if (const Note& n = notes[p][i]; n.parse) aux.add(scan ? n.entry->entry.key() : walk.part(p)[i], *n.parse);
        entered.store(place(p, i + 1), std::memory_order_release);
        if (++entered_notes % kStep == 0) {
          entered_step.store(entered_notes, std::memory_order_release);
          entered_step.notify_all();
        }
      }),
      lead, kRun);
  // Every part is walked: the watcher takes over from here.
  index.finish_walk_and_watch(*watched);
  if (top_level.valid()) top_level.get();
  if (filler.t.joinable()) {
    size_t unknown = SIZE_MAX;
    if (note_count.compare_exchange_strong(unknown, walked_notes.load())) note_count.notify_all();
    filler.t.join();
  }
  // The note index takes its entries beside the link index's final filing.
  std::optional<aux_index::VaultAuxIndex> built;
  run_beside(
      [&] {
        watched.reset();  // the walk's paths: each note's entry has its own
        if (!scan) return;
        // The parses that the readers left (most of the last notes', when this thread trails
        // them: thousands of blocks) are freed on a thread of their own.
        run_beside(
            [&] {
              for (auto& part : notes)
                for (auto& n : part) n.parse.reset();
            },
            [&] {
              std::vector<vault_index::VaultIndex::PreparedEntry> entries;
              entries.reserve(walked_notes.load());
              for (auto& part : notes)
                for (auto& n : part)
                  if (n.entry) entries.push_back(std::move(*n.entry));
              index.apply_fresh_full_scan(std::move(entries));
            });
      },
      [&] { built.emplace(std::move(aux).finish()); });
  heap::finish_bulk_build();
  return std::make_unique<VaultState>(std::move(root), std::move(index), std::move(*built));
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

void VaultState::note_written(const std::filesystem::path& path, const std::string& text) {
  snapshot_.reset();
  index.rescan_paths({path});
  aux.update_note(path_text(path), text);
}

void VaultState::note_removed(const std::filesystem::path& path) {
  snapshot_.reset();
  index.rescan_paths({path});
  aux.remove_path(path_text(path));
}

void VaultState::note_moved(const std::filesystem::path& from, const std::filesystem::path& to) {
  snapshot_.reset();
  index.rescan_paths({from, to});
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
