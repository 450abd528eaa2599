#include "quillo/aux_index/aux_index.hpp"
#include "quillo/base/ascii.hpp"
#include "quillo/base/fs.hpp"

#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/note_tags.hpp"
#include "quillo/vault_files/vault_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <memory>
#include <unordered_set>

namespace quillo::aux_index {
namespace fs = std::filesystem;
using vault_files::normalize_path_text;
using vault_files::path_starts_with;

namespace {

std::vector<std::string> walk_notes(const fs::path& root, const std::string& scope) {
  std::vector<std::string> out;
  for (auto& p : vault_files::walk_vault_note_files(root, scope)) out.push_back(utf8::lossy(p.native()));
  return out;
}

bool is_gitignore_name(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return ascii::iequals(name, ".gitignore");
}

// Keeps the link index's re-filing to one per operation.
class Batch {
 public:
  explicit Batch(link_index::LinkIndex& l) : l_(l) { l_.begin_batch(); }
  ~Batch() { l_.end_batch(); }

 private:
  link_index::LinkIndex& l_;
};

}  // namespace

std::optional<std::string> read_note_text(const quillo::fs::RootFolder& vault, const std::string& root,
                                          const std::string& path) {
  const auto rel = vault_files::path_below(path, root);
  if (!rel || rel->empty()) return std::nullopt;
  auto text = vault.read_text(fs::path(*rel), quillo::fs::Links::none);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

// The rest of an open regular file whose size was `expected` a moment ago, into `text`, which
// holds the first `have` bytes read from it (at most `expected`); false when a read fails.
// Nothing over the vault's read limit is read or allocated, whatever the file claims.
bool read_open_file(int fd, size_t expected, std::string& text, size_t have = 0) {
  if (expected > quillo::fs::kReadLimit) return false;
  // One byte more than expected shows in one read whether the file grew meanwhile.
  text.resize(expected + 1);
  for (;;) {
    if (have == text.size()) {
      if (have > quillo::fs::kReadLimit) return false;
      text.resize(std::min(text.size() * 2, quillo::fs::kReadLimit + 1));
    }
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // A regular file reads short only at its end.
    if (have < text.size() && have >= expected) break;
  }
  text.resize(have);
  return true;
}

constexpr unsigned kOpenFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

#if defined(__linux__)
// An io_uring of this thread's own, for opening, reading and closing a batch of notes with three
// system calls instead of three per note (a system call costs about a microsecond on the
// machines we run on). Nothing when the kernel offers none (or refuses it): callers then make
// the calls one by one.
class NoteRing {
 public:
  static NoteRing* of_this_thread() {
    thread_local NoteRing ring;
    return ring.ok_ ? &ring : nullptr;
  }

  NoteRing(const NoteRing&) = delete;
  NoteRing& operator=(const NoteRing&) = delete;
  ~NoteRing() {
    if (sqes_) ::munmap(sqes_, sqes_len_);
    if (cq_ptr_ && cq_ptr_ != sq_ptr_) ::munmap(cq_ptr_, cq_len_);
    if (sq_ptr_) ::munmap(sq_ptr_, sq_len_);
    if (fd_ >= 0) ::close(fd_);
  }

  // A cleared entry to fill in; at most `kEntries` between two `run` calls.
  io_uring_sqe& next(uint64_t data) {
    const unsigned index = tail_ & *sq_mask_;
    io_uring_sqe& e = sqes_[index];
    std::memset(&e, 0, sizeof e);
    e.user_data = data;
    sq_array_[index] = index;
    ++tail_;
    ++pending_;
    return e;
  }

  // Submits the entries made since the last call and waits for all of them; `done(data, res)`
  // for each. False when the kernel took none of them (nothing was done then).
  template <class Done>
  bool run(Done&& done) {
    __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
    unsigned to_submit = pending_, waiting = pending_;
    pending_ = 0;
    bool any = false;
    while (waiting > 0) {
      const long n = ::syscall(__NR_io_uring_enter, fd_, to_submit, waiting, IORING_ENTER_GETEVENTS, nullptr, 0);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EBUSY) {
          if (to_submit > 0 && *sq_head_ == tail_) to_submit = 0;  // taken meanwhile
          continue;
        }
        if (!any && to_submit > 0) {
          // Nothing submitted: take the entries back.
          tail_ -= to_submit;
          __atomic_store_n(sq_tail_, tail_, __ATOMIC_RELEASE);
          return false;
        }
        std::abort();  // entries in flight that cannot be waited for: nothing sound is left
      }
      if (to_submit > 0) {
        any = true;
        to_submit -= std::min<unsigned>(to_submit, static_cast<unsigned>(n));
      }
      unsigned head = *cq_head_;
      while (head != __atomic_load_n(cq_tail_, __ATOMIC_ACQUIRE)) {
        const io_uring_cqe& c = cqes_[head & *cq_mask_];
        done(c.user_data, c.res);
        ++head;
        --waiting;
      }
      __atomic_store_n(cq_head_, head, __ATOMIC_RELEASE);
    }
    return true;
  }

