#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "quillo/base/fs.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/vault_files/gitignore.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::vault_files {

namespace fs = quillo::fs;

std::string normalize_path_text(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  bool absolute = !path.empty() && path[0] == '/';
  if (absolute) out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view comp = path.substr(i, j - i);
    i = j;
    if (comp.empty()) continue;
    // A leading "." of a relative path is kept, as path components keep it.
    if (comp == "." && !(out.empty() && !absolute)) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(comp);
  }
  if (out.size() > 2 && out.compare(0, 2, "./") == 0) out.erase(0, 2);
  return out;
}

int compare_paths(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x == y) continue;
    // A separator ends a component, so it sorts below every other byte.
    unsigned kx = x == '/' ? 0u : x + 1u;
    unsigned ky = y == '/' ? 0u : y + 1u;
    return kx < ky ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool path_starts_with(std::string_view path, std::string_view base) { return quillo::fs::is_within(path, base); }

std::optional<std::string_view> path_below(std::string_view path, std::string_view root) {
  if (!path_starts_with(path, root)) return std::nullopt;
  const size_t skip = root.size() + (root.empty() || root.back() == '/' ? 0 : 1);
  return path.size() <= skip ? std::string_view() : path.substr(skip);
}

size_t path_component_count(std::string_view path) {
  if (path.empty()) return 0;
  size_t n = path[0] == '/' ? 1 : 0;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    ++n;
    while (i < path.size() && path[i] != '/') ++i;
  }
  return n;
}

Timestamp timestamp_from(int64_t seconds, uint32_t nanoseconds) {
  return Timestamp(std::chrono::nanoseconds(seconds * 1000000000LL + nanoseconds));
}

bool is_markdown_path(const std::filesystem::path& path) { return is_markdown_path_text(path.native()); }

bool is_markdown_path_text(std::string_view s) {
  if (s.empty() || s.back() == '/') return false;
  size_t slash = s.rfind('/');
  std::string_view name = std::string_view(s).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return false;
  auto eq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if ((a[i] >= 'A' && a[i] <= 'Z' ? a[i] + 32 : a[i]) != b[i]) return false;
    return true;
  };
  return eq(ext, "md") || eq(ext, "markdown");
}

