/*
 * Brings the vector shard files in a vault folder in line with the in-memory embedding cache. The
 * loop in run_exporter holds the newest export description and decides on each wake whether an
 * export is due. A due export goes through build_shards, which groups and encodes the cache's
 * notes and images by path hash, and then write_shards, which compares the bytes with the files on
 * disk and takes the vault write lock only when something differs. Only a complete export is
 * recorded as done, so a failed one or one stopped by the budget is tried again later.
 */
#include "export_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "quillo/base/error.hpp"
#include "quillo/base/exact_mode.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/filesystem/exclusion.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/filesystem/write_lock.hpp"

namespace quillo::smart_search_export {

namespace fs = std::filesystem;
namespace ssv = smart_search_vectors;
using embeddings::uint128;
using quillo::fs::RootFolder;
using quillo::fs::UniqueFd;

namespace {

// A shard holds note paths and previews: what the exporter makes is its owner's alone, whatever
// the umask, as the notes it copies from may be.
constexpr mode_t kShardMode = 0600;
constexpr mode_t kShardFolderMode = 0700;

// 2^63 - 1, the largest value that a signed 64-bit integer can hold.
constexpr uint64_t kMaxStamp = 9223372036854775807ull;

// The comparison is made in 128 bits, before narrowing: a plain cast would wrap, turning 2^64 + 5
// into 5 and making a very late stamp look very early.
uint64_t capped_stamp(uint128 ns) { return ns > kMaxStamp ? kMaxStamp : static_cast<uint64_t>(ns); }

// Holds line numbers at the 32-bit maximum instead of wrapping: 4294967296 becomes 4294967295,
// where a cast would give 0.
uint32_t capped_line(uint64_t line) {
  return line > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(line);
}

bool excluded(std::string_view relative, const std::vector<std::string>& folders) {
  return engine::is_excluded(relative, folders);
}

// One shard file to write. `bytes` points into the map given to write_shards, which must stay
// unchanged until the writes are over. `existed` marks a shard that already has a file with other
// bytes; when the budget stops the export, that file is removed.
struct PlannedWrite {
  uint16_t id;
  const std::string* bytes;
  bool existed;
};

// The file `rel` names holds exactly these bytes (opened without waiting and without following a
// link there).
bool same_file_bytes(const RootFolder& vault, const fs::path& rel, const std::string& bytes) {
  // The expected length is also the size limit, so a longer file is turned down at the open
  // without being read. A failure here counts as "differs", which costs no more than a rewrite.
  auto opened = vault.open_regular(rel, quillo::fs::Links::not_last, bytes.size());
  if (!opened) return false;
  auto same = quillo::fs::holds_exactly(opened->fd.get(), bytes);
  return same && *same;
}

// Removes a file of the vault (`shown` is its path for messages); one that is already gone is fine.
Status remove_file(const RootFolder& vault, const fs::path& rel, const fs::path& shown) {
  auto removed = vault.remove(rel);
  if (removed.ok() || removed.error().is(ENOENT)) return {};
  return write_failure("remove", shown, removed.error().code());
}

// Writes the whole file under a temporary name, syncs it and renames it into place, so that a
// shard under its final name is never a torn one. `folder` is the shards' folder in the vault,
// `shown` its path for messages.
Status write_shard_file(const RootFolder& vault, const fs::path& folder, const fs::path& shown, uint16_t id,
                        const std::string& bytes) {
  const std::string name = ssv::shard_file_name(id);
  const fs::path tmp = folder / (name + ".tmp");
  const fs::path tmp_shown = shown / (name + ".tmp");
  const fs::path final_shown = shown / name;
  // An interrupted export can leave a temporary file of this name. It goes first, so that neither
  // its bytes nor its mode carry over into the new shard.
  QUILLO_TRY(remove_file(vault, tmp, tmp_shown));
  auto dir = vault.folder(folder);
  if (!dir) return write_failure("write", tmp_shown, dir.error().code());
  auto opened = quillo::fs::create_with_mode(*dir, name + ".tmp", O_WRONLY | O_NOFOLLOW, kShardMode);
  if (!opened) return write_failure("write", tmp_shown, opened.error().code());
  UniqueFd fd = std::move(*opened);
  if (auto written = quillo::fs::write_all_and_sync(fd.get(), bytes); !written)
    return write_failure("write", tmp_shown, written.error().code());
  // Closed before the rename and checked, since a close can still report a failed write. After an
  // error up to here the old shard stays under its final name, and the temporary file is removed
  // by a later write_shards.
  if (auto closed = fd.close(); !closed) return write_failure("write", tmp_shown, closed.error().code());
  auto renamed = vault.rename(tmp, folder / name);
  if (!renamed.ok()) return write_failure("rename", final_shown, renamed.error().code());
  return {};
}

// Asks for the folder's renames and removals to reach the disk. A failure is ignored: the files
// themselves are already in place by then.
void sync_folder(const RootFolder& vault, const fs::path& folder) {
  if (auto opened = vault.folder(folder)) (void)opened->sync();
}

}  // namespace

Error write_failure(std::string_view operation, const fs::path& path, int error) {
  return Error("could not " + std::string(operation) + " " + utf8::lossy(path.native()) + ": " + os_error_text(error),
               error);
}

// With neither "." nor "/" allowed, the name stays a single component below the base folder:
// "../x" is refused. The ranges are spelled out so that the locale has no say.
bool usable_folder_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// Compares whole components, not text: "/vault2/a.md" is not under "/vault", though it starts with
// the same letters. Empty components, such as the one a trailing slash leaves, are skipped, so
// root "/v/" and path "/v/a/b.md" give "a/b.md".
std::optional<std::string> vault_relative(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!utf8::is_valid(p->native())) return std::nullopt;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Picks the shard, 0 to 1023, from the path alone, so a note keeps its shard whatever else the
// cache holds. The multiplication is meant to wrap at 64 bits. An empty path would keep the
// starting value, whose low 10 bits are 0x325, shard 805.
uint16_t shard_id(std::string_view relative_path) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : relative_path) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<uint16_t>(h & 0x3ff);
}

