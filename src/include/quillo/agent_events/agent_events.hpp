#pragma once
// Agent edit events: one small JSON file per agent change, spooled inside the vault for the
// app to pick up.

#include <cstdint>
#include <filesystem>
#include <string>

#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"

namespace quillo {

struct AgentEditEvent {
  std::string path;  // vault-relative, "/" separators
  std::string before;
  std::string after;
  std::string tool;
  std::uint64_t timestamp_ms = 0;  // since the epoch; 0 before it

  // Takes the texts and stamps the event with the current clock.
  static AgentEditEvent make(std::string path, std::string before, std::string after,
                             std::string tool);
};

namespace agent_events {

// <canonical vault>/.quillo-history/.agent-events (the vault as given when it cannot be
// canonicalised).
std::filesystem::path spool_dir(const std::filesystem::path& vault);

// Compact JSON with the keys in order path, before, after, tool, timestamp_ms.
std::string to_json(const AgentEditEvent& event);

// "<ns, 39 digits>-<pid>"; the file is this name plus ".json". A process never stamps two
// events alike: when the clock repeats or steps back, the stamp moves one nanosecond past the
// last one, so the byte order of the names stays the order of the events.
std::string event_name(unsigned __int128 nanoseconds, long pid);

// Writes one event file: a fresh temporary file, flushed, then moved to its final name without
// replacing anything.
Status emit(const std::filesystem::path& vault, const AgentEditEvent& event);
// The same into a vault the caller opened for its operation (named by its canonical path).
Status emit(const fs::RootFolder& vault, const AgentEditEvent& event);
// The same with the clock reading given (tests).
Status emit_at(const std::filesystem::path& vault, const AgentEditEvent& event,
               unsigned __int128 nanoseconds);

}  // namespace agent_events
}  // namespace quillo
