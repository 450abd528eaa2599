#include "quillo/aux_index/aux_index.hpp"
#include "quillo/base/ascii.hpp"
#include "quillo/base/fs.hpp"

#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/note_tags.hpp"
#include "quillo/vault_files/vault_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <unordered_set>

namespace quillo::aux_index {
namespace fs = std::filesystem;
using vault_files::normalize_path_text;
using vault_files::path_starts_with;

namespace {

std::vector<std::string> walk_notes(const fs::path& root, const std::string& scope) {
  std::vector<std::string> out;
  for (auto& p : vault_files::walk_vault_note_files(root, scope)) out.push_back(utf8::lossy(p.native()));
  return out;
}

bool is_gitignore_name(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return ascii::iequals(name, ".gitignore");
}

// Keeps the link index's re-filing to one per operation.
class Batch {
 public:
  explicit Batch(link_index::LinkIndex& l) : l_(l) { l_.begin_batch(); }
  ~Batch() { l_.end_batch(); }

 private:
  link_index::LinkIndex& l_;
};

}  // namespace

std::optional<std::string> read_note_text(const std::string& path) {
  auto text = quillo::fs::read_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

namespace {

// The rest of an open regular file whose size was `expected` a moment ago, into `text`; false
// when a read fails.
bool read_open_file(int fd, size_t expected, std::string& text) {
  // One byte more than expected shows in one read whether the file grew meanwhile.
  text.resize(expected + 1);
  size_t have = 0;
  for (;;) {
    if (have == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    // A regular file reads short only at its end.
    if (have < text.size() && have >= expected) break;
  }
  text.resize(have);
  return true;
}

}  // namespace

OpenedNote open_note(const std::string& root, const std::string& path, std::string& text) {
  OpenedNote out;
  // Not blocking: a path that turned into a FIFO since the walk must not hold the open up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    out.entry = vault_index::candidate_for_note(root, path);
    return out;
  }
  struct statx sx;
  const bool stated = ::statx(fd, "", AT_EMPTY_PATH, vault_index::kCandidateStatxMask | STATX_SIZE, &sx) == 0;
  out.entry = stated ? vault_index::candidate_from_statx(root, path, sx) : vault_index::candidate_for_note(root, path);
  if (out.entry) {
    const size_t expected = stated && (sx.stx_mask & STATX_SIZE) ? static_cast<size_t>(sx.stx_size) : 0;
    out.text = read_open_file(fd, expected, text) && utf8::is_valid(text);
  }
  ::close(fd);
  return out;
}

VaultAuxIndex::VaultAuxIndex(fs::path root, std::shared_ptr<link_index::TextPool> names)
    : root_(std::move(root)),
      root_text_(normalize_path_text(root_.native())),
      tag_index_(names),
      link_index_(link_index::LinkIndex::with_vault_path(root_, names)) {}

NoteParse parse_note(std::string_view text) {
  NoteParse out;
  parse_note(text, out);
  return out;
}

void parse_note(std::string_view text, NoteParse& out) {
  auto& links = out.links;
  links.links.clear();
  links.targets.clear();
  links.previews.clear();
  links.link_keys.clear();
  note_tags::get_note_tags_and_wikilinks(
      text, out.tags, [&](const markdown::WikiLinkLine& line) { link_index::LinkIndex::add_line_links(links, line); });
  link_index::LinkIndex::finish_parsed_links(links);
}

VaultAuxIndex VaultAuxIndex::build(const fs::path& root) {
  // Notes are read and parsed on all cores while this thread enters them one by one in walk
  // order, right behind the readers, so the result is that of reading them one after the other.
  // A note whose metadata cannot be read cannot be read either: the walk need not ask.
  const auto keys = vault_files::walk_vault_note_paths(root, root);
  // Only the notes read and not yet entered hold a result.
  std::vector<std::unique_ptr<NoteParse>> parsed(keys.size());
  Builder builder(root);
  parallel::for_each_in_order(
      keys.size(),
      [&](size_t i) {
        if (auto text = read_note_text(keys[i])) parsed[i] = std::make_unique<NoteParse>(parse_note(*text));
      },
      [&](size_t i) {
        if (parsed[i]) builder.add(keys[i], std::move(*parsed[i]));
        parsed[i].reset();
      });
  return std::move(builder).finish();
}

// Both indexes name notes by the same keys: one pool holds them once.
VaultAuxIndex::Builder::Builder(const fs::path& root)
    : index_(new VaultAuxIndex(root, std::make_shared<link_index::TextPool>())) {}

void VaultAuxIndex::Builder::add(std::string_view key, const NoteParse& parse) {
  // The key is looked up in the shared pool once, by the tag index (which takes it in first).
  link_index::TextPool::Id id;
  index_->tag_index_.set_note_tags_without_cache_refresh(key, parse.tags, id);
  index_->link_index_.insert_parsed_note_for_bulk_build(key, parse.links, id);
}

void VaultAuxIndex::Builder::use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings) {
  index_->link_index_.use_walk_listings(std::move(listings));
}

VaultAuxIndex VaultAuxIndex::Builder::finish() && {
  index_->tag_index_.refresh_tag_cache();
  index_->link_index_.finish_bulk_build();
  return std::move(*index_);
}

bool VaultAuxIndex::requires_rebuild(const vault_index::VaultChanges& changes) const {
  for (const auto& p : changes.paths) {
    std::string n = normalize_path_text(p.native());
    if (n == root_text_) return true;
    if (path_starts_with(n, root_text_) && is_gitignore_name(n)) return true;
  }
  return false;
}

std::vector<std::string> VaultAuxIndex::tracked_paths_under(const std::string& path) const {
  // Keys are normalised when they enter (walk paths, or normalised here first). Every note with
  // tags is a known note of the link index: both are set and dropped together.
  return link_index_.note_paths_under(normalize_path_text(path));
}

AuxChange VaultAuxIndex::index_text(const std::string& key, std::string_view text) {
  bool tags = tag_index_.set_note_tags_without_cache_refresh(key, note_tags::get_note_tags(text));
  if (tags) tag_index_.refresh_tag_cache();
  link_index_.update_note(key, text);
  return {tags, true};
}

std::optional<AuxChange> VaultAuxIndex::reread(const std::string& key) {
  auto text = read_note_text(key);
  if (!text) return std::nullopt;
  return index_text(key, *text);
}

AuxChange VaultAuxIndex::remove_path(const std::string& path) {
  Batch batch(link_index_);
  AuxChange r;
  for (const auto& key : tracked_paths_under(path)) {
    if (tag_index_.remove_note(key)) r.tags_changed = true;
    link_index_.remove_note(key);
    r.changed = true;
  }
  return r;
}

AuxChange VaultAuxIndex::update_note(const std::string& path, std::string_view text) {
  const std::string key = normalize_path_text(path);
  for (const auto& p : walk_notes(root_, key))
    if (p == key) return index_text(key, text);
  return remove_path(key);
}

AuxChange VaultAuxIndex::rename_path(const std::string& old_path, const std::string& new_path) {
  if (old_path == new_path) return {};
  const std::string from = normalize_path_text(old_path);
  const std::string to = normalize_path_text(new_path);
  Batch batch(link_index_);
  AuxChange r;
  auto listed = walk_notes(root_, to);
  std::unordered_set<std::string> present(listed.begin(), listed.end());
  for (const auto& key : tracked_paths_under(from)) {
    std::string k = normalize_path_text(key);
    if (!path_starts_with(k, from)) continue;
    std::string rest = k.size() > from.size() ? k.substr(from.size() + (from == "/" ? 0 : 1)) : std::string();
    std::string dest = rest.empty() ? to : to + (to == "/" ? "" : "/") + rest;
    dest = utf8::lossy(dest);
    if (present.count(dest)) {
      if (tag_index_.rename_note(key, dest)) r.tags_changed = true;
      link_index_.rename_note(key, dest);
      r.changed = true;
    } else {
      r.merge(remove_path(key));
    }
  }
  for (const auto& p : listed) {
    if (link_index_.is_known(p)) continue;
    if (auto c = reread(p)) r.merge(*c);
  }
  return r;
}

AuxChange VaultAuxIndex::apply_changes(const vault_index::VaultChanges& changes) {
  if (requires_rebuild(changes)) {
    *this = build(root_);
    return {true, true};
  }
  Batch batch(link_index_);
  AuxChange r;
  for (const auto& [from, to] : changes.renames) r.merge(rename_path(from, to));
  std::unordered_set<std::string> reread_keys;
  for (const auto& changed : changes.paths) {
    auto listed = walk_notes(root_, normalize_path_text(changed.native()));
    std::unordered_set<std::string> present(listed.begin(), listed.end());
    for (const auto& key : tracked_paths_under(changed.native()))
      if (!present.count(key)) r.merge(remove_path(key));
    for (const auto& key : listed) {
      if (!reread_keys.insert(key).second) continue;
      if (auto c = reread(key)) r.merge(*c);
    }
  }
  return r;
}

}  // namespace quillo::aux_index