namespace {

std::string join_name(const std::string& dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The ignore files of one folder level.
struct Level {
  std::optional<IgnoreRules> dot_ignore;
  std::optional<IgnoreRules> gitignore;
  std::optional<IgnoreRules> git_exclude;
  bool has_git = false;
};

// Which of a folder's ignore files its listing shows (the type of ".git" as listed).
struct IgnoreFiles {
  bool dot_ignore = false;
  bool gitignore = false;
  unsigned char git = DT_UNKNOWN;  // DT_UNKNOWN: none
  void note(std::string_view name, unsigned char type) {
    if (name == ".ignore") dot_ignore = true;
    else if (name == ".gitignore") gitignore = true;
    else if (name == ".git") git = type;
  }
};

// The ignore files of the folder `dir`: read through the vault for one of its folders (`vault`
// given, `rel` the folder's place in it), else (a folder above the vault) from their paths.
Level load_level(const std::string& dir, const IgnoreFiles& files, const fs::RootFolder* vault = nullptr,
                 std::string_view rel = {}) {
  Level l;
  auto rules = [&](const char* name) -> std::optional<IgnoreRules> {
    if (!vault) return IgnoreRules::from_file(join_name(dir, name), dir);
    auto text = vault->read_file(rel.empty() ? std::string(name) : join_name(std::string(rel), name));
    if (!text) return std::nullopt;
    return IgnoreRules(dir, *text);
  };
  if (files.dot_ignore) l.dot_ignore = rules(".ignore");
  if (files.gitignore) l.gitignore = rules(".gitignore");
  if (files.git != DT_UNKNOWN) {
    l.has_git = true;
    if (files.git == DT_DIR) l.git_exclude = rules(".git/info/exclude");
  }
  if (l.dot_ignore && l.dot_ignore->empty()) l.dot_ignore.reset();
  if (l.gitignore && l.gitignore->empty()) l.gitignore.reset();
  if (l.git_exclude && l.git_exclude->empty()) l.git_exclude.reset();
  return l;
}

// A folder the walk does not list (above the root): each of its ignore files is tried.
Level load_level(const std::string& dir) {
  IgnoreFiles files;
  files.dot_ignore = files.gitignore = true;
  if (const auto git = fs::stat_path(join_name(dir, ".git"), false)) files.git = S_ISDIR(git->st_mode) ? DT_DIR : DT_REG;
  return load_level(dir, files);
}

class Walker {
 public:
  Walker(std::shared_ptr<const fs::RootFolder> vault, std::string root, std::string scope,
         std::optional<size_t> max_depth)
      : vault_(std::move(vault)), root_(std::move(root)), scope_(std::move(scope)), max_depth_(max_depth),
        scope_components_(path_component_count(scope_)) {}

  std::vector<VaultEntry> run() {
    prepare();
    if (auto top = vault_->folder("")) visit(root_, *top);
    return std::move(out_);
  }

  // A folder left to walk apart, with the ignore files of the folders above it.
  struct Subtree {
    size_t at;  // its place among the notes found above it
    std::string folder;
    std::vector<Level> levels;
  };

  // The notes alone, as path texts, for a walk made without note times: the notes down to the
  // folders two levels below the root of a whole-vault walk (all of them for another walk),
  // and those folders, left in `deferred` for `walk_subtree`. Two levels even out a vault
  // whose top folders differ much.
  std::vector<std::string> start_note_paths(WalkObserver* observer, std::vector<Subtree>& deferred) {
    observer_ = observer;
    paths_only_ = true;
    root_valid_ = utf8::is_valid(root_);
    prepare();
    if (auto top = vault_->folder("")) visit(root_, *top, scope_ == root_ && !max_depth_ ? 2 : 0, &deferred);
    children_.clear();  // not copied into each subtree's walker
    return std::move(paths_);
  }

  // The notes of one deferred folder, in walk order. Any thread, several at once.
  std::vector<std::string> walk_subtree(Subtree& subtree) const {
    Walker sub(*this);
    sub.levels_ = std::move(subtree.levels);
    // Opened again from the root, never through a link: the folder may have been swapped since
    // it was listed.
    if (auto folder = vault_->folder(std::string(relative(subtree.folder)))) sub.visit(subtree.folder, *folder);
    return std::move(sub.paths_);
  }

 private:
  void prepare() {
    // Ignore files of the folders above the root apply as well, deepest first like the others.
    std::vector<std::string> ancestors;
    for (std::string p = root_; p != "/" && !p.empty();) {
      size_t slash = p.rfind('/');
      if (slash == std::string::npos) break;
      p = slash == 0 ? "/" : p.substr(0, slash);
      ancestors.push_back(p);
    }
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) levels_.push_back(load_level(*it));
    if (auto g = global_excludes_file()) global_ = IgnoreRules::from_file(*g, root_);
  }

  IgnoreMatch ignored(const std::string& path, bool is_dir) const {
    IgnoreMatch m_ignore = IgnoreMatch::None, m_gi = IgnoreMatch::None, m_ex = IgnoreMatch::None;
    bool saw_git = false;
    // Deepest folder first; git's own files stop at the first folder holding a repository.
    for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
      if (m_ignore == IgnoreMatch::None && it->dot_ignore) m_ignore = it->dot_ignore->matched(path, is_dir);
      if (!saw_git && m_gi == IgnoreMatch::None && it->gitignore) m_gi = it->gitignore->matched(path, is_dir);
      if (!saw_git && m_ex == IgnoreMatch::None && it->git_exclude)
        m_ex = it->git_exclude->matched(path, is_dir);
      saw_git = saw_git || it->has_git;
    }
    for (IgnoreMatch m : {m_ignore, m_gi, m_ex})
      if (m != IgnoreMatch::None) return m;
    if (global_) return global_->matched(path, is_dir);
    return IgnoreMatch::None;
  }

  bool accept(const std::string& path, std::string_view name, bool is_dir) const {
    if (name.empty()) return false;
    if (!utf8::is_valid(name)) return false;
    if (name[0] == '.') return false;
    if (is_dir && (name == "node_modules" || name == "target")) return false;
    if (path_starts_with(scope_, path)) return true;  // scope itself or a folder on the way to it
    if (!path_starts_with(path, scope_)) return false;
    if (!max_depth_) return true;
    return path_component_count(path) - scope_components_ <= *max_depth_;
  }

