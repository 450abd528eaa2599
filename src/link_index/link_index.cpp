#include "quillo/link_index/link_index.hpp"
#include "quillo/base/ascii.hpp"
#include "quillo/base/fs.hpp"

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
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <system_error>
#include <thread>
#include <type_traits>
#include <atomic>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

namespace quillo::link_index {
namespace fs = std::filesystem;

namespace {


bool ends_with_md(std::string_view s) { return s.size() >= 3 && ascii::iequals(s.substr(s.size() - 3), ".md"); }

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

void add_unique(std::vector<std::string>& list, std::string_view key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.emplace_back(key);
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
  // Without a list of components: forward, that no ".." climbs above the start; backward, the
  // last name that no later ".." takes back.
  size_t depth = 0;
  for (size_t i = 0; i <= cleaned.size();) {
    size_t j = cleaned.find('/', i);
    if (j == std::string_view::npos) j = cleaned.size();
    std::string_view c = cleaned.substr(i, j - i);
    if (c == "..") {
      if (depth == 0) return std::nullopt;
      --depth;
    } else if (!c.empty() && c != ".") {
      ++depth;
    }
    i = j + 1;
  }
  size_t taken_back = 0;
  for (size_t end = cleaned.size();;) {
    size_t slash = end == 0 ? std::string_view::npos : cleaned.rfind('/', end - 1);
    size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view c = cleaned.substr(begin, end - begin);
    if (c == "..") ++taken_back;
    else if (!c.empty() && c != ".") {
      if (taken_back == 0) return c;
      --taken_back;
    }
    if (slash == std::string_view::npos) return std::nullopt;
    end = slash;
  }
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

// Sorts `v` on all cores: runs sorted side by side, then merged pairwise through a scratch list
// in memory of its own (a merge in place would take its buffer from the heap, fresh pages each
// time).
template <class V, class Less = std::less<>>
void parallel_sort(V& v, Less less = {}) {
  constexpr size_t kMinRun = 16 * 1024;
  const size_t runs = std::min<size_t>(parallel::worker_count(), std::max<size_t>(1, v.size() / kMinRun));
  if (runs <= 1) {
    std::sort(v.begin(), v.end(), less);
    return;
  }
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = v.size() * r / runs;
  parallel::for_each_index(runs, [&](size_t r) { std::sort(v.begin() + bounds[r], v.begin() + bounds[r + 1], less); }, 1);
  V scratch(v.size());
  V* from = &v;
  V* to = &scratch;
  for (size_t width = 1; width < runs; width *= 2) {
    parallel::for_each_index(
        (runs + 2 * width - 1) / (2 * width),
        [&](size_t pair) {
          const size_t lo = pair * 2 * width, mid = std::min(runs, lo + width), hi = std::min(runs, lo + 2 * width);
          std::merge(from->begin() + bounds[lo], from->begin() + bounds[mid], from->begin() + bounds[mid],
                     from->begin() + bounds[hi], to->begin() + bounds[lo], less);
        },
        1);
    std::swap(from, to);
  }
  if (from != &v) v.swap(scratch);
}

// Sorts `v` that is mostly in order already (notes in walk order, which differs from byte
// order only where a folder's name begins another name of its folder): the items that break the
// order are taken out, sorted on their own and merged back in. A list far from it is sorted
// outright.
template <class V, class Less>
void sort_nearly_sorted(V& v, Less less) {
  V kept, out;
  kept.reserve(v.size());
  for (const auto& x : v) {
    if (kept.empty() || !less(x, kept.back())) kept.push_back(x);
    else out.push_back(x);
  }
  if (out.empty()) return;
  if (out.size() > v.size() / 16) {
    parallel_sort(v, less);
    return;
  }
  std::sort(out.begin(), out.end(), less);
  std::merge(kept.begin(), kept.end(), out.begin(), out.end(), v.begin(), less);
}

// Sorts a list by an unsigned number of each item (`key_of`), a byte at a time from the lowest,
// skipping the bytes in which all agree, keeping items of equal numbers in their order: a few
// passes over the list instead of the many compares of a comparison sort (the numbers sorted
// here are ids and hashes, random in their low bytes).
template <class V, class KeyOf>
void radix_sort(V& v, KeyOf key_of, V&& scratch = V()) {
  using T = typename V::value_type;
  using K = std::invoke_result_t<KeyOf, const T&>;
  static_assert(std::is_unsigned_v<K>);
  if (v.size() < 1024) {
    std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key_of(a) < key_of(b); });
    return;
  }
  K any = 0, all = static_cast<K>(~K{0});
  for (const T& x : v) {
    any |= key_of(x);
    all &= key_of(x);
  }
  const K varying = any ^ all;
  scratch.resize(v.size());
  T* from = v.data();
  T* to = scratch.data();
  const size_t n = v.size();
  for (unsigned shift = 0; shift < sizeof(K) * 8; shift += 8) {
    if (((varying >> shift) & 0xff) == 0) continue;
    size_t at[256] = {};
    for (size_t i = 0; i < n; ++i) ++at[(key_of(from[i]) >> shift) & 0xff];
    size_t sum = 0;
    for (size_t& a : at) sum += std::exchange(a, sum);
    for (size_t i = 0; i < n; ++i) to[at[(key_of(from[i]) >> shift) & 0xff]++] = std::move(from[i]);
    std::swap(from, to);
  }
  if (from != v.data()) v.swap(scratch);
}

template <class V>
void radix_sort(V& v) {
  radix_sort(v, [](auto x) { return x; });
}

// The same with a scratch list of the caller's, left holding as many items in no order.
template <class V>
void radix_sort(V& v, V& scratch) {
  radix_sort(v, [](auto x) { return x; }, std::move(scratch));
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

namespace {

// normalize_title_key and normalize_title_relaxed_key into a text kept by the caller.
void title_key_into(std::string_view text, std::string& out) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  out.assign(t);
  for (char& c : out) c = ascii::to_lower(c);
}

void relaxed_key_into(std::string_view text, std::string& out) {
  std::string_view t = unicode::trim(text);
  if (ends_with_md(t)) t.remove_suffix(3);
  out.clear();
  for (char c : t) {
    c = ascii::to_lower(c);
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) out += c;
  }
}

}  // namespace

char* BulkArena::allocate(size_t size) {
  size = (size + 7) & ~size_t{7};
  if (size > left_) {
    // Blocks double up to 4 MiB.
    constexpr size_t kLargest = size_t{4} << 20;
    const size_t block = std::max(size, next_);
    blocks_.push_back(std::make_unique_for_overwrite<uint64_t[]>(block / 8));
    free_ = reinterpret_cast<char*>(blocks_.back().get());
    left_ = block;
    next_ = std::min(kLargest, next_ * 2);
  }
  char* p = free_;
  free_ += size;
  left_ -= size;
  return p;
}

uint32_t TextPool::hash_of(std::string_view text) {
  const uint64_t h = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

size_t TextPool::slot_of(std::string_view text, uint32_t hash) const {
  const size_t mask = table_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Id id = table_[i];
    if (id == kNone) return i;
    const Span& s = spans_[id];
    if (s.hash == hash && std::string_view(s.data, s.size) == text) return i;
  }
}

void TextPool::grow_table() {
  std::vector<Id> table(table_.empty() ? 1024 : table_.size() * 2, kNone);
  const size_t mask = table.size() - 1;
  for (Id id = 0; id < spans_.size(); ++id) {
    size_t i = spans_[id].hash & mask;
    while (table[i] != kNone) i = (i + 1) & mask;
    table[i] = id;
  }
  table_ = std::move(table);
}

