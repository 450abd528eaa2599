#pragma once
// The tag index and the link index of one vault, kept in step with its markdown notes: built
// from a full walk, updated from the vault index's change batches and from the server's own
// writes, moves and deletions. Which files are notes is the vault walk's decision alone.
// Not safe for concurrent use.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillo/link_index/link_index.hpp"
#include "quillo/tag_index/tag_index.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::aux_index {

struct AuxChange {
  bool tags_changed = false;  // the tag set of at least one note changed
  bool changed = false;       // a note was indexed, re-read, moved or dropped (or removed a note)
  void merge(const AuxChange& o) {
    tags_changed = tags_changed || o.tags_changed;
    changed = changed || o.changed;
  }
  bool operator==(const AuxChange&) const = default;
};

// What the two indexes keep of one note's text. Pure: safe on any thread.
struct NoteParse {
  std::vector<std::string> tags;
  link_index::ParsedLinks links;
  // `link_index::title_hashes` of the note's key, when its reader made them.
  std::optional<link_index::TitleHashes> title;
};
NoteParse parse_note(std::string_view text);
// The same into `out`, whose memory serves again: what it held before is replaced.
void parse_note(std::string_view text, NoteParse& out);

class VaultAuxIndex {
 public:
  // Reads every note that the walk admits; unreadable ones are left out.
  static VaultAuxIndex build(const std::filesystem::path& root);
  // The same from notes that the caller walked and read: every readable note of the vault's
  // walk, in walk order, goes through `add`, then `finish` gives the index.
  class Builder {
   public:
    explicit Builder(const std::filesystem::path& root);
    // Keeps nothing of `parse`: the caller may free it where it likes.
    void add(std::string_view key, const NoteParse& parse);
    // The folder listings of the walk whose notes are added, for the link filing in `finish`.
    void use_walk_listings(std::shared_ptr<const vault_files::WalkListings> listings);
    VaultAuxIndex finish() &&;

   private:
    std::unique_ptr<VaultAuxIndex> index_;
  };

  // A change of the root itself or of any ".gitignore" in the vault invalidates everything.
  bool requires_rebuild(const vault_index::VaultChanges& changes) const;
  AuxChange apply_changes(const vault_index::VaultChanges& changes);
  // The server wrote `text` to the note at `path`.
  AuxChange update_note(const std::string& path, std::string_view text);
  // A note or folder moved.
  AuxChange rename_path(const std::string& old_path, const std::string& new_path);
  // A note or folder was deleted; `changed` tells whether it covered a tracked note.
  AuxChange remove_path(const std::string& path);
  // Tracked notes at or below `path`, component-wise.
  std::vector<std::string> tracked_paths_under(const std::string& path) const;

  const std::filesystem::path& root() const { return root_; }
  const tag_index::TagIndex& tags() const { return tag_index_; }
  const link_index::LinkIndex& links() const { return link_index_; }

 private:
  VaultAuxIndex(std::filesystem::path root, std::shared_ptr<link_index::TextPool> names);
  // Reads the note and indexes it; nothing when the read fails.
  std::optional<AuxChange> reread(const std::string& key);
  AuxChange index_text(const std::string& key, std::string_view text);

  std::filesystem::path root_;
  std::string root_text_;
  tag_index::TagIndex tag_index_;
  link_index::LinkIndex link_index_;
};

// The whole note at `path` (below `root`, the normalised text of the vault `vault` opened) as
// UTF-8 text, reached as the walk reaches it (through no link) and read only when it is a
// regular file, or nothing.
std::optional<std::string> read_note_text(const quillo::fs::RootFolder& vault, const std::string& root,
                                          const std::string& path);

// A note of a walk as an open takes it in, through one open file: its candidate for the note
// index (nothing when its metadata cannot be read or it is no regular markdown file), and
// whether `text` now holds its text as `read_note_text` gives it (never without a candidate;
// `text` is the caller's, so that one buffer serves many notes). The note is reached through
// `vault` as `read_note_text` reaches it; `root` is the normalised root text.
struct OpenedNote {
  std::optional<vault_index::IndexedEntryCandidate> entry;
  bool text = false;
};
OpenedNote open_note(const quillo::fs::RootFolder& vault, const std::string& root, const std::string& path,
                     std::string& text);
// `open_note` for each of `count` notes (at most `kOpenBatch`) at once: `paths[k]` into
// `texts[k]` and `out[k]`, with the same results, in far fewer system calls where the system
// can batch them.
inline constexpr size_t kOpenBatch = 16;
void open_notes(const quillo::fs::RootFolder& vault, const std::string& root, const std::string* paths, size_t count,
                std::string* texts, OpenedNote* out);

}  // namespace quillo::aux_index
