// Decoding tool arguments into request and UI parameter records: accepted values and every
// message, through decode_tool_arguments as a tool route calls it.

#include <gtest/gtest.h>


#include "rpc/schema.hpp"
#include "tools/requests.hpp"
#include "tools/table.hpp"
#include "tools/ui_params.hpp"

namespace quillo::mcp::tools {
namespace {


// Decodes `arguments` as the named tool does; gives "=" + the decoded record as compact JSON
// (absent optional fields as null), or the error message, which must carry JSON-RPC's code.
std::string decode_as(const std::string& tool, std::optional<Json> args) {
  // Rows are tried in table order and the first one with this name decides. Each path inside a
  // matching iteration returns, so `args` is moved from at most once.
  for (const auto& row : tool_table()) {
    if (tool != row.name) continue;
    Result<Json> r = row.decode(std::move(args));
    // The error code is checked before the message is handed back. A decoder that builds the right
    // text under another code then gives "no code: ...", which equals no expected string in the
    // table.
    if (!r && !r.error().is(rpc::kJsonRpcErrors, rpc::kInvalidParams)) return "no code: " + r.error().message();
    if (!r) return r.error().message();
    // The "=" keeps a decoded record apart from an error message in the one string the table
    // compares. The dump keeps the record's own key order, so a row also pins that order:
    // `edit_note` arguments sent backwards still come out as path, old_str, new_str, replace_all.
    return "=" + r->dump();
  }
  // A tool name that is in no row gives text that no case expects, so a misspelled name in the
  // table below fails instead of being skipped.
  return "no tool " + tool;
}

// This marker is not JSON and must not reach the parser. It means no arguments value at all,
// unlike the text "null", which parses to a JSON null that is present.
constexpr const char* kAbsent = "<absent>";
// A `std::string` and not a character pointer, so that `P + "..."` in the table joins text; two
// plain literals could not be added.
const std::string P = "failed to deserialize parameters: ";

// One row of the table test. `expected` owns its text because many rows build it at run time from
// the prefix or from a run of zeros.
struct Case {
  const char* tool;
  const char* arguments;  // JSON text, or kAbsent
  std::string expected;   // "=" + decoded record, or the whole error message
};

TEST(DecodeToolArguments, Table) {
  // Rows near a limit come in pairs. 18446744073709551615 is 2^64 - 1 and still fits u64, while
  // one more is read as floating point and so fails by type, not by value. For u32, 4294967295
  // passes and 4294967296 is an integer out of range, hence "invalid value". 2.0 is refused
  // although it is whole, because the written form decides. In `{"limit":2.5,"query":1}` the
  // message is about 2.5: the order of the sent keys counts, not the order of the record.
  const Case cases[] = {
      // Absent, null and empty arguments are the same.
      {"list_notes", kAbsent, R"(={"folder":null,"limit":null})"},
      {"list_notes", "null", R"(={"folder":null,"limit":null})"},
      {"list_notes", "{}", R"(={"folder":null,"limit":null})"},
      {"list_notes", R"({"folder":"projects","limit":0})", R"(={"folder":"projects","limit":0})"},
      {"list_notes", R"({"limit":18446744073709551615})", R"(={"folder":null,"limit":18446744073709551615})"},
      {"list_notes", R"({"limit":null,"folder":null})", R"(={"folder":null,"limit":null})"},
      // Missing keys.
      {"find_notes", kAbsent, P + "missing field `query`"},
      {"find_notes", "{}", P + "missing field `query`"},
      {"find_notes", R"({"limit":5})", P + "missing field `query`"},
      {"find_notes", R"({"Query":"x"})", P + "missing field `query`"},
      {"find_notes", R"({"quer":"x","other":[1,{}]})", P + "missing field `query`"},
      // A bad value wins over a missing key; the first bad key in request order decides.
      {"find_notes", R"({"limit":"10"})", P + R"(invalid type: string "10", expected u64)"},
      {"find_notes", R"({"limit":2.5,"query":1})", P + "invalid type: floating point `2.5`, expected u64"},
      {"find_notes", R"({"query":1,"limit":2.5})", P + "invalid type: integer `1`, expected a string"},
      {"find_notes", R"({"query":"q","limit":-1})", P + "invalid value: integer `-1`, expected u64"},
      {"find_notes", R"({"query":"q","limit":2.0})", P + "invalid type: floating point `2.0`, expected u64"},
      {"find_notes", R"({"query":"q","limit":1e3})", P + "invalid type: floating point `1000.0`, expected u64"},
      // Floating-point values are written with the shortest digits that read back the same.
      {"find_notes", R"({"query":"q","limit":18446744073709551616})",
       P + "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"find_notes", R"({"query":"q","limit":1e300})",
       P + "invalid type: floating point `1" + std::string(300, '0') + ".0`, expected u64"},
      {"find_notes", R"({"query":"q","limit":5e-324})",
       P + "invalid type: floating point `0." + std::string(323, '0') + "5`, expected u64"},
      {"find_notes", R"({"query":"q","limit":-0.0})", P + "invalid type: floating point `-0.0`, expected u64"},
      {"find_notes", R"({"query":"q","limit":0.1})", P + "invalid type: floating point `0.1`, expected u64"},
      {"find_notes", R"({"query":"q","limit":-1.5e-7})", P + "invalid type: floating point `-0.00000015`, expected u64"},
      {"find_notes", R"({"query":"q","limit":123.456})", P + "invalid type: floating point `123.456`, expected u64"},
      {"ui_go_to_line", R"({"line":4294967296.5})", P + "invalid type: floating point `4294967296.5`, expected u32"},
      {"find_notes", R"({"query":"q","limit":true})", P + "invalid type: boolean `true`, expected u64"},
      {"find_notes", R"({"query":"q","limit":[]})", P + "invalid type: sequence, expected u64"},
      {"find_notes", R"({"query":"q","limit":{}})", P + "invalid type: map, expected u64"},
      {"find_notes", R"({"query":"q","limit":null})", R"(={"query":"q","limit":null})"},
      {"find_notes", R"({"query":"q","limit":0})", R"(={"query":"q","limit":0})"},
      {"find_notes", R"({"query":null})", P + "invalid type: null, expected a string"},
      {"find_notes", R"({"query":""})", R"(={"query":"","limit":null})"},
      // A key sent twice keeps its last value.
      {"find_notes", R"({"query":"a","query":"b"})", R"(={"query":"b","limit":null})"},
      // Strings in messages are quoted with escapes.
      {"find_notes", R"({"limit":"a\"b\\c\nd\u0001é"})",
       P + "invalid type: string \"a\\\"b\\\\c\\nd\\u{1}é\", expected u64"},
      // Required keys are reported in record order.
      {"edit_note", "{}", P + "missing field `path`"},
      {"edit_note", R"({"new_str":"","old_str":"x"})", P + "missing field `path`"},
      {"edit_note", R"({"path":"a.md","new_str":""})", P + "missing field `old_str`"},
      {"edit_note", R"({"path":"a.md","old_str":"x","new_str":"y","replace_all":null})",
       R"(={"path":"a.md","old_str":"x","new_str":"y","replace_all":null})"},
      {"edit_note", R"({"path":"a.md","old_str":"x","new_str":"y","replace_all":"true"})",
       P + R"(invalid type: string "true", expected a boolean)"},
      {"edit_note", R"({"replace_all":true,"new_str":"y","old_str":"x","path":"a.md"})",
       R"(={"path":"a.md","old_str":"x","new_str":"y","replace_all":true})"},
      {"create_note", R"({"name":"n"})", P + "missing field `folder`"},
      {"create_note", R"({"folder":"","name":"n"})", R"(={"folder":"","name":"n","content":null})"},
      {"move_note", R"({"from":"a.md","to":"b.md"})", R"(={"from":"a.md","to":"b.md"})"},
      {"move_note", R"({"from":"a.md"})", P + "missing field `to`"},
      {"get_tag_notes", R"({"tag":"#project"})", R"(={"tag":"#project"})"},
      {"resolve_link", R"({"target":"[[Roadmap]]"})", R"(={"target":"[[Roadmap]]","source":null})"},
      {"view_image", R"({"note":"n.md"})", P + "missing field `image`"},
      {"search_images", R"({"query":"cat","limit":3})", R"(={"query":"cat","limit":3})"},
      {"search_notes_semantic", R"({"limit":3})", P + "missing field `query`"},
      {"read_note_version", R"({"path":"a.md"})", P + "missing field `version`"},
      {"read_note", R"({"path":"a.md","extra":null})", R"(={"path":"a.md"})"},
      {"search_notes", R"({"query":"x"})", R"(={"query":"x","limit":null})"},
      {"write_note", R"({"path":"a.md","content":null})", P + "invalid type: null, expected a string"},
      // Small counts.
      {"ui_go_to_line", R"({"line":4294967296})", P + "invalid value: integer `4294967296`, expected u32"},
      {"ui_go_to_line", R"({"line":0})", R"(={"line":0,"path":null})"},
      {"ui_go_to_line", R"({"path":"a.md"})", P + "missing field `line`"},
      {"ui_close_pane", R"({"pane_id":4294967295})", R"(={"pane_id":4294967295})"},
      {"ui_close_pane", R"({"pane_id":-1})", P + "invalid value: integer `-1`, expected u32"},
      {"ui_close_pane", R"({"pane_id":2.0})", P + "invalid type: floating point `2.0`, expected u32"},
      {"ui_close_pane", R"({"pane_id":null})", P + "invalid type: null, expected u32"},
      {"ui_close_pane", R"({"pane_id":"1"})", P + R"(invalid type: string "1", expected u32)"},
      // Choices.
      {"ui_split_pane", R"({"direction":"down"})", R"(={"direction":"down"})"},
      {"ui_split_pane", R"({"direction":"up"})", P + "unknown variant `up`, expected `right` or `down`"},
      {"ui_split_pane", R"({"direction":"Right"})", P + "unknown variant `Right`, expected `right` or `down`"},
      {"ui_split_pane", R"({"direction":1})", P + "invalid type: integer `1`, expected string or map"},
      {"ui_split_pane", R"({"direction":null})", P + "invalid type: null, expected string or map"},
      {"ui_split_pane", R"({"direction":{"down":null}})", R"(={"direction":"down"})"},
      {"ui_split_pane", R"({"direction":{"down":true}})", P + "invalid type: boolean `true`, expected null"},
      {"ui_split_pane", R"({"direction":{"up":null}})", P + "unknown variant `up`, expected `right` or `down`"},
      {"ui_split_pane", R"({"direction":{}})", P + "invalid value: map, expected map with a single key"},
      {"ui_split_pane", R"({"direction":{"right":null,"down":null}})",
       P + "invalid value: map, expected map with a single key"},
      {"ui_split_pane", "{}", P + "missing field `direction`"},
      {"ui_set_dock", R"({"side":"left"})", R"(={"side":"left","visible":null,"panel":null})"},
      {"ui_set_dock", R"({"side":"right","visible":false,"panel":"agent"})",
       R"(={"side":"right","visible":false,"panel":"agent"})"},
      {"ui_set_dock", R"({"side":"left","panel":"outline"})",
       P + "unknown variant `outline`, expected one of `files`, `tags`, `starred`, `backlinks`, `agent`"},
      {"ui_set_dock", R"({"side":"left","panel":"Files"})",
       P + "unknown variant `Files`, expected one of `files`, `tags`, `starred`, `backlinks`, `agent`"},
      {"ui_set_dock", R"({"side":"left","panel":null,"visible":null})",
       R"(={"side":"left","visible":null,"panel":null})"},
      {"ui_set_dock", R"({"side":"top"})", P + "unknown variant `top`, expected `left` or `right`"},
      {"ui_set_dock", R"({"panel":"tags"})", P + "missing field `side`"},
      // UI records with optional keys only, and ones that take what they are given.
      {"ui_read_tab", "{}", R"(={"path":null,"untitled_id":null})"},
      {"ui_read_tab", R"({"path":"a.md","untitled_id":7})", R"(={"path":"a.md","untitled_id":7})"},
      {"ui_close_tab", R"({"pane_id":2})", R"(={"path":null,"untitled_id":null,"pane_id":2})"},
      {"ui_activate_tab", R"({"untitled_id":1})", R"(={"path":null,"untitled_id":1,"pane_id":null})"},
      {"ui_open_note", "{}", P + "missing field `path`"},
      {"ui_open_note", R"({"Path":"a.md"})", P + "missing field `path`"},
      {"ui_open_note", R"({"path":"../x.md","line":0,"background":true})",
       R"(={"path":"../x.md","background":true,"line":0,"reveal":null,"raise":null})"},
      {"ui_reveal_in_sidebar", R"({"path":""})", R"(={"path":""})"},
      {"ui_focus_tag", R"({"tag":"#a/b"})", R"(={"tag":"#a/b"})"},
      {"ui_focus_tag", R"({"tag":false})", P + "invalid type: boolean `false`, expected a string"},
      {"ui_open_history", R"({"path":null})", R"(={"path":null})"},
      {"ui_accept_edits", R"({"path":"a.md","paths":["b.md"]})", R"(={"path":"a.md"})"},
  };
  // Rows share no state, and the check inside does not stop the loop, so one run shows all failing
  // rows.
  for (const auto& c : cases) {
    // The trace names the tool and its arguments, since a failure would otherwise point at the
    // same line for each row.
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    std::optional<Json> args;
    // The marker is compared as a string, because comparing two character pointers would compare
    // addresses. For the marker `args` stays empty; for "null" it holds a JSON null, and both must
    // decode alike.
    if (std::string(c.arguments) != kAbsent) args = Json::parse(c.arguments);
    // One comparison covers success and failure, as `decode_as` folds both into a string.
    EXPECT_EQ(decode_as(c.tool, std::move(args)), c.expected);
  }
}

// Records' own decoders give the message without the prefix.
TEST(RecordDecode, GivesTheBareMessage) {
  // The record's decoder is called directly here, without the tool row. The table test expects the
  // same failure with the prefix in front, so the prefix has to be added outside the record, and
  // adding it in both places would break one of the two tests.
  Result<FindNotesRequest> r = FindNotesRequest::decode(Json::object());
  // This has to stop the test on failure, because the next line reads the error, which a
  // successful result does not have.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "missing field `query`");

  // The success path of a direct call: the result is then read as the typed record, not as JSON.
  Result<UiPaneParams> p = UiPaneParams::decode(Json::parse(R"({"pane_id":3})"));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->pane_id, 3u);
}

// The table test sees records only after they are turned back into JSON. This one reads the C++
// fields, so a field stored wrongly and written back equally wrongly is still noticed.
TEST(RecordDecode, FillsTypedFields) {
  // Two values here are easy to lose: an empty `new_str` is a real value and satisfies the
  // required key, and `replace_all` is sent as false.
  Result<EditNoteRequest> e = EditNoteRequest::decode(
      Json::parse(R"({"path":"a.md","old_str":"x","new_str":"","replace_all":false})"));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->path, "a.md");
  EXPECT_EQ(e->old_str, "x");
  EXPECT_EQ(e->new_str, "");
  // Compared with an optional that holds false, not with plain false, so that "sent as false"
  // stays distinct from "not sent".
  EXPECT_EQ(e->replace_all, std::optional<bool>(false));

