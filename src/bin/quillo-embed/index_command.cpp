/*
 * Brings a vault's embedding index up to date and reports how that went. The vault is resolved and
 * scanned into a snapshot, the index is opened, and the snapshot is handed over for embedding.
 * From then on this code only polls progress and status until the phase reads Finished. Progress
 * and diagnostics go to standard error and the final counts to standard output, and the result is
 * true only if nothing failed, stayed pending or raised an issue.
 */
#include "index_command.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/config/config.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/worker.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embed_cli::index {

namespace fs = std::filesystem;

Result<fs::path> resolve_vault(const std::optional<std::string>& given) {
  // Presence decides, not content: `--vault ""` does not fall back to the recent vault but fails
  // below as unusable.
  std::optional<std::string> path = given ? given : config::get_recent_vault_path();
  if (!path) return Error("no vault configured — open one in Quillo or pass --vault <path>");
  // An empty path is an invalid one here, not a missing one.
  auto resolved = path->empty() ? Result<quillo::fs::ResolvedFolder>(os_error(EINVAL)) : quillo::fs::resolve_folder(*path);
  // Only the text for the error code is shown, after the path as it was given; the next check can
  // name the resolved path.
  if (!resolved) return Error("vault " + *path + " is unusable: " + os_error_text(resolved.error().code()));
  if (!resolved->is_folder) return Error("vault " + resolved->path.string() + " is not a folder");
  return std::move(resolved->path);
}

Result<bool> run(const Args& args) {
  std::optional<std::string> vault_arg;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--vault") {
      auto v = option_value(args, i);
      if (!v) return std::move(v).error();
      vault_arg = std::move(*v);
    } else {
      return Error("unknown option `" + args[i] + "`");
    }
  }
  auto vault = resolve_vault(vault_arg);
  if (!vault) return std::move(vault).error();

  auto vault_index = vault_index::VaultIndex::build_scanned(*vault, print_line);
  auto snapshot = vault_index.snapshot();
  std::fprintf(stderr, "quillo-embed: indexing %s (%zu notes)\n", vault->c_str(), snapshot.size());

  // Another run holds this vault's index (a second `index` of the same vault): say so once,
  // then wait for it.
  auto opened = embeddings::VaultEmbeddingIndex::open(
      *vault,
      [] {
        std::fprintf(stderr, "quillo-embed: waiting for the other index run of this vault to finish\n");
        std::fflush(stderr);
      },
      print_line);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<embeddings::VaultEmbeddingIndex> index = std::move(*opened);
  std::fprintf(stderr, "quillo-embed: index at %s\n", index->db_path().c_str());
  // Queues the work and does not wait for it; a false answer is turned into an error here because
  // the loop below would have no pass to wait for.
  if (!embeddings::sync_snapshot(*index, snapshot)) return Error("the embedding worker is not running");

  // Every way the pass ends reads as finished (the reason goes into the status), so this wait
  // ends with the pass.
  for (;;) {
    // Sleeping first means that even a pass with nothing to do takes half a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto [done, total, phase] = index->progress();
    embeddings::EmbeddingStatus s = index->status();
    // Picks the most specific item known: a note chunk, then an image, then a note. The reference
    // points into s, so s has to stay alive until the line is printed.
    const std::optional<std::string>& item =
        s.current_note_chunk ? s.current_note_chunk : s.current_image ? s.current_image : s.current_note;
    if (item) {
      std::fprintf(stderr, "quillo-embed: %llu/%llu — %s\n", (unsigned long long)done, (unsigned long long)total,
                   item->c_str());
    } else {
      std::fprintf(stderr, "quillo-embed: %llu/%llu\n", (unsigned long long)done, (unsigned long long)total);
    }
    // Tested after printing, so the last progress line shows the finished state.
    if (phase == embeddings::EmbeddingPhase::Finished) break;
  }

  // Reads the state afresh, since the loop's copies are out of scope here.
  auto [done, total, phase] = index->progress();
  embeddings::EmbeddingStatus s = index->status();
  std::printf("notes indexed:  %llu\n", (unsigned long long)index->note_count());
  std::printf("note chunks:    %llu\n", (unsigned long long)index->note_chunk_count());
  std::printf("images:         %llu\n", (unsigned long long)index->image_count());
  std::printf("chunks failed:  %llu\n", (unsigned long long)s.note_chunks_failed);
  std::printf("images failed:  %llu\n", (unsigned long long)s.images_failed);
  if (auto summary = s.unsupported_images_summary()) std::printf("%s\n", summary->c_str());
  for (const auto& issue : s.issues) std::printf("issue: %s — %s\n", issue.label.c_str(), issue.message.c_str());
  std::fflush(stdout);

  // The checks run from the broadest cause to the narrowest and stop at the first that applies, so
  // a disabled index reports its reason rather than the pending items it left behind.
  if (s.disabled_reason) {
    std::fprintf(stderr, "quillo-embed: %s\n", s.disabled_reason->c_str());
    return false;
  }
  uint64_t failed = s.images_failed + s.note_chunks_failed;
  if (failed != 0) {
    std::fprintf(stderr, "quillo-embed: %llu item(s) could not be embedded\n", (unsigned long long)failed);
    return false;
  }
  // The comparison also keeps total - done from dropping below zero; 7 done of 10 reports 3
  // pending.
  if (done < total) {
    std::fprintf(stderr, "quillo-embed: %llu of %llu items are still pending\n", (unsigned long long)(total - done),
                 (unsigned long long)total);
    return false;
  }
  // Reached when every item was handled, yet issues alone still make the command return false.
  if (!s.issues.empty()) {
    std::fprintf(stderr, "quillo-embed: finished with %zu issue(s)\n", s.issues.size());
    return false;
  }
  return true;
}

}  // namespace quillo::embed_cli::index
