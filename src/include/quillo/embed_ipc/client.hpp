#pragma once
// EmbedClient: how any part of the system reaches the embedding helper. It finds the helper's
// socket, checks that the helper serves the right model, starts one (the quillo-embed program
// beside the running executable) when none answers, and sends embedding requests. One request
// per connection; nothing is held between calls. Every call blocks its thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::embed_ipc {

// What callers pass to ensure_ready.
inline constexpr auto kCommandReadyTimeout = std::chrono::seconds(120);
inline constexpr auto kIndexReadyTimeout = std::chrono::seconds(180);

using Vector = std::vector<float>;

class EmbedClient {
 public:
  // The default socket, the app's model folder and quillo-embed beside the running executable.
  EmbedClient();
  EmbedClient(std::filesystem::path socket_path, std::filesystem::path model_dir,
              std::optional<std::filesystem::path> helper_program);
  static EmbedClient with_socket_path(std::filesystem::path socket_path);

  const std::filesystem::path& socket_path() const { return socket_path_; }
  const std::filesystem::path& model_dir() const { return model_dir_; }
  const std::optional<std::filesystem::path>& helper_program() const { return helper_program_; }

  // One exchange: the reply's result, nothing when no helper answers at the socket (no file, or
  // nothing listening), or the error sentence (the helper's own error passes through unchanged).
  // A failed send, or a read that got no byte of the reply, carries its errno.
  // `opened`: files handed to the helper with the request (see embed_images).
  Result<std::optional<json::Value>> call(std::string_view method, const nlohmann::ordered_json& params,
                                          unsigned timeout_secs, const std::vector<int>& opened = {}) const;
  // An exchange reset before any byte of the reply (a helper that just crashed) is tried once
  // more, and counts as no helper when it is reset again.
  Result<std::optional<HelperStatus>> status() const;
  // True when a helper answered the request, false when none answers.
  Result<bool> shutdown() const;
  // A ready helper of the right model and protocol, started and waited for as needed; the
  // time-out bounds the wait for the model to load.
  Result<HelperStatus> ensure_ready(std::chrono::milliseconds timeout) const;
  // Starts a helper and returns its first status, whatever its state.
  Result<HelperStatus> start_helper() const;

  // One vector per text in order (decoded, not yet checked with embeddings::validate_vector).
  Result<std::vector<Vector>> embed_texts(Instruction instruction, const std::vector<std::string>& texts,
                                          Priority priority) const;
  // One slot per path in order, each the image's vector or the error whose message says why it
  // failed; relative paths are made absolute against the current folder.
  // `opened`, when given: one open file per path (the index opens its images beneath the vault),
  // handed to the helper with the request, which reads those in place of the paths.
  Result<std::vector<Result<Vector>>> embed_images(const std::vector<std::filesystem::path>& paths,
                                                  Priority priority, const std::vector<int>& opened = {}) const;

 private:
  // call with 300 s for a helper that must already run; checks the Smart Search switch first.
  Result<json::Value> call_running(std::string_view method, const nlohmann::ordered_json& params,
                                   const std::vector<int>& opened = {}) const;
  struct Spawned;
  Result<Spawned> spawn_helper() const;
  // Stops the failed helper `old` and starts one in its place, as for a helper of another model.
  Result<HelperStatus> replace_helper(const HelperStatus& old) const;
  // Whether the model folder or a file in it changed after the helper of `s` started.
  bool model_changed_since_start(const HelperStatus& s) const;

  std::filesystem::path socket_path_;
  std::filesystem::path model_dir_;
  std::optional<std::filesystem::path> helper_program_;
};

}  // namespace quillo::embed_ipc