// Model and dimensions are set only when the shard is first made. The reference stays valid while
// other shards are added, as std::map does not move its elements.
ssv::VectorShard& shard_entry(ShardMap& shards, std::string_view relative_path) {
  auto [it, inserted] = shards.try_emplace(shard_id(relative_path));
  if (inserted) {
    it->second.model = embeddings::kModel;
    it->second.dimensions = embeddings::kDimensions;
  }
  return it->second;
}

// A chunk without a vector is still exported with its heading, preview and lines; its vector is
// then left as VectorChunk makes it.
ssv::VectorChunk vector_chunk(const embeddings::CachedNoteChunkEmbedding& chunk) {
  ssv::VectorChunk out;
  out.heading = chunk.heading.value_or("");
  out.preview = chunk.preview;
  out.line_start = capped_line(chunk.line_start);
  out.line_end = capped_line(chunk.line_end);
  if (chunk.vector) out.vector = ssv::quantize(*chunk.vector);
  return out;
}

std::optional<BuiltShards> build_shards(const embeddings::SharedEmbeddingCache& cache, const fs::path& vault_root,
                                        const std::vector<std::string>& excluded_folders) {
  BuiltShards built;
  // The generation is taken in the same read as the contents, so the two belong together. Encoding
  // happens inside it too, so the read lasts for the whole build.
  bool ok = cache.read([&](const embeddings::EmbeddingCache& c) {
    built.generation = c.generation;
    ShardMap shards;
    for (const auto& [path, chunks] : c.notes) {
      if (chunks.empty()) continue;
      auto rel = vault_relative(path, vault_root);
      if (!rel || excluded(*rel, excluded_folders)) continue;
      ssv::VectorNote note;
      note.path = *rel;
      // The note's stamp is the newest among its chunks: chunks stamped 5 and 9 give 9.
      uint128 newest = 0;
      std::vector<const embeddings::CachedNoteChunkEmbedding*> sorted;
      for (const auto& ch : chunks) {
        newest = std::max(newest, ch.note_mtime_ns);
        sorted.push_back(&ch);
      }
      // Sorts pointers, as the cache is only being read here. Chunks with the same index keep
      // their stored order.
      std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->chunk_index < b->chunk_index; });
      note.stamp = capped_stamp(newest);
      for (auto* ch : sorted) note.chunks.push_back(vector_chunk(*ch));
      shard_entry(shards, *rel).notes.push_back(std::move(note));
    }
    for (const auto& [path, image] : c.images) {
      auto rel = vault_relative(path, vault_root);
      if (!rel || excluded(*rel, excluded_folders)) continue;
      ssv::VectorImage out;
      out.path = *rel;
      for (const auto& n : image.note_paths) {
        auto note_rel = vault_relative(n, vault_root);
        if (note_rel && !excluded(*note_rel, excluded_folders)) out.note_paths.push_back(std::move(*note_rel));
      }
      // A fixed order makes the same set of notes encode to the same bytes; otherwise write_shards
      // would see a change and rewrite the shard.
      std::sort(out.note_paths.begin(), out.note_paths.end());
      out.stamp = capped_stamp(image.mtime_ns);
      if (image.vector) out.vector = ssv::quantize(*image.vector);
      shard_entry(shards, *rel).images.push_back(std::move(out));
    }
    for (const auto& [id, shard] : shards) built.bytes.emplace(id, ssv::encode(shard));
  });
  if (!ok) return std::nullopt;
  return built;
}