TextPool::Id TextPool::intern(std::string_view text) {
  // Kept at most half full, so that probe runs stay short.
  if ((spans_.size() + 1) * 2 > table_.size()) grow_table();
  const uint32_t hash = hash_of(text);
  const size_t slot = slot_of(text, hash);
  if (table_[slot] != kNone) return table_[slot];
  char* stored = texts_.allocate(text.size());
  std::copy(text.begin(), text.end(), stored);
  const Id id = static_cast<Id>(spans_.size());
  spans_.push_back(Span{stored, static_cast<uint32_t>(text.size()), hash});
  table_[slot] = id;
  return id;
}

TextPool::Id TextPool::find(std::string_view text) const {
  if (table_.empty()) return kNone;
  return table_[slot_of(text, hash_of(text))];
}

LinkIndex LinkIndex::with_vault_path(fs::path vault_path, std::shared_ptr<TextPool> names) {
  LinkIndex index;
  index.names_ = names ? std::move(names) : std::make_shared<TextPool>();
  index.vault_path_ = std::move(vault_path);
  index.vault_text_ = vault_files::normalize_path_text(index.vault_path_.native());
  auto canonical = canonical_text(index.vault_text_);
  index.canonical_root_ = canonical ? *canonical : index.vault_text_;
  return index;
}

LinkIndex::Id LinkIndex::known_id(std::string_view key) const {
  Id id = names_->find(key);
  return is_known_id(id) ? id : kNone;
}

bool LinkIndex::is_known(std::string_view key) const { return known_id(key) != kNone; }

