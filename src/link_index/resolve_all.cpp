#include "internal.hpp"

#include <dirent.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "folder_listing.hpp"
#include "link_keys.hpp"
#include "path_text.hpp"
#include "quillo/base/ascii.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/notes/unicode.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::link_index {

// The resolution of every (source folder, target) of one re-filing: the folders that hold known
// notes are listed first, then each distinct target is planned (what does not depend on the
// source's folder), then each ask is answered from its target's plan and its folder. Folders
// are read once, by whichever worker needs one first; each run of asks keeps the listings it
// used at hand, so that most lookups take no lock.
class LinkIndex::Resolver {
 public:
  Resolver(LinkIndex& index, const KnownNames& known_names)
      : index_(index), known_names_(known_names), by_title_(index, index.state_->paths_by_title_key),
        by_relaxed_(index, index.state_->paths_by_relaxed_key) {
    absent_.missing = absent_plain_.missing = absent_plain_.plain = true;
  }

  // The folders that hold known notes and those above them up to the root, the ones read most:
  // their entries are made before the workers start, so that finding one takes no lock. Their
  // listings are read on all cores at once, before the resolution needs them.
  void list_known_folders();
  // The plan of every distinct target of `asks`.
  void plan_targets(const std::vector<uint64_t>& asks);
  // The answer of every ask, in `answers` by position.
  void answer(const std::vector<uint64_t>& asks, std::vector<Id>& answers);

 private:
  static constexpr size_t kRun = 256;
  struct SharedListing {
    std::once_flag once;
    FolderListing listing;
  };
  // What one worker keeps between asks: the listings it used, the last one, and buffers.
  struct Worker {
    std::unordered_map<std::string, const FolderListing*, TextHash, std::equal_to<>> local;
    std::string_view last_folder;
    const FolderListing* last = nullptr;
    std::string candidate, md, normal_text, key, stem_key, title;
  };
  // Workers are handed from run to run, so that each keeps the listings it has used.
  struct Lent {
    Resolver& r;
    std::unique_ptr<Worker> w;
    ~Lent() {
      std::lock_guard lock(r.idle_mu_);
      r.idle_.push_back(std::move(w));
    }
  };
  // Per distinct target, what does not depend on the source's folder: the candidates under the
  // vault root (or the absolute path) and the notes found by title.
  // The forms of a candidate, in the order they are tried: as written, with ".md" added after
  // a name that has another extension, with its extension set to "md".
  enum Form { kWritten, kMdAdded, kMdSet };
  struct Plan {
    std::string_view cleaned;  // in the pool when the target holds it as it is, else in `cleaned_texts_`
    Id vault = kNone, vault_added = kNone, vault_md = kNone, titled = kNone;
    uint32_t stem = 0;  // of a plain name, for its ".md" candidate: how much of `cleaned` it is
    // Of a plain name and its ".md" candidates, for the listings.
    size_t name_hash = 0, added_hash = 0, md_hash = 0;
    bool never = true;  // nothing to resolve
    bool relative = false;
    bool md = false;     // candidates are also tried with their extension set to "md"
    bool added = false;  // and before that with ".md" added (the name has another extension)
    bool plain = false;  // one name, no "." or "..", in UTF-8 without NUL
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

