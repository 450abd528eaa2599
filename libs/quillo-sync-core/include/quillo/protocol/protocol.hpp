#pragma once
// Sync protocol records (revision manifests and their parts), the protocol path rule and the
// protocol's error kinds.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/sync/uuid.hpp"

namespace quillo::protocol {

// The protocol's kinds of failure; each has one fixed text and no cause.
enum class Error {
  Io,
  Invalid,
  Limit,
  Crypto,
  Unauthorized,
  Checkpoint,
  Expired,
  Replay,
  MissingKey,
};

// The kinds as error codes (the enumerators' values).
inline constexpr ErrorSpace kProtocolErrors{"protocol"};

// The kind's fixed text, e.g. "invalid protocol data".
const char* message(Error kind);
// The general error value whose message is the kind's text and whose code is the kind in
// kProtocolErrors.
quillo::Error to_error(Error kind);

// The protocol's rule for a vault-relative path: a path it refuses is Error::Invalid.
Status validate_path(std::string_view path);

// A list of at most N elements; reading more fails with "limit".
template <class T, std::size_t N>
struct Bounded {
  std::vector<T> items;
  bool operator==(const Bounded&) const = default;
};

// A reference to one stored object.
struct ObjectRef {
  sync::Uuid id;
  std::array<std::uint8_t, 32> hash{};
  std::uint32_t size = 0;
  bool operator==(const ObjectRef&) const = default;
};

// A sealed blob; only its form is read here.
struct Ciphertext {
  std::array<std::uint8_t, 24> nonce{};
  Bounded<std::uint8_t, 131072> ciphertext;
  bool operator==(const Ciphertext&) const = default;
};

enum class FileKind { File, Directory, Deleted };

// One revision of one vault entry.
struct Manifest {
  std::string path;
  FileKind kind = FileKind::File;
  std::int64_t modified_at_ns = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> content_hash{};
  bool text_snapshot = false;
  Bounded<sync::Uuid, 32> parents;
  Bounded<ObjectRef, 256> chunks;
  Ciphertext wrapped_key;
  bool operator==(const Manifest&) const = default;
};

// Reads a manifest from text holding exactly one JSON value (whitespace may follow). Unknown
// keys are refused.
Result<Manifest> parse_manifest(std::string_view text);

// Readers of the record parts (found by argument-dependent lookup from the JSON reader).
Status read_json(const json::Value& v, ObjectRef& out);
Status read_json(const json::Value& v, Ciphertext& out);
Status read_json(const json::Value& v, FileKind& out);
Status read_json(const json::Value& v, Manifest& out);

template <class T, std::size_t N>
Status read_json(const json::Value& v, Bounded<T, N>& out) {
  if (!v.is_array()) return json::invalid_type(v, "bounded sequence");
  std::vector<T> list;
  for (const json::Value& item : v.items()) {
    T element{};
    QUILLO_TRY(json::read(item, element));
    if (list.size() == N) return json::error_at("limit", item.begin());
    list.push_back(std::move(element));
  }
  out.items = std::move(list);
  return {};
}

}  // namespace quillo::protocol
