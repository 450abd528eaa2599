#include "quillo/link_index/link_index.hpp"
#include "quillo/base/ascii.hpp"

#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/image_paths.hpp"
#include "quillo/notes/markdown.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/preview/preview.hpp"
#include "quillo/vault_files/vault_files.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillo::link_index {
namespace fs = std::filesystem;

namespace {


bool ends_with_md(std::string_view s) {
  if (s.size() < 3) return false;
  std::string tail = ascii::to_lower(s.substr(s.size() - 3));
  return tail == ".md";
}

// The last component of a path text, ignoring trailing "/" and "." components; nothing when
// there is none or it is "..".
std::optional<std::string_view> file_name(std::string_view path) {
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.empty()) return std::nullopt;
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == ".") {
      path.remove_suffix(1);
      continue;
    }
    if (name == "..") return std::nullopt;
    return name;
  }
}

// Stem and extension of a file name: a name whose only dot leads has no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::optional<std::string_view> file_stem(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).first;
}

std::optional<std::string_view> extension(std::string_view path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  return split_name(*name).second;
}

// `path` with its extension set to "md"; unchanged when it has no file name.
std::string with_md_extension(std::string_view path) {
  std::string_view p = path;
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string(path);
  auto [stem, ext] = split_name(name);
  std::string out(p.substr(0, p.size() - name.size()));
  out += stem;
  out += ".md";
  return out;
}

std::string join(std::string_view base, std::string_view rel) {
  std::string out(base);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

// The folder of a key, or nothing when it has none.
std::optional<std::string_view> parent_of(std::string_view key) {
  while (key.size() > 1 && key.back() == '/') key.remove_suffix(1);
  size_t slash = key.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return key.substr(0, 1);
  return key.substr(0, slash);
}

// The components of `path` with "." skipped and ".." removing the one before it; nothing when
// ".." finds nothing to remove.
std::optional<std::vector<std::string_view>> normal_components(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  return parts;
}

// Lexical normal form of `path` (see normal_components).
std::optional<std::string> lexically_normal(std::string_view path) {
  auto parts = normal_components(path);
  if (!parts) return std::nullopt;
  std::string out = !path.empty() && path.front() == '/' ? "/" : "";
  for (size_t k = 0; k < parts->size(); ++k) {
    if (k) out += '/';
    out += (*parts)[k];
  }
  return out;
}

std::optional<std::string> canonical_text(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

void add_unique(std::vector<std::string>& list, const std::string& key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
}

void insert_sorted(std::vector<std::string>& list, const std::string& key) {
  auto it = std::lower_bound(list.begin(), list.end(), key);
  if (it == list.end() || *it != key) list.insert(it, key);
}

void erase_from(std::unordered_map<std::string, std::vector<std::string>>& map, const std::string& k,
                const std::string& key) {
  auto it = map.find(k);
  if (it == map.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), key), v.end());
  if (v.empty()) map.erase(it);
}

void remove_backlink_entry(std::unordered_map<std::string, std::vector<BacklinkMatch>>& map, const std::string& key,
                           const BacklinkMatch& backlink) {
  auto it = map.find(key);
  if (it == map.end()) return;
  auto& v = it->second;
  v.erase(std::remove(v.begin(), v.end(), backlink), v.end());
  if (v.empty()) map.erase(it);
}

// The target as resolution reads it: brackets, alias and heading removed, "\ " and percent
// escapes decoded. Nothing when that leaves nothing.
std::optional<std::string> clean_target(std::string_view target) {
  std::string_view t = unicode::trim(target);
  if (t.empty()) return std::nullopt;
  if (t.size() >= 4 && t.substr(0, 2) == "[[" && t.substr(t.size() - 2) == "]]") t = t.substr(2, t.size() - 4);
  t = unicode::trim(t);
  if (size_t bar = t.find('|'); bar != std::string_view::npos) t = t.substr(0, bar);
  t = unicode::trim(t);
  if (size_t hash = t.find('#'); hash != std::string_view::npos) t = t.substr(0, hash);
  t = unicode::trim(t);
  if (t.empty()) return std::nullopt;
  std::string unescaped;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == ' ') continue;  // the space follows
    unescaped += t[i];
  }
  std::string decoded = image_paths::decode_percent_encoded_path(unescaped);
  std::string_view d = unicode::trim(decoded);
  if (d.empty()) return std::nullopt;
  return std::string(d);
}

