#pragma once
// The wikilink graph of a vault: every known note by key and title, the links each note writes,
// how a link target resolves, and the backlinks of every note. Resolution may ask the file
// system whether a path exists, but it never accepts a path outside the vault. Not safe for
// concurrent use.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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

// Where a source note's backlink was filed, so that it can be taken back.
struct BacklinkIndexEntry {
  bool unresolved = false;  // filed under a title key instead of a note key
  std::string key;
  BacklinkMatch backlink;
};

// The file stem of a key, or the whole key when it has no file name.
std::string note_title(std::string_view key);
// Trimmed, a final ".md" (any case) dropped, ASCII letters lowered.
std::string normalize_title_key(std::string_view text);
// The title key with everything but ASCII letters and digits removed.
std::string normalize_title_relaxed_key(std::string_view text);

// The wikilinks of one note, taken out of its text (see `LinkIndex::parse_outbound_links`):
// the previews of the lines that hold links, one after the other, and per link its target,
// line and preview range, with the keys a note's title must match for the link to name it.
struct ParsedLinks {
  struct Link {
    std::string target;
    uint32_t line = 0;
    uint32_t preview_begin = 0;
    uint32_t preview_size = 0;
  };
  std::vector<Link> links;
  std::string previews;
  std::vector<uint64_t> link_keys;  // hashed; see LinkIndex::sources_by_link_key_
};

// Texts stored once each, named by number in the order they were first seen. Numbers stay valid
// for the pool's life; nothing is ever taken out.
class TextPool {
 public:
  using Id = uint32_t;
  static constexpr Id kNone = UINT32_MAX;
  TextPool() = default;
  TextPool(TextPool&&) noexcept = default;
  TextPool& operator=(TextPool&&) noexcept = default;
  Id intern(std::string_view text);
  Id find(std::string_view text) const;  // kNone when absent
  const std::string& text(Id id) const { return texts_[id]; }

 private:
  std::deque<std::string> texts_;  // stable addresses: the map's views point here
  std::unordered_map<std::string_view, Id> ids_;
};

class LinkIndex {
 public:
  LinkIndex(LinkIndex&&) noexcept = default;
  LinkIndex& operator=(LinkIndex&&) noexcept = default;

  // `vault_path` is the vault root; link targets are anchored and confined there.
  static LinkIndex with_vault_path(std::filesystem::path vault_path);

  void insert_note_for_bulk_build(const std::string& key, std::string_view text);
  // The same with the note's links already taken out by `parse_outbound_links`.
  void insert_parsed_note_for_bulk_build(const std::string& key, ParsedLinks links);
  void finish_bulk_build();

  // The wikilinks of a note's text in document order. Pure: safe to run on any thread.
  static ParsedLinks parse_outbound_links(std::string_view text);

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

  struct Link {
    Id target;  // the target text as written
    uint32_t line;
    uint32_t preview_begin;
    uint32_t preview_size;
  };
  struct NoteLinks {
    std::vector<Link> links;
    std::string previews;
    std::vector<uint64_t> link_keys;
  };
  // One backlink: the link `link` of note `source`.
  struct Ref {
    Id source;
    uint32_t link;
  };
  struct Filed {
    uint64_t key;  // the target note, or the hash of the title key
    bool unresolved;
    bool operator==(const Filed&) const = default;
  };

  LinkIndex() = default;
  Id known_id(std::string_view key) const;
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
  void index_title_path(const std::string& key, bool bulk);
  void index_title_path_without_cache_refresh(const std::string& key) { index_title_path(key, false); }
  bool unindex_title_path(const std::string& key);
  void update_outbound_links_for_note(const std::string& key, std::string_view text);
  void store_outbound_links(Id key, ParsedLinks links);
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
  Id cached_resolution(Id folder, Id source, Id target);
  static uint64_t resolution_cache_key(Id folder, Id target) { return uint64_t{folder} << 32 | target; }
  // The folder of a source note as a name, kNone when it has none.
  Id folder_id(Id source);
  BacklinkMatch match_of(const Ref& r) const;
  bool inside_vault(const std::string& candidate) const;
  // Resolution with the question "is there an entry inside the vault at this path?" answered
  // by `on_disk` (asked only for candidates that are no known note); with `first_only` it stops
  // at the first answer.
  template <class OnDisk>
  std::vector<std::string> resolve_with(const std::optional<std::string_view>& source, std::string_view target,
                                        OnDisk&& on_disk, bool first_only) const;
  // Resolves every (source, target) of `asks` into `answers`, on all cores, reading each folder
  // that a candidate lies in once instead of asking the disk about every candidate.
  void resolve_all(const std::vector<std::pair<Id, Id>>& asks, std::vector<Id>& answers);

  std::filesystem::path vault_path_;
  std::string vault_text_;       // lexically normalised vault path
  std::string canonical_root_;   // its canonical form
  TextPool names_;  // note keys, targets, title keys, folders
  std::vector<bool> known_;       // by name id: a known note
  std::set<std::string_view> known_keys_;  // the same in byte order, viewing `names_`
  mutable KeyedNotes paths_by_title_key_;
  mutable KeyedNotes paths_by_relaxed_key_;
  std::unordered_map<Id, NoteLinks> outbound_by_note_;
  std::unordered_map<Id, std::vector<Ref>> resolved_backlinks_;    // by target note
  std::unordered_map<uint64_t, std::vector<Ref>> unresolved_backlinks_;  // by hash of the title key
  std::unordered_map<Id, std::vector<Filed>> backlinks_by_source_;
  // (source folder, target) -> resolution, valid for one re-filing only.
  std::unordered_map<uint64_t, Id>* rebuild_cache_ = nullptr;
  int batch_depth_ = 0;
  bool rebuild_pending_ = false;
  // A link can only resolve to a note whose title matches it by file stem, title key or relaxed
  // key; links are filed here under those keys (in one space), so that a note that appears or
  // goes re-files only the links that may name it. Each source is listed once per key. Keys
  // are hashed: a collision only re-files a source that did not need it.
  std::unordered_map<uint64_t, std::vector<Id>> sources_by_link_key_;
  std::vector<Id> refile_pending_;
};

}  // namespace quillo::link_index
