// The table of tools: registration, descriptions, annotations and the record tests all read it.

#include "table.hpp"

#include "ui_params.hpp"
#include "ui_tools.hpp"

#include <utility>

namespace quillo::mcp::tools {

// The object is built on the first call, which the language makes thread-safe, and then shared by
// the rows without arguments. The signature is that of Tool::input_schema, so a row can store the
// function's address and no schema is built until someone asks for it.
const Json& empty_object_schema() {
  static const Json schema = [] {
    Json s = Json::object();
    s["type"] = "object";
    // The result is {"type": "object", "properties": {}}. It names no argument but does not forbid
    // extra members, which fits no_arguments, where whatever is sent is passed over.
    s["properties"] = Json::object();
    return s;
  }();
  return schema;
}

// There is no default case, so a compiler that checks switches over enums can point to a value
// added to Hints but forgotten here; it would otherwise reach the last return and list an empty
// object. Hints that a case does not set are left out: kSafeIdempotent gives {"destructiveHint":
// false, "idempotentHint": true} and no readOnlyHint.
Json annotations(Hints h) {
  Json a = Json::object();
  switch (h) {
    // Null, unlike an empty object, tells the caller that there is nothing to list; the object
    // made above is dropped.
    case Hints::kNone: return Json(nullptr);
    case Hints::kReadOnly: a["readOnlyHint"] = true; break;
    // The false has to be written out: under MCP a tool that is not read-only counts as
    // destructive when the hint is missing.
    case Hints::kSafe: a["destructiveHint"] = false; break;
    case Hints::kSafeIdempotent:
      a["destructiveHint"] = false;
      a["idempotentHint"] = true;
      break;
    case Hints::kDestructive: a["destructiveHint"] = true; break;
  }
  return a;
}

namespace {

// The record's decoder as the tests see it: the record as JSON, or the decoding message.
template <class R>
Result<Json> decode_as_json(std::optional<Json> arguments) {
  // This is the same call that decoded() makes before a tool's body, so what passes or fails here
  // does so in a real call too, with the same message. The arguments are moved in and must not be
  // read again.
  auto decoded = rpc::decode_tool_arguments<R>(std::move(arguments));
  if (!decoded) return std::move(decoded).error();
  return rpc::record_to_json(*decoded);
}

// The parameter has no name because it is not looked at: absent arguments, {} and {"x": 1} all
// give {}. The run functions of the rows without arguments do not read call.arguments either, so
// this decoder cannot fail.
Result<Json> no_arguments(std::optional<Json>) { return Json::object(); }

// Decodes the arguments into R, then runs `body`. Arguments the record does not accept answer as a
// failed tool call (a result with isError), not as a JSON-RPC error.
template <class R, class Body>
std::function<ToolOutcome(ToolCall&)> decoded(Body body) {
  // The body is captured by copy, because the helper that made the row has returned long before
  // the tool runs. std::function also needs a copyable closure, so a body that captures a
  // move-only object would not compile here.
  return [body](ToolCall& call) -> ToolOutcome {
    // This takes the arguments out of the call, so from here on the body must work from the record
    // it is given; call.ctx and call.name are left as they were.
    auto decoded = rpc::decode_tool_arguments<R>(std::move(call.arguments));
    // The body has not run at this point, so a call with bad arguments ends without any of the
    // tool's effects.
    if (!decoded) return tool_error(decoded.error().message());
    return body(call, std::move(decoded).value());
  };
}

// R ties the row together: the published schema, the decoder and the body's parameter come from
// one record, and a body that takes another record does not compile. Tools may share a record, as
// read_note, delete_note, get_links and list_note_history share NotePathRequest, so the record
// name does not identify a tool.
template <class R>
Tool with_args(const char* name, Hints hints, ToolOutcome (*body)(Context&, R), const char* description) {
  // The values follow the order of Tool's fields, so a change to that order has to be matched in
  // all four helpers here. R::table() runs while the row is being built, but the schema and
  // decoder are stored as functions and run only when called. The record name is held as a view,
  // so the text behind it must outlive the row.
  return {name, hints, R::table().name, &rpc::input_schema<R>, &decode_as_json<R>,
          decoded<R>([body](ToolCall& call, R req) { return body(call.ctx, std::move(req)); }), description};
}

Tool without_args(const char* name, Hints hints, ToolOutcome (*body)(Context&), const char* description) {
  // The empty record name marks the row as having no arguments. The lambda calls the body
  // directly, without decoding, so arguments sent by mistake do not fail the call.
  return {name, hints, "", &empty_object_schema, &no_arguments,
          [body](ToolCall& call) { return body(call.ctx); }, description};
}

// A ui_* tool: the UI method is the tool's own name, the decoded record its `params`.
template <class R>
Tool ui_with_args(const char* name, Hints hints, const char* description,
                  std::chrono::milliseconds timeout = kUiTimeout) {
  // The method sent to the app is call.name, read when the call is made, so the row's name has to
  // be a method the app knows and cannot be changed on this side alone. The timeout is stored in
  // the row by value: kUiTimeout unless the row gives its own, as the two rows that settle pending
  // edits do with kUiReviewTimeout.
  return {name, hints, R::table().name, &rpc::input_schema<R>, &decode_as_json<R>,
          decoded<R>([timeout](ToolCall& call, R req) { return ui_tool(call.name, std::move(req), timeout); }),
          description};
}

// The ui_* tools that take no arguments always send an empty object.
Tool ui_without_args(const char* name, Hints hints, const char* description) {
  // These rows cannot set a timeout; the wait is the one ui_call uses when it is given none. The
  // lambda captures nothing, since the method name comes with the call.
  return {name, hints, "", &empty_object_schema, &no_arguments,
          [](ToolCall& call) { return ui_call(call.name, Json::object()); }, description};
}

}  // namespace

// The rows are built on the first call and do not change afterwards, so callers may keep
// references to them. The braced list copies each row into the vector, so Tool has to stay
// copyable. Names and descriptions are bare pointers, which works because the rows pass string
// literals; a text built at run time would need an owner.
const std::vector<Tool>& tool_table() {
  // Hints::kNone means that nothing is announced, not that a tool is harmless: the tools that work
  // on the vault all carry it, delete_note and write_note included. Among the ui_* rows,
  // ui_split_pane is kSafe but not idempotent, since each call adds a pane, while ui_activate_tab
  // leaves the same tab in front however often it is called. ui_accept_edits keeps the text as
  // written; ui_reject_edits rewrites notes on disk and may need several calls, so it is
  // kDestructive and claims no idempotence.
  static const std::vector<Tool> table = {
    without_args("vault_info", Hints::kNone, vault_info,
                 "Report where the vault lives and how much is in it: note count, tag count, and whether a Smart Search index of note text and images exists. Call this first to confirm which vault you are connected to."),
    with_args<ListNotesRequest>("list_notes", Hints::kNone, list_notes,
                   "List note paths in the vault or in one folder, sorted alphabetically. Use this to see the shape of the vault; use find_notes or search_notes when you already know what you are looking for."),
    with_args<FindNotesRequest>("find_notes", Hints::kNone, find_notes,
                   "Find notes by fuzzy filename match, the way the in-app file picker does. Use this when you roughly know a note's title; use search_notes to search inside note contents."),
    with_args<SearchNotesRequest>("search_notes", Hints::kNone, search_notes,
                   "Full-text search across every note, returning the matching line and a preview for each hit. This is the main way to find information in the vault."),
    with_args<NotePathRequest>("read_note", Hints::kNone, read_note,
                   "Read a note's full markdown source, including frontmatter, plus its tags, last-modified time and size."),
    with_args<CreateNoteRequest>("create_note", Hints::kNone, create_note,
                   "Create a new note. Fails if a note with that name already exists; use write_note to replace an existing note's contents."),
    with_args<WriteNoteRequest>("write_note", Hints::kNone, write_note,
                   "Replace an existing note's entire contents. The previous contents are snapshotted to Quillo's local history first, so the change is recoverable. Prefer edit_note for targeted changes."),
    with_args<EditNoteRequest>("edit_note", Hints::kNone, edit_note,
                   "Replace an exact string in a note. By default the string must appear exactly once, so the edit is unambiguous. The previous contents are snapshotted to Quillo's local history first."),
    with_args<MoveNoteRequest>("move_note", Hints::kNone, move_note,
                   "Move or rename a note. Wikilinks pointing at the old name are not rewritten and become unresolved, so check get_links first and fix referring notes afterwards."),
    with_args<NotePathRequest>("delete_note", Hints::kNone, delete_note,
                   "Delete a note. This is permanent apart from the local history snapshot taken immediately before deletion, which read_note_version can still read back."),
    without_args("list_tags", Hints::kNone, list_tags,
                 "List every tag in the vault with how many notes carry it. Use this to discover how the vault is organised before calling get_tag_notes."),
    with_args<TagRequest>("get_tag_notes", Hints::kNone, get_tag_notes,
                   "List the notes carrying a tag, including notes tagged with any of its nested children (asking for `project` also returns `project/alpha`)."),
    with_args<NotePathRequest>("get_links", Hints::kNone, get_links,
                   "Show a note's wikilink graph: the `[[links]]` it writes (with the note each resolves to, or null when unresolved) and the backlinks pointing at it. Use this to explore how a note connects to the rest of the vault."),
    with_args<ResolveLinkRequest>("resolve_link", Hints::kNone, resolve_link,
                   "Resolve wikilink text such as `[[Roadmap]]` to the note path it points at, or null when nothing matches. Pass `source` so links written relative to a note's folder resolve the same way they do in the app."),
    with_args<ViewImageRequest>("view_image", Hints::kNone, view_image,
                   "Look at an image stored in the vault. Accepts a markdown image reference copied straight out of a note (`![[photo.webp]]`, `![alt](images/photo.png)`) or a plain vault-relative path, and returns the picture itself. Large images are downscaled; SVGs come back as source text."),
    with_args<SearchImagesRequest>("search_images", Hints::kNone, search_images,
                   "Find images by describing what is in them, using the Smart Search index Quillo builds for the vault. Searches images only; use search_notes_semantic to find note text by meaning. Returns image paths you can pass straight to view_image, along with every note each image is embedded in."),
    with_args<SearchNotesSemanticRequest>("search_notes_semantic", Hints::kNone, search_notes_semantic,
                   "Find notes by meaning rather than exact words, using the Smart Search embeddings Quillo builds for the vault. Returns the best-matching chunk per note with its heading, line range, and a short preview; use search_notes for exact text."),
    with_args<NotePathRequest>("list_note_history", Hints::kNone, list_note_history,
                   "List the local-history snapshots of a note, newest first. Quillo snapshots a note before every overwrite, so this is how you recover an earlier draft."),
    with_args<ReadNoteVersionRequest>("read_note_version", Hints::kNone, read_note_version,
                   "Read the contents of one local-history snapshot, using a version id returned by list_note_history. Use it to compare against the note's current contents or to restore lost text."),
    ui_without_args("ui_state", Hints::kReadOnly,
                    "Read the Quillo app's live interface: the vault it has open, every editor pane in layout order with its open tabs and dirty flags, the cursor position, selection and scroll of each pane's current note, both docks, the highlighted tag and selected sidebar note, the active modal, and any agent edits still awaiting review. Call this before any other ui_ tool. Requires the Quillo app to be running. The app's vault can differ from the one this server serves — compare `vault_path` here against vault_info."),
    ui_with_args<UiReadTabParams>("ui_read_tab", Hints::kReadOnly,
                         "Read one open tab's live buffer exactly as the user sees it right now, unsaved changes included — read_note only ever sees what is on disk. Requires the Quillo app to be running. UI tools never edit buffer text: make edits with write_note or edit_note so they land on disk and in the app's inline review pipeline."),
    ui_with_args<UiOpenNoteParams>("ui_open_note", Hints::kSafeIdempotent,
                         "Open a note in the Quillo app, as the active tab or a background one, optionally putting the cursor on a line, revealing the note in the sidebar file tree, and bringing the window to the front. Requires the Quillo app to be running, and the path must be a note in the vault the app has open (see ui_state)."),
    ui_with_args<UiCloseTabParams>("ui_close_tab", Hints::kNone,
                         "Close an open tab in the Quillo app. A tab with unsaved changes, or a pinned tab, is refused rather than prompted about or discarded — save or unpin it in the app first. Requires the Quillo app to be running."),
    ui_with_args<UiActivateTabParams>("ui_activate_tab", Hints::kSafeIdempotent,
                         "Bring an already-open tab to the front of its pane and make that pane the active one. Requires the Quillo app to be running; use ui_open_note for a note that is not open yet."),
    ui_with_args<UiSplitPaneParams>("ui_split_pane", Hints::kSafe,
                         "Split the Quillo app's active editor pane to the right or downwards and return the new pane's id. The new pane starts on the same note. Requires the Quillo app to be running."),
    ui_with_args<UiPaneParams>("ui_close_pane", Hints::kNone,
                         "Close one of the Quillo app's editor panes. Quillo always keeps one pane, so the last one cannot be closed. Requires the Quillo app to be running."),
    ui_with_args<UiPaneParams>("ui_activate_pane", Hints::kSafeIdempotent,
                         "Make one of the Quillo app's editor panes the active, focused pane. Requires the Quillo app to be running."),
    ui_with_args<UiSetDockParams>("ui_set_dock", Hints::kSafeIdempotent,
                         "Show, hide, or switch panels in one of the Quillo app's docks: `files`, `tags`, and `starred` on the left, `backlinks` and `agent` on the right. Requires the Quillo app to be running."),
    ui_with_args<UiRevealParams>("ui_reveal_in_sidebar", Hints::kSafeIdempotent,
                         "Show a note in the Quillo app's sidebar file tree — expanding every folder above it and scrolling it into view — without opening a tab for it. Requires the Quillo app to be running."),
    ui_with_args<UiFocusTagParams>("ui_focus_tag", Hints::kSafeIdempotent,
                         "Select a tag in the Quillo app's Tags panel, expanding and scrolling to it so the notes carrying it are listed. Requires the Quillo app to be running."),
    ui_with_args<UiGoToLineParams>("ui_go_to_line", Hints::kSafeIdempotent,
                         "Move the cursor in the Quillo app to a one-based line, either in whatever note the active pane is showing or in a note it opens first. Requires the Quillo app to be running."),
    ui_without_args("ui_open_settings", Hints::kSafeIdempotent,
                    "Open the Quillo app's Settings modal for the user. Requires the Quillo app to be running."),
    ui_with_args<UiOpenHistoryParams>("ui_open_history", Hints::kSafeIdempotent,
                         "Open the Quillo app's local-history modal for a note, so the user can compare and restore snapshots. Requires the Quillo app to be running; use list_note_history and read_note_version to read snapshots yourself."),
    ui_without_args("ui_dismiss_modal", Hints::kSafeIdempotent,
                    "Close whichever modal the Quillo app currently has open — file picker, command palette, settings, local history, and so on. Requires the Quillo app to be running."),
    ui_without_args("ui_raise_window", Hints::kSafeIdempotent,
                    "Bring the Quillo app to the front and focus its window, so the user sees what you have been doing. Requires the Quillo app to be running."),
    ui_with_args<UiResolveEditsParams>("ui_accept_edits", Hints::kSafeIdempotent,
                         "Resolve Quillo's pending review of YOUR edits by accepting them: the text you wrote stays and the review clears. Pass `path` for one note (vault-relative) or omit it to accept every pending file; ui_state lists what is pending, and resolution is file-level because hunk ids are not stable across changes. Only use this when the user has explicitly asked you to accept the changes — the review UI is the user's approval gate, and resolving it on your own initiative defeats it. Requires the Quillo app to be running.", kUiReviewTimeout),
    ui_with_args<UiResolveEditsParams>("ui_reject_edits", Hints::kDestructive,
                         "Resolve Quillo's pending review of YOUR edits by rejecting them: every reviewed hunk is rewritten back to its pre-edit content on disk, undoably in the app. Pass `path` for one note (vault-relative) or omit it to reject every pending file; ui_state lists what is pending, and resolution is file-level because hunk ids are not stable across changes. Only use this when the user has explicitly asked you to reject the changes — the review UI is the user's approval gate, and resolving it on your own initiative defeats it. Any of the user's own edits that later saves folded into the review are rolled back too, and a note with unsaved changes is refused and reported rather than overwritten. Rejecting every pending file is processed in batches of up to 50 rollbacks per call: files it did not reach are counted in the result's `remaining` field, so repeat the call until that is 0. Per-file failures are reported in `files` and do not consume the batch budget.", kUiReviewTimeout),
  };
  return table;
}

}  // namespace quillo::mcp::tools