// The name that a target's path ends in once ".." and "." are applied within the target; nothing
// when the target climbs above its own start (it then names a folder, never a note).
std::optional<std::string_view> normalised_last_name(std::string_view cleaned) {
  auto parts = normal_components(cleaned);
  if (!parts || parts->empty()) return std::nullopt;
  return parts->back();
}

// Links whose target climbs with ".." can reach a path on disk through any folder; they are
// filed under this key too, which every note that appears or goes re-files.
constexpr std::string_view kClimbingKey = "\x01..";

bool climbs(std::string_view cleaned) {
  size_t i = 0;
  while (i <= cleaned.size()) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    if (cleaned.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

}  // namespace

std::string note_title(std::string_view key) {
  if (auto stem = file_stem(key)) return utf8::lossy(*stem);
  return utf8::lossy(key);
}

std::string normalize_title_key(std::string_view text) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  return ascii::to_lower(t);
}

std::string normalize_title_relaxed_key(std::string_view text) {
  std::string key = normalize_title_key(text);
  std::string out;
  for (char c : key)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  return out;
}

LinkIndex LinkIndex::with_vault_path(fs::path vault_path) {
  LinkIndex index;
  index.vault_path_ = std::move(vault_path);
  index.vault_text_ = vault_files::normalize_path_text(index.vault_path_.native());
  auto canonical = canonical_text(index.vault_text_);
  index.canonical_root_ = canonical ? *canonical : index.vault_text_;
  return index;
}

std::vector<std::string> LinkIndex::note_paths() const {
  std::vector<std::string> out;
  out.reserve(titles_by_path_.size());
  for (const auto& [k, _] : titles_by_path_) out.push_back(k);
  return out;
}

void LinkIndex::index_title_path_without_cache_refresh(const std::string& key) {
  std::string title = note_title(key);
  insert_sorted(paths_by_title_key_[normalize_title_key(title)], key);
  std::string relaxed = normalize_title_relaxed_key(title);
  if (!relaxed.empty()) insert_sorted(paths_by_relaxed_key_[relaxed], key);
  titles_by_path_[key] = std::move(title);
}

bool LinkIndex::unindex_title_path(const std::string& key) {
  auto it = titles_by_path_.find(key);
  if (it == titles_by_path_.end()) return false;
  std::string title = std::move(it->second);
  titles_by_path_.erase(it);
  erase_from(paths_by_title_key_, normalize_title_key(title), key);
  std::string relaxed = normalize_title_relaxed_key(title);
  if (!relaxed.empty()) erase_from(paths_by_relaxed_key_, relaxed, key);
  return true;
}

std::vector<OutboundWikiLink> LinkIndex::parse_outbound_links(std::string_view text) {
  std::vector<OutboundWikiLink> links;
  markdown::MarkdownParser parser;
  size_t number = 0;
  for (std::string_view line : markdown::note_lines(text)) {
    ++number;
    // Every wikilink is written with "[[": other lines only move the parser on.
    if (line.find("[[") == std::string_view::npos) {
      parser.skip_line(line);
      continue;
    }
    auto found = parser.parse_wikilinks_in_line(line);
    if (found.empty()) continue;
    std::string preview = preview::trim_preview(line, 100);
    for (auto& w : found) links.push_back(OutboundWikiLink{std::move(w.target), number, preview});
  }
  return links;
}

void LinkIndex::update_outbound_links_for_note(const std::string& key, std::string_view text) {
  store_outbound_links(key, parse_outbound_links(text));
}

