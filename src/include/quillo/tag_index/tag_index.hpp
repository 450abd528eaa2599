#pragma once
// The hash tags of every note of a vault: the tags of each note, the notes of each tag, and a
// cached list of all tags with their note counts. It stores what it is given (tags in canonical
// form, notes by key) and does no file access. Not safe for concurrent use.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillo/link_index/text_pool.hpp"

namespace quillo::tag_index {

class TagIndex {
 public:
  TagIndex() : names_(std::make_shared<link_index::TextPool>()) {}
  // Texts are kept in `names`, which a link index may share.
  explicit TagIndex(std::shared_ptr<link_index::TextPool> names) : names_(std::move(names)) {}

  // Replaces the tags of `note` (duplicates collapse). True when the index changed. The tag
  // list cache is left as it is.
  bool set_note_tags_without_cache_refresh(std::string_view note, const std::vector<std::string>& tags);
  // The same, giving the note's number in the shared pool in `note_id` (TextPool::kNone when the
  // pool does not hold it).
  bool set_note_tags_without_cache_refresh(std::string_view note, const std::vector<std::string>& tags,
                                           link_index::TextPool::Id& note_id);
  // Forgets `note`; true (and the cache refreshed) when it had tags.
  bool remove_note(const std::string& note);
  // Moves the tags of `old_note` to `new_note`, dropping the tags `new_note` had.
  bool rename_note(const std::string& old_note, const std::string& new_note);
  void refresh_tag_cache();

  // Every tag with its note count, ascending by tag bytes (as of the last refresh).
  std::vector<std::pair<std::string, size_t>> all_tags() const { return tag_counts_; }
  // The notes carrying `tag` or a tag nested below it, each once: title key descending, then
  // note key ascending.
  std::vector<std::string> note_paths_for_scope(std::string_view tag) const;
  // The same notes ascending by key bytes, as views that stay valid until the index changes.
  std::vector<std::string_view> note_keys_for_scope(std::string_view tag) const;

  bool has_tags(const std::string& note) const { return tags_by_note_.count(names_->find(note)) > 0; }

 private:
  using Id = link_index::TextPool::Id;
  // The notes of the scope of `tag` (see note_paths_for_scope), by number.
  std::vector<Id> note_ids_for_scope(std::string_view tag) const;
  // Takes `note` out of the note list of each of `tags`, dropping tags left without notes.
  void remove_existing_tags_without_cache_refresh(Id note, const std::vector<Id>& tags);

  std::shared_ptr<link_index::TextPool> names_;              // note keys and tags
  std::unordered_map<Id, std::vector<Id>> tags_by_note_;     // ascending by tag number
  std::unordered_map<Id, std::vector<Id>> notes_by_tag_;     // in no order
  std::vector<std::pair<std::string, size_t>> tag_counts_;
};

// The file stem of `path` with ASCII letters lowered (the whole path when it has no file name).
std::string note_title_sort_key(std::string_view path);

}  // namespace quillo::tag_index
