/*
 * Resolves wikilinks between notes and keeps, for a note, the links that lead to it. A note's text
 * is parsed into ParsedLinks, packed into one block under the note's id, and each link is then
 * filed as a backlink under the note it resolved to or, failing that, under the hash of its title
 * key. A bulk load appends to the tables in State unsorted and leaves sorting and filing to
 * finish_bulk_build. A single change inserts in order and re-files the sources whose link keys
 * match the note that came or went. Inside a batch that re-filing waits for the outermost
 * end_batch.
 */
#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "internal.hpp"
#include "link_keys.hpp"
#include "path_text.hpp"
#include "quillo/base/ascii.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/sort.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/markdown.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/preview/preview.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::link_index {
namespace fs = std::filesystem;

namespace {

// The list keeps the order in which matches were found, which matters because resolve_link_path
// takes its front as the answer.
void add_unique(std::vector<std::string>& list, std::string_view key) {
  if (std::find(list.begin(), list.end(), key) == list.end()) list.emplace_back(key);
}

}  // namespace


// A key without a file stem stands as its own title. Path bytes need not be valid UTF-8, so both
// cases go through utf8::lossy before the title is compared as text.
std::string note_title(std::string_view key) {
  if (auto stem = file_stem(key)) return utf8::lossy(*stem);
  return utf8::lossy(key);
}


// State is completed in internal.hpp, so the members that create, move or destroy it are defined
// here, where the type is whole.
LinkIndex::LinkIndex() : state_(std::make_unique<State>()) {}
LinkIndex::LinkIndex(LinkIndex&&) noexcept = default;
LinkIndex& LinkIndex::operator=(LinkIndex&&) noexcept = default;
LinkIndex::~LinkIndex() = default;

// A caller may pass its own pool, so that ids it interned earlier mean the same texts in this
// index; without one the index makes a pool for itself.
LinkIndex LinkIndex::with_vault_path(fs::path vault_path, std::shared_ptr<TextPool> names) {
  LinkIndex index;
  index.names_ = names ? std::move(names) : std::make_shared<TextPool>();
  index.vault_text_ = vault_files::normalize_path_text(vault_path.native());
  // vault_text_ serves the comparisons of path text, canonical_root_ the opening of the folder on
  // disk. When the folder can't be resolved, the normalized text stands for both and no error is
  // raised here.
  auto canonical = quillo::fs::resolve_folder(index.vault_text_);
  index.canonical_root_ = canonical ? canonical->path.native() : index.vault_text_;
  return index;
}

// The pool also holds link targets and folders, so finding a text there does not make it a note:
// the `known` flag decides.
LinkIndex::Id LinkIndex::known_id(std::string_view key) const {
  Id id = names_->find(key);
  return is_known_id(id) ? id : kNone;
}

bool LinkIndex::is_known(std::string_view key) const { return known_id(key) != kNone; }

