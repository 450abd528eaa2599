/*
 * Reads entries of a vault through an open handle on its root folder, and refuses links, special
 * files, other devices and files over the size limit. open records the root's device and inode;
 * parent, current and metadata first compare them with what the root path names now, then check
 * the relative path. current opens the parent folder and lets read_entry_at open, hash and recheck
 * the entry. Finished reads are kept in cache_ with the stamp they were taken under, for calls
 * that allow the cache. metadata walks the path piece by piece without hashing, and current also
 * uses it to explain an ENOTDIR.
 */
#include "quillo/filesystem/safe_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "quillo/base/fs.hpp"
#include "quillo/filesystem/hash.hpp"

namespace quillo::filesystem {

namespace {

// Returns at least one piece, even for an empty path, so back() on the result is valid. The pieces
// are views into path, which has to outlive them.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace

FileStamp FileStamp::of(const struct stat& st) {
  FileStamp s;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  // The change time is kept beside the modification time because a program can set the latter back
  // to an old value, while the former moves on with such a call.
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.nlink = static_cast<std::uint64_t>(st.st_nlink);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  return s;
}

nlohmann::ordered_json disk_entry_json(const DiskEntry& e) {
  nlohmann::ordered_json j;
  j["path"] = e.path;
  j["directory"] = e.directory;
  j["hash"] = e.hash;
  j["size"] = e.size;
  j["modified"] = e.modified;
  j["inode"] = e.inode;
  j["device"] = e.device;
  return j;
}

// A file name on Linux may hold bytes that are not UTF-8. The replace handler writes a replacement
// character for them, where dump would throw by default.
std::string to_json(const DiskEntry& e) {
  return disk_entry_json(e).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads the keys that disk_entry_json writes, and each is required, so the two functions have to
// change together.
Status read_json(const json::Value& v, DiskEntry& out) {
  return json::read_whole(out, [&](DiskEntry& e) {
    return json::read_record(v, "struct DiskEntry",
                             {json::required("path", e.path),
                              json::required("directory", e.directory),
                              json::required("hash", e.hash), json::required("size", e.size),
                              json::required("modified", e.modified),
                              json::required("inode", e.inode),
                              json::required("device", e.device)});
  });
}

Result<SafeRoot> SafeRoot::open(const std::filesystem::path& root) {
  auto entry = fs::stat_path(root, false);
  if (!entry.ok()) return std::move(entry).error();
  if (!S_ISDIR(entry->st_mode)) return Error("The vault must be a local folder");
  auto folder = fs::RootFolder::open_exact(root);
  if (!folder.ok()) return std::move(folder).error();
  // The identity is taken from the opened folder, not from the stat of the path above, so it
  // belongs to the handle this object keeps even if the path was changed between the two steps.
  auto opened = folder->folder("");
  if (!opened.ok()) return std::move(opened).error();
  auto st = opened->stat();
  if (!st.ok()) return std::move(st).error();
  return SafeRoot(root, std::move(*folder), static_cast<std::uint64_t>(st->st_dev),
                  static_cast<std::uint64_t>(st->st_ino));
}

// The root path can come to name another folder, for instance when a drive is unmounted and its
// bare mount point shows through. The device or inode then differs from the one recorded by open.
Status SafeRoot::check_root() const {
  auto st = fs::stat_path(root_, false);
  if (!st.ok()) return std::move(st).error().context("The vault drive is not available");
  if (!S_ISDIR(st->st_mode) || static_cast<std::uint64_t>(st->st_dev) != device_ ||
      static_cast<std::uint64_t>(st->st_ino) != inode_)
    return Error("The vault folder changed or its drive is missing");
  return {};
}

Status SafeRoot::check_kind(const struct stat& st) const {
  // A regular file passes only with a link count of 1, so hard links are refused like symbolic
  // ones. Folders are exempt, as their count commonly grows with their subfolders.
  bool ok = S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
  if (!ok) return Error("Sync cannot read links or special files");
  if (static_cast<std::uint64_t>(st.st_dev) != device_)
    return Error("Sync cannot cross mounted folders");
  if (!S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kSyncFileLimit)
    return Error("This file is larger than the 256 MB sync limit");
  return {};
}

Result<std::pair<fs::Folder, std::string>> SafeRoot::parent(std::string_view path,
                                                          bool create_missing) {
  QUILLO_TRY(check_root());
  QUILLO_TRY(validate_path(path));
  return open_parent(path, create_missing);
}

// Expects a path that has passed validate_path, as it checks nothing itself. For "a/b/c.md" it
// opens a/b and returns it with "c.md"; for "c.md" the folder part stays empty and the root folder
// is used.
Result<std::pair<fs::Folder, std::string>> SafeRoot::open_parent(std::string_view path, bool create_missing) {
  auto pieces = split(path);
  std::filesystem::path folder;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) folder /= std::string(pieces[i]);
  auto current = folder_.folder(folder, create_missing ? std::optional<mode_t>(0700) : std::nullopt);
  // A link on the way counts as "not a folder": current() then tells a link from a file.
  if (!current.ok()) return current.error().is(ELOOP) ? os_error(ENOTDIR) : std::move(current).error();
  return std::make_pair(std::move(*current), std::string(pieces.back()));
}

// name is looked up in folder, while path is the cache key and goes into the entry, so both must
// mean the same file.
Result<DiskEntry> SafeRoot::read_entry_at(const fs::Folder& folder, const std::string& name,
                                          std::string_view path, bool use_cache) {
  std::string key(path);
  if (use_cache) {
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      auto st = folder.stat(name, false);
      if (!st.ok()) return std::move(st).error();
      // The cached entry counts only while a new stat gives an equal stamp; otherwise the file is
      // read again below and its cache slot overwritten.
      if (FileStamp::of(*st) == it->second.first) return it->second.second;
    }
  }
  // O_NOFOLLOW makes the open fail if the name is a link. O_NONBLOCK keeps it from waiting for a
  // writer on a FIFO, which check_kind then refuses on the open descriptor.
  auto opened = folder.open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!opened.ok()) return std::move(opened).error();
  const fs::UniqueFd fd = std::move(*opened);
  struct stat first;
  if (::fstat(fd.get(), &first) != 0) return os_error(errno);
  QUILLO_TRY(check_kind(first));
  const bool dir = S_ISDIR(first.st_mode);
  std::string digest;
  if (!dir) {
    auto h = hash_descriptor(fd.get(), "File exceeds the sync limit");
    if (!h.ok()) return std::move(h).error();
    digest = std::move(*h);
  }
  struct stat second;
  // Stat again after hashing: if the stamp moved meanwhile, the digest may mix old and new
  // content, so it is neither returned nor cached.
  if (::fstat(fd.get(), &second) != 0) return os_error(errno);
  // The mode is compared whole, like the cached stamp, so a permission change counts as well.
  if (FileStamp::of(first) != FileStamp::of(second)) return Error(kScanChangedMessage);
  DiskEntry entry;
  entry.path = key;
  entry.directory = dir;
  entry.hash = std::move(digest);
  entry.size = dir ? 0 : static_cast<std::uint64_t>(first.st_size);
  entry.modified = first.st_mtim.tv_sec;
  entry.inode = static_cast<std::uint64_t>(first.st_ino);
  entry.device = static_cast<std::uint64_t>(first.st_dev);
  cache_[key] = {FileStamp::of(first), entry};
  return entry;
}

