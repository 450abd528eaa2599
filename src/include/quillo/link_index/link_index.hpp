#pragma once
// The wikilink graph of a vault: every known note by key and title, the links each note writes,
// how a link target resolves, and the backlinks of every note. Resolution may ask the file
// system whether a path exists, but it never accepts a path outside the vault. Not safe for
// concurrent use.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/link_index/text_pool.hpp"
#include "quillo/notes/markdown.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::link_index {

struct OutboundWikiLink {
  std::string target;  // as the line model reports it, without the alias
  size_t line = 0;     // 1-based
  std::string preview;
  bool operator==(const OutboundWikiLink&) const = default;
};

struct BacklinkMatch {
  std::string source_path;  // key of the note that writes the link
  size_t line = 0;          // 1-based, in the source
  std::string preview;
  bool operator==(const BacklinkMatch&) const = default;
};

// The file stem of a key, or the whole key when it has no file name.
std::string note_title(std::string_view key);

// The wikilinks of one note, taken out of its text (see `LinkIndex::parse_outbound_links`):
// the targets and the previews of the lines that hold links, each run one after the other in
// one text, and per link where its target and preview are and its line, with the keys a note's
// title must match for the link to name it.
struct ParsedLinks {
  struct Link {
    uint32_t target_begin = 0;
    uint32_t target_size = 0;
    uint32_t line = 0;
    uint32_t preview_begin = 0;
    uint32_t preview_size = 0;
  };
  std::vector<Link> links;
  std::string targets;
  std::string previews;
  std::vector<uint32_t> link_keys;  // hashed; see LinkIndex::sources_by_link_key_
  std::string_view target(const Link& l) const { return std::string_view(targets).substr(l.target_begin, l.target_size); }
};

class LinkIndex {
 public:
  LinkIndex(LinkIndex&&) noexcept = default;
  LinkIndex& operator=(LinkIndex&&) noexcept = default;

  // `vault_path` is the vault root; link targets are anchored and confined there. Texts are kept
  // in `names` (a new pool when none is given), which a tag index may share.
  static LinkIndex with_vault_path(std::filesystem::path vault_path, std::shared_ptr<TextPool> names = nullptr);

