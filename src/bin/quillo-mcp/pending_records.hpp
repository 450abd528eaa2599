#pragma once
// Stand-in request records and decoding for the reading tools, until the shared records and
// their field tables are merged in.

#include "rpc.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quillo::mcp {

struct ListNotesRequest {
  std::optional<std::string> folder;
  std::optional<uint64_t> limit;
};
struct FindNotesRequest {
  std::string query;
  std::optional<uint64_t> limit;
};
struct SearchNotesRequest {
  std::string query;
  std::optional<uint64_t> limit;
};
struct NotePathRequest {
  std::string path;
};

template <class R>
std::variant<R, RpcError> decode_tool_arguments(std::optional<Json> arguments);

}  // namespace quillo::mcp