void LinkIndex::store_outbound_links(const std::string& key, std::vector<OutboundWikiLink> links) {
  unregister_link_keys(key);
  if (links.empty()) {
    outbound_by_note_.erase(key);
  } else {
    outbound_by_note_[key] = std::move(links);
    register_link_keys(key);
  }
}

void LinkIndex::register_link_keys(const std::string& source) {
  auto out = outbound_by_note_.find(source);
  if (out == outbound_by_note_.end()) return;
  std::vector<std::string> keys;
  auto add = [&](std::string k) {
    if (!k.empty() && std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(std::move(k));
  };
  for (const auto& link : out->second) {
    auto cleaned = clean_target(link.target);
    if (!cleaned) continue;  // never resolves
    auto stem = file_stem(*cleaned);
    add(ascii::to_lower(stem ? *stem : std::string_view(*cleaned)));
    if (auto last = normalised_last_name(*cleaned)) add(ascii::to_lower(split_name(*last).first));
    add(normalize_title_key(*cleaned));
    add(normalize_title_relaxed_key(*cleaned));
    add(normalize_title_relaxed_key(stem ? *stem : std::string_view(*cleaned)));
    if (climbs(*cleaned)) add(std::string(kClimbingKey));
  }
  for (const auto& k : keys) ++sources_by_link_key_[k][source];
  if (!keys.empty()) link_keys_by_source_[source] = std::move(keys);
}

void LinkIndex::unregister_link_keys(const std::string& source) {
  auto it = link_keys_by_source_.find(source);
  if (it == link_keys_by_source_.end()) return;
  for (const auto& k : it->second) {
    auto s = sources_by_link_key_.find(k);
    if (s == sources_by_link_key_.end()) continue;
    if (auto c = s->second.find(source); c != s->second.end() && --c->second == 0) s->second.erase(c);
    if (s->second.empty()) sources_by_link_key_.erase(s);
  }
  link_keys_by_source_.erase(it);
}

void LinkIndex::refile_affected_by(const std::string& key) {
  std::string title = note_title(key);
  std::vector<std::string> keys = {ascii::to_lower(title), normalize_title_key(title), normalize_title_relaxed_key(title),
                                   std::string(kClimbingKey)};
  // A note that appears or goes can bring or take its folders along, and a link that names a
  // folder resolves to it on disk: such links are filed under the folder's stem.
  std::string_view rel = key;
  if (vault_files::path_starts_with(key, vault_text_)) rel.remove_prefix(std::min(rel.size(), vault_text_.size()));
  for (size_t slash; (slash = rel.find('/')) != std::string_view::npos; rel.remove_prefix(slash + 1))
    if (slash > 0) keys.push_back(ascii::to_lower(split_name(rel.substr(0, slash)).first));
  for (const std::string& k : keys) {
    auto it = sources_by_link_key_.find(k);
    if (it == sources_by_link_key_.end()) continue;
    for (const auto& [source, _] : it->second) refile_pending_.push_back(source);
  }
  if (batch_depth_ == 0) refile_pending();
}

void LinkIndex::refile_pending() {
  if (rebuild_pending_) {
    refile_pending_.clear();
    rebuild_backlinks_from_outbound_links();
    return;
  }
  std::vector<std::string> sources = std::move(refile_pending_);
  refile_pending_.clear();
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  std::unordered_map<std::string, std::optional<std::string>> cache;
  rebuild_cache_ = &cache;
  for (const auto& source : sources) rebuild_source_backlinks(source);
  rebuild_cache_ = nullptr;
}

std::string LinkIndex::resolution_cache_key(const std::string& source, const std::string& target) {
  auto folder = parent_of(source);
  std::string k;
  k.reserve((folder ? folder->size() : 0) + 1 + target.size());
  if (folder) k += *folder;
  k += '\0';
  k += target;
  return k;
}

std::optional<std::string> LinkIndex::cached_resolution(const std::string& source, const std::string& target) {
  std::string k = resolution_cache_key(source, target);
  auto it = rebuild_cache_->find(k);
  if (it != rebuild_cache_->end()) return it->second;
  auto r = resolve_link_path(source, target);
  rebuild_cache_->emplace(std::move(k), r);
  return r;
}

void LinkIndex::rebuild_source_backlinks(const std::string& source) {
  remove_source_backlinks(source);
  auto out = outbound_by_note_.find(source);
  if (out == outbound_by_note_.end()) return;
  std::unordered_map<std::string, std::optional<std::string>> local;
  const bool own_cache = rebuild_cache_ == nullptr;
  if (own_cache) rebuild_cache_ = &local;
  std::vector<BacklinkIndexEntry> filed;
  for (const auto& link : out->second) {
    auto resolved = cached_resolution(source, link.target);
    BacklinkMatch match{source, link.line, link.preview};
    if (resolved) {
      resolved_backlinks_[*resolved].push_back(match);
      filed.push_back(BacklinkIndexEntry{false, *resolved, std::move(match)});
    } else {
      std::string title_key = normalize_title_key(link.target);
      if (title_key.empty()) continue;
      unresolved_backlinks_[title_key].push_back(match);
      filed.push_back(BacklinkIndexEntry{true, std::move(title_key), std::move(match)});
    }
  }
  if (own_cache) rebuild_cache_ = nullptr;
  if (!filed.empty()) backlinks_by_source_[source] = std::move(filed);
}

void LinkIndex::remove_source_backlinks(const std::string& source) {
  auto it = backlinks_by_source_.find(source);
  if (it == backlinks_by_source_.end()) return;
  auto entries = std::move(it->second);
  backlinks_by_source_.erase(it);
  for (const auto& e : entries)
    remove_backlink_entry(e.unresolved ? unresolved_backlinks_ : resolved_backlinks_, e.key, e.backlink);
}

void LinkIndex::end_batch() {
  if (batch_depth_ > 0 && --batch_depth_ == 0) refile_pending();
}

void LinkIndex::rebuild_backlinks_from_outbound_links() {
  if (batch_depth_ > 0) {
    rebuild_pending_ = true;
    return;
  }
  rebuild_pending_ = false;
  refile_pending_.clear();
  backlinks_by_source_.clear();
  resolved_backlinks_.clear();
  unresolved_backlinks_.clear();
  // Every distinct (folder, target) is resolved first, on all cores (resolution only reads the
  // index and asks the disk); the filing then runs in one thread from the cache.
  std::unordered_map<std::string, std::optional<std::string>> cache;
  std::vector<std::pair<const std::string*, const std::string*>> asks;
  std::vector<std::optional<std::string>*> answers;
  for (const auto& [source, links] : outbound_by_note_)
    for (const auto& link : links) {
      auto [it, fresh] = cache.try_emplace(resolution_cache_key(source, link.target));
      if (!fresh) continue;
      asks.emplace_back(&source, &link.target);
      answers.push_back(&it->second);
    }
  resolve_all(asks, answers);
  rebuild_cache_ = &cache;
  for (const auto& [source, _] : outbound_by_note_) rebuild_source_backlinks(source);
  rebuild_cache_ = nullptr;
}

void LinkIndex::insert_note_for_bulk_build(const std::string& key, std::string_view text) {
  index_title_path_without_cache_refresh(key);
  update_outbound_links_for_note(key, text);
}

void LinkIndex::insert_parsed_note_for_bulk_build(const std::string& key, std::vector<OutboundWikiLink> links) {
  index_title_path_without_cache_refresh(key);
  store_outbound_links(key, std::move(links));
}

void LinkIndex::finish_bulk_build() { rebuild_backlinks_from_outbound_links(); }

void LinkIndex::update_note(const std::string& key, std::string_view text) {
  if (is_known(key)) {
    update_outbound_links_for_note(key, text);
    rebuild_source_backlinks(key);
    return;
  }
  index_title_path_without_cache_refresh(key);
  update_outbound_links_for_note(key, text);
  // The new title can change how links naming it resolve; the note's own links are new.
  refile_pending_.push_back(key);
  refile_affected_by(key);
}

void LinkIndex::remove_note(const std::string& key) {
  bool known = unindex_title_path(key);
  unregister_link_keys(key);
  outbound_by_note_.erase(key);
  remove_source_backlinks(key);
  if (known) refile_affected_by(key);
}

void LinkIndex::rename_note(const std::string& old_key, const std::string& new_key) {
  if (old_key == new_key || !is_known(old_key)) return;
  std::optional<std::vector<OutboundWikiLink>> links;
  if (auto it = outbound_by_note_.find(old_key); it != outbound_by_note_.end()) {
    links = std::move(it->second);
    outbound_by_note_.erase(it);
  }
  unregister_link_keys(old_key);
  unindex_title_path(old_key);
  remove_source_backlinks(old_key);
  if (is_known(new_key)) {
    // The note held under the destination is forgotten; the re-filing below covers it.
    unindex_title_path(new_key);
    unregister_link_keys(new_key);
    outbound_by_note_.erase(new_key);
    remove_source_backlinks(new_key);
  }
  index_title_path_without_cache_refresh(new_key);
  if (links) {
    outbound_by_note_[new_key] = std::move(*links);
    register_link_keys(new_key);
  }
  // The moved note's links now start from another folder; links naming either place may change.
  refile_pending_.push_back(new_key);
  const bool defer = batch_depth_ == 0;
  if (defer) ++batch_depth_;
  refile_affected_by(old_key);
  refile_affected_by(new_key);
  if (defer) end_batch();
}

bool LinkIndex::inside_vault(const std::string& candidate) const {
  // Lexically inside the vault, and still inside once links are resolved.
  if (candidate.find('\0') != std::string::npos) return false;
  auto normal = lexically_normal(candidate);
  if (!normal || !vault_files::path_starts_with(*normal, vault_text_)) return false;
  struct stat st;
  if (::stat(candidate.c_str(), &st) != 0) return false;
  auto canonical = canonical_text(candidate);
  return canonical && vault_files::path_starts_with(*canonical, canonical_root_);
}

template <class OnDisk>
std::vector<std::string> LinkIndex::resolve_with(const std::optional<std::string>& source, std::string_view target,
                                                 OnDisk&& on_disk) const {
  std::vector<std::string> out;
  auto cleaned = clean_target(target);
  if (!cleaned) return out;
  std::vector<std::string> candidates;
  if (cleaned->front() == '/') {
    candidates.push_back(*cleaned);
  } else {
    if (source)
      if (auto folder = parent_of(*source)) candidates.push_back(join(*folder, *cleaned));
    candidates.push_back(join(vault_text_, *cleaned));
  }
  auto ext = extension(*cleaned);
  if (!ext || ascii::to_lower(*ext) != "md") {
    const size_t n = candidates.size();
    for (size_t i = 0; i < n; ++i) candidates.push_back(with_md_extension(candidates[i]));
  }
  for (const auto& c : candidates) {
    std::string key = utf8::lossy(c);
    if (is_known(key) || on_disk(c)) add_unique(out, key);
    if (auto normal = lexically_normal(key); normal && is_known(*normal)) add_unique(out, *normal);
  }
  if (auto it = paths_by_title_key_.find(normalize_title_key(*cleaned)); it != paths_by_title_key_.end())
    for (const auto& k : it->second) add_unique(out, k);
  if (!out.empty()) return out;
  std::string relaxed = normalize_title_relaxed_key(*cleaned);
  if (!relaxed.empty())
    if (auto it = paths_by_relaxed_key_.find(relaxed); it != paths_by_relaxed_key_.end()) return it->second;
  auto stem = file_stem(*cleaned);
  std::string stem_relaxed = normalize_title_relaxed_key(stem ? *stem : std::string_view(*cleaned));
  if (!stem_relaxed.empty())
    if (auto it = paths_by_relaxed_key_.find(stem_relaxed); it != paths_by_relaxed_key_.end()) return it->second;
  return out;
}

std::vector<std::string> LinkIndex::resolve_link_paths(const std::optional<std::string>& source,
                                                       std::string_view target) const {
  return resolve_with(source, target, [this](const std::string& c) { return inside_vault(c); });
}

namespace {

// What one folder holds, read once: entry names with their types; `listed` false when the
// folder could not be read (the caller then asks the disk itself).
struct FolderListing {
  bool listed = false;
  bool missing = false;  // no folder there: nothing below it exists
  std::string canonical;
  std::unordered_map<std::string, unsigned char> types;
};

FolderListing list_folder(const std::string& folder) {
  FolderListing out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    out.missing = errno == ENOENT || errno == ENOTDIR;
    return out;
  }
  while (dirent* e = ::readdir(d)) out.types.emplace(e->d_name, e->d_type);
  ::closedir(d);
  auto canonical = canonical_text(folder);
  if (!canonical) return out;
  out.canonical = std::move(*canonical);
  out.listed = true;
  return out;
}

}  // namespace

