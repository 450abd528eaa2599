#include "image_discovery.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <unordered_set>

#include "quillo/base/ascii.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/base/utf8.hpp"
#include "note_chunks.hpp"
#include "read_in_order.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/notes/image_paths.hpp"
#include "quillo/notes/markdown.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/images/decode.hpp"
#include "quillo/vault_files/vault_files.hpp"

namespace quillo::embeddings {

namespace fs = std::filesystem;

namespace {

// The resolved images of a note's text, in order of first appearance.
std::vector<fs::path> scan_note_images(std::string_view text, const Result<quillo::fs::RootFolder>& vault,
                                       const fs::path& note_folder) {
  std::vector<fs::path> found;
  if (!vault) return found;
  std::unordered_set<std::string> seen;
  markdown::MarkdownParser parser;
  const std::optional<fs::path> folder(note_folder);
  for (std::string_view line : markdown::note_lines(text)) {
    // Every image reference starts with "![": other lines only move the parser on.
    if (line.find("![") == std::string_view::npos) {
      parser.skip_line(line);
      continue;
    }
    for (const markdown::Span& s : parser.parse_line(line).spans) {
      const auto* image = std::get_if<markdown::span::Image>(&s.kind);
      if (!image) continue;
      auto path = image_paths::resolve_image_path(image->path, *vault, folder);
      if (path && seen.insert(path->native()).second) found.push_back(std::move(*path));
    }
  }
  return found;
}

// What a note's read gives, apart from the run's state: its status path and its images, none
// when it could not be read.
struct ReadNote {
  std::string status_path;
  std::optional<std::vector<fs::path>> images;
};

std::optional<std::string> extension_of(const fs::path& path) {
  std::string ext = path.extension().native();
  if (ext.empty()) return std::nullopt;
  return ext.substr(1);
}

}  // namespace

std::optional<std::string_view> image_mime_type(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return std::nullopt;
  std::string lower = ascii::to_lower(*ext);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "webp") return "image/webp";
  return std::nullopt;
}

std::string unsupported_image_kind(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext || !utf8::is_valid(*ext)) return "unknown format";
  for (char& c : *ext) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return *ext;
}

std::vector<ImageAssetCandidate> collect_image_candidates(const std::vector<vault_index::IndexedEntry>& entries,
                                                          const fs::path& vault_root, NoteScanMap& scans,
                                                          EmbeddingStatusState& status) {
  std::unordered_set<std::string_view> live;
  live.reserve(entries.size());
  for (const auto& e : entries) live.insert(e.path);
  return collect_image_candidates(entries, LiveNotes(std::move(live)), vault_root, scans, status);
}

