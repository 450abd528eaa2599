/*
 * Writes the embedding protocol's requests, replies and status as single lines of JSON and reads
 * them back, and holds the paths of its socket, lock and log. An envelope with an id surrounds a
 * payload whose shape depends on the method, so payload types convert to and from JSON values, and
 * only the envelope writers produce finished lines. Readers bound the number of values before
 * parsing. Vectors travel inside the payloads as base64 text of their raw float bytes.
 */
#include "quillo/embed_ipc/embed_ipc.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "quillo/base/fs.hpp"
#include "quillo/base/base64.hpp"
#include "quillo/base/dirs.hpp"
#include "quillo/base/enum_names.hpp"
#include "quillo/base/json_convert.hpp"

namespace quillo::embed_ipc {

using ojson = nlohmann::ordered_json;

std::filesystem::path socket_path() { return dirs::app_folder() / "embed.sock"; }

// The suffix goes onto the whole file name and replaces no extension: "embed.sock" gives
// "embed.sock.lock" in the same folder.
std::filesystem::path lock_path(const std::filesystem::path& socket) {
  std::filesystem::path p = socket;
  p += ".lock";
  return p;
}

std::filesystem::path log_path() { return dirs::app_folder() / "quillo-embed.log"; }

// Walks up to the nearest ancestor that exists, then creates what was missing on the way. With
// only /a present, /a/b/c collects c and b, then makes b before c. Folders that already exist keep
// their mode, and an empty path creates nothing.
Status create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    if (quillo::fs::stat_path(p)) break;
    missing.push_back(p);
    // The root is its own parent, so without this stop the walk would never end there; a relative
    // path ends at the empty parent instead.
    if (p == p.parent_path()) break;
  }
  // Outermost first, since mkdir makes one level only. EEXIST is accepted because another process
  // may create the same folder after the check above. The umask can only take bits away from 0700,
  // so no new folder is open to others.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return os_error(errno);
  return {};
}

namespace {
// The same tables serve writing and reading, so a changed spelling changes both directions at once
// and no longer matches a peer built with the old one.
constexpr EnumName<Instruction> kInstructionNames[] = {{"query", Instruction::Query},
                                                       {"document", Instruction::Document}};
constexpr EnumName<Priority> kPriorityNames[] = {{"query", Priority::Query}, {"index", Priority::Index}};
constexpr EnumName<HelperState> kHelperStateNames[] = {
    {"loading", HelperState::Loading}, {"ready", HelperState::Ready}, {"failed", HelperState::Failed}};
}  // namespace

std::string_view name(Instruction v) { return name_of(kInstructionNames, v, "document"); }
std::string_view name(Priority v) { return name_of(kPriorityNames, v, "index"); }
std::string_view name(HelperState v) { return name_of(kHelperStateNames, v, "loading"); }

Status read_json(const json::Value& v, Instruction& out) { return json::read_enum(v, out, kInstructionNames); }
Status read_json(const json::Value& v, Priority& out) { return json::read_enum(v, out, kPriorityNames); }
Status read_json(const json::Value& v, HelperState& out) { return json::read_enum(v, out, kHelperStateNames); }