Status check_real_folder(const RootFolder& vault, const fs::path& rel, const fs::path& shown) {
  // lstat looks at a link itself, so a link to a folder fails the directory test below.
  auto st = vault.lstat(rel);
  if (!st) {
    if (st.error().is(ENOENT)) return {};
    return write_failure("check", shown, st.error().code());
  }
  if (S_ISDIR(st->st_mode)) return {};
  return Error(utf8::lossy(shown.native()) + " is not a folder", ENOTDIR);
}

Status ensure_real_folder(const RootFolder& vault, const fs::path& rel, const fs::path& shown) {
  // Made where missing (its parent is there), never through a link: one there is refused like
  // any other file.
  auto parent = vault.folder(rel.parent_path());
  // If the parent cannot be opened, its error is passed on as `made`, so the checks below handle
  // both failures.
  auto made = parent ? quillo::fs::folder_with_mode(*parent, rel.filename().native(), kShardFolderMode)
                     : std::move(parent);
  if (made) return {};
  if (made.error().is(ELOOP) || made.error().is(ENOTDIR))
    return Error(utf8::lossy(shown.native()) + " is not a folder", ENOTDIR);
  return write_failure("create", shown, made.error().code());
}

Result<bool> write_shards(const fs::path& vault_root, const std::string& folder_name,
                          const std::map<uint16_t, std::string>& shards,
                          const std::optional<std::pair<uint64_t, uint64_t>>& budget) {
  const fs::path base = vault_root / kBaseFolder;
  const fs::path target = base / folder_name;
  const fs::path base_rel = kBaseFolder;
  const fs::path target_rel = base_rel / folder_name;
  auto opened = RootFolder::open(vault_root);
  if (!opened) {
    // A vault that is gone holds no shards: nothing to do, or nothing that can be written.
    if (shards.empty()) return true;
    // The lock is tried only to choose the error: a vault that cannot be locked is reported as
    // that, otherwise the failed open is reported as a failed create.
    auto lock = filesystem::vault_write_lock(vault_root);
    if (!lock)
      return Error("could not lock the vault for writing: " + lock.error().to_string(), lock.error().code());
    return write_failure("create", base, opened.error().code());
  }
  const RootFolder& vault = *opened;
  QUILLO_TRY(check_real_folder(vault, base_rel, base));
  QUILLO_TRY(check_real_folder(vault, target_rel, target));

  // Plan before locking: compare what is there with what would be written.
  std::vector<PlannedWrite> writes;
  std::vector<std::string> removals;  // names in the target folder
  std::vector<bool> seen(ssv::kShardCount, false);
  auto listed = vault.folder(target_rel);
  if (listed) {
    std::vector<std::pair<std::string, unsigned char>> entries;
    auto read = listed->list([&](std::string_view name, unsigned char type) { entries.emplace_back(name, type); });
    if (!read) return write_failure("list", target, read.error().code());
    for (const auto& [name, type] : entries) {
      if (!utf8::is_valid(name)) continue;
      bool regular = type == DT_REG;
      // Some file systems list entries without a type, so these are looked up one by one. An entry
      // that vanished since the listing is skipped.
      if (type == DT_UNKNOWN) {
        auto st = listed->stat(name, false);
        if (!st) {
          if (st.error().is(ENOENT)) continue;
          return write_failure("list", target, st.error().code());
        }
        regular = S_ISREG(st->st_mode);
      }
      if (!regular) continue;
      const std::string_view n = name;
      // The length test keeps the subtraction from wrapping on short names. Only temporary files
      // named after a shard are removed; other files in the folder are left alone.
      if (n.size() > 4 && n.substr(n.size() - 4) == ".tmp" && ssv::shard_from_file_name(n.substr(0, n.size() - 4))) {
        removals.emplace_back(name);
        continue;
      }
      auto id = ssv::shard_from_file_name(n);
      if (!id) continue;
      seen[*id] = true;
      auto it = shards.find(*id);
      if (it == shards.end()) {
        removals.emplace_back(name);
      } else if (!same_file_bytes(vault, target_rel / name, it->second)) {
        writes.push_back({*id, &it->second, true});
      }
    }
  } else if (!listed.error().is(ENOENT)) {
    return write_failure("list", target, listed.error().code());
  }
  for (const auto& [id, bytes] : shards) {
    if (!seen[id]) writes.push_back({id, &bytes, false});
  }

  bool done = true;
  if (budget && budget->second != 0) {
    unsigned __int128 total = 0;
    for (const auto& w : writes) total += w.bytes->size();
    // New bytes may bring usage to at most nine tenths of the capacity. With 850 of 1000 used, 50
    // more bytes pass (900) and 60 do not (910 > 900). Rewritten shards count in full, without
    // credit for the file they replace. The sums use 128 bits so that they cannot overflow, and an
    // export with only removals passes.
    if (total > 0 && budget->first + total > static_cast<unsigned __int128>(budget->second) * 9 / 10) {
      for (const auto& w : writes)
        if (w.existed) removals.push_back(ssv::shard_file_name(w.id));
      writes.clear();
      done = false;
    }
  }
  if (writes.empty() && removals.empty()) return done;

  auto lock = filesystem::vault_write_lock(vault_root);
  if (!lock)
    return Error("could not lock the vault for writing: " + lock.error().to_string(), lock.error().code());
  // Checked again under the lock, since the folders may have changed while the plan was made
  // without it.
  QUILLO_TRY(check_real_folder(vault, base_rel, base));
  QUILLO_TRY(check_real_folder(vault, target_rel, target));
  if (!writes.empty()) {
    QUILLO_TRY(ensure_real_folder(vault, base_rel, base));
    QUILLO_TRY(ensure_real_folder(vault, target_rel, target));
  }
  // The first failure ends the export and leaves the shards already renamed in place. The next
  // export compares again and writes only what still differs.
  for (const auto& w : writes) QUILLO_TRY(write_shard_file(vault, target_rel, target, w.id, *w.bytes));
  for (const auto& r : removals) QUILLO_TRY(remove_file(vault, target_rel / r, target / r));
  sync_folder(vault, target_rel);
  return done;
}

