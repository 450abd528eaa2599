#pragma once
// The wikilink graph of a vault: every known note by key and title, the links each note writes,
// how a link target resolves, and the backlinks of every note. Resolution may ask the file
// system whether a path exists, but it never accepts a path outside the vault. Not safe for
// concurrent use.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The wikilinks of one note, taken out of its lines (see `LinkIndex::add_line_links`): the
// targets and the previews of the lines that hold links, each run one after the other in
// one text, and per link where its target and preview are and its line, with the keys a note's
// title must match for the link to name it.
struct ParsedLinks {
  struct Link {
    uint32_t target_begin = 0;
    uint32_t target_size = 0;
    uint32_t line = 0;
    uint32_t preview_begin = 0;
    uint32_t preview_size = 0;
    // The target's hash in the text pool, made where the note is read so that entering the
    // note (one thread, in walk order) need not hash it.
    uint32_t target_hash = 0;
  };
  std::vector<Link> links;
  std::string targets;
  std::string previews;
  std::vector<uint32_t> link_keys;  // hashed, sorted: the keys its links are re-filed under
  std::string_view target(const Link& l) const { return std::string_view(targets).substr(l.target_begin, l.target_size); }
};

// The hashes of the title keys a note is filed under (its title's key, and its relaxed key when
// that is not empty), made from the note's key. Pure: a note's reader makes them, so that
// entering the note need not.
struct TitleHashes {
  uint64_t title = 0;
  std::optional<uint64_t> relaxed;
};
TitleHashes title_hashes(std::string_view key);

class LinkIndex {
 public:
  LinkIndex(LinkIndex&&) noexcept;
  LinkIndex& operator=(LinkIndex&&) noexcept;
  ~LinkIndex();

  // `vault_path` is the vault root; link targets are anchored and confined there. Texts are kept
  // in `names` (a new pool when none is given), which a tag index may share.
  static LinkIndex with_vault_path(std::filesystem::path vault_path, std::shared_ptr<TextPool> names = nullptr);

  void insert_note_for_bulk_build(const std::string& key, std::string_view text);
  // The same with the note's links already taken out (`add_line_links`, `finish_parsed_links`).
  // `key_id`, when not TextPool::kNone, is the key's number in the index's pool; `title`, when
  // given, is `title_hashes(key)`.
  void insert_parsed_note_for_bulk_build(std::string_view key, const ParsedLinks& links,
                                         TextPool::Id key_id = TextPool::kNone, const TitleHashes* title = nullptr);
  // The vault walk's folder listings, taken by the next `finish_bulk_build` in place of reading
  // those folders again. They must be of the walk whose notes are entered: the filing then
  // tells what the vault held at that walk (later changes come as changes).
  void use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings);
  void finish_bulk_build();

  // The wikilinks of a note in document order, from its lines read elsewhere: each line that
  // holds wikilinks, in order, then the finish. Pure: safe to run on any thread.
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

 private:
  using Id = TextPool::Id;
  static constexpr Id kNone = TextPool::kNone;
  // Defined in link_index/internal.hpp.
  struct Link;
  class NoteLinks;
  struct Ref;
  class BacklinkLists;
  struct KeyedNotes;
  struct Resolutions;
  struct KnownNames;
  class Resolver;
  struct State;

  LinkIndex();
  Id known_id(std::string_view key) const;
  const std::vector<Id>& known_in_order() const;
  inline bool is_known_id(Id id) const;
  void sort_keyed(KeyedNotes& k) const;
  void add_keyed(KeyedNotes& k, const std::string& key, Id note, bool bulk);
  void remove_keyed(KeyedNotes& k, const std::string& key, Id note);
  // The notes filed under `key`, whose title gives `key` through `key_of`, in order.
  template <class KeyOf>
  std::vector<Id> keyed_notes(const KeyedNotes& k, const std::string& key, KeyOf&& key_of) const;
  // The key's number; `id` when given is that number already.
  Id index_title_path(std::string_view key, bool bulk, Id id = kNone, const TitleHashes* title = nullptr);
  bool unindex_title_path(const std::string& key);
  void store_outbound_links(Id key, const ParsedLinks& links, bool bulk);
  // The note's stored links, nothing when it has none.
  inline const NoteLinks* links_of(Id key) const;
  // The re-filing keys of links (see State::sources_by_link_key), sorted.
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
  // The names of the known notes right in each folder (`known_in_order` done first).
  KnownNames known_names() const;
  // Resolves every (source folder, target) of `asks` (see resolution_cache_key) into `answers`,
  // on all cores, reading each folder that a candidate lies in once instead of asking the disk
  // about every candidate.
  void resolve_all(const std::vector<uint64_t>& asks, std::vector<Id>& answers, const KnownNames& known_names);

  std::string vault_text_;       // lexically normalised vault path
  std::string canonical_root_;   // its canonical form
  std::shared_ptr<const vault_files::WalkListings> walk_listings_;  // until the next bulk filing
  std::shared_ptr<TextPool> names_;  // note keys, targets, folders; may be shared with a tag index
  int batch_depth_ = 0;
  std::unique_ptr<State> state_;  // the graph's tables
};

}  // namespace quillo::link_index
