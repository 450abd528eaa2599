#include "folder_listing.hpp"

#include <dirent.h>

#include <cerrno>

#include "path_text.hpp"

namespace quillo::link_index {

FolderListing list_folder(const std::string& canonical_root, const std::string& folder, const std::string* canonical_path,
                          const vault_files::FolderList* walked) {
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
  auto canonical = canonical_path ? std::optional<std::string>(*canonical_path) : canonical_text(canonical_root, folder);
  if (!canonical) return out;
  out.canonical = std::move(*canonical);
  out.listed = true;
  return out;
}

}  // namespace quillo::link_index
