/*
 * Keeps a two-way index between notes and tags, held as ids from names_: tags_by_note_ gives a
 * note's tags, notes_by_tag_ a tag's notes, and every edit must change both. tag_counts_ is
 * derived from the second map, so after the calls named without_cache_refresh it is stale until
 * refresh_tag_cache runs. Scope queries read notes_by_tag_ directly and do not depend on that
 * cache.
 */
#include "quillo/tag_index/tag_index.hpp"
#include "quillo/base/ascii.hpp"

#include "quillo/link_index/link_index.hpp"
#include "quillo/notes/tag_syntax.hpp"

#include <algorithm>
#include <optional>

namespace quillo::tag_index {

std::string note_title_sort_key(std::string_view path) { return ascii::to_lower(link_index::note_title(path)); }

namespace {

// Fills the gap with the last element instead of shifting, so the order of ids in a tag's list
// means nothing.
void erase_one(std::vector<uint32_t>& v, uint32_t id) {
  if (auto it = std::find(v.begin(), v.end(), id); it != v.end()) {
    *it = v.back();
    v.pop_back();
  }
}

}  // namespace

bool TagIndex::set_note_tags_without_cache_refresh(std::string_view note, const std::vector<std::string>& tags) {
  Id id;
  return set_note_tags_without_cache_refresh(note, tags, id);
}

// Returns true only if the index changed. note_id is set on every path, even when nothing changes.
bool TagIndex::set_note_tags_without_cache_refresh(std::string_view note, const std::vector<std::string>& tags,
                                                   Id& note_id) {
  std::vector<Id> next;
  next.reserve(tags.size());
  for (const auto& t : tags) next.push_back(names_->intern(t));
  // Sorted, unique ids let the comparison below ignore order and repeats: ids 2, 1, 2 become 1, 2.
  // They also put a note in each tag's list just once, which erase_one counts on.
  std::sort(next.begin(), next.end());
  next.erase(std::unique(next.begin(), next.end()), next.end());
  // A note without tags is only looked up, so clearing an unknown note adds no name.
  const Id id = next.empty() ? names_->find(note) : names_->intern(note);
  note_id = id;
  auto old = tags_by_note_.find(id);
  if (old == tags_by_note_.end()) {
    if (next.empty()) return false;
  } else {
    if (old->second == next) return false;
    std::vector<Id> previous = std::move(old->second);
    tags_by_note_.erase(old);
    remove_existing_tags_without_cache_refresh(id, previous);
  }
  if (!next.empty()) {
    for (Id t : next) notes_by_tag_[t].push_back(id);
    tags_by_note_.emplace(id, std::move(next));
  }
  return true;
}

void TagIndex::remove_existing_tags_without_cache_refresh(Id note, const std::vector<Id>& tags) {
  for (Id t : tags) {
    auto it = notes_by_tag_.find(t);
    if (it == notes_by_tag_.end()) continue;
    erase_one(it->second, note);
    // Dropping an emptied tag keeps it out of tag_counts_ with a count of zero.
    if (it->second.empty()) notes_by_tag_.erase(it);
  }
}

bool TagIndex::remove_note(const std::string& note) {
  auto it = tags_by_note_.find(names_->find(note));
  if (it == tags_by_note_.end()) return false;
  // The id and tags are taken out before erase invalidates the iterator.
  const Id id = it->first;
  std::vector<Id> removed = std::move(it->second);
  tags_by_note_.erase(it);
  remove_existing_tags_without_cache_refresh(id, removed);
  refresh_tag_cache();
  return true;
}

// The old note's tags replace those of the new name. If only the new name had tags, they are
// dropped and the result is still true.
bool TagIndex::rename_note(const std::string& old_note, const std::string& new_note) {
  if (old_note == new_note) return false;
  auto take = [&](Id key) -> std::optional<std::vector<Id>> {
    auto it = tags_by_note_.find(key);
    if (it == tags_by_note_.end()) return std::nullopt;
    std::vector<Id> s = std::move(it->second);
    tags_by_note_.erase(it);
    return s;
  };
  const Id from = names_->find(old_note);
  auto old_tags = take(from);
  const Id to = old_tags ? names_->intern(new_note) : names_->find(new_note);
  auto new_tags = take(to);
  // Must come before the replacement below: a tag listing both from and to would otherwise hold to
  // twice and be counted as 2.
  if (new_tags) remove_existing_tags_without_cache_refresh(to, *new_tags);
  if (!old_tags) {
    if (new_tags) {
      refresh_tag_cache();
      return true;
    }
    return false;
  }
  for (Id t : *old_tags) {
    auto it = notes_by_tag_.find(t);
    if (it == notes_by_tag_.end()) continue;
    std::replace(it->second.begin(), it->second.end(), from, to);
  }
  tags_by_note_.emplace(to, std::move(*old_tags));
  refresh_tag_cache();
  return true;
}

void TagIndex::refresh_tag_cache() {
  tag_counts_.clear();
  tag_counts_.reserve(notes_by_tag_.size());
  for (const auto& [tag, notes] : notes_by_tag_) tag_counts_.emplace_back(std::string(names_->text(tag)), notes.size());
  std::sort(tag_counts_.begin(), tag_counts_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<TagIndex::Id> TagIndex::note_ids_for_scope(std::string_view tag) const {
  std::string scope;
  if (auto t = tag_syntax::normalize_tag(tag)) scope = std::move(*t);
  else scope = ascii::to_lower(tag);
  // The slash keeps matches to whole segments: "work" covers "work/home" but not "workshop".
  const std::string prefix = scope + "/";
  std::vector<Id> ids;
  for (const auto& [tag_id, notes] : notes_by_tag_) {
    const std::string_view t = names_->text(tag_id);
    if (t != scope && t.compare(0, prefix.size(), prefix) != 0) continue;
    ids.insert(ids.end(), notes.begin(), notes.end());
  }
  std::sort(ids.begin(), ids.end());
  // A note tagged both "work" and "work/home" was collected twice.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::vector<std::string> TagIndex::note_paths_for_scope(std::string_view tag) const {
  std::vector<std::string> out;
  const auto ids = note_ids_for_scope(tag);
  out.reserve(ids.size());
  for (Id n : ids) out.emplace_back(names_->text(n));
  if (out.size() > 1) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.size());
    // std::move is only a cast here, so the key is computed from the intact path before the pair
    // takes it over.
    for (auto& n : out) keyed.emplace_back(note_title_sort_key(n), std::move(n));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      // Titles run in descending order; equal titles fall back to ascending path.
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    out.clear();
    for (auto& [k, n] : keyed) out.push_back(std::move(n));
  }
  return out;
}

// Sorted by path, unlike note_paths_for_scope. The views are the ones names_ hands out, so they
// must not outlive its text.
std::vector<std::string_view> TagIndex::note_keys_for_scope(std::string_view tag) const {
  std::vector<std::string_view> out;
  for (Id n : note_ids_for_scope(tag)) out.push_back(names_->text(n));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quillo::tag_index