  std::unique_ptr<Worker> take_worker();
  // `folder` is as parent_of gives it: "/" or without a trailing "/".
  FolderListing make_listing(const std::string& folder);
  const FolderListing& shared_listing(std::string_view folder);
  // A folder that its parent's listing shows absent, and that holds no known note, is told so at
  // once, without a listing of its own (most folders that links name are such).
  const FolderListing& listing_for(Worker& w, std::string_view folder);
  const FolderListing& listing_of(Worker& w, std::string_view folder);
  // "Is there an entry inside the vault at `c`?": a plain path is answered from the listing of
  // its folder; anything else, links and unreadable folders by the disk itself.
  bool on_disk(Worker& w, const std::string& c, bool plain);
  // The same for the plain `name` right in `folder`, from the folder's listing and the known
  // notes in it, when they tell: a known note, or nothing there.
  // `hash` is the name's NameTable hash.
  std::optional<bool> check_name(Worker& w, std::string_view folder, std::string_view name, size_t hash,
                                 std::string& out);
  // One candidate path, as resolve_with checks it: the key it names when that is a known note
  // or an entry on disk, else its normal form when that is a known note. The key is left in
  // `out`.
  bool check(Worker& w, const std::string& c, std::string& out);
  // `folder`/`name` in the form `form`, checked as resolve_with does; `w.candidate` and `w.md`
  // hold what was built.
  bool check_in(Worker& w, const Plan& p, std::string_view folder, Form form, std::string& out);
  // The plan of `target` into `p`.
  void plan(Worker& w, Plan& p, Id target, std::string& out);
  // The answer of one ask, from its plan: false when it has none; `hit` kNone when the answer
  // is the text left in `out`.
  bool answer_one(Worker& w, uint64_t ask, Id& hit, std::string& out);
  // `to` becomes the number of `text`, entered into the pool once every worker is done.
  void found(Id& to, std::string text);

  LinkIndex& index_;
  const KnownNames& known_names_;
  std::unordered_map<std::string, std::shared_ptr<SharedListing>, TextHash, std::equal_to<>> folders_;
  std::shared_mutex folders_mu_;
  std::unordered_map<std::string_view, SharedListing*> prebuilt_;
  std::deque<SharedListing> prebuilt_listings_;
  std::vector<std::string_view> prebuilt_order_;
  FolderListing absent_, absent_plain_;
  std::mutex idle_mu_;
  std::vector<std::unique_ptr<Worker>> idle_;
  const Keyed by_title_, by_relaxed_;
  // The distinct targets in order of their numbers, found by marking them in the table of plans
  // by target number (through which each ask finds its own at once) instead of sorting.
  static constexpr uint32_t kNoPlan = UINT32_MAX;
  std::vector<uint32_t> plan_at_;
  std::vector<Id> targets_;
  std::vector<Plan> plans_;
  // Texts that the pool does not hold yet: cleaned targets that differ from what was written, and
  // answers found on disk (entered once every worker is done; reading the pool is safe until then).
  std::mutex fresh_mu_;
  std::deque<std::string> cleaned_texts_;
  std::vector<std::pair<Id*, std::string>> fresh_plans_;
};

void LinkIndex::resolve_all(const std::vector<uint64_t>& asks, std::vector<Id>& answers, const KnownNames& known_names) {
  Resolver resolver(*this, known_names);
  resolver.list_known_folders();
  resolver.plan_targets(asks);
  resolver.answer(asks, answers);
}

void LinkIndex::Resolver::list_known_folders() {
  const std::string& vault_text = index_.vault_text_;
  for (const auto& [folder, names] : known_names_) {
    for (std::optional<std::string_view> f = folder; f;) {
      if (!prebuilt_.try_emplace(*f, nullptr).second) break;
      prebuilt_order_.push_back(*f);
      if (*f == vault_text || !vault_files::path_starts_with(*f, vault_text)) break;
      const auto up = parent_of(*f);
      f = up && *up != *f ? up : std::nullopt;
    }
  }
  for (std::string_view f : prebuilt_order_) prebuilt_[f] = &prebuilt_listings_.emplace_back();
  parallel::for_each_index(prebuilt_order_.size(), [&](size_t i) { shared_listing(prebuilt_order_[i]); }, 8);
}

std::unique_ptr<LinkIndex::Resolver::Worker> LinkIndex::Resolver::take_worker() {
  std::lock_guard lock(idle_mu_);
  if (idle_.empty()) return std::make_unique<Worker>();
  auto w = std::move(idle_.back());
  idle_.pop_back();
  return w;
}

FolderListing LinkIndex::Resolver::make_listing(const std::string& folder) {
  const std::string& vault_text = index_.vault_text_;
  FolderListing out;
  const vault_files::FolderList* walked = index_.walk_listings_ ? index_.walk_listings_->find(folder) : nullptr;
  // A folder below the root is told by its parent's listing: whether it is there, and where it
  // really is when it is no link.
  const auto parent = parent_of(folder);
  if (is_plain_path(folder) && vault_files::path_starts_with(folder, vault_text) && folder != vault_text && parent &&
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
      out = list_folder(index_.canonical_root_, folder, &canonical, walked);
    } else {
      out = list_folder(index_.canonical_root_, folder, nullptr, walked);
    }
  } else {
    out = list_folder(index_.canonical_root_, folder, nullptr, walked);
  }
  out.plain = is_plain_path(folder) && utf8::is_valid(folder) && folder.find('\0') == std::string::npos;
  if (auto it = known_names_.find(folder); it != known_names_.end()) out.known = it->second;
  out.index_names();
  return out;
}

