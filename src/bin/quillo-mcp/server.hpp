#pragma once
// QuilloMcp: the one MCP handler object. It holds the access gate, the vault state behind its
// lock and the tool router, and answers every request after the handshake.

#include "access.hpp"
#include "engine.hpp"
#include "requests.hpp"
#include "results.hpp"
#include "rpc.hpp"
#include "state.hpp"

#include <quillo/embeddings/guarded.hpp>
#include <quillo/embeddings/index.hpp>
#include <quillo/version/version.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillo::mcp {

inline constexpr const char* kServerName = "quillo-mcp";
extern const char* const kInstructions;

// The protocol version answered to a requested one.
std::string negotiate_protocol_version(const Json& requested);

using tools::CreateNoteRequest;
using tools::EditNoteRequest;
using tools::FindNotesRequest;
using tools::ListNotesRequest;
using tools::MoveNoteRequest;
using tools::NotePathRequest;
using tools::ReadNoteVersionRequest;
using tools::ResolveLinkRequest;
using tools::SearchNotesRequest;
using tools::TagRequest;
using tools::WriteNoteRequest;

class QuilloMcp;

struct ToolCall {
  QuilloMcp& server;
  std::string name;
  std::optional<Json> arguments;
};

struct Route {
  Json tool;  // the listed record: name, description, inputSchema[, annotations]
  std::function<ToolOutcome(ToolCall&)> run;
};

class QuilloMcp : public RequestHandler {
 public:
  QuilloMcp(std::unique_ptr<VaultState> state, Access access);

  Json initialize(const Json& params) override;
  Reply handle_request(const std::string& method, const Json& params) override;

  // tools/call once the task check has passed: gate, route, decode, body.
  ToolOutcome call_tool(const std::string& name, std::optional<Json> arguments);
  // Every tool, sorted by name bytes, in one page.
  Json list_tools() const;
  std::optional<Json> get_tool(const std::string& name) const;

  // The refreshed vault state, or -32603 once the state is broken.
  std::variant<VaultCell::Guard, RpcError> vault() { return vault_.take(); }

  // Tool bodies, named like the tools.
  ToolOutcome vault_info();
  ToolOutcome list_notes(ListNotesRequest req);
  ToolOutcome find_notes(FindNotesRequest req);
  ToolOutcome search_notes(SearchNotesRequest req);
  ToolOutcome read_note(NotePathRequest req);
  ToolOutcome list_tags();
  ToolOutcome get_tag_notes(TagRequest req);
  ToolOutcome get_links(NotePathRequest req);
  ToolOutcome resolve_link(ResolveLinkRequest req);
  ToolOutcome view_image(tools::ViewImageRequest req);

  // Semantic search through the vault's Smart Search index.
  ToolOutcome search_notes_semantic(tools::SearchNotesSemanticRequest req);
  ToolOutcome search_images(tools::SearchImagesRequest req);
  // The vault's read-only index (nullptr while it has none), or the index cache's error text.
  Result<std::shared_ptr<embeddings::VaultEmbeddingIndex>> embedding_index(const std::filesystem::path& vault);

  // Local history of a note.
  ToolOutcome list_note_history(NotePathRequest req);
  ToolOutcome read_note_version(ReadNoteVersionRequest req);

  // Writing, moving and deleting notes.
  ToolOutcome create_note(CreateNoteRequest req);
  ToolOutcome write_note(WriteNoteRequest req);
  ToolOutcome edit_note(EditNoteRequest req);
  ToolOutcome move_note(MoveNoteRequest req);
  ToolOutcome delete_note(NotePathRequest req);

 private:
  void register_tools();
  void add_route(const char* name, Json input_schema, Json annotations,
                 std::function<ToolOutcome(ToolCall&)> run);

  Access access_;
  VaultCell vault_;
  embeddings::Guarded<embeddings::EmbeddingIndexCache> index_cache_;
  std::map<std::string, Route> routes_;
  std::mutex peer_m_;
  Json peer_;  // the client's initialize parameters
};

// The shared schema of the tools without arguments.
const Json& empty_object_schema();

}  // namespace quillo::mcp
