#pragma once
// The one shared record of a running helper, held by the main thread, the model thread, the idle
// thread and every connection thread until the process exits, and what they all use to speak
// and to end the process.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "job_queue.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::serve {

using Clock = std::chrono::steady_clock;

enum class ModelState { Loading, Ready, Failed };

// Lock order: `lifecycle`, then `model_mutex` or `activity_mutex` (never those two together).
struct Helper {
  JobQueues jobs;
  std::filesystem::path socket_path;
  Clock::time_point started = Clock::now();
  uint64_t idle_timeout_secs = 120;
  std::string device_name, dtype_name;
  // Serialises every decision that admits a connection or ends the process.
  std::mutex lifecycle;
  std::mutex model_mutex;
  ModelState model_state = ModelState::Loading;
  std::string failure;  // the load's failure sentence, when failed
  std::atomic<uint64_t> dimensions{embed_ipc::kDimensions};
  std::mutex activity_mutex;
  Clock::time_point last_activity = started;
  std::atomic<unsigned> active_connections{0};
  std::atomic<uint64_t> queued_query_jobs{0}, queued_index_jobs{0};
  ::quillo::fs::UniqueFd lock_file;  // locked while open, so until the exit
  std::atomic<bool> draining{false}, stopping{false};

  std::optional<std::string> load_failure();
  ModelState state();
  // Embedding activity now.
  void touch();
  uint64_t idle_secs();
  std::atomic<uint64_t>& counter(embed_ipc::Priority p) {
    return p == embed_ipc::Priority::Query ? queued_query_jobs : queued_index_jobs;
  }
  void remove_socket();
};

// "quillo-embed: " + line on standard error, flushed.
void say(const std::string& line);
// Ends the process with status 0 from any thread, without running destructors under the other
// threads' feet.
[[noreturn]] void exit_now();
// Deletes the file only when it is a socket: the path may have been pointed at something else
// (refused with "it is not a socket, so it is left alone"). A missing file is no failure.
Status remove_socket_file(const std::filesystem::path& p);

}  // namespace quillo::serve