const FolderListing& LinkIndex::Resolver::shared_listing(std::string_view folder) {
  SharedListing* entry = nullptr;
  if (auto it = prebuilt_.find(folder); it != prebuilt_.end()) {
    entry = it->second;
  } else {
    {
      std::shared_lock lock(folders_mu_);
      if (auto it = folders_.find(folder); it != folders_.end()) entry = it->second.get();
    }
    if (!entry) {
      std::unique_lock lock(folders_mu_);
      entry = folders_.try_emplace(std::string(folder), std::make_shared<SharedListing>()).first->second.get();
    }
  }
  std::call_once(entry->once, [&] { entry->listing = make_listing(std::string(folder)); });
  return entry->listing;
}

const FolderListing& LinkIndex::Resolver::listing_for(Worker& w, std::string_view folder) {
  const std::string& vault_text = index_.vault_text_;
  if (is_plain_path(folder) && vault_files::path_starts_with(folder, vault_text) && folder != vault_text &&
      !known_names_.count(folder)) {
    const auto parent = parent_of(folder);
    if (parent && *parent != folder) {
      const FolderListing& up = listing_of(w, *parent);
      const std::string_view name = folder.substr(parent->size() + (parent->size() == 1 ? 0 : 1));
      const auto* entry = up.listed ? up.find(name) : nullptr;
      if (up.missing || (up.listed && !entry) ||
          (entry && entry->type != DT_DIR && entry->type != DT_LNK && entry->type != DT_UNKNOWN))
        return utf8::is_valid(folder) && folder.find('\0') == std::string_view::npos ? absent_plain_ : absent_;
    }
  }
  return shared_listing(folder);
}

const FolderListing& LinkIndex::Resolver::listing_of(Worker& w, std::string_view folder) {
  if (w.last && folder == w.last_folder) return *w.last;
  auto it = w.local.find(folder);
  if (it == w.local.end()) {
    const FolderListing& l = listing_for(w, folder);
    it = w.local.try_emplace(std::string(folder), &l).first;
  }
  w.last_folder = it->first;
  w.last = it->second;
  return *w.last;
}

bool LinkIndex::Resolver::on_disk(Worker& w, const std::string& c, bool plain) {
  std::optional<std::string> normal;
  if (!plain) {
    normal = lexically_normal(c);
    if (!normal) return false;
  }
  const std::string_view n = plain ? std::string_view(c) : std::string_view(*normal);
  if (!vault_files::path_starts_with(n, index_.vault_text_)) return false;
  auto folder = n == c && c.find('\0') == std::string::npos ? parent_of(c) : std::nullopt;
  if (!folder || *folder == c) return index_.inside_vault(c);
  const FolderListing& listing = listing_of(w, *folder);
  if (listing.missing) return false;
  if (!listing.listed) return index_.inside_vault(c);
  std::string_view name = std::string_view(c).substr(folder->size() + (folder->size() == 1 ? 0 : 1));
  const auto* entry = listing.find(name);
  if (!entry) return false;
  if (entry->type == DT_LNK || entry->type == DT_UNKNOWN) return index_.inside_vault(c);
  return vault_files::path_starts_with(join(listing.canonical, name), index_.canonical_root_);
}

