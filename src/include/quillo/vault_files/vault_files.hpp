#pragma once
// The vault walk: the one place that decides which folders and notes of a vault exist.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace quillo::vault_files {

// A UTC date-time with nanosecond precision.
using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

struct VaultFolder {
  std::filesystem::path path;
};

struct VaultNote {
  std::string path;    // absolute path text (invalid UTF-8 replaced by U+FFFD)
  std::string title;   // file stem; empty when the name has none
  std::string folder;  // parent relative to the root with "/" separators; empty for the root
  std::optional<Timestamp> modified;
  std::optional<Timestamp> created;
};

struct VaultEntry {
  using Folder = VaultFolder;
  using Note = VaultNote;
  std::variant<Folder, Note> value;

  bool is_folder() const { return value.index() == 0; }
  bool is_note() const { return value.index() == 1; }
  const Folder& folder() const { return std::get<0>(value); }
  const Note& note() const { return std::get<1>(value); }
  // The path as text: the folder's native bytes or the note's path text.
  const std::string& path_text() const {
    return is_folder() ? folder().path.native() : note().path;
  }
};

// True when the final name's extension is "md" or "markdown" (ASCII case ignored). A leading "."
// of the name does not start an extension.
bool is_markdown_path(const std::filesystem::path& path);
// The same for a path's text, without making a path of it.
bool is_markdown_path_text(std::string_view path);

// Folders and notes below `scope` (a path inside `root`, or `root`), sorted component-wise.
// `max_depth` counts components below `scope` (1 = direct children). Never fails.
std::vector<VaultEntry> walk_vault_entries(const std::filesystem::path& root,
                                           const std::filesystem::path& scope,
                                           std::optional<size_t> max_depth);

// The notes of an unlimited walk, as paths, in walk order.
std::vector<std::filesystem::path> walk_vault_note_files(const std::filesystem::path& root,
                                                         const std::filesystem::path& scope);

// One entry of a listed folder: its name, and its type as a `DT_` value (an entry of unknown
// type is looked up: DT_REG, DT_DIR, DT_LNK, or DT_FIFO for anything else).
struct ListedEntry {
  std::string_view name;
  unsigned char type;
};

// Told of the folders of a walk as it goes, from the walk's threads, several at once.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // `folder` is about to be listed.
  virtual void entering(const std::string& folder) { (void)folder; }
  // `folder`, found in a listed folder, is not entered: hidden, ignored, or refused by name.
  virtual void passing(const std::string& folder) { (void)folder; }
  // What `folder` holds, "." and ".." aside, ascending by name.
  virtual void listed(const std::string& folder, const std::vector<ListedEntry>& entries) {
    (void)folder;
    (void)entries;
  }
};

// What one folder held when it was listed: its entries' names and types (as in ListedEntry),
// ascending by name.
struct FolderList {
  struct Entry {
    uint32_t begin;
    uint32_t size;
    unsigned char type;
  };
  std::string names;  // one after the other
  std::vector<Entry> entries;
  std::string_view name(const Entry& e) const { return std::string_view(names).substr(e.begin, e.size); }
  const Entry* find(std::string_view name) const;
};

// Keeps what each folder held as a walk listed it, for a reader that would soon list the same
// folders again.
class WalkListings final : public WalkObserver {
 public:
  void listed(const std::string& folder, const std::vector<ListedEntry>& entries) override;
  // The listing of `folder`, named as the walk names it; nothing when the walk did not list it.
  const FolderList* find(std::string_view folder) const;

 private:
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::mutex mu_;
  std::unordered_map<std::string, FolderList, TextHash, std::equal_to<>> folders_;
};

// The same notes as path texts, without reading their metadata, for a caller that reads it
// itself (and leaves out a note whose metadata cannot be read, as the walk does).
std::vector<std::string> walk_vault_note_paths(const std::filesystem::path& root,
                                               const std::filesystem::path& scope,
                                               WalkObserver* observer = nullptr);

// The same walk in parts that any threads walk, several at once: the parts' paths, part after
// part, are `walk_vault_note_paths`'s list. Making it lists the top of the vault (the root and
// the folders in it) on the calling thread; each folder below those is a part of its own, and
// the notes found above them make the parts between.
class NoteWalk {
 public:
  NoteWalk(const std::filesystem::path& root, const std::filesystem::path& scope, WalkObserver* observer = nullptr);
  ~NoteWalk();
  NoteWalk(const NoteWalk&) = delete;
  NoteWalk& operator=(const NoteWalk&) = delete;

  size_t part_count() const;
  // Walks the part after those taken by earlier calls and returns its number; nothing when
  // every part is taken. Parts are taken in order; one listed already is returned at once.
  std::optional<size_t> walk_next();
  // A part's paths, once a `walk_next` has returned it. The caller may take the paths out.
  const std::vector<std::string>& part(size_t p) const;
  std::vector<std::string>& part(size_t p);
  // Every path in walk order, once each part is walked; the parts are left empty.
  std::vector<std::string> take_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// --- Path helpers shared by the vault modules -------------------------------------------------

// Lexically normalised path text: repeated and trailing "/" and "." components dropped.
std::string normalize_path_text(std::string_view path);

// Orders paths component by component, each compared by bytes; a prefix comes first.
// Both arguments must be normalised.
int compare_paths(std::string_view a, std::string_view b);

// True when `path` equals `base` or lies below it, component-wise (both normalised).
bool path_starts_with(std::string_view path, std::string_view base);

// The rest of `path` below `root` (both normalised; "" for the root itself), the path by which
// the vault object reaches a walked note; nothing when `path` is not below `root`.
std::optional<std::string_view> path_below(std::string_view path, std::string_view root);

// Number of components of a normalised path ("/" alone counts as one).
size_t path_component_count(std::string_view path);

// Converts seconds and nanoseconds since the epoch to a Timestamp.
Timestamp timestamp_from(int64_t seconds, uint32_t nanoseconds);

}  // namespace quillo::vault_files
