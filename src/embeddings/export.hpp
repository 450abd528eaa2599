#pragma once
// What the owner of a writable Smart Search index hands its shard exporter: where to write the
// vector shards that the app reads from the vault, and what to leave out.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillo/channel/bounded_channel.hpp"

namespace quillo::smart_search_export {

// What and where to export.
struct SyncExport {
  std::optional<std::pair<uint64_t, uint64_t>> budget;  // (bytes used, byte capacity)
  std::string folder_name;                               // the shard folder inside ".quillo-smart-search"
  std::vector<std::string> excluded_folders;             // vault-relative
  bool operator==(const SyncExport&) const = default;
};

// A present description (re)starts exporting, an absent one stops it.
using ExportChannel = channel::BoundedChannel<std::optional<SyncExport>>;

}  // namespace quillo::smart_search_export
