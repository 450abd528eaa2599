#pragma once
// The folder listings that link resolution reads instead of asking the disk about each
// candidate path.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/vault_files/vault_files.hpp"

namespace quillo::link_index {

// Lets maps keyed by text be asked with a view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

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

// What one folder holds, read once (or as the vault walk listed it): entry names with their
// types, ascending by name; `listed` false when the folder could not be read (the caller then
// asks the disk itself).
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

// The listing of `folder` below the vault at `canonical_root`. `canonical`, when given, is the
// folder's canonical path, known from its parent; `walked`, when given, is what the folder held
// when the walk listed it.
FolderListing list_folder(const std::string& canonical_root, const std::string& folder,
                          const std::string* canonical_path = nullptr,
                          const vault_files::FolderList* walked = nullptr);

}  // namespace quillo::link_index