// Sorts on first use after a bulk append, even though the method is const. It therefore has to run
// once before several threads read the list, as the full rebuild does.
const std::vector<LinkIndex::Id>& LinkIndex::known_in_order() const {
  State& s = *state_;
  if (!s.known_sorted) {
    sorting::sort_nearly_sorted(s.known_keys, [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
    s.known_sorted = true;
  }
  return s.known_keys;
}

std::vector<std::string> LinkIndex::note_paths() const {
  std::vector<std::string> out;
  out.reserve(state_->known_keys.size());
  for (Id k : known_in_order()) out.emplace_back(names_->text(k));
  return out;
}

// An empty path or one ending in a slash is matched against each known note. Otherwise the result
// is the note of that very name plus the notes below it: "/v/a" gives "/v/a/x.md" but not
// "/v/ab.md".
std::vector<std::string> LinkIndex::note_paths_under(std::string_view path) const {
  std::vector<std::string> out;
  const auto& known = known_in_order();
  if (path.empty() || path.back() == '/') {
    for (Id k : known)
      if (vault_files::path_starts_with(names_->text(k), path)) out.emplace_back(names_->text(k));
    return out;
  }
  // The path is shorter than the prefix built from it, so it sorts before the notes found below
  // and the result stays ascending.
  if (is_known(path)) out.emplace_back(path);
  std::string prefix(path);
  prefix += '/';
  // In byte order the keys that share a prefix lie together, so the walk can stop at the first one
  // without it.
  auto it = std::lower_bound(known.begin(), known.end(), prefix,
                             [this](Id a, const std::string& b) { return names_->text(a) < b; });
  for (; it != known.end() && names_->text(*it).substr(0, prefix.size()) == prefix; ++it) out.emplace_back(names_->text(*it));
  return out;
}


void LinkIndex::sort_keyed(KeyedNotes& k) const {
  if (k.sorted) return;
  auto& e = k.entries;
  // By hash, then the few of one hash (notes of one title) by key.
  sorting::radix_sort(e, [](const std::pair<uint64_t, Id>& x) { return x.first; });
  for (auto run = e.begin(); run != e.end();) {
    auto end = std::find_if(run + 1, e.end(), [&](const auto& x) { return x.first != run->first; });
    // With hashes 4, 4, 9 the first run has two entries and is ordered by key text; the run of one
    // is left alone.
    if (end - run > 1)
      std::sort(run, end, [this](const auto& a, const auto& b) { return names_->text(a.second) < names_->text(b.second); });
    run = end;
  }
  // A bulk load that indexes a note twice appends the same pair twice. Equal pairs are neighbours
  // by now, so one pass drops the repeats.
  e.erase(std::unique(e.begin(), e.end()), e.end());
  k.sorted = true;
}

// In bulk the entry is only appended, and sort_keyed later orders it and removes repeats.
// Otherwise the table is put in order first and the entry goes to its place unless it is already
// there.
void LinkIndex::add_keyed(KeyedNotes& k, const std::string& key, Id note, bool bulk) {
  const uint64_t h = text_hash(key);
  if (bulk) {
    k.entries.emplace_back(h, note);
    k.sorted = false;
    return;
  }
  sort_keyed(k);
  // This must be the same order as the one sort_keyed leaves, hash first and then key text, or the
  // binary search would land in the wrong place.
  auto it = std::lower_bound(k.entries.begin(), k.entries.end(), std::pair<uint64_t, Id>{h, note},
                             [this](const auto& a, const auto& b) {
                               if (a.first != b.first) return a.first < b.first;
                               return names_->text(a.second) < names_->text(b.second);
                             });
  if (it == k.entries.end() || *it != std::pair<uint64_t, Id>{h, note}) k.entries.insert(it, {h, note});
}

// Removes at most one entry, which is enough because a sorted table holds no repeated pair. A note
// that isn't filed under the key changes nothing.
void LinkIndex::remove_keyed(KeyedNotes& k, const std::string& key, Id note) {
  sort_keyed(k);
  const uint64_t h = text_hash(key);
  // The comparison looks at the hash alone, so the 0 is a mere filler. Notes of one hash are
  // ordered by text, not by id, hence the plain scan of the range.
  auto [lo, hi] = std::equal_range(k.entries.begin(), k.entries.end(), std::pair<uint64_t, Id>{h, 0},
                                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = lo; it != hi; ++it)
    if (it->second == note) {
      k.entries.erase(it);
      return;
    }
}

// Looks up the hash, then derives each hit's key again from its title with `key_of` and compares
// it in full. The result is in order of note key, so among notes of the same title the one with
// the smallest path comes first.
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

// The hashes have to be derived just as index_title_path derives them for a single note, because
// its bulk path files them as given. `relaxed` stays unset when the relaxed key is empty, and the
// note is then left out of that table.
TitleHashes title_hashes(std::string_view key) {
  const std::string title = note_title(key);
  TitleHashes out{text_hash(normalize_title_key(title)), std::nullopt};
  if (std::string relaxed = normalize_title_relaxed_key(title); !relaxed.empty()) out.relaxed = text_hash(relaxed);
  return out;
}

// Makes a note known and files it under its title key and relaxed key. `id` saves interning when
// the caller has it already, and `hashes` are used in bulk only. Links are not touched: the caller
// stores and files them.
LinkIndex::Id LinkIndex::index_title_path(std::string_view key, bool bulk, Id id, const TitleHashes* hashes) {
  State& s = *state_;
  if (id == kNone) id = names_->intern(key);
  if (bulk && hashes) {
    // What add_keyed files in bulk: the hash and the note.
    s.paths_by_title_key.entries.emplace_back(hashes->title, id);
    s.paths_by_title_key.sorted = false;
    if (hashes->relaxed) {
      s.paths_by_relaxed_key.entries.emplace_back(*hashes->relaxed, id);
      s.paths_by_relaxed_key.sorted = false;
    }
  } else {
    const std::string title = note_title(key);
    add_keyed(s.paths_by_title_key, normalize_title_key(title), id, bulk);
    std::string relaxed = normalize_title_relaxed_key(title);
    if (!relaxed.empty()) add_keyed(s.paths_by_relaxed_key, relaxed, id, bulk);
  }
  // Indexing a note that is already known must not list it twice in known_keys, so the list grows
  // only when the flag turns on.
  if (!is_known_id(id)) {
    // The sum is done in size_t so that it can't wrap in the 32 bits of an id.
    if (s.known.size() <= id) s.known.resize(size_t{id} + 1);
    s.known[id] = true;
    // A list that is already out of order just gets one more entry at its end, since a binary
    // search for the right place would be meaningless there.
    if (bulk || !s.known_sorted) {
      s.known_keys.push_back(id);
      s.known_sorted = false;
    } else {
      auto at = std::lower_bound(s.known_keys.begin(), s.known_keys.end(), id,
                                 [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
      s.known_keys.insert(at, id);
    }
  }
  return id;
}

// Forgets the note as a target for links; its id stays in the pool and its own links stay stored.
// Returns false for a note that wasn't known, which lets remove_note skip the re-filing.
bool LinkIndex::unindex_title_path(const std::string& key) {
  State& s = *state_;
  const Id id = known_id(key);
  if (id == kNone) return false;
  s.known[id] = false;
  // The binary search below needs the list in order, and a bulk load may have left it unsorted.
  known_in_order();
  auto at = std::lower_bound(s.known_keys.begin(), s.known_keys.end(), id,
                             [this](Id a, Id b) { return names_->text(a) < names_->text(b); });
  if (at != s.known_keys.end() && *at == id) s.known_keys.erase(at);
  const std::string title = note_title(key);
  remove_keyed(s.paths_by_title_key, normalize_title_key(title), id);
  std::string relaxed = normalize_title_relaxed_key(title);
  if (!relaxed.empty()) remove_keyed(s.paths_by_relaxed_key, relaxed, id);
  return true;
}

// Lines are numbered from 1, and those without links count too. The parser has to see the lines in
// document order, because it carries state from one to the next.
ParsedLinks parse_outbound_links(std::string_view text) {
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
    if (!found.links.empty()) LinkIndex::add_line_links(out, found);
  }
  LinkIndex::finish_parsed_links(out);
  return out;
}

// The line's preview is stored once and shared by its links. If `previews` holds 40 bytes and this
// line adds 25, each link of the line gets begin 40 and size 25.
void LinkIndex::add_line_links(ParsedLinks& out, const markdown::WikiLinkLine& line) {
  const auto begin = static_cast<uint32_t>(out.previews.size());
  preview::append_trim_preview(out.previews, line.text, 100);
  const auto size = static_cast<uint32_t>(out.previews.size() - begin);
  for (const auto& w : line.links) {
    add_link_keys(w.target, out.link_keys);
    // Targets are joined into one string and told apart by offset and length: "Foo" followed by
    // "Bar" gives offsets 0 and 3. The offset must be taken before the text is appended.
    const auto target = static_cast<uint32_t>(out.targets.size());
    out.targets += w.target;
    out.links.push_back(ParsedLinks::Link{target, static_cast<uint32_t>(w.target.size()), line.number, begin, size,
                                          TextPool::hash_of(w.target)});
  }
}

// Sorted, distinct keys are what add_sources needs for its merge and store_outbound_links for its
// comparison with link_keys_of.
void LinkIndex::finish_parsed_links(ParsedLinks& out) { sort_unique(out.link_keys); }

// Lays out the links first and the preview bytes right behind them, so preview() finds a text at
// count times sizeof(Link) plus its offset. A note without links gets no block at all.
LinkIndex::NoteLinks::NoteLinks(const ParsedLinks& parsed, TextPool& names, BulkArena* bulk) {
  if (parsed.links.empty()) return;
  count_ = static_cast<uint32_t>(parsed.links.size());
  const size_t head = count_ * sizeof(Link);
  const size_t size = head + parsed.previews.size();
  // A block from the arena belongs to the arena, so the destructor frees only blocks taken from
  // the heap.
  owned_ = bulk == nullptr;
  data_ = bulk ? bulk->allocate(size) : new char[size];
  Link* out = begin();
  // Targets are interned with the hash worked out while parsing. The links start as not filed;
  // they get a place when the source's backlinks are built.
  for (const auto& l : parsed.links)
    *out++ = Link{names.intern(parsed.target(l), l.target_hash), l.line, l.preview_begin, l.preview_size, kNotFiled};
  std::copy(parsed.previews.begin(), parsed.previews.end(), data_ + head);
}

// Derives the keys again from the stored targets instead of keeping them per note. The form must
// equal ParsedLinks::link_keys, sorted and distinct, since the two are compared directly.
std::vector<uint32_t> LinkIndex::link_keys_of(const NoteLinks& links) const {
  std::vector<uint32_t> keys;
  for (const Link& l : links) add_link_keys(names_->text(l.target), keys);
  sort_unique(keys);
  return keys;
}

// Plain integer order is enough: the key hash sits in the high half and the source in the low
// half, so entries of one key lie together, ascending by source.
void LinkIndex::sort_sources() {
  if (state_->sources_sorted) return;
  sorting::radix_sort(state_->sources_by_link_key);
  state_->sources_sorted = true;
}

// Key 7 of source 3 becomes 7 << 32 | 3, that is 30064771075. `keys` must be sorted and distinct,
// and the source must not be listed under them yet, or it would be listed twice.
void LinkIndex::add_sources(Id source, const std::vector<uint32_t>& keys, bool bulk) {
  if (keys.empty()) return;
  auto& v = state_->sources_by_link_key;
  const size_t old = v.size();
  for (uint32_t k : keys) v.push_back(uint64_t{k} << 32 | source);
  if (bulk || !state_->sources_sorted) {
    state_->sources_sorted = false;
    return;
  }
  // The new entries are sorted (keys are): one merge keeps the whole list in order.
  std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(old), v.end());
}

// The source is the low half of an entry, which the order doesn't help to find, so the whole list
// is scanned. remove_if keeps the order of the rest, and the sorted flag stays true.
void LinkIndex::remove_sources(Id source) {
  auto& v = state_->sources_by_link_key;
  v.erase(std::remove_if(v.begin(), v.end(), [source](uint64_t e) { return static_cast<Id>(e) == source; }), v.end());
}

void LinkIndex::drop_outbound_links(Id key) {
  // Backlinks point into the note's links: they go first.
  remove_source_backlinks(key);
  // A note without links has no entries in the re-filing list, so the scan of that list is spared.
  if (!links_of(key)) return;
  remove_sources(key);
  // The move assignment swaps, so the old block leaves with the temporary at the end of the
  // statement.
  state_->outbound[key] = NoteLinks();
}

// Replaces the links of a note and its entries in the re-filing list. The new links are not filed
// yet: the caller has to rebuild the source's backlinks or queue it for that.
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
  // Growing the vector moves its NoteLinks objects, so `old` must not be used from here on; the
  // blocks they point to stay in place.
  if (state_->outbound.size() <= key) state_->outbound.resize(size_t{key} + 1);
  state_->outbound[key] = NoteLinks(parsed, *names_, bulk ? &state_->bulk_links : nullptr);
}

// Queues the sources whose links may name this note, by lower-cased title, title key, relaxed key
// and the names of its folders. kClimbingKey is searched each time, so sources filed under it are
// re-filed whichever note changed.
void LinkIndex::refile_affected_by(const std::string& key) {
  std::string title = note_title(key);
  std::vector<std::string> keys = {ascii::to_lower(title), normalize_title_key(title), normalize_title_relaxed_key(title),
                                   std::string(kClimbingKey)};
  // A note that appears or goes can bring or take its folders along, and a link that names a
  // folder resolves to it on disk: such links are filed under the folder's stem.
  std::string_view rel = key;
  if (vault_files::path_starts_with(key, vault_text_)) rel.remove_prefix(std::min(rel.size(), vault_text_.size()));
  // With the vault at "/v", the key "/v/a/b/Note.md" leaves "/a/b/Note.md". The slash at position
  // 0 is skipped, then "a" and "b" are added; "Note.md" has no slash after it and ends the loop.
  for (size_t slash; (slash = rel.find('/')) != std::string_view::npos; rel.remove_prefix(slash + 1))
    if (slash > 0) keys.push_back(ascii::to_lower(split_name(rel.substr(0, slash)).first));
  sort_sources();
  for (const std::string& k : keys) {
    // The hash with a low half of zero is the smallest possible entry of its key, so the search
    // lands on the first source and the walk ends where the high half changes. A source found
    // under several keys is queued more than once.
    const uint64_t lo = uint64_t{link_key_hash(k)} << 32;
    for (auto it = std::lower_bound(state_->sources_by_link_key.begin(), state_->sources_by_link_key.end(), lo);
         it != state_->sources_by_link_key.end() && (*it >> 32) == (lo >> 32); ++it)
      state_->refile_pending.push_back(static_cast<Id>(*it));
  }
  if (batch_depth_ == 0) refile_pending();
}

// A full rebuild asked for during the batch covers the queued sources too, so the queue is dropped
// in its favour.
void LinkIndex::refile_pending() {
  State& s = *state_;
  if (s.rebuild_pending) {
    s.refile_pending.clear();
    rebuild_backlinks_from_outbound_links();
    return;
  }
  std::vector<Id> sources = std::move(s.refile_pending);
  s.refile_pending.clear();
  // Sources were queued once per matching key; sorting and removing repeats makes each be re-filed
  // once.
  std::sort(sources.begin(), sources.end());
  sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
  Resolutions cache;
  // One cache serves the whole run, as the set of known notes doesn't change during it. It lives
  // on this stack frame, so the pointer has to be cleared before returning.
  s.resolutions = &cache;
  for (Id source : sources) rebuild_source_backlinks(source);
  s.resolutions = nullptr;
}

// Interning gives the folder an id that fits the cache key. kNone stands for a source without a
// parent folder, and folder_text turns it back into no folder.
LinkIndex::Id LinkIndex::folder_id(Id source) {
  auto folder = parent_of(names_->text(source));
  return folder ? names_->intern(*folder) : kNone;
}

std::optional<std::string_view> LinkIndex::folder_text(Id folder) const {
  if (folder == kNone) return std::nullopt;
  return names_->text(folder);
}

// Looks first among the answers worked out ahead, then among those found during this run, and only
// then resolves. A target that leads nowhere is kept as kNone, so it isn't looked for again.
// `resolutions` must be set by the caller.
LinkIndex::Id LinkIndex::cached_resolution(Id folder, Id target) {
  const uint64_t k = resolution_cache_key(folder, target);
  Resolutions& r = *state_->resolutions;
  if (auto it = std::lower_bound(r.keys.begin(), r.keys.end(), k); it != r.keys.end() && *it == k)
    return r.answers[static_cast<size_t>(it - r.keys.begin())];
  if (auto it = r.more.find(k); it != r.more.end()) return it->second;
  auto all = resolve_with(folder_text(folder), names_->text(target), [this](const std::string& c) { return inside_vault(c); },
                          true);
  Id id = all.empty() ? kNone : names_->intern(all.front());
  r.more.emplace(k, id);
  return id;
}

// Takes back what the source had filed, then resolves and files its links anew. Taking back first
// keeps a link from being listed twice.
void LinkIndex::rebuild_source_backlinks(Id source) {
  remove_source_backlinks(source);
  if (!links_of(source)) return;
  Resolutions local;
  const bool own_cache = state_->resolutions == nullptr;
  // Outside refile_pending there is no shared cache, so one is set up for this note alone and
  // taken down at the end.
  if (own_cache) state_->resolutions = &local;
  const Id folder = folder_id(source);
  // Resolution may enter texts into the pool, never notes' links: the block stays where it is.
  NoteLinks& links = state_->outbound[source];
  uint32_t i = 0;
  for (Link& link : links) {
    Id resolved = cached_resolution(folder, link.target);
    if (resolved != kNone) {
      state_->resolved_backlinks.add(resolved, Ref{source, i});
      link.filed = resolved;
    } else {
      // A link that resolves to nothing waits under the hash of its title key. If that key is
      // empty the link stays unfiled and shows up as nobody's backlink.
      std::string title_key = normalize_title_key(names_->text(link.target));
      if (!title_key.empty()) {
        state_->unresolved_backlinks.add(text_hash(title_key), Ref{source, i});
        link.filed = kUnresolved;
      }
    }
    // The counter moves on for unfiled links as well, because Ref::link is the link's position in
    // the note's block.
    ++i;
  }
  if (own_cache) state_->resolutions = nullptr;
}

// `filed` tells which list holds the backlink, and the hash is derived just as it was when filing.
// One removal takes all backlinks of the source under that key, so a second link to the same place
// finds nothing left. Resetting `filed` makes a repeated call harmless.
void LinkIndex::remove_source_backlinks(Id source) {
  if (source >= state_->outbound.size()) return;
  for (Link& link : state_->outbound[source]) {
    if (link.filed == kUnresolved) state_->unresolved_backlinks.remove(text_hash(normalize_title_key(names_->text(link.target))), source);
    else if (link.filed != kNotFiled) state_->resolved_backlinks.remove(link.filed, source);
    link.filed = kNotFiled;
  }
}

// `starts` needs one entry more than `keys`, the end of the last range, since for_each and remove
// read starts_[k + 1].
void LinkIndex::BacklinkLists::assign(std::vector<uint64_t> keys, std::vector<uint32_t> starts, std::vector<Ref> refs) {
  keys_ = std::move(keys);
  starts_ = std::move(starts);
  refs_ = std::move(refs);
  more_.clear();
}

// Pairs with keys 5, 5, 9 give keys_ {5, 9} and starts_ {0, 2, 3}: key 5 owns refs 0 and 1, key 9
// owns ref 2.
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

// In the laid-out block an entry is marked, not erased, so the offsets in starts_ stay right;
// for_each passes over the marked ones. Entries filed later sit in lists of their own and are
// really erased.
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


// Only the call that closes the outermost batch re-files. A call without an open batch does
// nothing.
void LinkIndex::end_batch() {
  if (batch_depth_ > 0 && --batch_depth_ == 0) refile_pending();
}

// Files the links of all notes from scratch. During a batch it only leaves a flag, which
// refile_pending acts on when the batch ends.
void LinkIndex::rebuild_backlinks_from_outbound_links() {
  State& s = *state_;
  if (batch_depth_ > 0) {
    s.rebuild_pending = true;
    return;
  }
  s.rebuild_pending = false;
  s.refile_pending.clear();
  // Every distinct (folder, target) is resolved first (resolution only reads the index and asks
  // the disk), then every link is filed, and the backlinks are laid out by key: each step on all
  // cores, in an order that does not depend on how the work was spread.
  const size_t n = s.outbound.size();
  std::vector<Id> folders(n, kNone);
  std::vector<uint32_t> first(n + 1, 0);  // where each note's links start among all links
  size_t count = 0;
  // Link counts 2, 0, 3 give `first` = 0, 2, 2, 5. Each note thus owns a range of its own in the
  // arrays that run over all links.
  for (Id source = 0; source < n; ++source) {
    first[source] = static_cast<uint32_t>(count);
    count += s.outbound[source].size();
  }
  first[n] = static_cast<uint32_t>(count);
  Resolutions cache;
  cache.keys.resize(count);
  // Notes come in walk order, folder by folder: a folder is looked up when it changes.
  std::optional<std::string_view> last_folder;
  Id last_folder_id = kNone;
  for (Id source = 0; source < n; ++source) {
    if (s.outbound[source].empty()) continue;
    const auto folder = parent_of(names_->text(source));
    // Both start out as no folder, so leading notes without a parent rightly keep kNone.
    if (folder != last_folder) {
      last_folder = folder;
      last_folder_id = folder ? names_->intern(*folder) : kNone;
    }
    folders[source] = last_folder_id;
    uint32_t at = first[source];
    for (Link& link : s.outbound[source]) {
      // The old places can be forgotten without taking the backlinks back, because both backlink
      // lists are replaced as a whole further down.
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
  // The tasks work on separate tables, so they need no locks. With both title tables sorted here,
  // later lookups during the resolving find nothing left to sort.
  parallel::for_each_index(
      4,
      [&](size_t k) {
        if (k == 0) {
          sorting::radix_sort(cache.keys, title_hashes);
          // Several links from one folder to the same target become one question.
          cache.keys.erase(std::unique(cache.keys.begin(), cache.keys.end()), cache.keys.end());
        } else if (k == 3) {
          known_names = this->known_names();
        } else {
          sort_keyed(k == 1 ? s.paths_by_title_key : s.paths_by_relaxed_key);
        }
      },
      1);
  // The sort may leave its scratch list at another size; from here on it needs one slot per link.
  title_hashes.resize(count);
  // The answers stand at the same positions as their keys, which the lookup by index below relies
  // on.
  resolve_all(cache.keys, cache.answers, known_names);
  parallel::for_each_index(
      n,
      [&](size_t source) {
        // Each note writes only to its own links and its own range of title_hashes, so the threads
        // never share an element.
        uint32_t at = first[source];
        if (s.outbound[source].empty()) return;
        // The asks of one folder lie together: each link is looked up among those alone.
        const auto lo = std::lower_bound(cache.keys.begin(), cache.keys.end(), resolution_cache_key(folders[source], 0));
        const auto hi = std::lower_bound(lo, cache.keys.end(), uint64_t{folders[source]} << 32 | kNone);
        for (Link& link : s.outbound[source]) {
          const uint64_t k = resolution_cache_key(folders[source], link.target);
          // The search always hits: this key was put into the list from the same folder and target
          // above.
          const Id resolved = cache.answers[static_cast<size_t>(std::lower_bound(lo, hi, k) - cache.keys.begin())];
          if (resolved != kNone) {
            link.filed = resolved;
          } else {
            // The buffer is kept per thread, so its memory is reused from link to link.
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
    // Indexed by note id. It first counts the backlinks of each note, then holds the position
    // where the note's next backlink goes.
    std::vector<uint32_t> slot(names_->size(), 0);
    for (Id source = 0; source < n; ++source)
      for (const Link& link : s.outbound[source])
        if (link.filed != kUnresolved && link.filed != kNotFiled) ++slot[link.filed];
    std::vector<uint64_t> keys;
    std::vector<uint32_t> starts;
    uint32_t total = 0;
    // Counts 0, 2, 0, 1 give keys 1 and 3 and starts 0, 2, 3; slot[1] becomes 0 and slot[3]
    // becomes 2. The exchange hands out the count while leaving the start behind.
    for (Id id = 0; id < slot.size(); ++id) {
      if (!slot[id]) continue;
      keys.push_back(id);
      starts.push_back(total);
      total += std::exchange(slot[id], total);
    }
    starts.push_back(total);
    std::vector<Ref> refs(total);
    // Sources and their links are visited in ascending order, so within a note's range the
    // backlinks come out ascending too.
    for (Id source = 0; source < n; ++source) {
      uint32_t i = 0;
      for (const Link& link : s.outbound[source]) {
        if (link.filed != kUnresolved && link.filed != kNotFiled) refs[slot[link.filed]++] = Ref{source, i};
        ++i;
      }
    }
    s.resolved_backlinks.assign(std::move(keys), std::move(starts), std::move(refs));
  };
  auto lay_out_unresolved = [&] {
    size_t unresolved = 0;
    for (Id source = 0; source < n; ++source)
      for (const Link& link : s.outbound[source]) unresolved += link.filed == kUnresolved;
    std::vector<std::pair<uint64_t, Ref>> by_title;
    by_title.reserve(unresolved);
    for (Id source = 0; source < n; ++source) {
      uint32_t i = 0;
      for (const Link& link : s.outbound[source]) {
        // first[source] + i is the slot that the filing step wrote for this same link.
        if (link.filed == kUnresolved) by_title.push_back({title_hashes[first[source] + i], Ref{source, i}});
        ++i;
      }
    }
    title_hashes = {};
    // Listed in backlink order: sorting by the hash alone keeps that order within a hash.
    sorting::radix_sort(by_title, [](const std::pair<uint64_t, Ref>& x) { return x.first; });
    s.unresolved_backlinks.assign(by_title);
  };
  // Both layouts only read the links and each fills a list of its own, so they can run at the same
  // time.
  parallel::for_each_index(2, [&](size_t k) { k == 0 ? lay_out_resolved() : lay_out_unresolved(); }, 1);
}

void LinkIndex::insert_note_for_bulk_build(const std::string& key, std::string_view text) {
  store_outbound_links(index_title_path(key, true), parse_outbound_links(text), true);
}

// For notes parsed elsewhere. `key_id` is kNone or an id from this index's pool, and `title` may
// be null, in which case the keys are derived here. The links remain unfiled until
// finish_bulk_build.
void LinkIndex::insert_parsed_note_for_bulk_build(std::string_view key, const ParsedLinks& links, TextPool::Id key_id,
                                                  const TitleHashes* title) {
  store_outbound_links(index_title_path(key, true, key_id, title), links, true);
}

// Has to come before finish_bulk_build, which lets the listings go at its end.
void LinkIndex::use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings) {
  walk_listings_ = std::move(listings);
}

void LinkIndex::finish_bulk_build() {
  // The filing does not read the re-filing list: it is sorted beside it, in place. The lists that
  // grew by doubling are not copied once more to shrink them: what they do not use is not touched.
  std::thread sorter;
  // If no thread can be started, the list is sorted here instead; the result is the same, only
  // later.
  try {
    sorter = std::thread([this] { sort_sources(); });
  } catch (const std::system_error&) {
    sort_sources();
  }
  // Joins on each way out, exceptions included: destroying a std::thread that is still joinable
  // would end the program.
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

// For a known note only its own links can change, since its title stays the same. A new note can
// also draw links from elsewhere, so it is indexed first and the sources that may name it are
// re-filed.
void LinkIndex::update_note(const std::string& key, std::string_view text) {
  if (Id id = known_id(key); id != kNone) {
    store_outbound_links(id, parse_outbound_links(text), false);
    rebuild_source_backlinks(id);
    return;
  }
  index_title_path(key, false);
  const Id id = names_->find(key);
  store_outbound_links(id, parse_outbound_links(text), false);
  // The new title can change how links naming it resolve; the note's own links are new.
  state_->refile_pending.push_back(id);
  // Outside a batch this also works through the queue, so the note's own links are filed in this
  // call.
  refile_affected_by(key);
}

// The note must be gone from the title tables before the re-filing, or links would resolve to it
// again. Its links are dropped even when it wasn't a known note.
void LinkIndex::remove_note(const std::string& key) {
  bool known = unindex_title_path(key);
  if (Id id = names_->find(key); id != kNone) drop_outbound_links(id);
  if (known) refile_affected_by(key);
}

// Moves the stored links to the new id without parsing the text again. Equal keys or an unknown
// old key change nothing.
void LinkIndex::rename_note(const std::string& old_key, const std::string& new_key) {
  if (old_key == new_key || !is_known(old_key)) return;
  const Id from = names_->find(old_key);
  // This has to happen while the block still lies under the old id, since the backlinks to take
  // back are read from it.
  remove_source_backlinks(from);
  NoteLinks links;
  std::vector<uint32_t> keys;
  if (links_of(from)) {
    links = std::move(state_->outbound[from]);
    state_->outbound[from] = NoteLinks();
    keys = link_keys_of(links);
    remove_sources(from);
  }
  unindex_title_path(old_key);
  if (is_known(new_key)) {
    // The note held under the destination is forgotten; the re-filing below covers it.
    unindex_title_path(new_key);
    drop_outbound_links(names_->find(new_key));
  }
  index_title_path(new_key, false);
  const Id to = names_->find(new_key);
  if (!links.empty()) {
    // The entries in the re-filing list carry the source's id, so they are filed again under the
    // new one.
    add_sources(to, keys, false);
    if (state_->outbound.size() <= to) state_->outbound.resize(size_t{to} + 1);
    state_->outbound[to] = std::move(links);
  }
  // The moved note's links now start from another folder; links naming either place may change.
  state_->refile_pending.push_back(to);
  // Opens a batch of its own so that the two calls below only queue sources, and end_batch
  // re-files them once. Inside a batch of the caller this is left to the caller's end.
  const bool defer = batch_depth_ == 0;
  if (defer) ++batch_depth_;
  refile_affected_by(old_key);
  refile_affected_by(new_key);
  if (defer) end_batch();
}

// A candidate has to exist as well as lie inside the vault, as the closing stat shows. A NUL byte
// is refused up front, because system calls would end the path there and look at another file than
// the one checked.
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

// Tries paths first, then the title key, then the relaxed key, each in order of preference. With
// `first_only` it stops at the first match, which equals the front of the full list.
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
    // The folder of the source goes before the vault root, so a note next to the source wins over
    // one of the same name at the top.
    if (folder) candidates.push_back(join(*folder, *cleaned));
    candidates.push_back(join(vault_text_, *cleaned));
  }
  auto ext = extension(*cleaned);
  if (!ext || ascii::to_lower(*ext) != "md") {
    // The count is fixed before anything is added, so only the original candidates get variants.
    // From "/v/a" in the vault "/v", "Note" is tried as "/v/a/Note", "/v/Note", "/v/a/Note.md" and
    // "/v/Note.md".
    const size_t n = candidates.size();
    // A name with a dot in it ("Async vs. sync", "events.once(x)") is a note's whole name more
    // often than a file of another kind: with ".md" added it goes before its extension is
    // replaced.
    if (ext)
      for (size_t i = 0; i < n; ++i) candidates.push_back(with_md_added(candidates[i]));
    for (size_t i = 0; i < n; ++i) candidates.push_back(with_md_extension(candidates[i]));
  }
  for (const auto& c : candidates) {
    // Known notes are looked up by the text in valid UTF-8, while the disk is asked with the
    // candidate's own bytes.
    std::string key = utf8::lossy(c);
    if (is_known(key) || on_disk(c)) add_unique(out, key);
    if (first_only && !out.empty()) return out;
    // Catches targets that climb: "/v/a/../Note.md" is no note's key, but its normal form
    // "/v/Note.md" can be.
    if (auto normal = lexically_normal(key); normal && is_known(*normal)) add_unique(out, *normal);
    if (first_only && !out.empty()) return out;
  }
  // A title has no folder: a target with folders matches by the title of its last name, once no
  // path did.
  const std::string_view titled = title_part(*cleaned);
  // Equal sizes mean that the target has no folder part; notes matching by title are then added
  // behind any path matches.
  if (titled.size() == cleaned->size() || out.empty())
    for (Id k : keyed_notes(state_->paths_by_title_key, normalize_title_key(titled), normalize_title_key)) {
      add_unique(out, names_->text(k));
      if (first_only) return out;
    }
  if (!out.empty()) return out;
  auto relaxed_list = [&](const std::string& relaxed) {
    if (relaxed.empty()) return std::vector<Id>();
    return keyed_notes(state_->paths_by_relaxed_key, relaxed, normalize_title_relaxed_key);
  };
  // The relaxed key is the last resort. The whole target is tried first, and its stem only if that
  // finds nothing.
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

// Lists the matches in order of preference. Without a source, relative targets are looked up from
// the vault root alone.
std::vector<std::string> LinkIndex::resolve_link_paths(const std::optional<std::string>& source,
                                                       std::string_view target) const {
  std::optional<std::string_view> folder;
  if (source) folder = parent_of(*source);
  return resolve_with(folder, target, [this](const std::string& c) { return inside_vault(c); }, false);
}



// "/v/x/n.md" is listed as "n.md" under "/v/x", and "/a.md" under "/"; a key without a slash is
// left out. Keys of one folder share their beginning, so walking them in byte order yields
// ascending names.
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

std::optional<std::string> LinkIndex::resolve_link_path(const std::optional<std::string>& source,
                                                        std::string_view target) const {
  auto all = resolve_link_paths(source, target);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// A key the pool doesn't hold gives an id past the end of the table, so links_of returns null and
// the result is empty.
std::vector<OutboundWikiLink> LinkIndex::outbound_links_for_note(const std::string& key) const {
  const NoteLinks* links = links_of(names_->find(key));
  if (!links) return {};
  std::vector<OutboundWikiLink> out;
  out.reserve(links->size());
  for (const auto& l : *links)
    out.push_back(OutboundWikiLink{std::string(names_->text(l.target)), l.line, std::string(links->preview(l))});
  return out;
}

// The Ref must still match the stored block, which is why backlinks are taken back before a note's
// links are replaced.
BacklinkMatch LinkIndex::match_of(const Ref& r) const {
  const NoteLinks& n = state_->outbound[r.source];
  const Link& l = n[r.link];
  return BacklinkMatch{std::string(names_->text(r.source)), l.line, std::string(n.preview(l))};
}

// Joins the links that resolved to this note with unresolved ones that carry its title key. Links
// of the note to itself are left out, and the title is asked even when the key isn't in the pool.
std::vector<BacklinkMatch> LinkIndex::backlink_matches_for_note(const std::string& key) const {
  const Id self = names_->find(key);
  std::vector<BacklinkMatch> out;
  if (self != kNone)
    state_->resolved_backlinks.for_each(self, [&](const Ref& r) {
      if (r.source != self) out.push_back(match_of(r));
    });
  const std::string title_key = normalize_title_key(note_title(key));
  state_->unresolved_backlinks.for_each(text_hash(title_key), [&](const Ref& r) {
    if (r.source == self) return;
    // A hash may collide: the link's own title key decides.
    const Link& l = state_->outbound[r.source][r.link];
    if (normalize_title_key(names_->text(l.target)) == title_key) out.push_back(match_of(r));
  });
  // The matches come from two lists, ordered by id or by time of filing, so they are put in order
  // of path, line and preview here.
  std::stable_sort(out.begin(), out.end(), [](const BacklinkMatch& a, const BacklinkMatch& b) {
    if (a.source_path != b.source_path) return a.source_path < b.source_path;
    if (a.line != b.line) return a.line < b.line;
    return a.preview < b.preview;
  });
  return out;
}

}  // namespace quillo::link_index
