#include "quillo/tag_index/tag_index.hpp"
#include "quillo/base/ascii.hpp"

#include "quillo/link_index/link_index.hpp"
#include "quillo/notes/tag_syntax.hpp"

#include <algorithm>
#include <optional>

namespace quillo::tag_index {

std::string note_title_sort_key(std::string_view path) { return ascii::to_lower(link_index::note_title(path)); }

bool TagIndex::set_note_tags_without_cache_refresh(const std::string& note, const std::vector<std::string>& tags) {
  TagSet next(tags.begin(), tags.end());
  auto old = tags_by_note_.find(note);
  if (old != tags_by_note_.end() && old->second.size() == next.size() &&
      std::all_of(old->second.begin(), old->second.end(), [&](const std::string& t) { return next.count(t) > 0; }))
    return false;
  if (old == tags_by_note_.end() && next.empty()) return false;
  if (old != tags_by_note_.end()) {
    TagSet previous = std::move(old->second);
    tags_by_note_.erase(old);
    remove_existing_tags_without_cache_refresh(note, previous);
  }
  if (!next.empty()) {
    for (const auto& t : next) notes_by_tag_[t].insert(note);
    tags_by_note_.emplace(note, std::move(next));
  }
  return true;
}

void TagIndex::remove_existing_tags_without_cache_refresh(const std::string& note, const TagSet& tags) {
  for (const auto& t : tags) {
    auto it = notes_by_tag_.find(t);
    if (it == notes_by_tag_.end()) continue;
    it->second.erase(note);
    if (it->second.empty()) notes_by_tag_.erase(it);
  }
}

bool TagIndex::remove_note(const std::string& note) {
  auto it = tags_by_note_.find(note);
  if (it == tags_by_note_.end()) return false;
  TagSet removed = std::move(it->second);
  tags_by_note_.erase(it);
  remove_existing_tags_without_cache_refresh(note, removed);
  refresh_tag_cache();
  return true;
}

bool TagIndex::rename_note(const std::string& old_note, const std::string& new_note) {
  if (old_note == new_note) return false;
  auto take = [&](const std::string& key) -> std::optional<TagSet> {
    auto it = tags_by_note_.find(key);
    if (it == tags_by_note_.end()) return std::nullopt;
    TagSet s = std::move(it->second);
    tags_by_note_.erase(it);
    return s;
  };
  auto old_tags = take(old_note);
  auto new_tags = take(new_note);
  if (new_tags) remove_existing_tags_without_cache_refresh(new_note, *new_tags);
  if (!old_tags) {
    if (new_tags) {
      refresh_tag_cache();
      return true;
    }
    return false;
  }
  for (const auto& t : *old_tags) {
    auto it = notes_by_tag_.find(t);
    if (it == notes_by_tag_.end()) continue;
    it->second.erase(old_note);
    it->second.insert(new_note);
  }
  tags_by_note_.emplace(new_note, std::move(*old_tags));
  refresh_tag_cache();
  return true;
}

void TagIndex::refresh_tag_cache() {
  tag_counts_.clear();
  tag_counts_.reserve(notes_by_tag_.size());
  for (const auto& [tag, notes] : notes_by_tag_) tag_counts_.emplace_back(tag, notes.size());
  std::sort(tag_counts_.begin(), tag_counts_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<std::string> TagIndex::note_paths_for_scope(std::string_view tag) const {
  std::string scope;
  if (auto t = tag_syntax::normalize_tag(tag)) scope = std::move(*t);
  else scope = ascii::to_lower(tag);
  const std::string prefix = scope + "/";
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& [t, notes] : notes_by_tag_) {
    if (t != scope && t.compare(0, prefix.size(), prefix) != 0) continue;
    for (const auto& n : notes)
      if (seen.insert(n).second) out.push_back(n);
  }
  if (out.size() > 1) {
    std::vector<std::pair<std::string, std::string>> keyed;
    keyed.reserve(out.size());
    for (auto& n : out) keyed.emplace_back(note_title_sort_key(n), std::move(n));
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      return a.second < b.second;
    });
    out.clear();
    for (auto& [k, n] : keyed) out.push_back(std::move(n));
  }
  return out;
}

}  // namespace quillo::tag_index