Result<std::optional<DiskEntry>> SafeRoot::current(std::string_view path) {
  // Only a missing entry, or a file where a folder was expected, means "nothing there"; a root
  // or path refusal stands whatever its code.
  QUILLO_TRY(check_root());
  QUILLO_TRY(validate_path(path));
  // Uses open_parent and not parent, because both checks have already run and their errors must
  // not reach the code tests below. The read bypasses the cache but still refreshes it.
  auto parent = open_parent(path, false);
  Result<DiskEntry> entry = parent.ok()
      ? read_entry_at(parent->first, parent->second, path, false)
      : Result<DiskEntry>(std::move(parent).error());
  if (entry.ok()) return std::optional<DiskEntry>(std::move(*entry));
  const Error& failure = entry.error();
  if (failure.is(ENOENT)) return std::optional<DiskEntry>();
  if (failure.is(ENOTDIR)) {
    // For "a/b" where "a" is a plain file, metadata returns empty and the entry counts as absent.
    // Where "a" is a link, metadata fails and its error is returned. If metadata does find
    // something, the first failure stands.
    auto meta = metadata(path);
    if (!meta.ok()) return std::move(meta).error();
    if (!meta->has_value()) return std::optional<DiskEntry>();
  }
  return std::move(entry).error();
}

Result<std::optional<struct stat>> SafeRoot::metadata(std::string_view path) {
  using Out = std::optional<struct stat>;
  QUILLO_TRY(check_root());
  QUILLO_TRY(validate_path(path));
  auto pieces = split(path);
  // Each component is opened, whatever its kind, so that its kind is checked on the open file.
  auto current = folder_.folder("");
  if (!current.ok()) return std::move(current).error();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto opened = current->open(pieces[i], O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!opened.ok()) {
      if (opened.error().is(ENOENT)) return Out();
      return std::move(opened).error();
    }
    fs::UniqueFd fd = std::move(*opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return os_error(errno);
    // Applies to the folders on the way too, so a mount point in the middle of the path is
    // refused, not only one at its end.
    QUILLO_TRY(check_kind(st));
    if (i + 1 == pieces.size()) return Out(st);
    // A plain file before the last piece: nothing can lie below it, so the path names nothing.
    if (!S_ISDIR(st.st_mode)) return Out();
    *current = fs::Folder(std::move(fd));
  }
  return Out();
}

}  // namespace quillo::filesystem