bool FailurePrinter::print(const Error& failure) {
  std::pair<std::string, int> key{failure.to_string(), failure.code()};
  if (last_ == key) return false;
  report_line(report_, "Smart Search export failed: " + key.first);
  last_ = std::move(key);
  return true;
}

void run_exporter(std::shared_ptr<ExportChannel> queue, fs::path vault_root,
                  std::shared_ptr<embeddings::SharedEmbeddingCache> cache,
                  std::shared_ptr<embeddings::EmbeddingProgressState> progress, Report report) {
  // The last complete export. While both the cache generation and the description still match it,
  // there is nothing to do.
  struct Record {
    uint64_t generation;
    SyncExport description;
  };
  std::optional<SyncExport> held;
  // The earliest time of the next export; the clock's epoch lets a new destination export at once.
  std::chrono::steady_clock::time_point next_export{};
  std::optional<Record> record;
  FailurePrinter printer(std::move(report));

  for (;;) {
    std::optional<SyncExport> message;
    // The timeout matters as much as the messages: a changed cache sends none, so it is noticed at
    // one of these wakes.
    channel::RecvStatus st = queue->recv_timeout(message, kWakeInterval);
    if (st == channel::RecvStatus::Closed) break;
    if (st == channel::RecvStatus::Received) {
      // Only the newest queued description counts; older ones are dropped.
      while (queue->try_recv(message) == channel::RecvStatus::Received) {
      }
      // Another folder or other exclusions export without waiting for the interval. A change of
      // budget alone waits its turn.
      bool restart = message && (!held || message->folder_name != held->folder_name ||
                                 message->excluded_folders != held->excluded_folders);
      held = std::move(message);
      if (restart) next_export = {};
    } else if (!held) {
      continue;
    }

    if (!held || !usable_folder_name(held->folder_name)) continue;
    if (progress->phase.load(std::memory_order_relaxed) == static_cast<uint8_t>(embeddings::EmbeddingPhase::Running))
      continue;
    uint64_t generation = 0;
    if (!cache->read([&](const embeddings::EmbeddingCache& c) { generation = c.generation; })) continue;
    if (record && record->generation == generation && record->description == *held) continue;
    auto now = std::chrono::steady_clock::now();
    if (now < next_export) continue;
    if (!embeddings::smart_search_enabled()) continue;
    // Set before the work, so a failing export also waits the full interval before its next try.
    // The skips above come earlier and do not use it up.
    next_export = now + kExportInterval;

    auto built = build_shards(*cache, vault_root, held->excluded_folders);
    if (!built) continue;
    auto outcome = write_shards(vault_root, held->folder_name, built->bytes, held->budget);
    if (!outcome) {
      printer.print(outcome.error());
    } else if (*outcome) {
      // Records the generation that was built, not the one read above, as the cache may have moved
      // on in between.
      record = Record{built->generation, *held};
      printer.clear();
    }
  }
  queue->receiver_done();
}

}  // namespace quillo::smart_search_export