  // A listed entry of `folder`: a note or folder of the walk when it is in scope.
  void examine(const fs::Folder& folder, const std::string& path, std::string_view name, unsigned char type) {
    if (!path_starts_with(path, scope_)) return;
    if (path == root_) return;
    if (max_depth_ && path == scope_) return;
    if (type == DT_REG) {
      if (!is_markdown_path_text(path)) return;
      if (paths_only_) {
        // Names below the root are valid UTF-8 (the filter refuses others).
        paths_.push_back(root_valid_ ? path : utf8::lossy(path));
        return;
      }
      auto stated = folder.statx(name, STATX_MTIME | STATX_BTIME);
      if (!stated) return;
      const struct statx& sx = *stated;
      VaultNote note;
      note.path = utf8::lossy(path);
      size_t slash = path.rfind('/');
      size_t dot = name.rfind('.');
      std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
      note.title = utf8::lossy(stem);
      std::string_view parent = std::string_view(path).substr(0, slash);
      if (parent.size() > root_.size()) note.folder = utf8::lossy(parent.substr(root_.size() + (root_ == "/" ? 0 : 1)));
      if (sx.stx_mask & STATX_MTIME) note.modified = timestamp_from(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
      if (sx.stx_mask & STATX_BTIME) note.created = timestamp_from(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
      out_.push_back(VaultEntry{std::move(note)});
    } else if (type == DT_DIR) {
      if (path == scope_ || paths_only_) return;
      out_.push_back(VaultEntry{VaultFolder{std::filesystem::path(path)}});
    }
  }

  // The place of a walked path in the vault ("" for the root).
  std::string_view relative(const std::string& path) const {
    return std::string_view(path).substr(std::min(path.size(), root_.size() + (root_ == "/" ? 0 : 1)));
  }

  struct Child {
    std::string path;
    size_t name_at;
    unsigned char type;
  };

  void visit(const std::string& dir, const fs::Folder& folder) { visit(dir, folder, 0, nullptr); }

  // Walks `dir`, open as `folder`: each entry is reached from its folder's descriptor, so a
  // folder swapped for a link meanwhile is never followed. With `split` > 0, the folders `split`
  // levels below `dir` go to `deferred`, to be walked apart and their notes put in place after
  // (the same list as walking them in turn); those above them are walked here.
  void visit(const std::string& dir, const fs::Folder& folder, unsigned split, std::vector<Subtree>* deferred) {
    if (observer_) observer_->entering(dir);
    // One list per depth, kept for the folder's siblings: the walk reuses its memory.
    if (children_.size() <= depth_) children_.resize(depth_ + 1);
    std::vector<Child>& children = children_[depth_];
    children.clear();
    IgnoreFiles ignore_files;
    // A listing that fails part way keeps what it listed, as readdir's end would.
    (void)folder.list([&](std::string_view n, unsigned char type) {
      if (type == DT_UNKNOWN) {
        auto st = folder.stat(n, false);
        if (!st) return;
        const mode_t mode = st->st_mode;
        type = S_ISREG(mode) ? DT_REG : S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : DT_FIFO;
      }
      if (n[0] == '.') ignore_files.note(n, type);
      children.push_back({join_name(dir, n), dir.size() + (dir == "/" ? 0 : 1), type});
    });
    // The folder's own ignore files, as its listing shows them: none is opened in vain.
    levels_.push_back(load_level(dir, ignore_files, vault_.get(), relative(dir)));
    // Siblings in byte order of their names, each folder followed by its contents, is the path
    // order of the whole walk: names hold no "/", the one byte that path order ranks apart.
    std::sort(children.begin(), children.end(), [](const Child& a, const Child& b) {
      return std::string_view(a.path).substr(a.name_at) < std::string_view(b.path).substr(b.name_at);
    });
    if (observer_) {
      listed_.clear();
      for (const auto& c : children) listed_.push_back({std::string_view(c.path).substr(c.name_at), c.type});
      observer_->listed(dir, listed_);
    }
    ++depth_;
    for (auto& c : children) {
      bool is_dir = c.type == DT_DIR;
      if (ignored(c.path, is_dir) == IgnoreMatch::Ignore ||
          !accept(c.path, std::string_view(c.path).substr(c.name_at), is_dir)) {
        if (is_dir && observer_) observer_->passing(c.path);
        continue;
      }
      const std::string_view name = std::string_view(c.path).substr(c.name_at);
      examine(folder, c.path, name, c.type);
      if (!is_dir) continue;
      if (split == 1) {
        deferred->push_back({paths_.size(), std::move(c.path), levels_});
        continue;
      }
      auto sub = folder.folder(name);
      if (!sub) continue;
      if (split > 1) visit(c.path, *sub, split - 1, deferred);
      else visit(c.path, *sub);
    }
    --depth_;
    levels_.pop_back();
  }

  std::shared_ptr<const fs::RootFolder> vault_;  // shared by the walkers of a walk's subtrees
  std::string root_;
  std::string scope_;
  std::optional<size_t> max_depth_;
  size_t scope_components_;
  bool paths_only_ = false;
  bool root_valid_ = false;
  WalkObserver* observer_ = nullptr;
  std::vector<Level> levels_;
  size_t depth_ = 0;
  std::vector<std::vector<Child>> children_;
  std::vector<ListedEntry> listed_;
  std::optional<IgnoreRules> global_;
  std::vector<VaultEntry> out_;
  std::vector<std::string> paths_;
};

}  // namespace

namespace {

// The walker for `scope` below `root`, or nothing when the walk is empty from the start.
std::optional<Walker> walker_for(const std::filesystem::path& root, const std::filesystem::path& scope,
                                 std::optional<size_t> max_depth) {
  if (root.empty()) return std::nullopt;
  std::string r = normalize_path_text(root.native());
  std::string s = normalize_path_text(scope.native());
  if (!path_starts_with(s, r)) return std::nullopt;
  auto vault = fs::RootFolder::open(r);
  if (!vault) return std::nullopt;
  if (!vault->stat(std::string_view(s).substr(std::min(s.size(), r.size() + (r == "/" ? 0 : 1))))) return std::nullopt;
  return Walker(std::make_shared<const fs::RootFolder>(std::move(*vault)), std::move(r), std::move(s), max_depth);
}

}  // namespace

std::vector<VaultEntry> walk_vault_entries(const std::filesystem::path& root, const std::filesystem::path& scope,
                                           std::optional<size_t> max_depth) {
  auto w = walker_for(root, scope, max_depth);
  return w ? w->run() : std::vector<VaultEntry>{};
}

const FolderList::Entry* FolderList::find(std::string_view n) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), n,
                             [this](const Entry& e, std::string_view b) { return name(e) < b; });
  return it != entries.end() && name(*it) == n ? &*it : nullptr;
}