std::optional<bool> LinkIndex::Resolver::check_name(Worker& w, std::string_view folder, std::string_view name,
                                                    size_t hash, std::string& out) {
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
}

bool LinkIndex::Resolver::check(Worker& w, const std::string& c, std::string& out) {
  const bool valid = utf8::is_valid(c);
  if (!valid) out = utf8::lossy(c);
  const std::string& key = valid ? c : out;
  const bool plain = is_plain_path(key);
  if (index_.is_known(key) || on_disk(w, c, plain && valid)) {
    if (valid) out = c;
    return true;
  }
  if (plain) return false;  // its own normal form
  auto normal = lexically_normal(key);
  if (normal && index_.is_known(*normal)) {
    out = std::move(*normal);
    return true;
  }
  return false;
}

bool LinkIndex::Resolver::check_in(Worker& w, const Plan& p, std::string_view folder, Form form, std::string& out) {
  if (p.plain) {
    std::string_view name = p.cleaned;
    if (form != kWritten) {
      w.md.assign(form == kMdAdded ? p.cleaned : p.cleaned.substr(0, p.stem));
      w.md += ".md";
      name = w.md;
    }
    const size_t hash = form == kWritten ? p.name_hash : form == kMdAdded ? p.added_hash : p.md_hash;
    if (auto known = check_name(w, folder, name, hash, out)) return *known;
  }
  w.candidate = join(folder, p.cleaned);
  if (form == kWritten) return check(w, w.candidate, out);
  w.md = form == kMdAdded ? with_md_added(w.candidate) : with_md_extension(w.candidate);
  return check(w, w.md, out);
}

void LinkIndex::Resolver::found(Id& to, std::string text) {
  to = index_.names_->find(text);
  if (to != kNone) return;
  std::lock_guard lock(fresh_mu_);
  fresh_plans_.emplace_back(&to, std::move(text));
}

void LinkIndex::Resolver::plan_targets(const std::vector<uint64_t>& asks) {
  plan_at_.assign(index_.names_->size(), kNoPlan);
  for (uint64_t a : asks) plan_at_[static_cast<Id>(a)] = 0;
  for (Id t = 0; t < plan_at_.size(); ++t)
    if (plan_at_[t] != kNoPlan) {
      plan_at_[t] = static_cast<uint32_t>(targets_.size());
      targets_.push_back(t);
    }
  plans_.resize(targets_.size());
  parallel::for_each_index(
      (targets_.size() + kRun - 1) / kRun,
      [&](size_t run) {
        Lent held{*this, take_worker()};
        std::string out;
        for (size_t i = run * kRun, end = std::min(targets_.size(), i + kRun); i < end; ++i)
          plan(*held.w, plans_[i], targets_[i], out);
      },
      1);
  for (auto& [to, text] : fresh_plans_) *to = index_.names_->intern(text);
}