  void insert_note_for_bulk_build(const std::string& key, std::string_view text);
  // The same with the note's links already taken out by `parse_outbound_links`.
  // `key_id`, when not TextPool::kNone, is the key's number in the index's pool.
  void insert_parsed_note_for_bulk_build(std::string_view key, const ParsedLinks& links,
                                         TextPool::Id key_id = TextPool::kNone);
  // The vault walk's folder listings, taken by the next `finish_bulk_build` in place of reading
  // those folders again. They must be of the walk whose notes are entered: the filing then
  // tells what the vault held at that walk (later changes come as changes).
  void use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings);
  void finish_bulk_build();

  // The wikilinks of a note's text in document order. Pure: safe to run on any thread.
  static ParsedLinks parse_outbound_links(std::string_view text);
  // The same from the note's lines read elsewhere: each line that holds wikilinks, in order,
  // then the finish.
  static void add_line_links(ParsedLinks& out, const markdown::WikiLinkLine& line);
  static void finish_parsed_links(ParsedLinks& out);

  void update_note(const std::string& key, std::string_view text);
  void remove_note(const std::string& key);
  void rename_note(const std::string& old_key, const std::string& new_key);

  // Between these two, the re-filing of backlinks that changes need is done once, at the end;
  // the result is the same as doing it after each change.
  void begin_batch() { ++batch_depth_; }
  void end_batch();

  // The known note keys.
  std::vector<std::string> note_paths() const;
  bool is_known(std::string_view key) const;
  // The known note keys at or below `path`, component-wise, ascending by bytes.
  std::vector<std::string> note_paths_under(std::string_view path) const;

  // Every note (or existing path inside the vault) that `target` may mean, best first.
  std::vector<std::string> resolve_link_paths(const std::optional<std::string>& source, std::string_view target) const;
  std::optional<std::string> resolve_link_path(const std::optional<std::string>& source,
                                               std::string_view target) const;

  std::vector<OutboundWikiLink> outbound_links_for_note(const std::string& key) const;
  // The links of other notes that lead here, by source, line, preview.
  std::vector<BacklinkMatch> backlink_matches_for_note(const std::string& key) const;

  const std::filesystem::path& vault_path() const { return vault_path_; }

 private:
  using Id = TextPool::Id;
  static constexpr Id kNone = TextPool::kNone;

  // Where a link's backlink is filed: nowhere, under the title key of its target, or under the
  // note it resolved to (any other value).
  static constexpr Id kNotFiled = kNone;
  static constexpr Id kUnresolved = kNone - 1;

  struct Link {
    Id target;  // the target text as written
    uint32_t line;
    uint32_t preview_begin;
    uint32_t preview_size;
    Id filed;
  };
  // The links of one note in one block: the links, then the previews of their lines. A bulk
  // build takes the block from the index's arena (`bulk`), a change from the heap.
  class NoteLinks {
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
  struct Ref {
    Id source;
    uint32_t link;
    bool operator<(const Ref& o) const { return source != o.source ? source < o.source : link < o.link; }
  };
  // Backlinks by a key (the note a link resolved to, or the hash of its title key): those of the
  // last full filing in one block ordered by key, where a taken-back one is marked, and those
  // filed since in lists of their own.
  class BacklinkLists {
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

  LinkIndex() = default;
  Id known_id(std::string_view key) const;
  const std::vector<Id>& known_in_order() const;
  bool is_known_id(Id id) const { return id < known_.size() && known_[id]; }
  // Notes by the hash of a key derived from their title (title key or relaxed key), ascending
  // by hash, then by note key bytes; a bulk load appends and sorts once.
  struct KeyedNotes {
    std::vector<std::pair<uint64_t, Id>> entries;
    bool sorted = true;
  };
  void sort_keyed(KeyedNotes& k) const;
  void add_keyed(KeyedNotes& k, const std::string& key, Id note, bool bulk);
  void remove_keyed(KeyedNotes& k, const std::string& key, Id note);
  // The notes filed under `key`, whose title gives `key` through `key_of`, in order.
  template <class KeyOf>
  std::vector<Id> keyed_notes(const KeyedNotes& k, const std::string& key, KeyOf&& key_of) const;
  // The key's number; `id` when given is that number already.
  Id index_title_path(std::string_view key, bool bulk, Id id = kNone);
  void index_title_path_without_cache_refresh(const std::string& key) { index_title_path(key, false); }
  bool unindex_title_path(const std::string& key);
  void store_outbound_links(Id key, const ParsedLinks& links, bool bulk);
  // The note's stored links, nothing when it has none.
  const NoteLinks* links_of(Id key) const {
    return key < outbound_.size() && !outbound_[key].empty() ? &outbound_[key] : nullptr;
  }
  // The re-filing keys of links (see sources_by_link_key_), sorted.
  std::vector<uint32_t> link_keys_of(const NoteLinks& links) const;
  void add_sources(Id source, const std::vector<uint32_t>& keys, bool bulk);
  void remove_sources(Id source);
  void sort_sources();
  void drop_outbound_links(Id key);
  void rebuild_source_backlinks(Id source);
  void remove_source_backlinks(Id source);
  void rebuild_backlinks_from_outbound_links();
  // Re-files (now, or at the end of the batch) the links that a note appearing or going under
  // `key` may resolve differently, and whatever else is pending.
  void refile_affected_by(const std::string& key);
  void refile_pending();
  // Resolution through the per-rebuild cache: the answer depends on the source only through its
  // folder.
  Id cached_resolution(Id folder, Id target);
  std::optional<std::string_view> folder_text(Id folder) const;
  static uint64_t resolution_cache_key(Id folder, Id target) { return uint64_t{folder} << 32 | target; }
  // The folder of a source note as a name, kNone when it has none.
  Id folder_id(Id source);
  BacklinkMatch match_of(const Ref& r) const;
  bool inside_vault(const std::string& candidate) const;
  // Resolution with the question "is there an entry inside the vault at this path?" answered
  // by `on_disk` (asked only for candidates that are no known note); with `first_only` it stops
  // at the first answer.
  template <class OnDisk>
  std::vector<std::string> resolve_with(const std::optional<std::string_view>& folder, std::string_view target,
                                        OnDisk&& on_disk, bool first_only) const;
  // The names of the known notes right in each folder, ascending (`known_in_order` done first).
  using KnownNames = std::unordered_map<std::string_view, std::vector<std::string_view>>;
  KnownNames known_names() const;
  // Resolves every (source folder, target) of `asks` (see resolution_cache_key) into `answers`,
  // on all cores, reading each folder that a candidate lies in once instead of asking the disk
  // about every candidate.
  class Resolver;
  void resolve_all(const std::vector<uint64_t>& asks, std::vector<Id>& answers, const KnownNames& known_names);

  std::filesystem::path vault_path_;
  std::string vault_text_;       // lexically normalised vault path
  std::string canonical_root_;   // its canonical form
  std::shared_ptr<const vault_files::WalkListings> walk_listings_;  // until the next bulk filing
  std::shared_ptr<TextPool> names_;  // note keys, targets, folders; may be shared with a tag index
  std::vector<bool> known_;       // by name id: a known note
  // The known notes in byte order of their keys (a bulk load appends and sorts once).
  mutable std::vector<Id> known_keys_;
  mutable bool known_sorted_ = true;
  mutable KeyedNotes paths_by_title_key_;
  mutable KeyedNotes paths_by_relaxed_key_;
  std::vector<NoteLinks> outbound_;  // by note id; empty for notes without links
  BulkArena bulk_links_;             // the blocks of a bulk build's links
  BacklinkLists resolved_backlinks_;    // by target note
  BacklinkLists unresolved_backlinks_;  // by hash of the title key
  // (source folder, target) -> resolution, valid for one re-filing only: those worked out ahead
  // (keys ascending, with their answers) and those asked on the way.
  struct Resolutions {
    std::vector<uint64_t> keys;
    std::vector<Id> answers;
    std::unordered_map<uint64_t, Id> more;
  };
  Resolutions* resolutions_ = nullptr;
  int batch_depth_ = 0;
  bool rebuild_pending_ = false;
  // A link can only resolve to a note whose title matches it by file stem, title key or relaxed
  // key; links are filed here under those keys (in one space), so that a note that appears or
  // goes re-files only the links that may name it. Each entry is (key hash << 32 | source),
  // ascending (a bulk load appends and sorts once); each source is listed once per key. Keys
  // are hashed: a collision only re-files a source that did not need it.
  std::vector<uint64_t> sources_by_link_key_;
  bool sources_sorted_ = true;
  std::vector<Id> refile_pending_;
};

}  // namespace quillo::link_index