const std::vector<LinkIndex::Id>& LinkIndex::known_in_order() const {
  if (!known_sorted_) {
    sort_nearly_sorted(known_keys_, [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
    known_sorted_ = true;
  }
  return known_keys_;
}

std::vector<std::string> LinkIndex::note_paths() const {
  std::vector<std::string> out;
  out.reserve(known_keys_.size());
  for (Id k : known_in_order()) out.emplace_back(names_->text(k));
  return out;
}

std::vector<std::string> LinkIndex::note_paths_under(std::string_view path) const {
  std::vector<std::string> out;
  const auto& known = known_in_order();
  if (path.empty() || path.back() == '/') {
    for (Id k : known)
      if (vault_files::path_starts_with(names_->text(k), path)) out.emplace_back(names_->text(k));
    return out;
  }
  if (is_known(path)) out.emplace_back(path);
  std::string prefix(path);
  prefix += '/';
  auto it = std::lower_bound(known.begin(), known.end(), prefix,
                             [this](Id a, const std::string& b) { return names_->text(a) < b; });
  for (; it != known.end() && names_->text(*it).substr(0, prefix.size()) == prefix; ++it) out.emplace_back(names_->text(*it));
  return out;
}

namespace {

uint64_t text_hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

uint32_t link_key_hash(std::string_view key) {
  const uint64_t h = text_hash(key);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

// What add_link_keys computes, without making a text per key: each key is built in one
// scratch text of the thread and only its hash kept.
class LinkKeyHashes {
 public:
  explicit LinkKeyHashes(std::vector<uint32_t>& keys) : keys_(keys) {}

  // ascii::to_lower(text)
  void lower(std::string_view text) {
    scratch_.assign(text);
    for (char& c : scratch_) c = ascii::to_lower(c);
    add();
  }
  // normalize_title_key(text)
  void title_key(std::string_view text) { lower(title_key_text(text)); }
  // normalize_title_relaxed_key(text)
  void relaxed_key(std::string_view text) {
    scratch_.clear();
    for (char c : title_key_text(text)) {
      c = ascii::to_lower(c);
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) scratch_ += c;
    }
    add();
  }
  void text(std::string_view text) {
    scratch_.assign(text);
    add();
  }

 private:
  // normalize_title_key before lowering.
  static std::string_view title_key_text(std::string_view text) {
    std::string_view t = unicode::trim(text);
    if (ends_with_md(t)) t.remove_suffix(3);
    return t;
  }
  void add() {
    if (!scratch_.empty()) keys_.push_back(link_key_hash(scratch_));
  }

  std::vector<uint32_t>& keys_;
  static thread_local std::string scratch_;
};

thread_local std::string LinkKeyHashes::scratch_;

// The keys under which a link to `target` is filed for re-filing (see sources_by_link_key_).
void add_link_keys(std::string_view target, std::vector<uint32_t>& keys) {
  // A target without brackets, alias, heading or escapes is its own cleaned form.
  std::string_view cleaned = unicode::trim(target);
  std::optional<std::string> general;
  if (cleaned.empty() || cleaned.find_first_of("[]|#\\%") != std::string_view::npos) {
    general = clean_target(target);
    if (!general) return;  // never resolves
    cleaned = *general;
  }
  LinkKeyHashes add(keys);
  auto stem = file_stem(cleaned);
  add.lower(stem ? *stem : cleaned);
  if (auto last = normalised_last_name(cleaned)) add.lower(split_name(*last).first);
  add.title_key(cleaned);
  add.relaxed_key(cleaned);
  add.relaxed_key(stem ? *stem : cleaned);
  if (climbs(cleaned)) add.text(kClimbingKey);
}

void sort_unique(std::vector<uint32_t>& keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

void LinkIndex::sort_keyed(KeyedNotes& k) const {
  if (k.sorted) return;
  auto& e = k.entries;
  // By hash, then the few of one hash (notes of one title) by key.
  radix_sort(e, [](const std::pair<uint64_t, Id>& x) { return x.first; });
  for (auto run = e.begin(); run != e.end();) {
    auto end = std::find_if(run + 1, e.end(), [&](const auto& x) { return x.first != run->first; });
    if (end - run > 1)
      std::sort(run, end, [this](const auto& a, const auto& b) { return names_->text(a.second) < names_->text(b.second); });
    run = end;
  }
  e.erase(std::unique(e.begin(), e.end()), e.end());
  k.sorted = true;
}

void LinkIndex::add_keyed(KeyedNotes& k, const std::string& key, Id note, bool bulk) {
  const uint64_t h = text_hash(key);
  if (bulk) {
    k.entries.emplace_back(h, note);
    k.sorted = false;
    return;
  }
  sort_keyed(k);
  auto it = std::lower_bound(k.entries.begin(), k.entries.end(), std::pair<uint64_t, Id>{h, note},
                             [this](const auto& a, const auto& b) {
                               if (a.first != b.first) return a.first < b.first;
                               return names_->text(a.second) < names_->text(b.second);
                             });
  if (it == k.entries.end() || *it != std::pair<uint64_t, Id>{h, note}) k.entries.insert(it, {h, note});
}

void LinkIndex::remove_keyed(KeyedNotes& k, const std::string& key, Id note) {
  sort_keyed(k);
  const uint64_t h = text_hash(key);
  auto [lo, hi] = std::equal_range(k.entries.begin(), k.entries.end(), std::pair<uint64_t, Id>{h, 0},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = lo; it != hi; ++it)
    if (it->second == note) {
      k.entries.erase(it);
      return;
    }
}

template <class KeyOf>
std::vector<LinkIndex::Id> LinkIndex::keyed_notes(const KeyedNotes& k, const std::string& key, KeyOf&& key_of) const {
  sort_keyed(const_cast<KeyedNotes&>(k));
  std::vector<Id> out;
  const uint64_t h = text_hash(key);
  auto [lo, hi] = std::equal_range(k.entries.begin(), k.entries.end(), std::pair<uint64_t, Id>{h, 0},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = lo; it != hi; ++it)
    if (key_of(note_title(names_->text(it->second))) == key) out.push_back(it->second);  // a hash may collide
  return out;
}

LinkIndex::Id LinkIndex::index_title_path(std::string_view key, bool bulk, Id id) {
  if (id == kNone) id = names_->intern(key);
  const std::string title = note_title(key);
  add_keyed(paths_by_title_key_, normalize_title_key(title), id, bulk);
  std::string relaxed = normalize_title_relaxed_key(title);
  if (!relaxed.empty()) add_keyed(paths_by_relaxed_key_, relaxed, id, bulk);
  if (!is_known_id(id)) {
    if (known_.size() <= id) known_.resize(size_t{id} + 1);
    known_[id] = true;
    if (bulk || !known_sorted_) {
      known_keys_.push_back(id);
      known_sorted_ = false;
    } else {
      auto at = std::lower_bound(known_keys_.begin(), known_keys_.end(), id,
                                 [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
      known_keys_.insert(at, id);
    }
  }
  return id;
}

bool LinkIndex::unindex_title_path(const std::string& key) {
  const Id id = known_id(key);
  if (id == kNone) return false;
  known_[id] = false;
  known_in_order();
  auto at = std::lower_bound(known_keys_.begin(), known_keys_.end(), id,
                             [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
  if (at != known_keys_.end() && *at == id) known_keys_.erase(at);
  const std::string title = note_title(key);
  remove_keyed(paths_by_title_key_, normalize_title_key(title), id);
  std::string relaxed = normalize_title_relaxed_key(title);
  if (!relaxed.empty()) remove_keyed(paths_by_relaxed_key_, relaxed, id);
  return true;
}

ParsedLinks LinkIndex::parse_outbound_links(std::string_view text) {
  ParsedLinks out;
  markdown::MarkdownParser parser;
  uint32_t number = 0;
  for (std::string_view line : markdown::note_lines(text)) {
    ++number;
    // Every wikilink is written with "[[": other lines only move the parser on.
    if (line.find("[[") == std::string_view::npos) {
      parser.skip_line(line);
      continue;
    }
    markdown::WikiLinkLine found{number, line, parser.parse_wikilinks_in_line(line)};
    if (!found.links.empty()) add_line_links(out, found);
  }
  finish_parsed_links(out);
  return out;
}

void LinkIndex::add_line_links(ParsedLinks& out, const markdown::WikiLinkLine& line) {
  const auto begin = static_cast<uint32_t>(out.previews.size());
  preview::append_trim_preview(out.previews, line.text, 100);
  const auto size = static_cast<uint32_t>(out.previews.size() - begin);
  for (const auto& w : line.links) {
    add_link_keys(w.target, out.link_keys);
    const auto target = static_cast<uint32_t>(out.targets.size());
    out.targets += w.target;
    out.links.push_back(ParsedLinks::Link{target, static_cast<uint32_t>(w.target.size()), line.number, begin, size});
  }
}

void LinkIndex::finish_parsed_links(ParsedLinks& out) { sort_unique(out.link_keys); }

LinkIndex::NoteLinks::NoteLinks(const ParsedLinks& parsed, TextPool& names, BulkArena* bulk) {
  if (parsed.links.empty()) return;
  count_ = static_cast<uint32_t>(parsed.links.size());
  const size_t head = count_ * sizeof(Link);
  const size_t size = head + parsed.previews.size();
  owned_ = bulk == nullptr;
  data_ = bulk ? bulk->allocate(size) : new char[size];
  Link* out = begin();
  for (const auto& l : parsed.links)
    *out++ = Link{names.intern(parsed.target(l)), l.line, l.preview_begin, l.preview_size, kNotFiled};
  std::copy(parsed.previews.begin(), parsed.previews.end(), data_ + head);
}

std::vector<uint32_t> LinkIndex::link_keys_of(const NoteLinks& links) const {
  std::vector<uint32_t> keys;
  for (const Link& l : links) add_link_keys(names_->text(l.target), keys);
  sort_unique(keys);
  return keys;
}

void LinkIndex::sort_sources() {
  if (sources_sorted_) return;
  radix_sort(sources_by_link_key_);
  sources_sorted_ = true;
}

void LinkIndex::add_sources(Id source, const std::vector<uint32_t>& keys, bool bulk) {
  if (keys.empty()) return;
  auto& v = sources_by_link_key_;
  const size_t old = v.size();
  for (uint32_t k : keys) v.push_back(uint64_t{k} << 32 | source);
  if (bulk || !sources_sorted_) {
    sources_sorted_ = false;
    return;
  }
  // The new entries are sorted (keys are): one merge keeps the whole list in order.
  std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(old), v.end());
}

void LinkIndex::remove_sources(Id source) {
  auto& v = sources_by_link_key_;
  v.erase(std::remove_if(v.begin(), v.end(), [source](uint64_t e) { return static_cast<Id>(e) == source; }), v.end());
}

void LinkIndex::update_outbound_links_for_note(const std::string& key, std::string_view text) {
  store_outbound_links(names_->intern(key), parse_outbound_links(text), false);
}

void LinkIndex::drop_outbound_links(Id key) {
  // Backlinks point into the note's links: they go first.
  remove_source_backlinks(key);
  if (!links_of(key)) return;
  remove_sources(key);
  outbound_[key] = NoteLinks();
}

void LinkIndex::store_outbound_links(Id key, const ParsedLinks& parsed, bool bulk) {
  // A note whose links still fall under the same keys keeps its entries in the re-filing list.
  const NoteLinks* old = links_of(key);
  const bool same_keys = old && !parsed.links.empty() && link_keys_of(*old) == parsed.link_keys;
  if (same_keys) {
    remove_source_backlinks(key);
  } else {
    drop_outbound_links(key);
    add_sources(key, parsed.link_keys, bulk);
  }
  if (parsed.links.empty()) return;
  if (outbound_.size() <= key) outbound_.resize(size_t{key} + 1);
  outbound_[key] = NoteLinks(parsed, *names_, bulk ? &bulk_links_ : nullptr);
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
  sort_sources();
  for (const std::string& k : keys) {
    const uint64_t lo = uint64_t{link_key_hash(k)} << 32;
    for (auto it = std::lower_bound(sources_by_link_key_.begin(), sources_by_link_key_.end(), lo);
         it != sources_by_link_key_.end() && (*it >> 32) == (lo >> 32); ++it)
      refile_pending_.push_back(static_cast<Id>(*it));
  }
  if (batch_depth_ == 0) refile_pending();
}

void LinkIndex::refile_pending() {
  if (rebuild_pending_) {
    refile_pending_.clear();
    rebuild_backlinks_from_outbound_links();
    return;
  }
  std::vector<Id> sources = std::move(refile_pending_);
  refile_pending_.clear();
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  Resolutions cache;
  resolutions_ = &cache;
  for (Id source : sources) rebuild_source_backlinks(source);
  resolutions_ = nullptr;
}

LinkIndex::Id LinkIndex::folder_id(Id source) {
  auto folder = parent_of(names_->text(source));
  return folder ? names_->intern(*folder) : kNone;
}

std::optional<std::string_view> LinkIndex::folder_text(Id folder) const {
  if (folder == kNone) return std::nullopt;
  return names_->text(folder);
}

LinkIndex::Id LinkIndex::cached_resolution(Id folder, Id target) {
  const uint64_t k = resolution_cache_key(folder, target);
  Resolutions& r = *resolutions_;
  if (auto it = std::lower_bound(r.keys.begin(), r.keys.end(), k); it != r.keys.end() && *it == k)
    return r.answers[static_cast<size_t>(it - r.keys.begin())];
  if (auto it = r.more.find(k); it != r.more.end()) return it->second;
  auto all = resolve_with(folder_text(folder), names_->text(target), [this](const std::string& c) { return inside_vault(c); },
                          true);
  Id id = all.empty() ? kNone : names_->intern(all.front());
  r.more.emplace(k, id);
  return id;
}

void LinkIndex::rebuild_source_backlinks(Id source) {
  remove_source_backlinks(source);
  if (!links_of(source)) return;
  Resolutions local;
  const bool own_cache = resolutions_ == nullptr;
  if (own_cache) resolutions_ = &local;
  const Id folder = folder_id(source);
  // Resolution may enter texts into the pool, never notes' links: the block stays where it is.
  NoteLinks& links = outbound_[source];
  uint32_t i = 0;
  for (Link& link : links) {
    Id resolved = cached_resolution(folder, link.target);
    if (resolved != kNone) {
      resolved_backlinks_.add(resolved, Ref{source, i});
      link.filed = resolved;
    } else {
      std::string title_key = normalize_title_key(names_->text(link.target));
      if (!title_key.empty()) {
        unresolved_backlinks_.add(text_hash(title_key), Ref{source, i});
        link.filed = kUnresolved;
      }
    }
    ++i;
  }
  if (own_cache) resolutions_ = nullptr;
}

void LinkIndex::remove_source_backlinks(Id source) {
  if (source >= outbound_.size()) return;
  for (Link& link : outbound_[source]) {
    if (link.filed == kUnresolved) unresolved_backlinks_.remove(text_hash(normalize_title_key(names_->text(link.target))), source);
    else if (link.filed != kNotFiled) resolved_backlinks_.remove(link.filed, source);
    link.filed = kNotFiled;
  }
}

void LinkIndex::BacklinkLists::assign(std::vector<uint64_t> keys, std::vector<uint32_t> starts, std::vector<Ref> refs) {
  keys_ = std::move(keys);
  starts_ = std::move(starts);
  refs_ = std::move(refs);
  more_.clear();
}

void LinkIndex::BacklinkLists::assign(const std::vector<std::pair<uint64_t, Ref>>& sorted) {
  keys_.clear();
  starts_.clear();
  refs_.clear();
  more_.clear();
  refs_.reserve(sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i == 0 || sorted[i].first != sorted[i - 1].first) {
      keys_.push_back(sorted[i].first);
      starts_.push_back(static_cast<uint32_t>(i));
    }
    refs_.push_back(sorted[i].second);
  }
  starts_.push_back(static_cast<uint32_t>(refs_.size()));
}

void LinkIndex::BacklinkLists::remove(uint64_t key, Id source) {
  auto it = std::lower_bound(keys_.begin(), keys_.end(), key);
  if (it != keys_.end() && *it == key) {
    const size_t k = static_cast<size_t>(it - keys_.begin());
    for (uint32_t i = starts_[k]; i < starts_[k + 1]; ++i)
      if (refs_[i].source == source) refs_[i].source = kNone;
  }
  auto m = more_.find(key);
  if (m == more_.end()) return;
  auto& v = m->second;
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Ref& r) { return r.source == source; }), v.end());
  if (v.empty()) more_.erase(m);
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
  // Every distinct (folder, target) is resolved first (resolution only reads the index and asks
  // the disk), then every link is filed, and the backlinks are laid out by key: each step on all
  // cores, in an order that does not depend on how the work was spread.
  const size_t n = outbound_.size();
  std::vector<Id> folders(n, kNone);
  std::vector<uint32_t> first(n + 1, 0);  // where each note's links start among all links
  size_t count = 0;
  for (Id source = 0; source < n; ++source) {
    first[source] = static_cast<uint32_t>(count);
    count += outbound_[source].size();
  }
  first[n] = static_cast<uint32_t>(count);
  Resolutions cache;
  cache.keys.resize(count);
  // Notes come in walk order, folder by folder: a folder is looked up when it changes.
  std::optional<std::string_view> last_folder;
  Id last_folder_id = kNone;
  for (Id source = 0; source < n; ++source) {
    if (outbound_[source].empty()) continue;
    const auto folder = parent_of(names_->text(source));
    if (folder != last_folder) {
      last_folder = folder;
      last_folder_id = folder ? names_->intern(*folder) : kNone;
    }
    folders[source] = last_folder_id;
    uint32_t at = first[source];
    for (Link& link : outbound_[source]) {
      link.filed = kNotFiled;
      cache.keys[at++] = resolution_cache_key(last_folder_id, link.target);
    }
  }
  constexpr size_t kGrain = 256;
  // Per link, the hash of its title key when it resolved to nothing (only those entries are
  // written and read); first the scratch list of the sort of the asks, so that its fresh pages
  // are taken once.
  std::vector<uint64_t> title_hashes;
  // Three sorts and the known notes by folder, side by side.
  known_in_order();
  KnownNames known_names;
  parallel::for_each_index(
      4,
      [&](size_t k) {
        if (k == 0) {
          radix_sort(cache.keys, title_hashes);
          cache.keys.erase(std::unique(cache.keys.begin(), cache.keys.end()), cache.keys.end());
        } else if (k == 3) {
          known_names = this->known_names();
        } else {
          sort_keyed(k == 1 ? paths_by_title_key_ : paths_by_relaxed_key_);
        }
      },
      1);
  title_hashes.resize(count);
  resolve_all(cache.keys, cache.answers, known_names);
  parallel::for_each_index(
      n,
      [&](size_t source) {
        uint32_t at = first[source];
        if (outbound_[source].empty()) return;
        // The asks of one folder lie together: each link is looked up among those alone.
        const auto lo = std::lower_bound(cache.keys.begin(), cache.keys.end(), resolution_cache_key(folders[source], 0));
        const auto hi = std::lower_bound(lo, cache.keys.end(), uint64_t{folders[source]} << 32 | kNone);
        for (Link& link : outbound_[source]) {
          const uint64_t k = resolution_cache_key(folders[source], link.target);
          const Id resolved = cache.answers[static_cast<size_t>(std::lower_bound(lo, hi, k) - cache.keys.begin())];
          if (resolved != kNone) {
            link.filed = resolved;
          } else {
            thread_local std::string title_key;
            title_key_into(names_->text(link.target), title_key);
            if (!title_key.empty()) {
              link.filed = kUnresolved;
              title_hashes[at] = text_hash(title_key);
            }
          }
          ++at;
        }
      },
      kGrain);
  cache.keys = {};
  cache.answers = {};
  folders = {};
  // Backlinks to notes, counted by note, then laid out in the order of their sources; beside
  // them, backlinks by title key.
  auto lay_out_resolved = [&] {
    std::vector<uint32_t> slot(names_->size(), 0);
    for (Id source = 0; source < n; ++source)
      for (const Link& link : outbound_[source])
        if (link.filed != kUnresolved && link.filed != kNotFiled) ++slot[link.filed];
    std::vector<uint64_t> keys;
    std::vector<uint32_t> starts;
    uint32_t total = 0;
    for (Id id = 0; id < slot.size(); ++id) {
      if (!slot[id]) continue;
      keys.push_back(id);
      starts.push_back(total);
      total += std::exchange(slot[id], total);
    }
    starts.push_back(total);
    std::vector<Ref> refs(total);
    for (Id source = 0; source < n; ++source) {
      uint32_t i = 0;
      for (const Link& link : outbound_[source]) {
        if (link.filed != kUnresolved && link.filed != kNotFiled) refs[slot[link.filed]++] = Ref{source, i};
        ++i;
      }
    }
    resolved_backlinks_.assign(std::move(keys), std::move(starts), std::move(refs));
  };
  auto lay_out_unresolved = [&] {
    size_t unresolved = 0;
    for (Id source = 0; source < n; ++source)
      for (const Link& link : outbound_[source]) unresolved += link.filed == kUnresolved;
    std::vector<std::pair<uint64_t, Ref>> by_title;
    by_title.reserve(unresolved);
    for (Id source = 0; source < n; ++source) {
      uint32_t i = 0;
      for (const Link& link : outbound_[source]) {
        if (link.filed == kUnresolved) by_title.push_back({title_hashes[first[source] + i], Ref{source, i}});
        ++i;
      }
    }
    title_hashes = {};
    // Listed in backlink order: sorting by the hash alone keeps that order within a hash.
    radix_sort(by_title, [](const std::pair<uint64_t, Ref>& x) { return x.first; });
    unresolved_backlinks_.assign(by_title);
  };
  parallel::for_each_index(2, [&](size_t k) { k == 0 ? lay_out_resolved() : lay_out_unresolved(); }, 1);
}

void LinkIndex::insert_note_for_bulk_build(const std::string& key, std::string_view text) {
  store_outbound_links(index_title_path(key, true), parse_outbound_links(text), true);
}

void LinkIndex::insert_parsed_note_for_bulk_build(std::string_view key, const ParsedLinks& links, TextPool::Id key_id) {
  store_outbound_links(index_title_path(key, true, key_id), links, true);
}

void LinkIndex::use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings) {
  walk_listings_ = std::move(listings);
}

void LinkIndex::finish_bulk_build() {
  // The filing does not read the re-filing list: it is sorted beside it, in place. The lists that
  // grew by doubling are not copied once more to shrink them: what they do not use is not touched.
  std::thread sorter;
  try {
    sorter = std::thread([this] { sort_sources(); });
  } catch (const std::system_error&) {
    sort_sources();
  }
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{sorter};
  known_in_order();
  rebuild_backlinks_from_outbound_links();
  walk_listings_.reset();
}

void LinkIndex::update_note(const std::string& key, std::string_view text) {
  if (Id id = known_id(key); id != kNone) {
    store_outbound_links(id, parse_outbound_links(text), false);
    rebuild_source_backlinks(id);
    return;
  }
  index_title_path_without_cache_refresh(key);
  const Id id = names_->find(key);
  store_outbound_links(id, parse_outbound_links(text), false);
  // The new title can change how links naming it resolve; the note's own links are new.
  refile_pending_.push_back(id);
  refile_affected_by(key);
}

void LinkIndex::remove_note(const std::string& key) {
  bool known = unindex_title_path(key);
  if (Id id = names_->find(key); id != kNone) drop_outbound_links(id);
  if (known) refile_affected_by(key);
}

void LinkIndex::rename_note(const std::string& old_key, const std::string& new_key) {
  if (old_key == new_key || !is_known(old_key)) return;
  const Id from = names_->find(old_key);
  remove_source_backlinks(from);
  NoteLinks links;
  std::vector<uint32_t> keys;
  if (links_of(from)) {
    links = std::move(outbound_[from]);
    outbound_[from] = NoteLinks();
    keys = link_keys_of(links);
    remove_sources(from);
  }
  unindex_title_path(old_key);
  if (is_known(new_key)) {
    // The note held under the destination is forgotten; the re-filing below covers it.
    unindex_title_path(new_key);
    drop_outbound_links(names_->find(new_key));
  }
  index_title_path_without_cache_refresh(new_key);
  const Id to = names_->find(new_key);
  if (!links.empty()) {
    add_sources(to, keys, false);
    if (outbound_.size() <= to) outbound_.resize(size_t{to} + 1);
    outbound_[to] = std::move(links);
  }
  // The moved note's links now start from another folder; links naming either place may change.
  refile_pending_.push_back(to);
  const bool defer = batch_depth_ == 0;
  if (defer) ++batch_depth_;
  refile_affected_by(old_key);
  refile_affected_by(new_key);
  if (defer) end_batch();
}

bool LinkIndex::inside_vault(const std::string& candidate) const {
  // Lexically inside the vault, and still inside once the vault follows its links.
  if (candidate.find('\0') != std::string::npos) return false;
  auto normal = lexically_normal(candidate);
  if (!normal || !vault_files::path_starts_with(*normal, vault_text_)) return false;
  auto vault = quillo::fs::RootFolder::open_exact(canonical_root_);
  if (!vault) return false;
  auto at = vault->locate(candidate);
  return at.ok() && *at && vault->stat(**at).ok();
}

template <class OnDisk>
std::vector<std::string> LinkIndex::resolve_with(const std::optional<std::string_view>& folder,
                                                 std::string_view target, OnDisk&& on_disk, bool first_only) const {
  std::vector<std::string> out;
  auto cleaned = clean_target(target);
  if (!cleaned) return out;
  std::vector<std::string> candidates;
  if (cleaned->front() == '/') {
    candidates.push_back(*cleaned);
  } else {
    if (folder) candidates.push_back(join(*folder, *cleaned));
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
    if (first_only && !out.empty()) return out;
    if (auto normal = lexically_normal(key); normal && is_known(*normal)) add_unique(out, *normal);
    if (first_only && !out.empty()) return out;
  }
  for (Id k : keyed_notes(paths_by_title_key_, normalize_title_key(*cleaned), normalize_title_key)) {
    add_unique(out, names_->text(k));
    if (first_only) return out;
  }
  if (!out.empty()) return out;
  auto relaxed_list = [&](const std::string& relaxed) {
    if (relaxed.empty()) return std::vector<Id>();
    return keyed_notes(paths_by_relaxed_key_, relaxed, normalize_title_relaxed_key);
  };
  std::vector<Id> list = relaxed_list(normalize_title_relaxed_key(*cleaned));
  if (list.empty()) {
    auto stem = file_stem(*cleaned);
    list = relaxed_list(normalize_title_relaxed_key(stem ? *stem : std::string_view(*cleaned)));
  }
  for (Id k : list) {
    out.emplace_back(names_->text(k));
    if (first_only) break;
  }
  return out;
}

std::vector<std::string> LinkIndex::resolve_link_paths(const std::optional<std::string>& source,
                                                       std::string_view target) const {
  std::optional<std::string_view> folder;
  if (source) folder = parent_of(*source);
  return resolve_with(folder, target, [this](const std::string& c) { return inside_vault(c); }, false);
}

namespace {

// Lets maps keyed by text be asked with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// What one folder holds, read once (or as the vault walk listed it): entry names with their
// types, ascending by name; `listed` false when the folder could not be read (the caller then
// asks the disk itself).
// Positions of distinct names, found by their hash.
class NameTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;
  template <class NameAt>
  void build(size_t n, NameAt&& name_at) {
    if (n == 0) return;
    size_t size = 8;
    while (size < 2 * n) size <<= 1;
    slots_.assign(size, 0);
    mask_ = size - 1;
    for (uint32_t i = 0; i < n; ++i) {
      size_t at = hash(name_at(i)) & mask_;
      while (slots_[at]) at = (at + 1) & mask_;
      slots_[at] = i + 1;
    }
  }
  template <class NameAt>
  uint32_t find(std::string_view name, NameAt&& name_at) const {
    return find(name, hash(name), name_at);
  }
  // The same with the name's hash already known.
  template <class NameAt>
  uint32_t find(std::string_view name, size_t name_hash, NameAt&& name_at) const {
    if (slots_.empty()) return kAbsent;
    for (size_t at = name_hash & mask_; slots_[at]; at = (at + 1) & mask_)
      if (name_at(slots_[at] - 1) == name) return slots_[at] - 1;
    return kAbsent;
  }
  static size_t hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

 private:
  std::vector<uint32_t> slots_;  // position + 1; 0 is empty
  size_t mask_ = 0;
};

struct FolderListing {
  bool listed = false;
  bool missing = false;  // no folder there: nothing below it exists
  bool plain = false;    // the folder's path is its own normal form, in UTF-8 without NUL
  std::string canonical;
  std::span<const std::string_view> known;  // the names of the known notes right in it
  vault_files::FolderList own;
  const vault_files::FolderList* walked = nullptr;  // the walk's listing, when it is used
  NameTable entry_table, known_table;
  const vault_files::FolderList& list() const { return walked ? *walked : own; }
  // Called once the listing and `known` are set.
  void index_names() {
    const auto& l = list();
    entry_table.build(l.entries.size(), [&l](uint32_t i) { return l.name(l.entries[i]); });
    known_table.build(known.size(), [this](uint32_t i) { return known[i]; });
    known_listed = std::all_of(known.begin(), known.end(), [this](std::string_view n) { return find(n) != nullptr; });
  }
  bool known_listed = false;  // every known note in it is among its entries
  const vault_files::FolderList::Entry* find(std::string_view n) const { return find(n, NameTable::hash(n)); }
  const vault_files::FolderList::Entry* find(std::string_view n, size_t hash) const {
    const auto& l = list();
    const uint32_t at = entry_table.find(n, hash, [&l](uint32_t i) { return l.name(l.entries[i]); });
    return at == NameTable::kAbsent ? nullptr : &l.entries[at];
  }
  bool has_known(std::string_view n, size_t hash) const {
    return known_table.find(n, hash, [this](uint32_t i) { return known[i]; }) != NameTable::kAbsent;
  }
};

// `canonical`, when given, is the folder's canonical path, known from its parent; `walked`, when
// given, is what the folder held when the walk listed it.
FolderListing list_folder(const std::string& folder, const std::string* canonical_path = nullptr,
                          const vault_files::FolderList* walked = nullptr) {
  FolderListing out;
  if (walked) {
    out.walked = walked;
  } else {
    DIR* d = ::opendir(folder.c_str());
    if (!d) {
      out.missing = errno == ENOENT || errno == ENOTDIR;
      return out;
    }
    auto& l = out.own;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      l.entries.push_back({static_cast<uint32_t>(l.names.size()), static_cast<uint32_t>(n.size()), e->d_type});
      l.names += n;
    }
    ::closedir(d);
    std::sort(l.entries.begin(), l.entries.end(), [&l](const auto& a, const auto& b) { return l.name(a) < l.name(b); });
    l.names.shrink_to_fit();
    l.entries.shrink_to_fit();
  }
  auto canonical = canonical_path ? std::optional<std::string>(*canonical_path) : canonical_text(folder);
  if (!canonical) return out;
  out.canonical = std::move(*canonical);
  out.listed = true;
  return out;
}

}  // namespace