namespace {
// Compact output escapes control characters within strings, so the line feed added at the end is
// the only one and marks the end of the message. The strict handler throws on text that is not
// UTF-8, which becomes an error here.
Result<std::string> dump_line(const ojson& j) {
  try {
    std::string out = j.dump(-1, ' ', false, ojson::error_handler_t::strict);
    out.push_back('\n');
    return out;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}
}  // namespace

Result<EmbedRequest> read_request(std::string_view line) {
  // Counted on the raw text, so an oversized request is refused before a document is built from
  // it.
  if (json::values_exceed(line, kMaxLineValues))
    return Error("the request holds more than " + std::to_string(kMaxLineValues) + " values");
  auto doc = json::parse(line);
  if (!doc) return std::move(doc).error();
  EmbedRequest r;
  QUILLO_TRY(json::read_record(*doc, "struct EmbedRequest",
                               {json::required("id", r.id), json::required("method", r.method),
                                json::field("params", r.params)}));
  return r;
}

// Null params are written out, not dropped: id 7 with "status" gives
// {"id":7,"method":"status","params":null} and a line feed.
Result<std::string> request_line(uint64_t id, std::string_view method, const ojson& params) {
  ojson j = ojson::object();
  j["id"] = id;
  j["method"] = method;
  j["params"] = params;
  return dump_line(j);
}

Result<EmbedResponse> read_response(std::string_view line) {
  if (json::values_exceed(line, kMaxLineValues))
    return Error("the reply holds more than " + std::to_string(kMaxLineValues) + " values");
  auto doc = json::parse(line);
  if (!doc) return std::move(doc).error();
  EmbedResponse r;
  json::Value result;
  QUILLO_TRY(json::read_record(*doc, "struct EmbedResponse",
                               {json::required("id", r.id), json::field("result", result),
                                json::field("error", r.error)}));
  // A null result counts as absent, so a reply with a null result and no error leaves both members
  // empty.
  if (!result.is_null()) r.result = std::move(result);
  return r;
}

Result<std::string> response_line(uint64_t id, const std::optional<ojson>& result,
                                  const std::optional<std::string>& error) {
  ojson j = ojson::object();
  j["id"] = id;
  if (result) j["result"] = *result;
  if (error) j["error"] = *error;
  return dump_line(j);
}

ojson EmbedTextsParams::to_json() const {
  ojson j = ojson::object();
  j["instruction"] = name(instruction);
  j["texts"] = texts;
  j["priority"] = name(priority);
  return j;
}
Status read_json(const json::Value& v, EmbedTextsParams& out) {
  // Filled locally and moved out only on success, so a failed read leaves the caller's value
  // untouched.
  EmbedTextsParams p;
  QUILLO_TRY(json::read_record(v, "struct EmbedTextsParams",
                               {json::required("instruction", p.instruction), json::required("texts", p.texts),
                                json::required("priority", p.priority)}));
  out = std::move(p);
  return {};
}

ojson EmbedImagesParams::to_json() const {
  ojson j = ojson::object();
  j["paths"] = paths;
  j["priority"] = name(priority);
  return j;
}
Status read_json(const json::Value& v, EmbedImagesParams& out) {
  EmbedImagesParams p;
  QUILLO_TRY(json::read_record(v, "struct EmbedImagesParams",
                               {json::required("paths", p.paths), json::required("priority", p.priority)}));
  out = std::move(p);
  return {};
}

ojson EmbedTextsResult::to_json() const {
  ojson j = ojson::object();
  j["vectors"] = vectors;
  return j;
}
Status read_json(const json::Value& v, EmbedTextsResult& out) {
  EmbedTextsResult r;
  QUILLO_TRY(json::read_record(v, "struct EmbedTextsResult", {json::required("vectors", r.vectors)}));
  out = std::move(r);
  return {};
}

namespace {
// Empty entries become null instead of being skipped, so that index i means the same image in both
// lists. If the second of two images fails, vectors end in null and errors begin with null.
ojson slots(const std::vector<std::optional<std::string>>& list) {
  ojson a = ojson::array();
  for (const auto& s : list) a.push_back(s ? ojson(*s) : ojson(nullptr));
  return a;
}
}  // namespace

ojson EmbedImagesResult::to_json() const {
  ojson j = ojson::object();
  j["vectors"] = slots(vectors);
  j["errors"] = slots(errors);
  return j;
}
Status read_json(const json::Value& v, EmbedImagesResult& out) {
  EmbedImagesResult r;
  QUILLO_TRY(json::read_record(v, "struct EmbedImagesResult",
                               {json::required("vectors", r.vectors), json::required("errors", r.errors)}));
  out = std::move(r);
  return {};
}

ojson HelperStatus::to_json() const {
  ojson j = ojson::object();
  j["state"] = name(state);
  if (error) j["error"] = *error;
  j["model"] = model;
  j["dimensions"] = dimensions;
  j["device"] = device;
  j["dtype"] = dtype;
  j["pid"] = pid;
  j["protocol_version"] = protocol_version;
  j["queued_query_jobs"] = queued_query_jobs;
  j["queued_index_jobs"] = queued_index_jobs;
  j["uptime_secs"] = uptime_secs;
  j["idle_secs"] = idle_secs;
  return j;
}
Status read_json(const json::Value& v, HelperStatus& out) {
  HelperStatus s;
  // Everything but the error is required, including the protocol version. A member added here as
  // required makes the status of an older helper unreadable, and the client then fails before it
  // can compare versions and replace that helper.
  QUILLO_TRY(json::read_record(
      v, "struct HelperStatus",
      {json::required("state", s.state), json::field("error", s.error), json::required("model", s.model),
       json::required("dimensions", s.dimensions), json::required("device", s.device),
       json::required("dtype", s.dtype), json::required("pid", s.pid),
       json::required("protocol_version", s.protocol_version), json::required("queued_query_jobs", s.queued_query_jobs),
       json::required("queued_index_jobs", s.queued_index_jobs), json::required("uptime_secs", s.uptime_secs),
       json::required("idle_secs", s.idle_secs)}));
  out = std::move(s);
  return {};
}

// Each float becomes four bytes, lowest first, whatever the host's byte order: 1.0 has the bits
// 0x3F800000 and is stored as 00 00 80 3F.
std::string encode_vector(const std::vector<float>& values) {
  std::string bytes(values.size() * 4, '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    uint32_t bits;
    std::memcpy(&bits, &values[i], 4);
    for (int k = 0; k < 4; ++k) bytes[i * 4 + k] = char((bits >> (8 * k)) & 0xFF);
  }
  return base64::encode(bytes);
}

Result<std::vector<float>> decode_vector(std::string_view text, uint32_t dimensions) {
  Result<std::string> bytes = base64::decode_strict(text);
  if (!bytes) return Error("The embedding helper sent an unreadable vector: " + bytes.error().to_string() + ".");
  // Widened before multiplying so that the product cannot wrap; 1024 dimensions need 4096 bytes.
  // The exact match also keeps the indexing below within the data.
  const uint64_t expected = uint64_t(dimensions) * 4;
  if (bytes->size() != expected)
    return Error("The embedding helper sent " + std::to_string(bytes->size()) + " bytes of vector, expected " +
                 std::to_string(expected) + " for " + std::to_string(dimensions) + " dimensions.");
  std::vector<float> out(dimensions);
  // Read as unsigned, since a signed char of 0x80 or more would extend its sign into the higher
  // bytes of the combined value.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                    uint32_t(p[4 * i + 3]) << 24;
    // An exponent of all ones means infinity or NaN: 0x7F800000 is refused, 0x3F800000 passes. One
    // such value rejects the whole vector.
    if ((bits & 0x7F800000u) == 0x7F800000u)
      return Error("The embedding helper sent a vector with a non-finite value at index " + std::to_string(i) + ".");
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

}  // namespace quillo::embed_ipc
