/*
 * Decodes the JSON arguments of the reading tools into typed request records, or into an
 * invalid-params error for the first field that does not fit. Each decoder makes sure it has an
 * object, reads fields by name with take_text and take_count, then checks that the required ones
 * were there. Keys it does not ask for are ignored.
 */
#include "pending_records.hpp"

namespace quillo::mcp {
namespace {

RpcError fail(const std::string& m) {
  return RpcError::invalid_params("failed to deserialize parameters: " + m);
}

// A missing key and a null both succeed and leave `out` unset; on false, `err` is filled.
bool take_text(const Json& args, const char* key, std::optional<std::string>& out, RpcError& err) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  if (!it->is_string()) {
    err = fail(std::string("invalid type for `") + key + "`, expected a string");
    return false;
  }
  out = it->get<std::string>();
  return true;
}

bool take_count(const Json& args, const char* key, std::optional<uint64_t>& out, RpcError& err) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return true;
  // A parsed 5 passes; -1, 5.0 and "5" do not.
  if (!it->is_number_unsigned()) {
    err = fail(std::string("invalid type for `") + key + "`, expected u64");
    return false;
  }
  out = it->get<uint64_t>();
  return true;
}

// Absent or null arguments count as an empty object, so list_notes can be called with none.
Json object_of(std::optional<Json>& a) {
  if (!a || a->is_null()) return Json::object();
  return std::move(*a);
}

}  // namespace

template <>
std::variant<ListNotesRequest, RpcError> decode_tool_arguments(std::optional<Json> a) {
  Json args = object_of(a);
  ListNotesRequest r;
  RpcError e;
  if (!take_text(args, "folder", r.folder, e) || !take_count(args, "limit", r.limit, e)) return e;
  return r;
}

template <class R>
static std::variant<R, RpcError> query_limit(std::optional<Json> a) {
  Json args = object_of(a);
  R r;
  RpcError e;
  std::optional<std::string> q;
  if (!take_text(args, "query", q, e) || !take_count(args, "limit", r.limit, e)) return e;
  // Comes after the type checks, so a `limit` of the wrong type is reported before a missing
  // `query`. An empty string counts as present.
  if (!q) return fail("missing field `query`");
  r.query = *q;
  return r;
}

template <>
std::variant<FindNotesRequest, RpcError> decode_tool_arguments(std::optional<Json> a) {
  return query_limit<FindNotesRequest>(std::move(a));
}
template <>
std::variant<SearchNotesRequest, RpcError> decode_tool_arguments(std::optional<Json> a) {
  return query_limit<SearchNotesRequest>(std::move(a));
}
template <>
std::variant<NotePathRequest, RpcError> decode_tool_arguments(std::optional<Json> a) {
  Json args = object_of(a);
  std::optional<std::string> p;
  RpcError e;
  if (!take_text(args, "path", p, e)) return e;
  if (!p) return fail("missing field `path`");
  return NotePathRequest{*p};
}

}  // namespace quillo::mcp
