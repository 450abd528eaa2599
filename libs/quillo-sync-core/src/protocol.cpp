/*
 * Turns protocol error kinds into texts and general errors, checks the paths that protocol data
 * carries, and reads protocol records from JSON. parse_manifest hands its text to the JSON layer,
 * and the read_json overloads list the fields of the manifest and of records such as those nested
 * in it. Checking a path is a separate step: none of the readers here calls validate_path.
 */
#include "quillo/protocol/protocol.hpp"

#include "quillo/base/utf8.hpp"

namespace quillo::protocol {

const char* message(Error kind) {
  switch (kind) {
    case Error::Io: return "stream I/O failed";
    case Error::Invalid: return "invalid protocol data";
    case Error::Limit: return "protocol limit exceeded";
    case Error::Crypto: return "cryptographic verification failed";
    case Error::Unauthorized: return "unauthorized device";
    case Error::Checkpoint: return "checkpoint mismatch";
    case Error::Expired: return "request expired";
    case Error::Replay: return "request nonce already used";
    case Error::MissingKey: return "key generation unavailable";
  }
  // Reached only by a value that matches no case above, such as one cast from an integer.
  return "invalid protocol data";
}

// Keeps the kind's number as the code within kProtocolErrors, so a caller can test for a kind
// without comparing texts.
quillo::Error to_error(Error kind) {
  return quillo::Error(message(kind), kProtocolErrors, static_cast<int>(kind));
}

// Works on bytes, not characters: the first loop looks for control characters, the second walks
// the pieces between slashes. Each refusal gives the same Invalid error, so the result does not
// tell which rule failed.
Status validate_path(std::string_view path) {
  const auto invalid = [] { return to_error(Error::Invalid); };
  if (path.empty() || path.size() > 4096) return invalid();
  if (path.front() == '/') return invalid();
  if (path.find_first_of(":\\") != std::string_view::npos) return invalid();
  // Paths are text: bytes that are not UTF-8 cannot be a protocol path either.
  if (!utf8::is_valid(path)) return invalid();
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto b = static_cast<unsigned char>(path[i]);
    if (b < 0x20 || b == 0x7F) return invalid();
    // U+0080..U+009F are encoded as C2 80..C2 9F.
    if (b == 0xC2 && i + 1 < path.size()) {
      // The lead byte alone decides nothing: C2 85 is refused here, while C2 A0 passes.
      auto c = static_cast<unsigned char>(path[i + 1]);
      if (c >= 0x80 && c <= 0x9F) return invalid();
    }
  }
  for (std::size_t start = 0;;) {
    std::size_t end = path.find('/', start);
    std::string_view piece =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Doubled and trailing slashes show up as empty pieces. For "a/" the second round starts at 2,
    // the size of the path, where substr still returns an empty view.
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > 255) return invalid();
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

Status read_json(const json::Value& v, ObjectRef& out) {
  return json::read_whole(out, [&](ObjectRef& r) {
    return json::read_record(
        v, "struct ObjectRef",
        {json::required("id", r.id),
         json::required("hash", r.hash),
         json::required("size", r.size)},
        {.allow_array = true, .deny_unknown = true});
  });
}

Status read_json(const json::Value& v, Ciphertext& out) {
  return json::read_whole(out, [&](Ciphertext& c) {
    return json::read_record(
        v, "struct Ciphertext",
        {json::required("nonce", c.nonce),
         json::required("ciphertext", c.ciphertext)},
        {.allow_array = true, .deny_unknown = true});
  });
}

Status read_json(const json::Value& v, FileKind& out) {
  return json::read_enum(v, out,
                         {{"file", FileKind::File},
                          {"directory", FileKind::Directory},
                          {"deleted", FileKind::Deleted}});
}

Status read_json(const json::Value& v, Manifest& out) {
  return json::read_whole(out, [&](Manifest& m) {
    // With allow_array the order of this list is also the order of the elements in the array form,
    // so moving a field changes what such arrays mean. text_snapshot is the one field that may be
    // absent.
    return json::read_record(
        v, "struct Manifest",
        {json::required("path", m.path), json::required("kind", m.kind),
         json::required("modified_at_ns", m.modified_at_ns), json::required("size", m.size),
         json::required("content_hash", m.content_hash),
         json::field("text_snapshot", m.text_snapshot), json::required("parents", m.parents),
         json::required("chunks", m.chunks), json::required("wrapped_key", m.wrapped_key)},
        {.allow_array = true, .deny_unknown = true});
  });
}

Result<Manifest> parse_manifest(std::string_view text) { return json::from_text<Manifest>(text); }

}  // namespace quillo::protocol
