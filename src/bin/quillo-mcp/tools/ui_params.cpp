/*
 * Describes the arguments of the ui_* tools as data for the generic rpc code, which publishes and
 * decodes them. Each record pairs a table(), binding JSON names to members through member
 * pointers, with a decode() that hands the arguments to rpc::decode_record; the enum_info
 * overloads give the words an enum accepts. Tables and enum infos are function-local statics,
 * built on first use and shared afterwards. The field texts are written for the calling agent, so
 * rewording one changes what agents are told.
 */
#include "ui_params.hpp"

namespace quillo::mcp::tools {

using rpc::decode_record;
using rpc::EnumInfo;
using rpc::field;
using rpc::RecordTable;

// The unnamed parameter only selects the overload by its type; its value is not looked at, so any
// value of the enum gives the same info.
const EnumInfo& enum_info(UiSplitDirection) {
  static const EnumInfo e{"UiSplitDirection", "Which way a new pane is placed relative to the active one.",
                          {"right", "down"}};
  return e;
}

const EnumInfo& enum_info(UiDockSide) {
  static const EnumInfo e{"UiDockSide", "Which of the two docks a request is about.", {"left", "right"}};
  return e;
}

const EnumInfo& enum_info(UiDockPanel) {
  // One list serves both docks, so the enum by itself accepts `agent` together with the left side.
  // Which panel belongs to which dock is told in the text, not expressed as a rule here.
  static const EnumInfo e{"UiDockPanel",
                          "A panel, in either dock. `files`, `tags`, and `starred` live in the left dock;\n"
                          "`backlinks` and `agent` live in the right one.",
                          {"files", "tags", "starred", "backlinks", "agent"}};
  return e;
}

namespace {
// Never published (publication drops a root's description); kept for readers of the root document.
constexpr std::string_view kResolveEditsDescription =
    "Review is resolved per file, never per hunk: the app derives hunk ids afresh on every\n"
    "transition, so hunk ids named across a round-trip would race with the app's own\n"
    "bookkeeping.";
}  // namespace

const RecordTable<UiReadTabParams>& UiReadTabParams::table() {
  using R = UiReadTabParams;
  // The empty braces are the record's own description, left blank here. Each field stands alone in
  // the table: that `path` and `untitled_id` exclude each other is said in the text for the agent,
  // and no entry expresses it.
  static const RecordTable<R> t{"UiReadTabParams", {}, {
      field("path", &R::path,
            "Vault-relative path of an open note tab, e.g. `projects/roadmap.md`."),
      field("untitled_id", &R::untitled_id,
            "Id of an open untitled tab, as reported by `ui_state`. Pass this\ninstead of `path`, never both."),
  }};
  return t;
}
// Nothing is checked here beyond what decode_record does, so a rule between two fields would need
// its own step after this call. The arguments are consumed.
Result<UiReadTabParams> UiReadTabParams::decode(Json&& args) { return decode_record<UiReadTabParams>(std::move(args)); }

const RecordTable<UiOpenNoteParams>& UiOpenNoteParams::table() {
  using R = UiOpenNoteParams;
  // The line breaks inside the texts are part of the strings. That `line` needs a foreground open
  // is likewise only told to the caller; this table does not link it to `background`.
  static const RecordTable<R> t{"UiOpenNoteParams", {}, {
      field("path", &R::path,
            "Vault-relative path of the note to open, e.g. `projects/roadmap.md`."),
      field("background", &R::background,
            "Open the note as a background tab without switching to it\n(default false)."),
      field("line", &R::line,
            "One-based line to put the cursor on after opening. Needs a foreground\nopen."),
      field("reveal", &R::reveal,
            "Also show the note in the sidebar's file tree (default false)."),
      field("raise", &R::raise,
            "Bring the Quillo window to the front (default false)."),
  }};
  return t;
}
Result<UiOpenNoteParams> UiOpenNoteParams::decode(Json&& args) { return decode_record<UiOpenNoteParams>(std::move(args)); }

const RecordTable<UiCloseTabParams>& UiCloseTabParams::table() {
  using R = UiCloseTabParams;
  static const RecordTable<R> t{"UiCloseTabParams", {}, {
      field("path", &R::path,
            "Vault-relative path of the open note tab to close."),
      field("untitled_id", &R::untitled_id,
            "Id of the untitled tab to close. Pass this instead of `path`."),
      field("pane_id", &R::pane_id,
            "Pane to close the tab in. Defaults to the active pane when it has the\ntab open, otherwise the first pane that does."),
  }};
  return t;
}
Result<UiCloseTabParams> UiCloseTabParams::decode(Json&& args) { return decode_record<UiCloseTabParams>(std::move(args)); }

const RecordTable<UiActivateTabParams>& UiActivateTabParams::table() {
  using R = UiActivateTabParams;
  // The fields match those of UiCloseTabParams, but the record is separate so that its texts can
  // speak of activating; a change to the shared fields has to be made in both.
  static const RecordTable<R> t{"UiActivateTabParams", {}, {
      field("path", &R::path,
            "Vault-relative path of the open note tab to bring to the front."),
      field("untitled_id", &R::untitled_id,
            "Id of the untitled tab to activate. Pass this instead of `path`."),
      field("pane_id", &R::pane_id,
            "Pane to activate the tab in. Defaults to the active pane when it has\nthe tab open, otherwise the first pane that does."),
  }};
  return t;
}
Result<UiActivateTabParams> UiActivateTabParams::decode(Json&& args) { return decode_record<UiActivateTabParams>(std::move(args)); }

const RecordTable<UiSplitPaneParams>& UiSplitPaneParams::table() {
  using R = UiSplitPaneParams;
  static const RecordTable<R> t{"UiSplitPaneParams", {}, {
      field("direction", &R::direction,
            "Where the new pane goes relative to the active one."),
  }};
  return t;
}
Result<UiSplitPaneParams> UiSplitPaneParams::decode(Json&& args) { return decode_record<UiSplitPaneParams>(std::move(args)); }

// Both ui_close_pane and ui_activate_pane take this record, so the field's text has to stay true
// for either tool.
const RecordTable<UiPaneParams>& UiPaneParams::table() {
  using R = UiPaneParams;
  static const RecordTable<R> t{"UiPaneParams", {}, {
      field("pane_id", &R::pane_id,
            "Pane id, as reported by `ui_state`."),
  }};
  return t;
}
Result<UiPaneParams> UiPaneParams::decode(Json&& args) { return decode_record<UiPaneParams>(std::move(args)); }

const RecordTable<UiSetDockParams>& UiSetDockParams::table() {
  using R = UiSetDockParams;
  // `visible` has three meanings: true, false and absent. By the texts, {"side": "left", "panel":
  // "tags"} also shows the dock, while adding "visible": false picks the panel without showing it,
  // so an absent value must not be turned into false.
  static const RecordTable<R> t{"UiSetDockParams", {}, {
      field("side", &R::side,
            "Which dock to change."),
      field("visible", &R::visible,
            "Show or hide the dock. Omit to leave its visibility alone."),
      field("panel", &R::panel,
            "Panel to activate in that dock — `files`, `tags`, or `starred` on the left,\n`backlinks` or `agent` on the right. Activating a panel also shows the\ndock unless `visible: false` is passed with it."),
  }};
  return t;
}
Result<UiSetDockParams> UiSetDockParams::decode(Json&& args) { return decode_record<UiSetDockParams>(std::move(args)); }

const RecordTable<UiRevealParams>& UiRevealParams::table() {
  using R = UiRevealParams;
  static const RecordTable<R> t{"UiRevealParams", {}, {
      field("path", &R::path,
            "Vault-relative path of the note to show in the file tree."),
  }};
  return t;
}
Result<UiRevealParams> UiRevealParams::decode(Json&& args) { return decode_record<UiRevealParams>(std::move(args)); }

const RecordTable<UiFocusTagParams>& UiFocusTagParams::table() {
  using R = UiFocusTagParams;
  // The `#` is not removed by this table, so `#project` and `project` are both valid input for
  // whoever reads the field next.
  static const RecordTable<R> t{"UiFocusTagParams", {}, {
      field("tag", &R::tag,
            "Tag name, with or without the leading `#`. Nested tags use\n`parent/child`."),
  }};
  return t;
}
Result<UiFocusTagParams> UiFocusTagParams::decode(Json&& args) { return decode_record<UiFocusTagParams>(std::move(args)); }

const RecordTable<UiGoToLineParams>& UiGoToLineParams::table() {
  using R = UiGoToLineParams;
  // The number is one-based as the agent gives it, and nothing here shifts it to zero-based.
  static const RecordTable<R> t{"UiGoToLineParams", {}, {
      field("line", &R::line,
            "One-based line number to move the cursor to."),
      field("path", &R::path,
            "Vault-relative path of the note to move within. Omit to use whichever\nnote the active pane is already showing."),
  }};
  return t;
}
Result<UiGoToLineParams> UiGoToLineParams::decode(Json&& args) { return decode_record<UiGoToLineParams>(std::move(args)); }

const RecordTable<UiOpenHistoryParams>& UiOpenHistoryParams::table() {
  using R = UiOpenHistoryParams;
  // Leaving out `path` means a single note here, the active tab's, unlike in UiResolveEditsParams,
  // where it means all pending files.
  static const RecordTable<R> t{"UiOpenHistoryParams", {}, {
      field("path", &R::path,
            "Vault-relative path of the note whose local history to show. Omit to\nuse the active tab's note."),
  }};
  return t;
}
Result<UiOpenHistoryParams> UiOpenHistoryParams::decode(Json&& args) { return decode_record<UiOpenHistoryParams>(std::move(args)); }

const RecordTable<UiResolveEditsParams>& UiResolveEditsParams::table() {
  using R = UiResolveEditsParams;
  // ui_accept_edits and ui_reject_edits share this record, so the text says "resolve" and names
  // neither outcome. An omitted `path` widens the request to every pending file, which for a
  // rejection means rewriting them on disk, so a missing path must stay distinct from a given one.
  static const RecordTable<R> t{"UiResolveEditsParams", kResolveEditsDescription, {
      field("path", &R::path,
            "Vault-relative path of one pending note. Omit to resolve every file\ncurrently awaiting review."),
  }};
  return t;
}
Result<UiResolveEditsParams> UiResolveEditsParams::decode(Json&& args) { return decode_record<UiResolveEditsParams>(std::move(args)); }
}  // namespace quillo::mcp::tools
