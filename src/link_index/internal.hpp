#pragma once
// The link index's own types: the links it stores per note, its backlink lists, the notes by
// title key and the tables that hold them, private to the link index.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/link_index/link_index.hpp"
#include "quillo/link_index/text_pool.hpp"

namespace quillo::link_index {

// Where a link's backlink is filed: nowhere, under the title key of its target, or under the
// note it resolved to (any other value).
inline constexpr TextPool::Id kNotFiled = TextPool::kNone;
inline constexpr TextPool::Id kUnresolved = TextPool::kNone - 1;

// The key of a (source folder, target) resolution in the per-rebuild cache.
inline uint64_t resolution_cache_key(TextPool::Id folder, TextPool::Id target) {
  return uint64_t{folder} << 32 | target;
}

// The wikilinks of a note's text in document order. Pure: safe to run on any thread.
ParsedLinks parse_outbound_links(std::string_view text);

struct LinkIndex::Link {
  Id target;  // the target text as written
  uint32_t line;
  uint32_t preview_begin;
  uint32_t preview_size;
  Id filed;
};

// The links of one note in one block: the links, then the previews of their lines. A bulk
// build takes the block from the index's arena (`bulk`), a change from the heap.
class LinkIndex::NoteLinks {
 public:
  NoteLinks() = default;
  NoteLinks(const ParsedLinks& parsed, TextPool& names, BulkArena* bulk);
  NoteLinks(NoteLinks&& o) noexcept : data_(o.data_), count_(o.count_), owned_(o.owned_) {
    o.data_ = nullptr;
    o.count_ = 0;
  }
  NoteLinks& operator=(NoteLinks&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(count_, o.count_);
    std::swap(owned_, o.owned_);
    return *this;
  }
  ~NoteLinks() {
    if (owned_) delete[] data_;
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  Link* begin() { return reinterpret_cast<Link*>(data_); }
  Link* end() { return begin() + count_; }
  const Link* begin() const { return reinterpret_cast<const Link*>(data_); }
  const Link* end() const { return begin() + count_; }
  const Link& operator[](size_t i) const { return begin()[i]; }
  std::string_view preview(const Link& l) const { return {data_ + count_ * sizeof(Link) + l.preview_begin, l.preview_size}; }

 private:
  char* data_ = nullptr;
  uint32_t count_ = 0;
  bool owned_ = false;
};

// One backlink: the link `link` of note `source`.
struct LinkIndex::Ref {
  Id source;
  uint32_t link;
  bool operator<(const Ref& o) const { return source != o.source ? source < o.source : link < o.link; }
};

// Backlinks by a key (the note a link resolved to, or the hash of its title key): those of the
// last full filing in one block ordered by key, where a taken-back one is marked, and those
// filed since in lists of their own.
class LinkIndex::BacklinkLists {
 public:
  // The full filing: (key, backlink) ascending, or already laid out.
  void assign(const std::vector<std::pair<uint64_t, Ref>>& sorted);
  void assign(std::vector<uint64_t> keys, std::vector<uint32_t> starts, std::vector<Ref> refs);
  void add(uint64_t key, Ref r) { more_[key].push_back(r); }
  // Takes back every backlink of `source` under `key`.
  void remove(uint64_t key, Id source);
  template <class F>
  void for_each(uint64_t key, F&& f) const {
    auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
    if (it != keys_.end() && *it == key) {
      const size_t k = static_cast<size_t>(it - keys_.begin());
      for (uint32_t i = starts_[k]; i < starts_[k + 1]; ++i)
        if (refs_[i].source != kNone) f(refs_[i]);
    }
    if (auto m = more_.find(key); m != more_.end())
      for (const Ref& r : m->second) f(r);
  }

 private:
  std::vector<uint64_t> keys_;   // distinct, ascending
  std::vector<uint32_t> starts_;  // where each key's backlinks start in refs_, then the end
  std::vector<Ref> refs_;
  std::unordered_map<uint64_t, std::vector<Ref>> more_;
};

// Notes by the hash of a key derived from their title (title key or relaxed key), ascending by
// hash, then by note key bytes; a bulk load appends and sorts once.
struct LinkIndex::KeyedNotes {
  std::vector<std::pair<uint64_t, Id>> entries;
  bool sorted = true;
};

// (source folder, target) -> resolution, valid for one re-filing only: those worked out ahead
// (keys ascending, with their answers) and those asked on the way.
struct LinkIndex::Resolutions {
  std::vector<uint64_t> keys;
  std::vector<Id> answers;
  std::unordered_map<uint64_t, Id> more;
};

// The names of the known notes right in each folder, ascending.
struct LinkIndex::KnownNames : std::unordered_map<std::string_view, std::vector<std::string_view>> {};

struct LinkIndex::State {
  std::vector<bool> known;  // by name id: a known note
  // The known notes in byte order of their keys (a bulk load appends and sorts once).
  std::vector<Id> known_keys;
  bool known_sorted = true;
  KeyedNotes paths_by_title_key;
  KeyedNotes paths_by_relaxed_key;
  std::vector<NoteLinks> outbound;  // by note id; empty for notes without links
  BulkArena bulk_links;             // the blocks of a bulk build's links
  BacklinkLists resolved_backlinks;    // by target note
  BacklinkLists unresolved_backlinks;  // by hash of the title key
  Resolutions* resolutions = nullptr;
  bool rebuild_pending = false;
  // A link can only resolve to a note whose title matches it by file stem, title key or relaxed
  // key; links are filed here under those keys (in one space), so that a note that appears or
  // goes re-files only the links that may name it. Each entry is (key hash << 32 | source),
  // ascending (a bulk load appends and sorts once); each source is listed once per key. Keys
  // are hashed: a collision only re-files a source that did not need it.
  std::vector<uint64_t> sources_by_link_key;
  bool sources_sorted = true;
  std::vector<Id> refile_pending;
};

inline bool LinkIndex::is_known_id(Id id) const { return id < state_->known.size() && state_->known[id]; }

inline const LinkIndex::NoteLinks* LinkIndex::links_of(Id key) const {
  const auto& outbound = state_->outbound;
  return key < outbound.size() && !outbound[key].empty() ? &outbound[key] : nullptr;
}

}  // namespace quillo::link_index
