#pragma once
// The one table of tools. Each row gives a tool's name, annotations, argument record (which gives
// its input schema and decoder), body and description; the server lists and routes from it and
// the record tests walk it. Adding a tool is one row in table.cpp and one body declared here.

#include "context.hpp"
#include "requests.hpp"
#include "rpc/rpc.hpp"

#include <quillo/base/error.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::mcp::tools {

// The annotations a tool lists: only the hints present, in the order readOnly, destructive,
// idempotent; kNone lists no annotations at all.
enum class Hints { kNone, kReadOnly, kSafe, kSafeIdempotent, kDestructive };

// One tools/call: the name it was called by and its arguments (absent or an object).
struct ToolCall {
  Context& ctx;
  std::string name;
  std::optional<Json> arguments;
};

struct Tool {
  const char* name;
  Hints hints;
  // The argument record's name ("" for a tool without arguments) and its published schema.
  std::string_view record;
  const Json& (*input_schema)();
  // Decodes arguments as the tool does and gives the record as JSON (absent fields null), or the
  // decoding message; no body runs.
  std::function<Result<Json>(std::optional<Json>)> decode;
  // Decodes, then runs the body; a decoding failure ends the call first.
  std::function<ToolOutcome(ToolCall&)> run;
  const char* description;
};

// Every tool in table order (the listing sorts by name).
const std::vector<Tool>& tool_table();

// The listed annotations object, or null for Hints::kNone.
Json annotations(Hints hints);

// The shared schema of the tools without arguments.
const Json& empty_object_schema();

// The bodies, named like the tools.
ToolOutcome vault_info(Context& ctx);
ToolOutcome list_notes(Context& ctx, ListNotesRequest req);
ToolOutcome find_notes(Context& ctx, FindNotesRequest req);
ToolOutcome search_notes(Context& ctx, SearchNotesRequest req);
ToolOutcome read_note(Context& ctx, NotePathRequest req);
ToolOutcome create_note(Context& ctx, CreateNoteRequest req);
ToolOutcome write_note(Context& ctx, WriteNoteRequest req);
ToolOutcome edit_note(Context& ctx, EditNoteRequest req);
ToolOutcome move_note(Context& ctx, MoveNoteRequest req);
ToolOutcome delete_note(Context& ctx, NotePathRequest req);
ToolOutcome list_tags(Context& ctx);
ToolOutcome get_tag_notes(Context& ctx, TagRequest req);
ToolOutcome get_links(Context& ctx, NotePathRequest req);
ToolOutcome resolve_link(Context& ctx, ResolveLinkRequest req);
ToolOutcome view_image(Context& ctx, ViewImageRequest req);
ToolOutcome search_images(Context& ctx, SearchImagesRequest req);
ToolOutcome search_notes_semantic(Context& ctx, SearchNotesSemanticRequest req);
ToolOutcome list_note_history(Context& ctx, NotePathRequest req);
ToolOutcome read_note_version(Context& ctx, ReadNoteVersionRequest req);

}  // namespace quillo::mcp::tools