std::vector<ImageAssetCandidate> collect_image_candidates(const std::vector<vault_index::IndexedEntry>& entries,
                                                          const LiveNotes& live_notes, const fs::path& vault_root,
                                                          NoteScanMap& scans, EmbeddingStatusState& status) {
  const auto vault = quillo::fs::RootFolder::open(vault_root);
  const std::string root_text = vault_files::normalize_path_text(vault_root.native());

  std::vector<ImageAssetCandidate> candidates;
  // Image path -> candidate index; no index for an image rejected in this run.
  std::unordered_map<std::string, std::optional<size_t>> seen;

  // Every entry has a path of its own (the usual case): no entry's visit changes another's scan,
  // so each scan is looked up once, here (an element's address outlives a rehash).
  const bool distinct = live_notes.size() == entries.size();
  std::vector<NoteScanMap::value_type*> found(distinct ? entries.size() : 0);
  // The notes whose scan is stale now are read ahead on the workers. The scans are looked up on
  // all cores, a run of entries each: every look is a read of memory that no cache holds yet.
  std::vector<size_t> picked;
  std::vector<char> stale(entries.size());
  std::atomic<size_t> scanned{0};  // entries with a scan
  constexpr size_t kRun = 1024;
  parallel::for_each_index(
      (entries.size() + kRun - 1) / kRun,
      [&](size_t run) {
        size_t mine = 0;
        for (size_t i = run * kRun, end = std::min(entries.size(), i + kRun); i < end; ++i) {
          auto scan = scans.find(entries[i].path);  // a look only, safe beside the others
          mine += scan != scans.end();
          if (distinct && scan != scans.end()) found[i] = &*scan;
          stale[i] = scan == scans.end() || scan->second.stamp != entries[i].modified_ns;
        }
        scanned.fetch_add(mine, std::memory_order_relaxed);
      },
      1);
  for (size_t i = 0; i < entries.size(); ++i)
    if (stale[i]) picked.push_back(i);
  // The scans of notes that left go. When every entry has a path of its own and as many have a
  // scan as there are scans, none has left.
  if (!distinct || scanned.load() != scans.size())
    std::erase_if(scans, [&](const auto& kv) { return !live_notes.contains(kv.first); });

  auto read = [&](size_t i) {
    const auto& entry = entries[i];
    ReadNote r;
    r.status_path = vault_relative_status_path(entry.path, vault_root);
    // Read through the vault as the walk reaches the note: through no link.
    const auto rel = vault_files::path_below(entry.path, root_text);
    auto text = vault && rel && !rel->empty() ? vault->read_text(fs::path(*rel), quillo::fs::Links::none)
                                              : Result<std::string>(os_error(EINVAL));
    if (text) r.images = scan_note_images(*text, vault, fs::path(entry.path).parent_path());
    return r;
  };

  // The notes in a row that are current and show no image are recorded as scanned together, as
  // one note after the other would have been: only the paths that the status keeps are made.
  size_t quiet_from = 0, quiet = 0;
  auto record_quiet = [&] {
    status.record_current_notes_scanned(
        quiet, [&](size_t k) { return vault_relative_status_path(entries[quiet_from + k].path, vault_root); });
    quiet = 0;
  };
  constexpr size_t kQuietAtOnce = 4096;
  visit_entries_in_order<ReadNote>(entries.size(), picked, read, [&](size_t i, ReadNote* made) {
    const auto& entry = entries[i];
    NoteScanMap::value_type* scan = nullptr;
    if (distinct) {
      scan = found[i];
    } else if (auto it = scans.find(entry.path); it != scans.end()) {
      scan = &*it;
    }
    const bool stale = !scan || scan->second.stamp != entry.modified_ns;
    if (!stale && scan->second.image_paths.empty()) {
      // Nothing to read and no image to look at: the note is current and scanned at once.
      if (quiet == 0) quiet_from = i;
      if (++quiet == kQuietAtOnce) record_quiet();
      return;
    }
    record_quiet();
    std::string status_path =
        made ? std::move(made->status_path) : vault_relative_status_path(entry.path, vault_root);
    status.set_current_note(status_path);
    if (stale) {
      // Not read ahead: a small run, or an earlier entry of the same path made this one stale.
      ReadNote own;
      if (!made) made = &(own = read(i));
      if (!made->images) {
        scans.erase(entry.path);
        status.record_issue(entry.path, "Could not read note for image embedding discovery");
        status.record_note_scanned(status_path);
        return;
      }
      scan = &*scans.insert_or_assign(entry.path, NoteScan{entry.modified_ns, std::move(*made->images)}).first;
    }
    for (const fs::path& image : scan->second.image_paths) {
      auto [at, inserted] = seen.try_emplace(image.native());
      if (!inserted) {
        if (at->second) candidates[*at->second].note_paths.push_back(entry.path);
        continue;
      }
      auto mime = image_mime_type(image);
      if (!mime) {
        std::string kind = unsupported_image_kind(image);
        status.update([&](EmbeddingStatus& st) { saturating_add(st.unsupported_images[kind]); });
        continue;
      }
      auto metadata = vault ? vault->stat(image) : Result<struct stat>(Error("no vault"));
      if (!metadata) {
        status.record_issue(utf8::lossy(image.native()), "Could not read image metadata");
        continue;
      }
      const struct stat& st = *metadata;
      // A FIFO or a device would block or never end when it is read for its hash.
      if (!S_ISREG(st.st_mode)) {
        status.record_issue(utf8::lossy(image.native()), not_regular_file_message(image));
        continue;
      }
      if (st.st_mtim.tv_sec < 0) {
        status.record_issue(utf8::lossy(image.native()), "Could not read image mtime");
        continue;
      }
      ImageAssetCandidate c;
      c.path = image;
      c.mime_type = std::string(*mime);
      c.size_bytes = static_cast<uint64_t>(st.st_size);
      c.mtime_ns = static_cast<uint128>(st.st_mtim.tv_sec) * 1000000000u +
                   static_cast<uint128>(st.st_mtim.tv_nsec);
      c.note_paths.push_back(entry.path);
      at->second = candidates.size();
      candidates.push_back(std::move(c));
    }
    status.record_note_scanned(status_path);
  });
  record_quiet();
  for (auto& c : candidates) {
    std::sort(c.note_paths.begin(), c.note_paths.end());
    c.note_paths.erase(std::unique(c.note_paths.begin(), c.note_paths.end()), c.note_paths.end());
  }
  return candidates;
}

std::string not_regular_file_message(const fs::path& path) {
  return utf8::lossy(path.native()) + " is not a regular file.";
}

std::string image_too_large_message(const fs::path& path) {
  const std::string p = utf8::lossy(path.native());
  return "Embedding " + p + " failed: decoding " + p + ": " + images::file_too_large_text() + ".";
}

namespace {

// The image file at `path` opened as a regular file of at most `limit` bytes: without waiting, so
// that a FIFO put in the image's place cannot hold the open, and checked on the opened descriptor,
// so that nothing can be swapped in after the check.
Result<quillo::fs::RegularFile> regular_image(const fs::path& path, const quillo::fs::RootFolder& vault,
                                              uint64_t limit) {
  auto file = vault.open_regular(path, quillo::fs::Links::not_last, limit);
  if (!file && (file.error().is(EISDIR) || file.error().is(EINVAL))) return Error(not_regular_file_message(path), EINVAL);
  return file;
}

}  // namespace

Result<quillo::fs::UniqueFd> open_image(const fs::path& path, const quillo::fs::RootFolder& vault) {
  auto file = regular_image(path, vault, quillo::fs::kAnySize);
  if (!file) return std::move(file).error();
  return std::move(file->fd);
}

Result<std::string> image_sha256(const fs::path& path, const quillo::fs::RootFolder& vault) {
  const Error too_large(image_too_large_message(path), EFBIG);
  auto file = regular_image(path, vault, images::kMaxImageFileBytes);
  if (!file) return file.error().is(EFBIG) ? too_large : std::move(file).error();
  return filesystem::hash_descriptor(file->fd.get(), images::kMaxImageFileBytes, too_large);
}

}  // namespace quillo::embeddings
