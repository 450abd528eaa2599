#pragma once
// The wikilink graph of a vault: every known note by key and title, the links each note writes,
// how a link target resolves, and the backlinks of every note. Resolution may ask the file
// system whether a path exists, but it never accepts a path outside the vault. Not safe for
// concurrent use.

#include <cstddef>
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

class LinkIndex {
 public:
  // `vault_path` is the vault root; link targets are anchored and confined there.
  static LinkIndex with_vault_path(std::filesystem::path vault_path);

  void insert_note_for_bulk_build(const std::string& key, std::string_view text);
  // The same with the note's links already taken out by `parse_outbound_links`.
  void insert_parsed_note_for_bulk_build(const std::string& key, std::vector<OutboundWikiLink> links);
  void finish_bulk_build();

  // The wikilinks of a note's text in document order. Pure: safe to run on any thread.
  static std::vector<OutboundWikiLink> parse_outbound_links(std::string_view text);

  void update_note(const std::string& key, std::string_view text);
  void remove_note(const std::string& key);
  void rename_note(const std::string& old_key, const std::string& new_key);

  // Between these two, the re-filing of backlinks that changes need is done once, at the end;
  // the result is the same as doing it after each change.
  void begin_batch() { ++batch_depth_; }
  void end_batch();

  // The known note keys.
  std::vector<std::string> note_paths() const;
  bool is_known(const std::string& key) const { return titles_by_path_.count(key) > 0; }
  // Known note key -> title.
  const std::unordered_map<std::string, std::string>& titles_by_path() const { return titles_by_path_; }

  // Every note (or existing path inside the vault) that `target` may mean, best first.
  std::vector<std::string> resolve_link_paths(const std::optional<std::string>& source, std::string_view target) const;
  std::optional<std::string> resolve_link_path(const std::optional<std::string>& source,
                                               std::string_view target) const;

  std::vector<OutboundWikiLink> outbound_links_for_note(const std::string& key) const;
  // The links of other notes that lead here, by source, line, preview.
  std::vector<BacklinkMatch> backlink_matches_for_note(const std::string& key) const;

  const std::filesystem::path& vault_path() const { return vault_path_; }

 private:
  void index_title_path_without_cache_refresh(const std::string& key);
  bool unindex_title_path(const std::string& key);
  void update_outbound_links_for_note(const std::string& key, std::string_view text);
  void store_outbound_links(const std::string& key, std::vector<OutboundWikiLink> links);
  void rebuild_source_backlinks(const std::string& source);
  void remove_source_backlinks(const std::string& source);
  void rebuild_backlinks_from_outbound_links();
  // Re-files (now, or at the end of the batch) the links that a note appearing or going under
  // `key` may resolve differently, and whatever else is pending.
  void refile_affected_by(const std::string& key);
  void refile_pending();
  void register_link_keys(const std::string& source);
  void unregister_link_keys(const std::string& source);
  // Resolution through the per-rebuild cache: the answer depends on the source only through its
  // folder.
  std::optional<std::string> cached_resolution(const std::string& source, const std::string& target);
  static std::string resolution_cache_key(const std::string& source, const std::string& target);
  bool inside_vault(const std::string& candidate) const;
  // Resolution with the question "is there an entry inside the vault at this path?" answered
  // by `on_disk` (asked only for candidates that are no known note).
  template <class OnDisk>
  std::vector<std::string> resolve_with(const std::optional<std::string>& source, std::string_view target,
                                        OnDisk&& on_disk) const;
  // Resolves every (source, target) of `asks` into `answers`, on all cores, reading each folder
  // that a candidate lies in once instead of asking the disk about every candidate.
  void resolve_all(const std::vector<std::pair<const std::string*, const std::string*>>& asks,
                   const std::vector<std::optional<std::string>*>& answers) const;

  std::filesystem::path vault_path_;
  std::string vault_text_;       // lexically normalised vault path
  std::string canonical_root_;   // its canonical form
  std::unordered_map<std::string, std::string> titles_by_path_;
  std::unordered_map<std::string, std::vector<std::string>> paths_by_title_key_;
  std::unordered_map<std::string, std::vector<std::string>> paths_by_relaxed_key_;
  std::unordered_map<std::string, std::vector<OutboundWikiLink>> outbound_by_note_;
  std::unordered_map<std::string, std::vector<BacklinkMatch>> resolved_backlinks_;
  std::unordered_map<std::string, std::vector<BacklinkMatch>> unresolved_backlinks_;
  std::unordered_map<std::string, std::vector<BacklinkIndexEntry>> backlinks_by_source_;
  // (source folder, target) -> resolution, valid for one full re-filing only.
  std::unordered_map<std::string, std::optional<std::string>>* rebuild_cache_ = nullptr;
  int batch_depth_ = 0;
  bool rebuild_pending_ = false;
  // A link can only resolve to a note whose title matches it by file stem, title key or relaxed
  // key; links are filed here under those keys (in one space), so that a note that appears or
  // goes re-files only the links that may name it.
  std::unordered_map<std::string, std::unordered_map<std::string, size_t>> sources_by_link_key_;
  std::unordered_map<std::string, std::vector<std::string>> link_keys_by_source_;
  std::vector<std::string> refile_pending_;
};

}  // namespace quillo::link_index
