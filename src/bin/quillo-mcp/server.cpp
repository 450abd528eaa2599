/*
 * Answers MCP requests from a route map that the constructor fills once from the tool table.
 * initialize is a separate entry point that remembers the client's parameters and returns the
 * server's capabilities, while handle_request picks the answer for other methods by name. A
 * tools/call goes through parameter checks, then call_tool, which takes a permit from the access
 * gate, finds the route and runs it. Refusals and failures travel back as RpcError values, and a
 * finished tool's result is turned into JSON at the end.
 */
#include "server.hpp"

#include <quillo/version/version.hpp>

#include <algorithm>
#include <vector>

namespace quillo::mcp {

// Sent to the client word for word by initialize. Tools are named here as plain text, so renaming
// one in the tool table means changing this text as well.
const char* const kInstructions =
    "Serves a quillo markdown note vault from the local filesystem.\n"
    "\n"
    "- Every note path in a tool's input or output is vault-relative and uses `/` separators (e.g. `projects/roadmap.md`). Absolute paths, `..`, and Quillo's `.quillo-history` store are rejected.\n"
    "- Notes link to each other with wikilinks written `[[Target]]`, where `Target` is usually another note's filename without the `.md` extension. Use `get_links` for a note's outbound links and backlinks, and `resolve_link` to turn wikilink text into a path.\n"
    "- Tags are `#tag` in the body (nested tags use `#parent/child`) or a `tags:` frontmatter list. Use `list_tags` and `get_tag_notes`.\n"
    "- Images are embedded as `![[file.webp]]` or `![alt](images/file.png)` and normally live under the vault's `images/` folder. Use `view_image` to actually look at one, `search_images` to find images by describing them, and `search_notes_semantic` to find note text by meaning.\n"
    "- Every note write is snapshotted to Quillo's local history first; `list_note_history` and `read_note_version` read those snapshots back.\n"
    "- The `ui_*` tools see and drive the Quillo app's live interface — open tabs and panes, cursor and selection, unsaved buffer contents, docks, navigation and modals. They only work while the app is running, and they never edit note text: use the vault tools above for that. Call `ui_state` first; it reports which vault the app has open, which can differ from the one this server serves.";

// A listed version is echoed back; anything else, including a missing or non-string one, gets the
// fixed fallback. The fallback is not the last list entry, so that one is used only when the
// client asks for it.
std::string negotiate_protocol_version(const Json& requested) {
  static const char* const known[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                      "2026-07-28"};
  if (requested.is_string()) {
    const auto& v = requested.get_ref<const std::string&>();
    for (const char* k : known)
      if (v == k) return v;
  }
  return "2025-11-25";
}

QuilloMcp::QuilloMcp(std::unique_ptr<VaultState> state, Access access)
    : access_(std::move(access)), context_(std::move(state)) {
  // Each route keeps a pointer to its row, so the table's rows must stay in place for as long as
  // this object lives. Should two rows share a name, the later one replaces the earlier.
  for (const auto& row : tools::tool_table()) {
    Json tool = Json::object();
    tool["name"] = row.name;
    tool["description"] = row.description;
    tool["inputSchema"] = row.input_schema();
    // A tool without hints gets no "annotations" key at all, not a null one.
    if (Json hints = tools::annotations(row.hints); !hints.is_null()) tool["annotations"] = std::move(hints);
    routes_[row.name] = Route{std::move(tool), &row};
  }
}

Json QuilloMcp::initialize(const Json& params) {
  {
    // The inner scope holds the lock only while the parameters are stored, not while the reply is
    // built.
    std::lock_guard l(peer_m_);
    peer_ = params;
  }
  // params is const here, so indexing cannot add a missing key; the key has to be known to exist
  // first.
  Json requested = params.is_object() && params.contains("protocolVersion")
                       ? params["protocolVersion"]
                       : Json(nullptr);
  Json r = Json::object();
  r["protocolVersion"] = negotiate_protocol_version(requested);
  Json caps = Json::object();
  caps["tools"] = Json::object();
  r["capabilities"] = std::move(caps);
  Json info = Json::object();
  info["name"] = kServerName;
  info["version"] = quillo::kVersion;
  r["serverInfo"] = std::move(info);
  r["instructions"] = kInstructions;
  return r;
}

std::optional<Json> QuilloMcp::get_tool(const std::string& name) const {
  auto it = routes_.find(name);
  if (it == routes_.end()) return std::nullopt;
  return it->second.tool;
}

Json QuilloMcp::list_tools() const {
  // Sorting pointers avoids moving whole tool documents about, and the reply does not depend on
  // the map's own order. The pointers stay good because nothing here changes routes_.
  std::vector<const Json*> tools;
  tools.reserve(routes_.size());
  for (const auto& [name, route] : routes_) tools.push_back(&route.tool);
  // Byte order of the names; std::string compares as unsigned char.
  std::sort(tools.begin(), tools.end(), [](const Json* a, const Json* b) {
    return (*a)["name"].get_ref<const std::string&>() < (*b)["name"].get_ref<const std::string&>();
  });
  Json list = Json::array();
  for (const Json* t : tools) list.push_back(*t);
  Json r = Json::object();
  r["tools"] = std::move(list);
  return r;
}

ToolOutcome QuilloMcp::call_tool(const std::string& name, std::optional<Json> arguments) {
  // The gate comes before the lookup, so a refused caller gets the refusal even for an unknown
  // tool name. The permit lives in this local and so covers the whole run of the tool.
  auto entered = access_.enter();
  if (auto* refusal = std::get_if<RpcError>(&entered)) return *refusal;
  auto it = routes_.find(name);
  if (it == routes_.end()) return RpcError::invalid_params("tool not found");
  tools::ToolCall call{context_, name, std::move(arguments)};
  ToolOutcome out = RpcError::internal("tool failed");
  try {
    // A std::exception thrown by the tool becomes an internal error reply and does not unwind into
    // the caller. The placeholder in out is overwritten in both cases.
    out = it->second.row->run(call);
  } catch (const std::exception& ex) {
    out = RpcError::internal(std::string("tool failed: ") + ex.what());
  }
  return out;
  // The read permit is given back here, after the route has finished.
}

Reply QuilloMcp::handle_request(const std::string& method, Json params) {
  auto list_result = [](const char* key) {
    Json r = Json::object();
    r[key] = Json::array();
    return Reply(r);
  };
  // params is taken by value so that the arguments can be moved out of it below without copying.
  if (method == "tools/list") return list_tools();
  if (method == "tools/call") {
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
      return RpcError::invalid_params("invalid tools/call parameters: `name` must be a string");
    std::optional<Json> arguments;
    // Null arguments count as absent. Other values that are not objects are refused here, before
    // any tool sees them.
    if (params.contains("arguments") && !params["arguments"].is_null()) {
      if (!params["arguments"].is_object())
        return RpcError::invalid_params("invalid tools/call parameters: `arguments` must be an object");
      arguments = std::move(params["arguments"]);
    }
    const std::string name = params["name"].get<std::string>();
    // A non-null task is refused before call_tool, so no permit is taken and nothing runs. The
    // error depends on the name: invalid params for a known tool, internal error for an unknown
    // one.
    if (params.contains("task") && !params["task"].is_null()) {
      if (get_tool(name)) return RpcError::invalid_params("Tool does not support task-based invocation");
      return RpcError::internal("Task processing not implemented");
    }
    ToolOutcome out = call_tool(name, std::move(arguments));
    if (auto* e = std::get_if<RpcError>(&out)) return *e;
    return std::get<ToolResult>(std::move(out)).to_json();
  }
  // The server offers none of these, but a client that asks gets an empty list, such as
  // {"prompts": []}, and not a method error.
  if (method == "prompts/list") return list_result("prompts");
  if (method == "resources/list") return list_result("resources");
  if (method == "resources/templates/list") return list_result("resourceTemplates");
  if (method == "completion/complete") {
    Json c = Json::object();
    c["values"] = Json::array();
    Json r = Json::object();
    r["completion"] = std::move(c);
    return r;
  }
  // prompts/get, resources/read, resources/(un)subscribe, logging/setLevel, tasks/* and any
  // method MCP does not define.
  return RpcError::method_not_found(method);
}

}  // namespace quillo::mcp