void LinkIndex::resolve_all(const std::vector<std::pair<const std::string*, const std::string*>>& asks,
                            const std::vector<std::optional<std::string>*>& answers) const {
  // Folders are read once, by whichever worker needs one first.
  std::shared_mutex folders_mu;
  std::unordered_map<std::string, std::shared_ptr<const FolderListing>> folders;
  auto listing_of = [&](std::string_view folder) {
    std::string key(folder);
    {
      std::shared_lock lock(folders_mu);
      if (auto it = folders.find(key); it != folders.end()) return it->second;
    }
    auto listed = std::make_shared<const FolderListing>(list_folder(key));
    std::unique_lock lock(folders_mu);
    return folders.try_emplace(std::move(key), std::move(listed)).first->second;
  };
  // A plain path (no ".", "..", or repeated "/") is answered from the listing of its folder;
  // anything else, links and unreadable folders by the disk itself.
  auto on_disk = [&](const std::string& c) {
    auto normal = lexically_normal(c);
    if (!normal || !vault_files::path_starts_with(*normal, vault_text_)) return false;
    auto folder = *normal == c && c.find('\0') == std::string::npos ? parent_of(c) : std::nullopt;
    if (!folder || *folder == c) return inside_vault(c);
    auto listing = listing_of(*folder);
    if (listing->missing) return false;
    if (!listing->listed) return inside_vault(c);
    std::string name = c.substr(folder->size() + (folder->size() == 1 ? 0 : 1));
    auto entry = listing->types.find(name);
    if (entry == listing->types.end()) return false;
    if (entry->second == DT_LNK || entry->second == DT_UNKNOWN) return inside_vault(c);
    return vault_files::path_starts_with(join(listing->canonical, name), canonical_root_);
  };
  parallel::for_each_index(asks.size(), [&](size_t i) {
    auto all = resolve_with(*asks[i].first, *asks[i].second, on_disk);
    if (!all.empty()) *answers[i] = std::move(all.front());
  });
}

std::optional<std::string> LinkIndex::resolve_link_path(const std::optional<std::string>& source,
                                                        std::string_view target) const {
  auto all = resolve_link_paths(source, target);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<OutboundWikiLink> LinkIndex::outbound_links_for_note(const std::string& key) const {
  auto it = outbound_by_note_.find(key);
  if (it == outbound_by_note_.end()) return {};
  return it->second;
}

std::vector<BacklinkMatch> LinkIndex::backlink_matches_for_note(const std::string& key) const {
  std::vector<BacklinkMatch> out;
  if (auto it = resolved_backlinks_.find(key); it != resolved_backlinks_.end()) out = it->second;
  if (auto it = unresolved_backlinks_.find(normalize_title_key(note_title(key))); it != unresolved_backlinks_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  out.erase(std::remove_if(out.begin(), out.end(), [&](const BacklinkMatch& m) { return m.source_path == key; }),
            out.end());
  std::stable_sort(out.begin(), out.end(), [](const BacklinkMatch& a, const BacklinkMatch& b) {
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    if (a.line != b.line) return a.line < b.line;
    return a.preview < b.preview;
  });
  return out;
}

}  // namespace quillo::link_index