  static constexpr unsigned kEntries = 64;

 private:
  NoteRing() {
    io_uring_params p{};
    fd_ = static_cast<int>(::syscall(__NR_io_uring_setup, kEntries, &p));
    if (fd_ < 0) return;
    // Reads at the file position (so that a plain read can go on where one left off).
    if (!(p.features & IORING_FEAT_RW_CUR_POS) || p.sq_entries < kEntries) return;
    sq_len_ = p.sq_off.array + p.sq_entries * sizeof(unsigned);
    cq_len_ = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
    const bool single = p.features & IORING_FEAT_SINGLE_MMAP;
    if (single) sq_len_ = cq_len_ = std::max(sq_len_, cq_len_);
    void* sq = ::mmap(nullptr, sq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQ_RING);
    if (sq == MAP_FAILED) return;
    sq_ptr_ = sq;
    void* cq = single ? sq : ::mmap(nullptr, cq_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_CQ_RING);
    if (cq == MAP_FAILED) return;
    cq_ptr_ = cq;
    sqes_len_ = p.sq_entries * sizeof(io_uring_sqe);
    void* e = ::mmap(nullptr, sqes_len_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
    if (e == MAP_FAILED) return;
    sqes_ = static_cast<io_uring_sqe*>(e);
    auto* sqc = static_cast<char*>(sq);
    auto* cqc = static_cast<char*>(cq);
    sq_head_ = reinterpret_cast<unsigned*>(sqc + p.sq_off.head);
    sq_tail_ = reinterpret_cast<unsigned*>(sqc + p.sq_off.tail);
    sq_mask_ = reinterpret_cast<unsigned*>(sqc + p.sq_off.ring_mask);
    sq_array_ = reinterpret_cast<unsigned*>(sqc + p.sq_off.array);
    cq_head_ = reinterpret_cast<unsigned*>(cqc + p.cq_off.head);
    cq_tail_ = reinterpret_cast<unsigned*>(cqc + p.cq_off.tail);
    cq_mask_ = reinterpret_cast<unsigned*>(cqc + p.cq_off.ring_mask);
    cqes_ = reinterpret_cast<io_uring_cqe*>(cqc + p.cq_off.cqes);
    tail_ = *sq_tail_;
    ok_ = supports({IORING_OP_OPENAT2, IORING_OP_READ, IORING_OP_CLOSE});
  }

  bool supports(std::initializer_list<unsigned> ops) const {
    constexpr unsigned kOps = 256;
    std::vector<unsigned char> buf(sizeof(io_uring_probe) + kOps * sizeof(io_uring_probe_op), 0);
    auto* probe = reinterpret_cast<io_uring_probe*>(buf.data());
    if (::syscall(__NR_io_uring_register, fd_, IORING_REGISTER_PROBE, probe, kOps) < 0) return false;
    for (unsigned op : ops)
      if (op > probe->last_op || !(probe->ops[op].flags & IO_URING_OP_SUPPORTED)) return false;
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  void* sq_ptr_ = nullptr;
  void* cq_ptr_ = nullptr;
  size_t sq_len_ = 0, cq_len_ = 0, sqes_len_ = 0;
  io_uring_sqe* sqes_ = nullptr;
  io_uring_cqe* cqes_ = nullptr;
  unsigned *sq_head_ = nullptr, *sq_tail_ = nullptr, *sq_mask_ = nullptr, *sq_array_ = nullptr;
  unsigned *cq_head_ = nullptr, *cq_tail_ = nullptr, *cq_mask_ = nullptr;
  unsigned tail_ = 0, pending_ = 0;
};
#endif

}  // namespace

OpenedNote open_note(const quillo::fs::RootFolder& vault, const std::string& root, const std::string& path,
                     std::string& text) {
  OpenedNote out;
  // Not blocking: a path that turned into a FIFO since the walk must not hold the open up. The
  // type is told by the open file (its candidate is a regular file's or none), so nothing is
  // read from anything else.
  const auto rel = vault_files::path_below(path, root);
  auto opened = rel && !rel->empty() ? vault.open_file(fs::path(*rel), kOpenFlags, quillo::fs::Links::none)
                                     : Result<quillo::fs::UniqueFd>(os_error(EINVAL));
  if (!opened) {
    out.entry = vault_index::candidate_for_note(vault, root, path);
    return out;
  }
  const int fd = opened->get();
  struct statx sx;
  const bool stated = ::statx(fd, "", AT_EMPTY_PATH, vault_index::kCandidateStatxMask | STATX_SIZE, &sx) == 0;
  out.entry = stated ? vault_index::candidate_from_statx(root, path, sx)
                     : vault_index::candidate_for_note(vault, root, path);
  if (out.entry) {
    const size_t expected = stated && (sx.stx_mask & STATX_SIZE) ? static_cast<size_t>(sx.stx_size) : 0;
    out.text = read_open_file(fd, expected, text) && utf8::is_valid(text);
  }
  return out;
}

void open_notes(const quillo::fs::RootFolder& vault, const std::string& root, const std::string* paths, size_t count,
                std::string* texts, OpenedNote* out) {
#if defined(__linux__)
  NoteRing* ring = count > 1 && count <= kOpenBatch ? NoteRing::of_this_thread() : nullptr;
#else
  void* ring = nullptr;
#endif
  if (!ring) {
    for (size_t k = 0; k < count; ++k) out[k] = open_note(vault, root, paths[k], texts[k]);
    return;
  }
#if defined(__linux__)
  // As `open_note` does for each, in three steps over the batch: the opens, then (after each
  // statx) the reads, then the closes. Each open starts at the vault's descriptor and is kept
  // below it through no link, as the vault object opens a walked note.
  int fds[kOpenBatch];
  size_t expected[kOpenBatch];
  open_how hows[kOpenBatch];
  size_t asked = 0;
  for (size_t k = 0; k < count; ++k) {
    out[k] = OpenedNote{};
    fds[k] = -ENOENT;
    const auto rel = vault_files::path_below(paths[k], root);
    if (!rel || rel->empty()) continue;  // the plain open decides
    hows[k] = open_how{};
    hows[k].flags = kOpenFlags | O_NOFOLLOW;
    hows[k].resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    io_uring_sqe& e = ring->next(k);
    e.opcode = IORING_OP_OPENAT2;
    e.fd = vault.fd();
    e.addr = reinterpret_cast<uintptr_t>(rel->data());  // the path's end, so NUL-terminated
    e.len = sizeof(open_how);
    e.addr2 = reinterpret_cast<uintptr_t>(&hows[k]);
    ++asked;
  }
  if (asked > 0 && !ring->run([&](uint64_t k, int res) { fds[k] = res; })) {
    for (size_t k = 0; k < count; ++k) out[k] = open_note(vault, root, paths[k], texts[k]);
    return;
  }
  bool reading = false;
  for (size_t k = 0; k < count; ++k) {
    if (fds[k] < 0) {
      // The plain calls decide (the ring may be refused what they are allowed).
      out[k] = open_note(vault, root, paths[k], texts[k]);
      continue;
    }
    struct statx sx;
    const bool stated =
        ::statx(fds[k], "", AT_EMPTY_PATH, vault_index::kCandidateStatxMask | STATX_SIZE, &sx) == 0;
    out[k].entry = stated ? vault_index::candidate_from_statx(root, paths[k], sx)
                          : vault_index::candidate_for_note(vault, root, paths[k]);
    if (!out[k].entry) continue;
    expected[k] = stated && (sx.stx_mask & STATX_SIZE) ? static_cast<size_t>(sx.stx_size) : 0;
    if (expected[k] > quillo::fs::kReadLimit) continue;  // `read_open_file` refuses it below
    // One byte more than expected, as `read_open_file` reads first.
    texts[k].resize(expected[k] + 1);
    io_uring_sqe& e = ring->next(k);
    e.opcode = IORING_OP_READ;
    e.fd = fds[k];
    e.addr = reinterpret_cast<uintptr_t>(texts[k].data());
    e.len = static_cast<unsigned>(std::min<size_t>(texts[k].size(), UINT32_MAX));
    e.off = static_cast<uint64_t>(-1);  // at the file position
    reading = true;
  }
  int got[kOpenBatch];
  bool ran = !reading || ring->run([&](uint64_t k, int res) { got[k] = res; });
  for (size_t k = 0; k < count; ++k) {
    if (fds[k] < 0 || !out[k].entry) continue;
    bool read;
    if (expected[k] > quillo::fs::kReadLimit) {
      read = false;
    } else if (!ran || got[k] < 0) {
      // Nothing read: the plain reads decide, from the start.
      read = read_open_file(fds[k], expected[k], texts[k]);
    } else if (static_cast<size_t>(got[k]) == expected[k]) {
      texts[k].resize(expected[k]);
      read = true;
    } else {
      // Short of what was expected, or grown: the plain reads go on from there.
      read = read_open_file(fds[k], expected[k], texts[k], static_cast<size_t>(got[k]));
    }
    out[k].text = read && utf8::is_valid(texts[k]);
  }
  bool closing = false;
  for (size_t k = 0; k < count; ++k) {
    if (fds[k] < 0) continue;
    io_uring_sqe& e = ring->next(k);
    e.opcode = IORING_OP_CLOSE;
    e.fd = fds[k];
    closing = true;
  }
  if (closing && !ring->run([](uint64_t, int) {}))
    for (size_t k = 0; k < count; ++k)
      if (fds[k] >= 0) ::close(fds[k]);
#endif
}

VaultAuxIndex::VaultAuxIndex(fs::path root, std::shared_ptr<link_index::TextPool> names)
    : root_(std::move(root)),
      root_text_(normalize_path_text(root_.native())),
      tag_index_(names),
      link_index_(link_index::LinkIndex::with_vault_path(root_, names)) {}

NoteParse parse_note(std::string_view text) {
  NoteParse out;
  parse_note(text, out);
  return out;
}

void parse_note(std::string_view text, NoteParse& out) {
  out.title.reset();
  auto& links = out.links;
  links.links.clear();
  links.targets.clear();
  links.previews.clear();
  links.link_keys.clear();
  note_tags::get_note_tags_and_wikilinks(
      text, out.tags, [&](const markdown::WikiLinkLine& line) { link_index::LinkIndex::add_line_links(links, line); });
  link_index::LinkIndex::finish_parsed_links(links);
}

VaultAuxIndex VaultAuxIndex::build(const fs::path& root) {
  // Notes are read and parsed on all cores while this thread enters them one by one in walk
  // order, right behind the readers, so the result is that of reading them one after the other.
  // A note whose metadata cannot be read cannot be read either: the walk need not ask.
  const auto keys = vault_files::walk_vault_note_paths(root, root);
  // Only the notes read and not yet entered hold a result.
  std::vector<std::unique_ptr<NoteParse>> parsed(keys.size());
  Builder builder(root);
  const auto vault = quillo::fs::RootFolder::open(root);
  const std::string root_text = normalize_path_text(root.native());
  parallel::for_each_in_order(
      vault ? keys.size() : 0,
      [&](size_t i) {
        if (auto text = read_note_text(*vault, root_text, keys[i]))
          parsed[i] = std::make_unique<NoteParse>(parse_note(*text));
      },
      [&](size_t i) {
        if (parsed[i]) builder.add(keys[i], std::move(*parsed[i]));
        parsed[i].reset();
      });
  return std::move(builder).finish();
}

// Both indexes name notes by the same keys: one pool holds them once.
VaultAuxIndex::Builder::Builder(const fs::path& root)
    : index_(new VaultAuxIndex(root, std::make_shared<link_index::TextPool>())) {}

void VaultAuxIndex::Builder::add(std::string_view key, const NoteParse& parse) {
  // The key is looked up in the shared pool once, by the tag index (which takes it in first).
  link_index::TextPool::Id id;
  index_->tag_index_.set_note_tags_without_cache_refresh(key, parse.tags, id);
  index_->link_index_.insert_parsed_note_for_bulk_build(key, parse.links, id, parse.title ? &*parse.title : nullptr);
}

void VaultAuxIndex::Builder::use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings) {
  index_->link_index_.use_walk_listings(std::move(listings));
}

