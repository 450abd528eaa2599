/*
 * Answers vault_info with the vault's root path as a JSON result, read through the guard that
 * vault() hands out.
 */
#include "server.hpp"

namespace quillo::mcp {

ToolOutcome QuilloMcp::vault_info() {
  auto taken = vault();
  // Holds either a guard or an RpcError; returning the error first means the std::get below cannot
  // throw.
  if (auto* e = std::get_if<RpcError>(&taken)) return *e;
  auto& v = std::get<VaultCell::Guard>(taken);
  Json r = Json::object();
  r["vault_path"] = path_text(v->root());
  return json_result(r);
}

ToolOutcome QuilloMcp::list_notes(ListNotesRequest) { return tool_error("list_notes is not available in this build yet."); }
ToolOutcome QuilloMcp::find_notes(FindNotesRequest) { return tool_error("find_notes is not available in this build yet."); }
ToolOutcome QuilloMcp::search_notes(SearchNotesRequest) { return tool_error("search_notes is not available in this build yet."); }
ToolOutcome QuilloMcp::read_note(NotePathRequest) { return tool_error("read_note is not available in this build yet."); }

}  // namespace quillo::mcp
