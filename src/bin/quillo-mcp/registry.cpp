/*
 * Builds the server's tool table: for each tool, the JSON entry for the listing and the function
 * that runs a call. register_tools hands name, schema, hints and runner to add_route, which finds
 * the description by name and stores both halves in routes_ under that name. Vault tools end in a
 * method of the QuilloMcp that comes with the call, while ui_ tools are passed on under their own
 * name. Tools with parameters decode them into a typed record first, and a decoding failure ends
 * the call before any work is done.
 */
#include "ui_tools.hpp"
#include "server.hpp"
#include "ui_params.hpp"

#include <utility>

namespace quillo::mcp {

// Input schema for a tool without parameters: an object with an empty property list. It is built
// on first use and handed out by reference; add_route takes its schema by value, so each entry
// gets a copy and the shared one is never changed.
const Json& empty_object_schema() {
  static const Json schema = [] {
    Json s = Json::object();
    s["type"] = "object";
    s["properties"] = Json::object();
    return s;
  }();
  return schema;
}

namespace {

// One row of the table below. Both members point at string literals, which live as long as the
// program, so description_of can return the pointer without copying.
struct Description {
  const char* name;
  const char* text;
};

// Rows are matched to routes by exact name, not by position, so renaming a tool means changing its
// row here and its add_route call together. The texts also name other tools and state limits, such
// as the 50 rollbacks per call of ui_reject_edits, and those have to stay in step with what the
// tools do.
const Description kDescriptions[] = {
    {"vault_info",
     "Report where the vault lives and how much is in it: note count, tag count, and whether a Smart Search index of note text and images exists. Call this first to confirm which vault you are connected to."},
    {"list_notes",
     "List note paths in the vault or in one folder, sorted alphabetically. Use this to see the shape of the vault; use find_notes or search_notes when you already know what you are looking for."},
    {"find_notes",
     "Find notes by fuzzy filename match, the way the in-app file picker does. Use this when you roughly know a note's title; use search_notes to search inside note contents."},
    {"search_notes",
     "Full-text search across every note, returning the matching line and a preview for each hit. This is the main way to find information in the vault."},
    {"read_note",
     "Read a note's full markdown source, including frontmatter, plus its tags, last-modified time and size."},
    {"create_note",
     "Create a new note. Fails if a note with that name already exists; use write_note to replace an existing note's contents."},
    {"write_note",
     "Replace an existing note's entire contents. The previous contents are snapshotted to Quillo's local history first, so the change is recoverable. Prefer edit_note for targeted changes."},
    {"edit_note",
     "Replace an exact string in a note. By default the string must appear exactly once, so the edit is unambiguous. The previous contents are snapshotted to Quillo's local history first."},
    {"move_note",
     "Move or rename a note. Wikilinks pointing at the old name are not rewritten and become unresolved, so check get_links first and fix referring notes afterwards."},
    {"delete_note",
     "Delete a note. This is permanent apart from the local history snapshot taken immediately before deletion, which read_note_version can still read back."},
    {"list_tags",
     "List every tag in the vault with how many notes carry it. Use this to discover how the vault is organised before calling get_tag_notes."},
    {"get_tag_notes",
     "List the notes carrying a tag, including notes tagged with any of its nested children (asking for `project` also returns `project/alpha`)."},
    {"get_links",
     "Show a note's wikilink graph: the `[[links]]` it writes (with the note each resolves to, or null when unresolved) and the backlinks pointing at it. Use this to explore how a note connects to the rest of the vault."},
    {"resolve_link",
     "Resolve wikilink text such as `[[Roadmap]]` to the note path it points at, or null when nothing matches. Pass `source` so links written relative to a note's folder resolve the same way they do in the app."},
    {"view_image",
     "Look at an image stored in the vault. Accepts a markdown image reference copied straight out of a note (`![[photo.webp]]`, `![alt](images/photo.png)`) or a plain vault-relative path, and returns the picture itself. Large images are downscaled; SVGs come back as source text."},
    {"search_images",
     "Find images by describing what is in them, using the Smart Search index Quillo builds for the vault. Searches images only; use search_notes_semantic to find note text by meaning. Returns image paths you can pass straight to view_image, along with every note each image is embedded in."},
    {"search_notes_semantic",
     "Find notes by meaning rather than exact words, using the Smart Search embeddings Quillo builds for the vault. Returns the best-matching chunk per note with its heading, line range, and a short preview; use search_notes for exact text."},
    {"list_note_history",
     "List the local-history snapshots of a note, newest first. Quillo snapshots a note before every overwrite, so this is how you recover an earlier draft."},
    {"read_note_version",
     "Read the contents of one local-history snapshot, using a version id returned by list_note_history. Use it to compare against the note's current contents or to restore lost text."},
    {"ui_state",
     "Read the Quillo app's live interface: the vault it has open, every editor pane in layout order with its open tabs and dirty flags, the cursor position, selection and scroll of each pane's current note, both docks, the highlighted tag and selected sidebar note, the active modal, and any agent edits still awaiting review. Call this before any other ui_ tool. Requires the Quillo app to be running. The app's vault can differ from the one this server serves — compare `vault_path` here against vault_info."},
    {"ui_read_tab",
     "Read one open tab's live buffer exactly as the user sees it right now, unsaved changes included — read_note only ever sees what is on disk. Requires the Quillo app to be running. UI tools never edit buffer text: make edits with write_note or edit_note so they land on disk and in the app's inline review pipeline."},
    {"ui_open_note",
     "Open a note in the Quillo app, as the active tab or a background one, optionally putting the cursor on a line, revealing the note in the sidebar file tree, and bringing the window to the front. Requires the Quillo app to be running, and the path must be a note in the vault the app has open (see ui_state)."},
    {"ui_close_tab",
     "Close an open tab in the Quillo app. A tab with unsaved changes, or a pinned tab, is refused rather than prompted about or discarded — save or unpin it in the app first. Requires the Quillo app to be running."},
    {"ui_activate_tab",
     "Bring an already-open tab to the front of its pane and make that pane the active one. Requires the Quillo app to be running; use ui_open_note for a note that is not open yet."},
    {"ui_split_pane",
     "Split the Quillo app's active editor pane to the right or downwards and return the new pane's id. The new pane starts on the same note. Requires the Quillo app to be running."},
    {"ui_close_pane",
     "Close one of the Quillo app's editor panes. Quillo always keeps one pane, so the last one cannot be closed. Requires the Quillo app to be running."},
    {"ui_activate_pane",
     "Make one of the Quillo app's editor panes the active, focused pane. Requires the Quillo app to be running."},
    {"ui_set_dock",
     "Show, hide, or switch panels in one of the Quillo app's docks: `files`, `tags`, and `starred` on the left, `backlinks` and `agent` on the right. Requires the Quillo app to be running."},
    {"ui_reveal_in_sidebar",
     "Show a note in the Quillo app's sidebar file tree — expanding every folder above it and scrolling it into view — without opening a tab for it. Requires the Quillo app to be running."},
    {"ui_focus_tag",
     "Select a tag in the Quillo app's Tags panel, expanding and scrolling to it so the notes carrying it are listed. Requires the Quillo app to be running."},
    {"ui_go_to_line",
     "Move the cursor in the Quillo app to a one-based line, either in whatever note the active pane is showing or in a note it opens first. Requires the Quillo app to be running."},
    {"ui_open_settings",
     "Open the Quillo app's Settings modal for the user. Requires the Quillo app to be running."},
    {"ui_open_history",
     "Open the Quillo app's local-history modal for a note, so the user can compare and restore snapshots. Requires the Quillo app to be running; use list_note_history and read_note_version to read snapshots yourself."},
    {"ui_dismiss_modal",
     "Close whichever modal the Quillo app currently has open — file picker, command palette, settings, local history, and so on. Requires the Quillo app to be running."},
    {"ui_raise_window",
     "Bring the Quillo app to the front and focus its window, so the user sees what you have been doing. Requires the Quillo app to be running."},
    {"ui_accept_edits",
     "Resolve Quillo's pending review of YOUR edits by accepting them: the text you wrote stays and the review clears. Pass `path` for one note (vault-relative) or omit it to accept every pending file; ui_state lists what is pending, and resolution is file-level because hunk ids are not stable across changes. Only use this when the user has explicitly asked you to accept the changes — the review UI is the user's approval gate, and resolving it on your own initiative defeats it. Requires the Quillo app to be running."},
    {"ui_reject_edits",
     "Resolve Quillo's pending review of YOUR edits by rejecting them: every reviewed hunk is rewritten back to its pre-edit content on disk, undoably in the app. Pass `path` for one note (vault-relative) or omit it to reject every pending file; ui_state lists what is pending, and resolution is file-level because hunk ids are not stable across changes. Only use this when the user has explicitly asked you to reject the changes — the review UI is the user's approval gate, and resolving it on your own initiative defeats it. Any of the user's own edits that later saves folded into the review are rolled back too, and a note with unsaved changes is refused and reported rather than overwritten. Rejecting every pending file is processed in batches of up to 50 rollbacks per call: files it did not reach are counted in the result's `remaining` field, so repeat the call until that is 0. Per-file failures are reported in `files` and do not consume the batch budget."},
};

// A linear scan is enough, as it runs once per route while the table is built. A name without a
// row gives an empty text instead of a null pointer, so add_route can store the result as a JSON
// string either way.
const char* description_of(std::string_view name) {
  for (const auto& d : kDescriptions)
    if (name == d.name) return d.text;
  return "";
}

// Hints present, in the order readOnly, destructive, idempotent.
enum class Hints { kNone, kReadOnly, kSafe, kSafeIdempotent, kDestructive };

// Turns a hint set into the `annotations` value of a tool. Only the keys that a case sets are
// present, because a missing hint is not the same as false: under MCP a tool without
// destructiveHint may be destructive, so kSafe has to send false explicitly.
Json annotations(Hints h) {
  Json a = Json::object();
  switch (h) {
    // Null, not the empty object, is the sign by which add_route leaves the key out of the entry
    // altogether.
    case Hints::kNone: return Json(nullptr);
    // Stands alone, since the destructive and idempotent hints only say something about tools that
    // change their environment.
    case Hints::kReadOnly: a["readOnlyHint"] = true; break;
    case Hints::kSafe: a["destructiveHint"] = false; break;
    case Hints::kSafeIdempotent:
      a["destructiveHint"] = false;
      a["idempotentHint"] = true;
      break;
    case Hints::kDestructive: a["destructiveHint"] = true; break;
  }
  return a;
}

// Decodes the arguments into R, then runs the body; a decoding failure ends the call first.
template <class R, class Body>
std::function<ToolOutcome(ToolCall&)> decoded(Body body) {
  // The body is copied into the closure, which is stored in routes_ and runs long after the
  // temporary passed at registration is gone.
  return [body](ToolCall& call) -> ToolOutcome {
    // Moves the arguments out of the call, so nothing after this line may read call.arguments;
    // call.server and call.name are untouched. R has to be named explicitly, because the JSON
    // argument gives the compiler nothing to deduce it from.
    auto decoded = tools::decode_tool_arguments<R>(std::move(call.arguments));
    // Only the decoder's message is kept; the code is kInvalidParams whatever went wrong in
    // decoding.
    if (!decoded) return RpcError{tools::kInvalidParams, decoded.error().message()};
    return body(call.server, std::move(decoded).value());
  };
}

// A ui_* tool: the UI method is the tool's own name, the decoded record its `params`.
template <class R>
std::function<ToolOutcome(ToolCall&)> ui_route(std::chrono::milliseconds timeout = tools::kUiTimeout) {
  // The timeout is fixed when the route is registered and captured by value, so it is the same for
  // each call of that tool.
  return [timeout](ToolCall& call) -> ToolOutcome {
    auto decoded = tools::decode_tool_arguments<R>(std::move(call.arguments));
    if (!decoded) return RpcError{tools::kInvalidParams, decoded.error().message()};
    // call.name selects the UI method, so the name given to add_route must be the very name the
    // app answers to. Renaming a ui_ tool in the table alone would send a method under the new
    // name.
    return tools::ui_tool(call.name, std::move(decoded).value(), timeout);
  };
}

// The ui_* tools that take no arguments always send an empty object.
std::function<ToolOutcome(ToolCall&)> ui_without_params() {
  // Whatever arguments the client sent are neither decoded nor forwarded, so a stray one cannot
  // make these calls fail.
  return [](ToolCall& call) { return tools::ui_call(call.name, Json::object()); };
}

}  // namespace

// Stores one tool: its listing entry and the function that runs it. Schema, hints and runner
// arrive by value and are moved into place, so the values that register_tools shares between
// routes are copied at each call and stay intact for the next one.
void QuilloMcp::add_route(const char* name, Json input_schema, Json annotations_,
                          std::function<ToolOutcome(ToolCall&)> run) {
  Json tool = Json::object();
  tool["name"] = name;
  tool["description"] = description_of(name);
  tool["inputSchema"] = std::move(input_schema);
  // A tool without hints gets no `annotations` key at all, instead of one that holds null.
  if (!annotations_.is_null()) tool["annotations"] = std::move(annotations_);
  // Assignment by key means that a second registration under the same name replaces the first. It
  // comes last because it moves `tool` away.
  routes_[name] = Route{std::move(tool), std::move(run)};
}

// Each route with parameters names its record type for the schema and again for the decoder. The
// two must agree: a schema made from another record would still compile, but clients would then be
// told of fields that the decoder does not read.
void QuilloMcp::register_tools() {
  using namespace tools;
  using namespace ui_ipc;
  // Each hint set is built once here and copied into the routes that use it. `none` is a JSON
  // null, which add_route takes as no annotations.
  const auto none = annotations(Hints::kNone);
  const auto read_only = annotations(Hints::kReadOnly);
  const auto safe = annotations(Hints::kSafe);
  const auto safe_idempotent = annotations(Hints::kSafeIdempotent);
  const auto destructive = annotations(Hints::kDestructive);
  const auto& no_args = empty_object_schema();

  // In table order; the listing sorts by name.
  add_route("vault_info", no_args, none, [](ToolCall& c) { return c.server.vault_info(); });
  // The lambda captures nothing and gets the server from the call, so the table holds no pointer
  // back to the object that owns it. All vault tools pass `none`; a client then falls back on the
  // protocol's defaults, under which a tool may change things and may be destructive.
  add_route("list_notes", input_schema<ListNotesRequest>(), none,
            decoded<ListNotesRequest>([](QuilloMcp& s, ListNotesRequest r) { return s.list_notes(std::move(r)); }));
  add_route("find_notes", input_schema<FindNotesRequest>(), none,
            decoded<FindNotesRequest>([](QuilloMcp& s, FindNotesRequest r) { return s.find_notes(std::move(r)); }));
  add_route("search_notes", input_schema<SearchNotesRequest>(), none,
            decoded<SearchNotesRequest>([](QuilloMcp& s, SearchNotesRequest r) { return s.search_notes(std::move(r)); }));
  // NotePathRequest also serves delete_note, get_links and list_note_history, so a field added to
  // it shows up in the schema of all four tools.
  add_route("read_note", input_schema<NotePathRequest>(), none,
            decoded<NotePathRequest>([](QuilloMcp& s, NotePathRequest r) { return s.read_note(std::move(r)); }));
  add_route("create_note", input_schema<CreateNoteRequest>(), none,
            decoded<CreateNoteRequest>([](QuilloMcp& s, CreateNoteRequest r) { return s.create_note(std::move(r)); }));
  add_route("write_note", input_schema<WriteNoteRequest>(), none,
            decoded<WriteNoteRequest>([](QuilloMcp& s, WriteNoteRequest r) { return s.write_note(std::move(r)); }));
  add_route("edit_note", input_schema<EditNoteRequest>(), none,
            decoded<EditNoteRequest>([](QuilloMcp& s, EditNoteRequest r) { return s.edit_note(std::move(r)); }));
  add_route("move_note", input_schema<MoveNoteRequest>(), none,
            decoded<MoveNoteRequest>([](QuilloMcp& s, MoveNoteRequest r) { return s.move_note(std::move(r)); }));
  add_route("delete_note", input_schema<NotePathRequest>(), none,
            decoded<NotePathRequest>([](QuilloMcp& s, NotePathRequest r) { return s.delete_note(std::move(r)); }));
  // Takes the call directly, without decoded(), as there is nothing to decode; arguments sent
  // anyway are ignored, as with vault_info.
  add_route("list_tags", no_args, none, [](ToolCall& c) { return c.server.list_tags(); });
  add_route("get_tag_notes", input_schema<TagRequest>(), none,
            decoded<TagRequest>([](QuilloMcp& s, TagRequest r) { return s.get_tag_notes(std::move(r)); }));
  add_route("get_links", input_schema<NotePathRequest>(), none,
            decoded<NotePathRequest>([](QuilloMcp& s, NotePathRequest r) { return s.get_links(std::move(r)); }));
  add_route("resolve_link", input_schema<ResolveLinkRequest>(), none,
            decoded<ResolveLinkRequest>([](QuilloMcp& s, ResolveLinkRequest r) { return s.resolve_link(std::move(r)); }));
  add_route("view_image", input_schema<ViewImageRequest>(), none,
            decoded<ViewImageRequest>([](QuilloMcp& s, ViewImageRequest r) { return s.view_image(std::move(r)); }));
  add_route("search_images", input_schema<SearchImagesRequest>(), none,
            decoded<SearchImagesRequest>([](QuilloMcp& s, SearchImagesRequest r) { return s.search_images(std::move(r)); }));
  add_route("search_notes_semantic", input_schema<SearchNotesSemanticRequest>(), none,
            decoded<SearchNotesSemanticRequest>(
                [](QuilloMcp& s, SearchNotesSemanticRequest r) { return s.search_notes_semantic(std::move(r)); }));
  add_route("list_note_history", input_schema<NotePathRequest>(), none,
            decoded<NotePathRequest>([](QuilloMcp& s, NotePathRequest r) { return s.list_note_history(std::move(r)); }));
  add_route("read_note_version", input_schema<ReadNoteVersionRequest>(), none,
            decoded<ReadNoteVersionRequest>([](QuilloMcp& s, ReadNoteVersionRequest r) { return s.read_note_version(std::move(r)); }));
  // From here on the routes do not use call.server: the work is done by the running app, reached
  // through tools::ui_call or tools::ui_tool. This tool and ui_read_tab are the only two marked
  // read-only.
  add_route("ui_state", no_args, read_only, ui_without_params());
  add_route("ui_read_tab", input_schema<UiReadTabParams>(), read_only, ui_route<UiReadTabParams>());
  // The idempotent hint tells a client that repeating the call with the same arguments has no
  // further effect, so it belongs only on tools that set a state and not on those that add or
  // remove something.
  add_route("ui_open_note", input_schema<UiOpenNoteParams>(), safe_idempotent, ui_route<UiOpenNoteParams>());
  // Carries no hints, like ui_close_pane, so a client may treat closing as destructive.
  add_route("ui_close_tab", input_schema<UiCloseTabParams>(), none, ui_route<UiCloseTabParams>());
  add_route("ui_activate_tab", input_schema<UiActivateTabParams>(), safe_idempotent, ui_route<UiActivateTabParams>());
  // Not marked idempotent, because each call adds one more pane; nothing is lost, so it is still
  // marked as not destructive.
  add_route("ui_split_pane", input_schema<UiSplitPaneParams>(), safe, ui_route<UiSplitPaneParams>());
  add_route("ui_close_pane", input_schema<UiPaneParams>(), none, ui_route<UiPaneParams>());
  // Shares its record with ui_close_pane but not its hints: hints belong to the tool, not to the
  // parameters.
  add_route("ui_activate_pane", input_schema<UiPaneParams>(), safe_idempotent, ui_route<UiPaneParams>());
  add_route("ui_set_dock", input_schema<UiSetDockParams>(), safe_idempotent, ui_route<UiSetDockParams>());
  add_route("ui_reveal_in_sidebar", input_schema<UiRevealParams>(), safe_idempotent, ui_route<UiRevealParams>());
  add_route("ui_focus_tag", input_schema<UiFocusTagParams>(), safe_idempotent, ui_route<UiFocusTagParams>());
  add_route("ui_go_to_line", input_schema<UiGoToLineParams>(), safe_idempotent, ui_route<UiGoToLineParams>());
  add_route("ui_open_settings", no_args, safe_idempotent, ui_without_params());
  add_route("ui_open_history", input_schema<UiOpenHistoryParams>(), safe_idempotent, ui_route<UiOpenHistoryParams>());
  add_route("ui_dismiss_modal", no_args, safe_idempotent, ui_without_params());
  add_route("ui_raise_window", no_args, safe_idempotent, ui_without_params());
  // This route and the next replace the default kUiTimeout with kUiReviewTimeout, since without
  // `path` one call covers every pending file. Accepting leaves the written text as it is, hence
  // the safe hints.
  add_route("ui_accept_edits", input_schema<UiResolveEditsParams>(), safe_idempotent, ui_route<UiResolveEditsParams>(kUiReviewTimeout));
  // Same parameters as ui_accept_edits, but the only route marked destructive: rejecting rewrites
  // notes on disk back to their earlier content, and that can take the user's own edits with it.
  add_route("ui_reject_edits", input_schema<UiResolveEditsParams>(), destructive, ui_route<UiResolveEditsParams>(kUiReviewTimeout));
}

}  // namespace quillo::mcp