VaultAuxIndex VaultAuxIndex::Builder::finish() && {
  index_->tag_index_.refresh_tag_cache();
  index_->link_index_.finish_bulk_build();
  return std::move(*index_);
}

bool VaultAuxIndex::requires_rebuild(const vault_index::VaultChanges& changes) const {
  for (const auto& p : changes.paths) {
    std::string n = normalize_path_text(p.native());
    if (n == root_text_) return true;
    if (path_starts_with(n, root_text_) && is_gitignore_name(n)) return true;
  }
  return false;
}

std::vector<std::string> VaultAuxIndex::tracked_paths_under(const std::string& path) const {
  // Keys are normalised when they enter (walk paths, or normalised here first). Every note with
  // tags is a known note of the link index: both are set and dropped together.
  return link_index_.note_paths_under(normalize_path_text(path));
}

AuxChange VaultAuxIndex::index_text(const std::string& key, std::string_view text) {
  bool tags = tag_index_.set_note_tags_without_cache_refresh(key, note_tags::get_note_tags(text));
  if (tags) tag_index_.refresh_tag_cache();
  link_index_.update_note(key, text);
  return {tags, true};
}

std::optional<AuxChange> VaultAuxIndex::reread(const std::string& key) {
  const auto vault = quillo::fs::RootFolder::open(root_);
  if (!vault) return std::nullopt;
  auto text = read_note_text(*vault, root_text_, key);
  if (!text) return std::nullopt;
  return index_text(key, *text);
}

