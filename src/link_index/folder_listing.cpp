#include "folder_listing.hpp"

#include <dirent.h>

#include "quillo/base/fs.hpp"

#include <cerrno>

#include "path_text.hpp"

namespace quillo::link_index {

FolderListing list_folder(const std::string& canonical_root, const std::string& folder, const std::string* canonical_path,
                          const vault_files::FolderList* walked) {
  FolderListing out;
  auto vault = quillo::fs::RootFolder::open_exact(canonical_root);
  if (!vault) return out;
  if (walked) {
    out.walked = walked;
  } else {
    // Listed through the vault, which follows a link only while it stays inside: a folder that
    // leads out is never listed (nor known to be missing).
    auto opened = vault->folder(folder, std::nullopt, quillo::fs::Links::inside);
    if (!opened) {
      out.missing = opened.error().is(ENOENT) || opened.error().is(ENOTDIR);
      return out;
    }
    auto& l = out.own;
    (void)opened->list([&](std::string_view n, unsigned char type) {
      l.entries.push_back({static_cast<uint32_t>(l.names.size()), static_cast<uint32_t>(n.size()), type});
      l.names += n;
    });
    std::sort(l.entries.begin(), l.entries.end(), [&l](const auto& a, const auto& b) { return l.name(a) < l.name(b); });
    l.names.shrink_to_fit();
    l.entries.shrink_to_fit();
  }
  auto canonical =
      canonical_path ? std::optional<std::string>(*canonical_path) : canonical_text(*vault, canonical_root, folder);
  if (!canonical) return out;
  out.canonical = std::move(*canonical);
  out.listed = true;
  return out;
}

}  // namespace quillo::link_index
