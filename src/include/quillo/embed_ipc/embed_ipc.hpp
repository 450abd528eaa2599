#pragma once
// What the embedding helper and its clients agree on: where the socket, its lock and the helper
// log live, the records that cross the socket (one compact JSON object per line, keys in the
// order written here), and the text form of a vector.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"

namespace quillo::embed_ipc {

inline constexpr uint32_t kProtocolVersion = 2;
inline constexpr const char* kModelName = "pplx-embed-v2-context-0.6b";
inline constexpr uint32_t kDimensions = 1024;
// A request line, its line feed included.
inline constexpr size_t kMaxRequestLine = 4194304;
// Texts or paths in one request.
inline constexpr size_t kMaxItems = 64;
// Values (keys and items included) one request or reply line may hold: far more than any record
// of the protocol takes, and it bounds the reader's tree at a small multiple of the line
// whatever the line holds.
inline constexpr size_t kMaxLineValues = 1024;

// <app folder>/embed.sock (the app folder is "./quillo" when no home is known). Touches nothing.
std::filesystem::path socket_path();
// The socket path with ".lock" added to its last component.
std::filesystem::path lock_path(const std::filesystem::path& socket);
// <app folder>/quillo-embed.log, whatever socket a helper serves.
std::filesystem::path log_path();
// Creates `folder` and its missing ancestors owner-only (0700): the app folder holds the helper's
// socket, lock and log. Folders that exist are left as they are.
Status create_private_folders(const std::filesystem::path& folder);

enum class Instruction { Query, Document };
enum class Priority { Query, Index };
enum class HelperState { Loading, Ready, Failed };

std::string_view name(Instruction v);  // "query", "document"
std::string_view name(Priority v);     // "query", "index"
std::string_view name(HelperState v);  // "loading", "ready", "failed"
Status read_json(const json::Value& v, Instruction& out);
Status read_json(const json::Value& v, Priority& out);
Status read_json(const json::Value& v, HelperState& out);

// The methods, in the order the helper lists them.
inline constexpr const char* kMethods[] = {"status", "embed_texts", "embed_images", "shutdown", "shutdown_if_idle"};

// One request line: {"id", "method", "params"}; a missing "params" reads as null.
struct EmbedRequest {
  uint64_t id = 0;
  std::string method;
  json::Value params;
};
Result<EmbedRequest> read_request(std::string_view line);
// Compact JSON and "\n". Fails only for params that cannot be written (text that is not UTF-8).
Result<std::string> request_line(uint64_t id, std::string_view method, const nlohmann::ordered_json& params);

// One reply line: {"id", "result"?, "error"?}. A null "result" or "error" reads as absent.
struct EmbedResponse {
  uint64_t id = 0;
  std::optional<json::Value> result;
  std::optional<std::string> error;
};
Result<EmbedResponse> read_response(std::string_view line);
// Compact JSON and "\n"; an absent member is left out, not written as null.
Result<std::string> response_line(uint64_t id, const std::optional<nlohmann::ordered_json>& result,
                                  const std::optional<std::string>& error);

struct EmbedTextsParams {
  Instruction instruction = Instruction::Query;
  std::vector<std::string> texts;
  Priority priority = Priority::Query;
  nlohmann::ordered_json to_json() const;
};
Status read_json(const json::Value& v, EmbedTextsParams& out);

struct EmbedImagesParams {
  std::vector<std::string> paths;
  Priority priority = Priority::Index;
  nlohmann::ordered_json to_json() const;
};
Status read_json(const json::Value& v, EmbedImagesParams& out);

struct EmbedTextsResult {
  std::vector<std::string> vectors;
  nlohmann::ordered_json to_json() const;
};
Status read_json(const json::Value& v, EmbedTextsResult& out);

// One slot per path in each list: the vector text or null, and null or the failure sentence.
struct EmbedImagesResult {
  std::vector<std::optional<std::string>> vectors;
  std::vector<std::optional<std::string>> errors;
  nlohmann::ordered_json to_json() const;
};
Status read_json(const json::Value& v, EmbedImagesResult& out);

struct HelperStatus {
  HelperState state = HelperState::Loading;
  std::optional<std::string> error;  // only when failed
  std::string model = kModelName;
  uint64_t dimensions = kDimensions;
  std::string device;
  std::string dtype;
  uint32_t pid = 0;
  uint32_t protocol_version = kProtocolVersion;
  uint64_t queued_query_jobs = 0;
  uint64_t queued_index_jobs = 0;
  uint64_t uptime_secs = 0;
  uint64_t idle_secs = 0;
  nlohmann::ordered_json to_json() const;
};
Status read_json(const json::Value& v, HelperStatus& out);

// Little-endian binary32 values as padded standard base64; "" for no values.
std::string encode_vector(const std::vector<float>& values);
// The reverse, refusing (in this order) text that is not strict base64, a byte count other than
// 4 x dimensions, and an infinity or NaN (naming the first index).
Result<std::vector<float>> decode_vector(std::string_view text, uint32_t dimensions);

}  // namespace quillo::embed_ipc