void LinkIndex::Resolver::plan(Worker& w, Plan& p, Id target, std::string& out) {
  const std::string_view written = index_.names_->text(target);
  // A target without brackets, alias, heading or escapes is its own cleaned form.
  if (const std::string_view t = unicode::trim(written);
      !t.empty() && t.find_first_of("[]|#\\%") == std::string_view::npos) {
    p.cleaned = t;
  } else {
    auto cleaned = clean_target(written);
    if (!cleaned) return;
    if (size_t at = written.find(*cleaned); at != std::string_view::npos) {
      p.cleaned = written.substr(at, cleaned->size());
    } else {
      std::lock_guard lock(fresh_mu_);
      p.cleaned = cleaned_texts_.emplace_back(std::move(*cleaned));
    }
  }
  p.never = false;
  p.relative = p.cleaned.front() != '/';
  auto ext = extension(p.cleaned);
  p.md = !ext || !ascii::iequals(*ext, "md");
  p.added = p.md && ext;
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
    if (p.added) {
      w.md.assign(p.cleaned);
      w.md += ".md";
      p.added_hash = NameTable::hash(w.md);
    }
  }
  const std::string& vault_text = index_.vault_text_;
  bool hit = false;
  if (p.relative) {
    hit = check_in(w, p, vault_text, kWritten, out);
  } else {
    w.candidate = std::string(p.cleaned);
    hit = check(w, w.candidate, out);
  }
  if (hit) {
    found(p.vault, std::move(out));
    return;
  }
  for (const Form form : {kMdAdded, kMdSet}) {
    if (form == kMdAdded ? !p.added : !p.md) continue;
    if (p.relative) {
      hit = check_in(w, p, vault_text, form, out);
    } else {
      w.md = form == kMdAdded ? with_md_added(w.candidate) : with_md_extension(w.candidate);
      hit = check(w, w.md, out);
    }
    if (hit) {
      found(form == kMdAdded ? p.vault_added : p.vault_md, std::move(out));
      return;
    }
  }
  title_key_into(title_part(p.cleaned), w.key);
  p.titled = by_title_.first(w.key, title_key_into, w.title);
  if (p.titled != kNone) return;
  relaxed_key_into(p.cleaned, w.key);
  if (!w.key.empty()) p.titled = by_relaxed_.first(w.key, relaxed_key_into, w.title);
  if (p.titled == kNone) {
    auto stem = file_stem(p.cleaned);
    relaxed_key_into(stem ? *stem : p.cleaned, w.stem_key);
    // The stem's key is mostly the target's own, asked just now.
    if (!w.stem_key.empty() && w.stem_key != w.key) p.titled = by_relaxed_.first(w.stem_key, relaxed_key_into, w.title);
  }
}

void LinkIndex::Resolver::answer(const std::vector<uint64_t>& asks, std::vector<Id>& answers) {
  answers.assign(asks.size(), kNone);
  std::vector<std::pair<size_t, std::string>> fresh;
  parallel::for_each_index(
      (asks.size() + kRun - 1) / kRun,
      [&](size_t run) {
        Lent held{*this, take_worker()};
        std::string out;
        for (size_t i = run * kRun, end = std::min(asks.size(), i + kRun); i < end; ++i) {
          Id hit = kNone;
          if (!answer_one(*held.w, asks[i], hit, out)) continue;
          if (hit == kNone) hit = index_.names_->find(out);
          if (hit != kNone) {
            answers[i] = hit;
          } else {
            std::lock_guard lock(fresh_mu_);
            fresh.emplace_back(i, std::move(out));
          }
        }
      },
      1);
  for (auto& [i, text] : fresh) answers[i] = index_.names_->intern(text);
}

bool LinkIndex::Resolver::answer_one(Worker& w, uint64_t ask, Id& hit, std::string& out) {
  const Plan& p = plans_[plan_at_[static_cast<Id>(ask)]];
  if (p.never) return false;
  const auto folder = index_.folder_text(static_cast<Id>(ask >> 32));
  // In resolve_with's order: the folder's candidate, the vault's, then both with ".md" added,
  // then both with the extension set to "md", then by title.
  auto in_folder = [&](Form form) { return p.relative && folder && check_in(w, p, *folder, form, out); };
  hit = kNone;
  if (in_folder(kWritten)) return true;
  if (p.vault != kNone) {
    hit = p.vault;
    return true;
  }
  if (p.added && in_folder(kMdAdded)) return true;
  if (p.vault_added != kNone) {
    hit = p.vault_added;
    return true;
  }
  if (p.md && in_folder(kMdSet)) return true;
  if (p.vault_md != kNone) {
    hit = p.vault_md;
    return true;
  }
  if (p.titled != kNone) {
    hit = p.titled;
    return true;
  }
  return false;
}

}  // namespace quillo::link_index