namespace {

// `path` has no empty, "." or ".." component and no trailing "/": it is its own lexical normal
// form.
bool is_plain_path(std::string_view path) {
  if (path.empty()) return false;
  size_t i = path.front() == '/' ? 1 : 0;
  if (i == path.size()) return path.size() == 1;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c.empty() || c == "." || c == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

LinkIndex::KnownNames LinkIndex::known_names() const {
  KnownNames out;
  for (Id k : known_in_order()) {
    const std::string_view key = names_->text(k);
    const size_t slash = key.rfind('/');
    if (slash == std::string_view::npos) continue;
    out[key.substr(0, slash == 0 ? 1 : slash)].push_back(key.substr(slash + 1));
  }
  return out;
}

void LinkIndex::resolve_all(const std::vector<uint64_t>& asks, std::vector<Id>& answers, const KnownNames& known_names) {
  // Folders are read once, by whichever worker needs one first; each run of asks keeps the
  // listings it used at hand, so that most lookups take no lock.
  struct SharedListing {
    std::once_flag once;
    FolderListing listing;
  };
  std::unordered_map<std::string, std::shared_ptr<SharedListing>, TextHash, std::equal_to<>> folders;
  std::shared_mutex folders_mu;
  // The folders that hold known notes and those above them up to the root, the ones read most:
  // their entries are made before the workers start, so that finding one takes no lock.
  std::unordered_map<std::string_view, SharedListing*> prebuilt;
  std::deque<SharedListing> prebuilt_listings;
  std::vector<std::string_view> prebuilt_order;
  for (const auto& [folder, names] : known_names) {
    for (std::optional<std::string_view> f = folder; f;) {
      if (!prebuilt.try_emplace(*f, nullptr).second) break;
      prebuilt_order.push_back(*f);
      if (*f == vault_text_ || !vault_files::path_starts_with(*f, vault_text_)) break;
      const auto up = parent_of(*f);
      f = up && *up != *f ? up : std::nullopt;
    }
  }
  for (std::string_view f : prebuilt_order) prebuilt[f] = &prebuilt_listings.emplace_back();
  std::function<const FolderListing&(std::string_view)> shared_listing;
  // `folder` is as parent_of gives it: "/" or without a trailing "/".
  auto make_listing = [&](const std::string& folder) {
    FolderListing out;
    const vault_files::FolderList* walked = walk_listings_ ? walk_listings_->find(folder) : nullptr;
    // A folder below the root is told by its parent's listing: whether it is there, and where it
    // really is when it is no link.
    const auto parent = parent_of(folder);
    if (is_plain_path(folder) && vault_files::path_starts_with(folder, vault_text_) && folder != vault_text_ && parent &&
        *parent != folder) {
      const FolderListing& up = shared_listing(*parent);
      const std::string_view name = std::string_view(folder).substr(parent->size() + (parent->size() == 1 ? 0 : 1));
      const auto* entry = up.listed ? up.find(name) : nullptr;
      if (up.missing || (up.listed && !entry)) {
        out.missing = true;
      } else if (entry && entry->type != DT_DIR && entry->type != DT_LNK && entry->type != DT_UNKNOWN) {
        out.missing = true;  // not a folder
      } else if (entry && entry->type == DT_DIR) {
        const std::string canonical = join(up.canonical, name);
        out = list_folder(folder, &canonical, walked);
      } else {
        out = list_folder(folder, nullptr, walked);
      }
    } else {
      out = list_folder(folder, nullptr, walked);
    }
    out.plain = is_plain_path(folder) && utf8::is_valid(folder) && folder.find('\0') == std::string::npos;
    if (auto it = known_names.find(folder); it != known_names.end()) out.known = it->second;
    out.index_names();
    return out;
  };
  shared_listing = [&](std::string_view folder) -> const FolderListing& {
    SharedListing* entry = nullptr;
    if (auto it = prebuilt.find(folder); it != prebuilt.end()) {
      entry = it->second;
    } else {
      {
        std::shared_lock lock(folders_mu);
        if (auto it = folders.find(folder); it != folders.end()) entry = it->second.get();
      }
      if (!entry) {
        std::unique_lock lock(folders_mu);
        entry = folders.try_emplace(std::string(folder), std::make_shared<SharedListing>()).first->second.get();
      }
    }
    std::call_once(entry->once, [&] { entry->listing = make_listing(std::string(folder)); });
    return entry->listing;
  };
  // Their listings are read on all cores at once, before the resolution needs them.
  parallel::for_each_index(prebuilt_order.size(), [&](size_t i) { shared_listing(prebuilt_order[i]); }, 8);
  // What one worker keeps between asks: the listings it used, the last one, and buffers.
  struct Worker {
    std::unordered_map<std::string, const FolderListing*, TextHash, std::equal_to<>> local;
    std::string_view last_folder;
    const FolderListing* last = nullptr;
    std::string candidate, md, normal_text, key, stem_key, title;
  };
  // A folder that its parent's listing shows absent, and that holds no known note, is told so at
  // once, without a listing of its own (most folders that links name are such).
  FolderListing absent, absent_plain;
  absent.missing = absent_plain.missing = absent_plain.plain = true;
  std::function<const FolderListing&(Worker&, std::string_view)> listing_of;
  auto listing_for = [&](Worker& w, std::string_view folder) -> const FolderListing& {
    if (is_plain_path(folder) && vault_files::path_starts_with(folder, vault_text_) && folder != vault_text_ &&
        !known_names.count(folder)) {
      const auto parent = parent_of(folder);
      if (parent && *parent != folder) {
        const FolderListing& up = listing_of(w, *parent);
        const std::string_view name = folder.substr(parent->size() + (parent->size() == 1 ? 0 : 1));
        const auto* entry = up.listed ? up.find(name) : nullptr;
        if (up.missing || (up.listed && !entry) ||
            (entry && entry->type != DT_DIR && entry->type != DT_LNK && entry->type != DT_UNKNOWN))
          return utf8::is_valid(folder) && folder.find('\0') == std::string_view::npos ? absent_plain : absent;
      }
    }
    return shared_listing(folder);
  };
  listing_of = [&](Worker& w, std::string_view folder) -> const FolderListing& {
    if (w.last && folder == w.last_folder) return *w.last;
    auto it = w.local.find(folder);
    if (it == w.local.end()) {
      const FolderListing& l = listing_for(w, folder);
      it = w.local.try_emplace(std::string(folder), &l).first;
    }
    w.last_folder = it->first;
    w.last = it->second;
    return *w.last;
  };
  // Workers are handed from run to run, so that each keeps the listings it has used.
  std::mutex idle_mu;
  std::vector<std::unique_ptr<Worker>> idle;
  struct Lent {
    std::mutex& mu;
    std::vector<std::unique_ptr<Worker>>& idle;
    std::unique_ptr<Worker> w;
    ~Lent() {
      std::lock_guard lock(mu);
      idle.push_back(std::move(w));
    }
  };
  auto take_worker = [&] {
    std::lock_guard lock(idle_mu);
    if (idle.empty()) return std::make_unique<Worker>();
    auto w = std::move(idle.back());
    idle.pop_back();
    return w;
  };
  // "Is there an entry inside the vault at `c`?": a plain path is answered from the listing of
  // its folder; anything else, links and unreadable folders by the disk itself.
  auto on_disk = [&](Worker& w, const std::string& c, bool plain) {
    std::optional<std::string> normal;
    if (!plain) {
      normal = lexically_normal(c);
      if (!normal) return false;
    }
    const std::string_view n = plain ? std::string_view(c) : std::string_view(*normal);
    if (!vault_files::path_starts_with(n, vault_text_)) return false;
    auto folder = n == c && c.find('\0') == std::string::npos ? parent_of(c) : std::nullopt;
    if (!folder || *folder == c) return inside_vault(c);
    const FolderListing& listing = listing_of(w, *folder);
    if (listing.missing) return false;
    if (!listing.listed) return inside_vault(c);
    std::string_view name = std::string_view(c).substr(folder->size() + (folder->size() == 1 ? 0 : 1));
    const auto* entry = listing.find(name);
    if (!entry) return false;
    if (entry->type == DT_LNK || entry->type == DT_UNKNOWN) return inside_vault(c);
    return vault_files::path_starts_with(join(listing.canonical, name), canonical_root_);
  };
  // The same for the plain `name` right in `folder`, from the folder's listing and the known
  // notes in it, when they tell: a known note, or nothing there.
  // `hash` is the name's NameTable hash.
  auto check_name = [&](Worker& w, std::string_view folder, std::string_view name, size_t hash,
                        std::string& out) -> std::optional<bool> {
    const FolderListing& l = listing_of(w, folder);
    if (!l.plain || (!l.listed && !l.missing)) return std::nullopt;
    // Most names are of nothing there: when the known notes are all listed, one look tells.
    if (l.known_listed && l.listed && !l.find(name, hash)) return false;
    if (l.has_known(name, hash)) {
      out = join(folder, name);
      return true;
    }
    if (!l.find(name, hash)) return false;
    return std::nullopt;
  };
  // One candidate path, as resolve_with checks it: the key it names when that is a known note
  // or an entry on disk, else its normal form when that is a known note. The key is left in
  // `out`.
  auto check = [&](Worker& w, const std::string& c, std::string& out) {
    const bool valid = utf8::is_valid(c);
    if (!valid) out = utf8::lossy(c);
    const std::string& key = valid ? c : out;
    const bool plain = is_plain_path(key);
    if (is_known(key) || on_disk(w, c, plain && valid)) {
      if (valid) out = c;
      return true;
    }
    if (plain) return false;  // its own normal form
    auto normal = lexically_normal(key);
    if (normal && is_known(*normal)) {
      out = std::move(*normal);
      return true;
    }
    return false;
  };
  // Per distinct target, what does not depend on the source's folder: the candidates under the
  // vault root (or the absolute path) and the notes found by title.
  struct Plan {
    std::string_view cleaned;  // in the pool when the target holds it as it is, else in `cleaned_texts`
    Id vault = kNone, vault_md = kNone, titled = kNone;
    uint32_t stem = 0;  // of a plain name, for its ".md" candidate: how much of `cleaned` it is
    size_t name_hash = 0, md_hash = 0;  // of a plain name and its ".md" candidate, for the listings
    bool never = true;  // nothing to resolve
    bool relative = false;
    bool md = false;  // candidates are also tried with ".md"
    bool plain = false;  // one name, no "." or "..", in UTF-8 without NUL
  };
  // `folder`/`name` (with ".md" for `md`), checked as resolve_with does; `w.candidate` and
  // `w.md` hold what was built.
  auto check_in = [&](Worker& w, const Plan& p, std::string_view folder, bool md, std::string& out) {
    if (p.plain) {
      std::string_view name = p.cleaned;
      if (md) {
        w.md.assign(p.cleaned.substr(0, p.stem));
        w.md += ".md";
        name = w.md;
      }
      if (auto known = check_name(w, folder, name, md ? p.md_hash : p.name_hash, out)) return *known;
    }
    w.candidate = join(folder, p.cleaned);
    if (!md) return check(w, w.candidate, out);
    w.md = with_md_extension(w.candidate);
    return check(w, w.md, out);
  };
  // The first note filed under a title or relaxed key, as keyed_notes gives them: the entries
  // are sorted by hash, and found through the hash's top bits.
  struct Keyed {
    const LinkIndex& index;
    const std::vector<std::pair<uint64_t, Id>>& entries;
    std::vector<uint32_t> starts;  // where the entries of each top-bits value begin
    unsigned shift = 63;
    Keyed(const LinkIndex& i, const KeyedNotes& k) : index(i), entries(k.entries) {
      unsigned bits = 1;
      while (bits < 20 && (size_t{1} << bits) < entries.size()) ++bits;
      shift = 64 - bits;
      starts.assign((size_t{1} << bits) + 1, 0);
      for (const auto& e : entries) ++starts[(e.first >> shift) + 1];
      for (size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    }
    // `key_into` writes the key of a title (into `scratch`).
    Id first(std::string_view key, void (*key_into)(std::string_view, std::string&), std::string& scratch) const {
      const uint64_t h = text_hash(key);
      for (uint32_t i = starts[h >> shift], end = starts[(h >> shift) + 1]; i < end; ++i) {
        if (entries[i].first != h) continue;
        // A hash may collide: the note's own title decides. Keys are text already (what
        // note_title would make of a stem in UTF-8 is the stem).
        const std::string_view key_text = index.names_->text(entries[i].second);
        const std::string_view stem = file_stem(key_text).value_or(key_text);
        if (utf8::is_valid(stem)) key_into(stem, scratch);
        else key_into(utf8::lossy(stem), scratch);
        if (scratch == key) return entries[i].second;
      }
      return kNone;
    }
  };
  const Keyed by_title(*this, paths_by_title_key_), by_relaxed(*this, paths_by_relaxed_key_);
  // The distinct targets in order of their numbers, found by marking them in the table of plans
  // by target number (through which each ask finds its own at once) instead of sorting.
  constexpr uint32_t kNoPlan = UINT32_MAX;
  std::vector<uint32_t> plan_at(names_->size(), kNoPlan);
  for (uint64_t a : asks) plan_at[static_cast<Id>(a)] = 0;
  std::vector<Id> targets;
  for (Id t = 0; t < plan_at.size(); ++t)
    if (plan_at[t] != kNoPlan) {
      plan_at[t] = static_cast<uint32_t>(targets.size());
      targets.push_back(t);
    }
  std::vector<Plan> plans(targets.size());
  auto plan_of = [&](Id target) -> const Plan& { return plans[plan_at[target]]; };
  // Texts that the pool does not hold yet: cleaned targets that differ from what was written, and
  // answers found on disk (entered once every worker is done; reading the pool is safe until then).
  std::mutex fresh_mu;
  std::deque<std::string> cleaned_texts;
  std::vector<std::pair<Id*, std::string>> fresh_plans;
  auto found = [&](Id& to, std::string text) {
    to = names_->find(text);
    if (to != kNone) return;
    std::lock_guard lock(fresh_mu);
    fresh_plans.emplace_back(&to, std::move(text));
  };
  constexpr size_t kRun = 256;
  parallel::for_each_index(
      (targets.size() + kRun - 1) / kRun,
      [&](size_t run) {
        Lent held{idle_mu, idle, take_worker()};
        Worker& w = *held.w;
        std::string out;
        for (size_t i = run * kRun, end = std::min(targets.size(), i + kRun); i < end; ++i) {
          Plan& p = plans[i];
          const std::string_view written = names_->text(targets[i]);
          // A target without brackets, alias, heading or escapes is its own cleaned form.
          if (const std::string_view t = unicode::trim(written);
              !t.empty() && t.find_first_of("[]|#\\%") == std::string_view::npos) {
            p.cleaned = t;
          } else {
            auto cleaned = clean_target(written);
            if (!cleaned) continue;
            if (size_t at = written.find(*cleaned); at != std::string_view::npos) {
              p.cleaned = written.substr(at, cleaned->size());
            } else {
              std::lock_guard lock(fresh_mu);
              p.cleaned = cleaned_texts.emplace_back(std::move(*cleaned));
            }
          }
          p.never = false;
          p.relative = p.cleaned.front() != '/';
          auto ext = extension(p.cleaned);
          p.md = !ext || !ascii::iequals(*ext, "md");
          p.plain = p.cleaned.find('/') == std::string_view::npos && p.cleaned != "." && p.cleaned != ".." &&
                    utf8::is_valid(p.cleaned) && p.cleaned.find('\0') == std::string_view::npos;
          if (p.plain) {
            p.stem = static_cast<uint32_t>(split_name(p.cleaned).first.size());
            p.name_hash = NameTable::hash(p.cleaned);
            if (p.md) {
              w.md.assign(p.cleaned.substr(0, p.stem));
              w.md += ".md";
              p.md_hash = NameTable::hash(w.md);
            }
          }
          bool hit = false;
          if (p.relative) {
            hit = check_in(w, p, vault_text_, false, out);
          } else {
            w.candidate = std::string(p.cleaned);
            hit = check(w, w.candidate, out);
          }
          if (hit) {
            found(p.vault, std::move(out));
            continue;
          }
          if (p.md) {
            if (p.relative) {
              hit = check_in(w, p, vault_text_, true, out);
            } else {
              w.md = with_md_extension(w.candidate);
              hit = check(w, w.md, out);
            }
            if (hit) {
              found(p.vault_md, std::move(out));
              continue;
            }
          }
          title_key_into(p.cleaned, w.key);
          p.titled = by_title.first(w.key, title_key_into, w.title);
          if (p.titled != kNone) continue;
          relaxed_key_into(p.cleaned, w.key);
          if (!w.key.empty()) p.titled = by_relaxed.first(w.key, relaxed_key_into, w.title);
          if (p.titled == kNone) {
            auto stem = file_stem(p.cleaned);
            relaxed_key_into(stem ? *stem : p.cleaned, w.stem_key);
            // The stem's key is mostly the target's own, asked just now.
            if (!w.stem_key.empty() && w.stem_key != w.key)
              p.titled = by_relaxed.first(w.stem_key, relaxed_key_into, w.title);
          }
        }
      },
      1);
  for (auto& [to, text] : fresh_plans) *to = names_->intern(text);
  answers.assign(asks.size(), kNone);
  std::vector<std::pair<size_t, std::string>> fresh;
  parallel::for_each_index(
      (asks.size() + kRun - 1) / kRun,
      [&](size_t run) {
        Lent held{idle_mu, idle, take_worker()};
        Worker& w = *held.w;
        std::string out;
        for (size_t i = run * kRun, end = std::min(asks.size(), i + kRun); i < end; ++i) {
          const Plan& p = plan_of(static_cast<Id>(asks[i]));
          if (p.never) continue;
          const auto folder = folder_text(static_cast<Id>(asks[i] >> 32));
          // In resolve_with's order: the folder's candidate, the vault's, then both with ".md",
          // then by title.
          auto in_folder = [&](bool md) { return p.relative && folder && check_in(w, p, *folder, md, out); };
          Id hit = kNone;
          if (in_folder(false)) {
          } else if (p.vault != kNone) {
            hit = p.vault;
          } else if (p.md && in_folder(true)) {
          } else if (p.vault_md != kNone) {
            hit = p.vault_md;
          } else if (p.titled != kNone) {
            hit = p.titled;
          } else {
            continue;
          }
          if (hit == kNone) hit = names_->find(out);
          if (hit != kNone) {
            answers[i] = hit;
          } else {
            std::lock_guard lock(fresh_mu);
            fresh.emplace_back(i, std::move(out));
          }
        }
      },
      1);
  for (auto& [i, text] : fresh) answers[i] = names_->intern(text);
}

std::optional<std::string> LinkIndex::resolve_link_path(const std::optional<std::string>& source,
                                                        std::string_view target) const {
  auto all = resolve_link_paths(source, target);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

std::vector<OutboundWikiLink> LinkIndex::outbound_links_for_note(const std::string& key) const {
  const NoteLinks* links = links_of(names_->find(key));
  if (!links) return {};
  std::vector<OutboundWikiLink> out;
  out.reserve(links->size());
  for (const auto& l : *links)
    out.push_back(OutboundWikiLink{std::string(names_->text(l.target)), l.line, std::string(links->preview(l))});
  return out;
}

BacklinkMatch LinkIndex::match_of(const Ref& r) const {
  const NoteLinks& n = outbound_[r.source];
  const Link& l = n[r.link];
  return BacklinkMatch{std::string(names_->text(r.source)), l.line, std::string(n.preview(l))};
}

std::vector<BacklinkMatch> LinkIndex::backlink_matches_for_note(const std::string& key) const {
  const Id self = names_->find(key);
  std::vector<BacklinkMatch> out;
  if (self != kNone)
    resolved_backlinks_.for_each(self, [&](const Ref& r) {
      if (r.source != self) out.push_back(match_of(r));
    });
  const std::string title_key = normalize_title_key(note_title(key));
  unresolved_backlinks_.for_each(text_hash(title_key), [&](const Ref& r) {
    if (r.source == self) return;
    // A hash may collide: the link's own title key decides.
    const Link& l = outbound_[r.source][r.link];
    if (normalize_title_key(names_->text(l.target)) == title_key) out.push_back(match_of(r));
  });
  std::stable_sort(out.begin(), out.end(), [](const BacklinkMatch& a, const BacklinkMatch& b) {
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    if (a.line != b.line) return a.line < b.line;
    return a.preview < b.preview;
  });
  return out;
}

}  // namespace quillo::link_index