  // Both spellings of a choice are used at once: `side` as a map with a single key and a null
  // value, `panel` as a plain string. They must lead to the same kind of enum value.
  Result<UiSetDockParams> d = UiSetDockParams::decode(Json::parse(R"({"side":{"right":null},"panel":"backlinks"})"));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->side, UiDockSide::right);
  // A key that was not sent leaves its optional empty; no default is filled in at this stage.
  EXPECT_EQ(d->visible, std::nullopt);
  EXPECT_EQ(d->panel, std::optional<UiDockPanel>(UiDockPanel::backlinks));

  // The typed limit stays 500 as sent, and the absent folder stays empty.
  Result<ListNotesRequest> l = ListNotesRequest::decode(Json::parse(R"({"limit":500})"));
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->folder, std::nullopt);
  EXPECT_EQ(l->limit, std::optional<uint64_t>(500));
}

// Arguments that are not an object never come from the protocol layer; they still get a message.
TEST(RecordDecode, NonObjectArguments) {
  // An empty array has no `path` either, yet the message is about the type. So the check for an
  // object has to come before the search for required keys, otherwise this would read "missing
  // field".
  Result<NotePathRequest> r = NotePathRequest::decode(Json::array());
  ASSERT_FALSE(r.ok());
  // The expected type is spelled with the record's own name, so renaming the record changes this
  // message.
  EXPECT_EQ(r.error().message(), "invalid type: sequence, expected struct NotePathRequest");
}

}  // namespace
}  // namespace quillo::mcp::tools