AuxChange VaultAuxIndex::remove_path(const std::string& path) {
  Batch batch(link_index_);
  AuxChange r;
  for (const auto& key : tracked_paths_under(path)) {
    if (tag_index_.remove_note(key)) r.tags_changed = true;
    link_index_.remove_note(key);
    r.changed = true;
  }
  return r;
}

AuxChange VaultAuxIndex::update_note(const std::string& path, std::string_view text) {
  const std::string key = normalize_path_text(path);
  for (const auto& p : walk_notes(root_, key))
    if (p == key) return index_text(key, text);
  return remove_path(key);
}

AuxChange VaultAuxIndex::rename_path(const std::string& old_path, const std::string& new_path) {
  if (old_path == new_path) return {};
  const std::string from = normalize_path_text(old_path);
  const std::string to = normalize_path_text(new_path);
  Batch batch(link_index_);
  AuxChange r;
  auto listed = walk_notes(root_, to);
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  for (const auto& key : tracked_paths_under(from)) {
    std::string k = normalize_path_text(key);
    if (!path_starts_with(k, from)) continue;
    std::string rest = k.size() > from.size() ? k.substr(from.size() + (from == "/" ? 0 : 1)) : std::string();
    std::string dest = rest.empty() ? to : to + (to == "/" ? "" : "/") + rest;
    dest = utf8::lossy(dest);
    if (present.count(dest)) {
      if (tag_index_.rename_note(key, dest)) r.tags_changed = true;
      link_index_.rename_note(key, dest);
      r.changed = true;
    } else {
      r.merge(remove_path(key));
    }
  }
  for (const auto& p : listed) {
    if (link_index_.is_known(p)) continue;
    if (auto c = reread(p)) r.merge(*c);
  }
  return r;
}

AuxChange VaultAuxIndex::apply_changes(const vault_index::VaultChanges& changes) {
  if (requires_rebuild(changes)) {
    *this = build(root_);
    return {true, true};
  }
  Batch batch(link_index_);
  AuxChange r;
  for (const auto& [from, to] : changes.renames) r.merge(rename_path(from, to));
  std::unordered_set<std::string> reread_keys;
  for (const auto& changed : changes.paths) {
    auto listed = walk_notes(root_, normalize_path_text(changed.native()));
    std::unordered_set<std::string> present(listed.begin(), listed.end());
    for (const auto& key : tracked_paths_under(changed.native()))
      if (!present.count(key)) r.merge(remove_path(key));
    for (const auto& key : listed) {
      if (!reread_keys.insert(key).second) continue;
      if (auto c = reread(key)) r.merge(*c);
    }
  }
  return r;
}

}  // namespace quillo::aux_index