void WalkListings::listed(const std::string& folder, const std::vector<ListedEntry>& entries) {
  FolderList l;
  size_t bytes = 0;
  for (const auto& e : entries) bytes += e.name.size();
  l.names.reserve(bytes);
  l.entries.reserve(entries.size());
  for (const auto& e : entries) {
    l.entries.push_back({static_cast<uint32_t>(l.names.size()), static_cast<uint32_t>(e.name.size()), e.type});
    l.names += e.name;
  }
  std::lock_guard lock(mu_);
  folders_.insert_or_assign(folder, std::move(l));
}

const FolderList* WalkListings::find(std::string_view folder) const {
  auto it = folders_.find(folder);
  return it == folders_.end() ? nullptr : &it->second;
}

struct NoteWalk::Impl {
  std::optional<Walker> walker;
  std::vector<Walker::Subtree> subtrees;
  // Part 2k + 1 is subtree k, the parts between them the notes found above the subtrees.
  std::vector<std::vector<std::string>> parts;
  std::atomic<size_t> next{0};
};

NoteWalk::NoteWalk(const std::filesystem::path& root, const std::filesystem::path& scope, WalkObserver* observer)
    : impl_(std::make_unique<Impl>()) {
  impl_->walker = walker_for(root, scope, std::nullopt);
  std::vector<std::string> above;
  if (impl_->walker) above = impl_->walker->start_note_paths(observer, impl_->subtrees);
  impl_->parts.resize(2 * impl_->subtrees.size() + 1);
  size_t taken = 0;
  auto take_until = [&](std::vector<std::string>& part, size_t end) {
    part.reserve(end - taken);
    for (; taken < end; ++taken) part.push_back(std::move(above[taken]));
  };
  for (size_t k = 0; k < impl_->subtrees.size(); ++k) take_until(impl_->parts[2 * k], impl_->subtrees[k].at);
  take_until(impl_->parts.back(), above.size());
}

NoteWalk::~NoteWalk() = default;

size_t NoteWalk::part_count() const { return impl_->parts.size(); }

std::optional<size_t> NoteWalk::walk_next() {
  const size_t p = impl_->next.fetch_add(1, std::memory_order_relaxed);
  if (p >= impl_->parts.size()) return std::nullopt;
  if (p % 2 == 1) impl_->parts[p] = impl_->walker->walk_subtree(impl_->subtrees[p / 2]);
  return p;
}

const std::vector<std::string>& NoteWalk::part(size_t p) const { return impl_->parts[p]; }
std::vector<std::string>& NoteWalk::part(size_t p) { return impl_->parts[p]; }

std::vector<std::string> NoteWalk::take_all() {
  size_t total = 0;
  for (const auto& part : impl_->parts) total += part.size();
  std::vector<std::string> out;
  out.reserve(total);
  for (auto& part : impl_->parts) {
    for (auto& p : part) out.push_back(std::move(p));
    part = {};
  }
  return out;
}

std::vector<std::string> walk_vault_note_paths(const std::filesystem::path& root,
                                               const std::filesystem::path& scope, WalkObserver* observer) {
  NoteWalk walk(root, scope, observer);
  parallel::for_each_index(walk.part_count(), [&](size_t) { walk.walk_next(); }, 1);
  return walk.take_all();
}

std::vector<std::filesystem::path> walk_vault_note_files(const std::filesystem::path& root,
                                                         const std::filesystem::path& scope) {
  std::vector<std::filesystem::path> out;
  for (auto& e : walk_vault_entries(root, scope, std::nullopt))
    if (e.is_note()) out.emplace_back(e.note().path);
  return out;
}

}  // namespace quillo::vault_files
