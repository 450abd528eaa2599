// quillo-mcp as a real process: arguments and exit codes, the handshake, the fixed answers,
// the tool list, the MCP switch and the end of input.

#include "mcp_process.hpp"
#include "quillo/test_support/temp.hpp"

#include <quillo/filesystem/state.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts the real program and judges it from outside, by its exit status, standard output,
// standard error and JSON-RPC answers. Runs that should end by themselves go through run_to_end;
// the others hold an McpProcess, send requests, then close its input or flip the MCP switch and
// wait for the exit. Each test has a home of its own, whose settings file carries that switch, so
// it must be on before a server can start. Many checks compare the whole of standard error, so one
// extra line from the server fails them.
const std::string kHelp =
    "quillo-mcp \u2014 MCP stdio server for a Quillo markdown vault\n\nUsage:\n  quillo-mcp [--vault <path>]\n\n"
    "Options:\n  --vault <path>  Vault (notes folder) to serve. Defaults to the vault most\n"
    "                  recently opened in Quillo.\n  --help, -h      Show this message.\n";
const std::string kOff =
    "quillo-mcp: MCP is off. Turn it on in Quillo Settings > General > MCP, then reconnect your client.\n";
// The system's text for ENOENT with its number, which ends each message about a vault path that
// does not exist.
const std::string kNoEnt = "No such file or directory (os error 2)";

// A home with MCP on, its vault served by quillo-mcp past the handshake.
struct Served {
  // Declared before the process, so it is destroyed after it: the server never outlives its vault.
  McpHome home;
  std::optional<McpProcess> process;
  Served() {
    // Must come before the start, because a server that finds the switch off prints kOff and exits
    // with 1.
    home.set_mcp(true);
    process.emplace(home, std::vector<std::string>{"--vault", home.vault().string()});
    process->handshake();
  }
};

TEST(Arguments, Table) {
  McpHome home;
  std::string v = home.vault().string();
  std::string file = (home.dir() / "file.md").string();
  test_support::write_file(file, "x");
  // The last row configures this link as the vault and expects the real path in the message, so
  // the server must resolve it.
  fs::create_directory_symlink(home.vault(), home.dir() / "link");
  // Arguments are taken from left to right: `-h --bogus` prints the help before the bad one is
  // reached, while `--bogus --help` fails on the first. Whatever follows `--vault` is its value,
  // even `-h`, and `~` is not expanded. A row that gets as far as the switch without a settings
  // file ends with kOff.
  struct Case {
    std::vector<std::string> args;
    std::string config;  // empty: no settings file
    int status;
    std::string out, err;
  } cases[] = {
      {{"--help"}, "", 0, kHelp, ""},
      {{"-h", "--bogus"}, "", 0, kHelp, ""},
      {{"--bogus", "--help"}, "", 1, "", "quillo-mcp: unrecognized argument `--bogus`. Try --help.\n"},
      {{"--VAULT=" + v}, "", 1, "", "quillo-mcp: unrecognized argument `--VAULT=" + v + "`. Try --help.\n"},
      {{"--vault"}, "", 1, "", "quillo-mcp: --vault needs a path.\n"},
      {{"--vault="}, "", 1, "", "quillo-mcp: vault  is unusable: " + kNoEnt + "\n"},
      {{"--vault", "-h"}, "", 1, "", "quillo-mcp: vault -h is unusable: " + kNoEnt + "\n"},
      {{"--vault", "~"}, "", 1, "", "quillo-mcp: vault ~ is unusable: " + kNoEnt + "\n"},
      {{"--vault", file}, "", 1, "", "quillo-mcp: vault " + file + " is not a folder.\n"},
      {{}, "", 1, "", "quillo-mcp: no vault configured \u2014 open one in Quillo or pass --vault <path>.\n"},
      {{}, "{\"mcp_enabled\":true}", 1, "",
       "quillo-mcp: no vault configured \u2014 open one in Quillo or pass --vault <path>.\n"},
      // A bad vault is reported before MCP off.
      {{"--vault", "missing"}, "{\"mcp_enabled\":false}", 1, "", "quillo-mcp: vault missing is unusable: " + kNoEnt + "\n"},
      // The last vault option wins, in either form.
      {{"--vault", "missing", "--vault=" + v}, "", 1, "", kOff},
      {{"--vault=missing", "--vault", v}, "{\"mcp_enabled\":false}", 1, "", kOff},
      // The configured vault; MCP on; input ends before initialize.
      {{}, "{\"mcp_enabled\":true,\"vault_path\":\"" + (home.dir() / "link").string() + "\"}", 1, "",
       "quillo-mcp: serving vault " + v +
           "\nquillo-mcp: failed to start the stdio server: connection closed: initialize request\n"},
  };
  for (const auto& c : cases) {
    // Brackets keep the arguments apart in a failure message and make an empty one visible.
    std::string shown;
    for (auto& a : c.args) shown += "[" + a + "]";
    // The rows share one home, so the settings of the row before must be removed or overwritten.
    if (c.config.empty()) home.remove_config();
    else home.write_config(c.config);
    // The working folder is the home, so relative values such as `missing` are looked up there and
    // not wherever the tests were started.
    test_support::ProgramExit e = run_to_end(home, c.args, "", home.dir());
    EXPECT_EQ(e.status, c.status) << shown;
    EXPECT_EQ(e.out, c.out) << shown;
    EXPECT_EQ(e.err, c.err) << shown;
  }
}

TEST(Handshake, VersionsAndAnswer) {
  McpHome home;
  home.set_mcp(true);
  // A version the server knows is answered as asked; anything else gets 2025-11-25. The match is
  // on the exact text, so `2025-6-18` is unknown, and so are a later date and an empty string.
  struct {
    std::string asked, answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2026-07-28"}, {"2027-01-01", "2025-11-25"},
               {"2025-6-18", "2025-11-25"},  {"", "2025-11-25"}};
  for (const auto& c : cases) {
    // A fresh process for each version, so no row depends on an earlier handshake.
    McpProcess p(home, {"--vault", home.vault().string()});
    EXPECT_EQ(p.call("ping")["result"], Json::object());  // answered before initialize
    Json r = p.handshake(c.asked)["result"];
    EXPECT_EQ(r["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(r["capabilities"].dump(), R"({"tools":{}})");
    // The version is spelled out, so a new server version needs a change here too.
    EXPECT_EQ(r["serverInfo"].dump(), R"({"name":"quillo-mcp","version":"0.1.128"})");
    // Json keeps the keys in the order they were sent, so this checks the order as well as the
    // names.
    std::vector<std::string> keys;
    for (auto& [k, _] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"protocolVersion", "capabilities", "serverInfo", "instructions"}));
    std::string instr = r["instructions"];
    // rfind from position 0 returning 0 means the text starts with this.
    EXPECT_EQ(instr.rfind("Serves a quillo markdown note vault from the local filesystem.\n\n- Every note path", 0), 0u);
    EXPECT_NE(instr.back(), '\n');
    // Seven line feeds and none at the end make eight lines, blank ones included.
    EXPECT_EQ(std::count(instr.begin(), instr.end(), '\n'), 7);
    p.close_input();
    // Input that ends after the handshake is a normal stop with status 0; before it, the status is
    // 1.
    EXPECT_EQ(p.wait(), 0);
  }
}

TEST(Handshake, OutOfOrderMessagesEndTheProcess) {
  McpHome home;
  home.set_mcp(true);
  std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})";
  // Standard input ends after each text. The third row shows that an answered initialize is not
  // enough: without the initialized notification the start still counts as failed.
  struct {
    std::string input, why;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n", "expected initialize request, got `tools/list`"},
      {init + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n",
       "expected initialized notification, got `tools/list`"},
      {init + "\n", "connection closed: initialized notification"},
      {"not json\n", "message is not valid JSON"},
  };
  for (const auto& c : cases) {
    test_support::ProgramExit e = run_to_end(home, {"--vault", home.vault().string()}, c.input);
    EXPECT_EQ(e.status, 1) << c.input;
    // Searched and not compared whole, because the line naming the served vault is printed before
    // this one.
    EXPECT_NE(e.err.find("quillo-mcp: failed to start the stdio server: " + c.why), std::string::npos) << e.err;
  }
}

TEST(Serving, FixedAnswers) {
  Served served;
  McpProcess& p = *served.process;
  // Lists the server has nothing for are answered empty. The other methods get -32601, the
  // JSON-RPC code for an unknown method, with the method's name as the message.
  struct {
    std::string method, answer;
  } cases[] = {
      {"ping", R"({"result":{}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})"},
      {"resources/list", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})"},
      {"prompts/get", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"resources/read", R"({"error":{"code":-32601,"message":"resources/read"}})"},
      {"resources/subscribe", R"({"error":{"code":-32601,"message":"resources/subscribe"}})"},
      {"resources/unsubscribe", R"({"error":{"code":-32601,"message":"resources/unsubscribe"}})"},
      {"logging/setLevel", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"tasks/list", R"({"error":{"code":-32601,"message":"tasks/list"}})"},
      {"tasks/get", R"({"error":{"code":-32601,"message":"tasks/get"}})"},
      {"tasks/result", R"({"error":{"code":-32601,"message":"tasks/result"}})"},
      {"tasks/cancel", R"({"error":{"code":-32601,"message":"tasks/cancel"}})"},
      {"my/own", R"({"error":{"code":-32601,"message":"my/own"}})"},
  };
  p.send_line(R"({"jsonrpc":"2.0","method":"notifications/whatever"})");  // ignored
  for (const auto& c : cases) {
    Json a = p.call(c.method, Json::object());
    // The id grows with each request, so it and the fixed version field are taken out and the rest
    // is compared as text.
    a.erase("jsonrpc");
    a.erase("id");
    EXPECT_EQ(a.dump(), c.answer) << c.method;
  }
  // Tool names are case-sensitive. A `task` is looked at before an unknown name is reported, so
  // `nope` with one gets -32603 and not `tool not found`. Arguments that do not decode are no
  // protocol error: they come back as a result with isError set. In the last row the bad limit is
  // reported although query is missing too, since a missing field shows only at the end.
  struct {
    Json params;
    std::string answer;
  } calls[] = {
      {{{"name", "Vault_Info"}}, R"({"error":{"code":-32602,"message":"tool not found"}})"},
      {{{"name", "vault_info"}, {"task", Json::object()}},
       R"({"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
      {{{"name", "nope"}, {"task", Json::object()}},
       R"({"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {{{"name", "find_notes"}, {"arguments", Json::object()}},
       R"({"result":{"content":[{"type":"text","text":"failed to deserialize parameters: missing field `query`"}],"isError":true}})"},
      {{{"name", "find_notes"}, {"arguments", {{"limit", "5"}}}},
       R"({"result":{"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: string \"5\", expected u64"}],"isError":true}})"},
  };
  for (const auto& c : calls) {
    Json a = p.call("tools/call", c.params);
    a.erase("jsonrpc");
    a.erase("id");
    EXPECT_EQ(a.dump(), c.answer) << c.params.dump();
  }
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  // Refused requests leave no trace here; only the start line is expected.
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + served.home.vault().string() + "\n");
}

// Returns the bytes unchanged. A file that cannot be opened gives an empty text, which then fails
// the schema comparison.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Serving, ToolList) {
  Served served;
  McpProcess& p = *served.process;
  Json tools = p.call("tools/list", Json::object())["result"]["tools"];
  // Stops the test at once, since the checks below look tools up by name.
  ASSERT_EQ(tools.size(), 37u);
  std::vector<std::string> names;
  std::map<std::string, Json> by_name;
  for (auto& t : tools) {
    names.push_back(t["name"]);
    by_name[t["name"]] = t;
  }
  // In alphabetical order, and the comparison checks that order too. A new tool changes this list
  // and the count above.
  std::vector<std::string> expected = {
      "create_note", "delete_note", "edit_note", "find_notes", "get_links", "get_tag_notes",
      "list_note_history", "list_notes", "list_tags", "move_note", "read_note", "read_note_version",
      "resolve_link", "search_images", "search_notes", "search_notes_semantic", "ui_accept_edits",
      "ui_activate_pane", "ui_activate_tab", "ui_close_pane", "ui_close_tab", "ui_dismiss_modal",
      "ui_focus_tag", "ui_go_to_line", "ui_open_history", "ui_open_note", "ui_open_settings",
      "ui_raise_window", "ui_read_tab", "ui_reject_edits", "ui_reveal_in_sidebar", "ui_set_dock",
      "ui_split_pane", "ui_state", "vault_info", "view_image", "write_note"};
  EXPECT_EQ(names, expected);
  // Annotation sets: only the hints present, readOnly, destructive, idempotent in that order.
  std::map<std::string, std::string> annotated = {
      {"ui_state", R"({"readOnlyHint":true})"}, {"ui_read_tab", R"({"readOnlyHint":true})"},
      {"ui_split_pane", R"({"destructiveHint":false})"}, {"ui_reject_edits", R"({"destructiveHint":true})"}};
  for (const char* n : {"ui_open_note", "ui_activate_tab", "ui_activate_pane", "ui_set_dock", "ui_reveal_in_sidebar",
                        "ui_focus_tag", "ui_go_to_line", "ui_open_settings", "ui_open_history", "ui_dismiss_modal",
                        "ui_raise_window", "ui_accept_edits"})
    annotated[n] = R"({"destructiveHint":false,"idempotentHint":true})";
  for (auto& t : tools) {
    std::vector<std::string> keys;
    for (auto& [k, _] : t.items()) keys.push_back(k);
    std::string n = t["name"];
    // A tool outside the map must have no annotations key at all; ui_close_tab is one such.
    if (annotated.count(n)) {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema", "annotations"})) << n;
      EXPECT_EQ(t["annotations"].dump(), annotated[n]) << n;
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "inputSchema"})) << n;
    }
    EXPECT_FALSE(t["description"].get<std::string>().empty()) << n;
  }
  for (const char* n : {"vault_info", "list_tags", "ui_state", "ui_open_settings", "ui_dismiss_modal", "ui_raise_window"})
    EXPECT_EQ(by_name[n]["inputSchema"].dump(), R"({"type":"object","properties":{}})") << n;
  // Tools that take just a note's path must publish the same schema as read_note.
  for (const char* n : {"delete_note", "get_links", "list_note_history"})
    EXPECT_EQ(by_name[n]["inputSchema"], by_name["read_note"]["inputSchema"]);
  EXPECT_EQ(by_name["ui_close_pane"]["inputSchema"], by_name["ui_activate_pane"]["inputSchema"]);
  EXPECT_EQ(by_name["ui_accept_edits"]["inputSchema"], by_name["ui_reject_edits"]["inputSchema"]);
  EXPECT_EQ(by_name["vault_info"]["description"],
            "Report where the vault lives and how much is in it: note count, tag count, and whether a Smart Search "
            "index of note text and images exists. Call this first to confirm which vault you are connected to.");
  // The published documents byte for byte, as written on the wire.
  const fs::path golden = fs::path(QUILLO_TEST_DIR) / "input_schemas";
  struct {
    const char* tool;
    const char* record;
  } docs[] = {{"find_notes", "FindNotesRequest"}, {"list_notes", "ListNotesRequest"}, {"read_note", "NotePathRequest"},
              {"ui_split_pane", "UiSplitPaneParams"}, {"ui_set_dock", "UiSetDockParams"},
              {"ui_accept_edits", "UiResolveEditsParams"}};
  std::string wire;
  // The parsed answer is written out again by dump(), which could hide a difference in spacing or
  // escapes. The raw line from standard output is therefore kept and searched as well.
  for (auto& l : p.lines())
    if (l.find("\"tools\":[") != std::string::npos) wire = l;
  for (const auto& d : docs) {
    // The files may end in line feeds that are not part of the document.
    std::string want = read_file(golden / (std::string(d.record) + ".json"));
    while (!want.empty() && (want.back() == '\n')) want.pop_back();
    EXPECT_EQ(by_name[d.tool]["inputSchema"].dump(), want) << d.tool;
    EXPECT_NE(wire.find("\"inputSchema\":" + want), std::string::npos) << d.tool;
  }
  // Also written out in full, so a change to the record file alone does not settle this tool's
  // schema. An optional number shows as type integer or null, with minimum 0 and default null.
  EXPECT_EQ(by_name["find_notes"]["inputSchema"].dump(),
            R"({"$schema":"https://json-schema.org/draft/2020-12/schema","required":["query"],"type":"object",)"
            R"("properties":{"query":{"description":"Fuzzy filename query, e.g. `roadmap` or `proj/road`.","type":"string"},)"
            R"("limit":{"description":"Maximum number of matches to return (default 20).","type":["integer","null"],)"
            R"("format":"uint","minimum":0,"default":null}}})");
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

// Decoding through the wire: the raw arguments text (key order and repeated keys as sent).
TEST(Serving, ArgumentDecoding) {
  McpHome home;
  home.set_mcp(true);
  home.write_note("b.md", "b\n");
  McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  const std::string prefix = "failed to deserialize parameters: ";
  // Unknown keys are passed over, so `Query` counts as a missing `query`, and a repeated key is
  // accepted. `-1` is a whole number out of range and gives `invalid value`, while text or a
  // fraction gives `invalid type`. Arguments of null do for a tool without required fields.
  struct {
    std::string tool, arguments, expect;  // expect: the error text, or "ok"
  } cases[] = {
      {"find_notes", "{}", "missing field `query`"},
      {"find_notes", R"({"limit":5})", "missing field `query`"},
      {"find_notes", R"({"limit":"10"})", "invalid type: string \"10\", expected u64"},
      {"find_notes", R"({"query":"a","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"find_notes", R"({"query":"a","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"find_notes", R"({"query":null})", "invalid type: null, expected a string"},
      {"find_notes", R"({"Query":"a"})", "missing field `query`"},
      {"find_notes", R"({"query":"a","limit":null})", "ok"},
      {"find_notes", R"({"query":"a","query":"b","other":[1]})", "ok"},
      {"list_notes", "null", "ok"},
      {"edit_note", R"({"path":"b.md","old_str":"x","new_str":"y","replace_all":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"ui_split_pane", R"({"direction":"up"})", "unknown variant `up`, expected `right` or `down`"},
  };
  for (const auto& c : cases) {
    // The row's index gives the id, so the third row has 1002. The client's own requests count up
    // from 1 and stay clear of these.
    int64_t id = 1000 + (&c - cases);
    // The line is put together as text, because a Json object would not carry a repeated key to
    // the server.
    p.send_line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                c.tool + R"(","arguments":)" + c.arguments + "}}");
    Json r = p.answer(id)["result"];
    // Each default is the wrong value for its branch, so an answer without isError fails either
    // way.
    if (c.expect == "ok") {
      EXPECT_FALSE(r.value("isError", true)) << c.arguments << " " << r.dump();
    } else {
      EXPECT_TRUE(r.value("isError", false)) << c.arguments;
      EXPECT_EQ(r["content"][0]["text"], prefix + c.expect) << c.arguments;
    }
  }
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

TEST(Serving, ConcurrentCallsAllAnswered) {
  Served served;
  McpProcess& p = *served.process;
  std::vector<int64_t> ids;
  // All forty requests, twenty of each kind, are written before one answer is read. The server may
  // answer in any order, since answer() keeps those that are not asked for yet.
  for (int i = 0; i < 40; ++i) ids.push_back(p.request(i % 2 ? "tools/list" : "tools/call", i % 2 ? Json::object() : Json{{"name", "vault_info"}}));
  // A cancelled request and a stray notification do not disturb the others.
  p.send_line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9999}})");
  for (auto id : ids) {
    Json a = p.answer(id);
    ASSERT_TRUE(a.contains("result")) << id << " " << a.dump();
  }
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
}

// Folders past what the watcher may watch (a user namespace of its own with room for a few
// watches) are left out with one line each, and the rest of the vault stays watched: a note
// added at the top later is listed, and the notes of the left-out folders were listed by the walk.
TEST(VaultWatcher, FoldersThatCannotBeWatchedAreLeftOut) {
  // Tries the limit in a throwaway namespace first. Where the system does not allow it, the test
  // is skipped and not failed.
  if (std::system("unshare --user --map-root-user sh -c 'echo 8 > /proc/sys/user/max_inotify_watches' "
                  "> /dev/null 2>&1") != 0)
    GTEST_SKIP() << "no user namespace whose inotify watch limit this test may set";
  McpHome home;
  home.set_mcp(true);
  // Makes f100 to f129, each with one note, so the prefix `/f1` further down matches all of these
  // folders.
  for (int i = 0; i < 30; ++i) home.write_note("f" + std::to_string(100 + i) + "/n.md", "n\n");
  // The program started is unshare, which runs a shell that lowers the limit for its own
  // namespace. The shell gets the server's path as $0 and the vault option as $@, and exec puts
  // the server in its place, so the pipes and the exit status belong to the server.
  McpProcess p(home,
               {"--user", "--map-root-user", "sh", "-c",
                "echo 8 > /proc/sys/user/max_inotify_watches && exec \"$0\" \"$@\"", QUILLO_PROGRAM, "--vault",
                home.vault().string()},
               "/usr/bin/unshare");
  p.handshake();
  // The tool's answer is itself JSON inside a text block, so it is parsed a second time.
  auto listed = [&] {
    Json r = p.call_tool("list_notes", Json::object());
    return Json::parse(r["content"][0]["text"].get<std::string>())["notes"];
  };
  // The walk finds every note at the start, however few of the folders can be watched.
  EXPECT_EQ(listed().size(), 30u);
  home.write_note("later.md", "later\n");
  bool seen = false;
  // Up to 400 rounds with 50 ms between them. The time the calls take is not counted, so the real
  // limit is somewhat longer than 20 seconds.
  for (int waited = 0; waited < 20000 && !seen; waited += 50) {
    for (const auto& n : listed()) seen = seen || n == "later.md";
    if (!seen) test_support::sleep_ms(50);
  }
  EXPECT_TRUE(seen) << p.stderr_text();
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  std::string err = p.stderr_text();
  // Running out of watches must not be taken for the loss of the whole watcher.
  EXPECT_EQ(err.find("Vault watcher unavailable"), std::string::npos) << err;
  // One line for each folder left out, each naming it.
  size_t lines = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Vault watcher: cannot watch " + home.vault().string() + "/f1", 0) != 0) continue;
    // inotify reports a spent watch limit as ENOSPC, so this text is about watches and not about
    // the disk.
    EXPECT_NE(line.find("No space left on device"), std::string::npos) << line;
    ++lines;
  }
  // With eight watches and the top folder holding one, at most seven of the thirty folders are
  // watched and at least 23 are left out; the bound is a little looser. More than 30 lines would
  // mean a folder was reported twice.
  EXPECT_GE(lines, 20u) << err;
  EXPECT_LE(lines, 30u) << err;
}

// A chain of folders longer than PATH_MAX is watched folder by folder like any other: notes
// added afterwards at the top and at its bottom are listed.
TEST(VaultWatcher, FoldersPastPathMaxAreWatched) {
  McpHome home;
  home.set_mcp(true);
  const fs::path deep = test_support::path_over_path_max();
  // Written before the start, so the walk has to find it; the two notes below come later and test
  // the watcher. A path this long cannot be passed whole to a system call, hence the helper.
  test_support::write_file_below(home.vault(), deep / "first.md", "n\n");
  McpProcess p(home, {"--vault", home.vault().string()});
  p.handshake();
  test_support::write_file_below(home.vault(), deep / "later.md", "n\n");
  home.write_note("top.md", "n\n");
  // Sets, because the order of the list does not matter here. Being equal also rules out a note
  // that should not be there.
  std::set<std::string> want = {(deep / "first.md").string(), (deep / "later.md").string(), "top.md"}, got;
  for (int waited = 0; waited < 20000 && got != want; waited += 50) {
    Json r = p.call_tool("list_notes", Json::object());
    // Each answer is the full list, so the names of the round before must not linger.
    got.clear();
    const Json listed = Json::parse(r["content"][0]["text"].get<std::string>());
    for (const auto& n : listed["notes"]) got.insert(n.get<std::string>());
    if (got != want) test_support::sleep_ms(50);
  }
  // A plain truth check keeps the very long paths out of the failure message.
  EXPECT_TRUE(got == want) << got.size() << " notes listed";
  p.close_input();
  EXPECT_EQ(p.wait(), 0);
  // No line about a folder left out: the long chain must be watched without complaint.
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + home.vault().string() + "\n");
  // Taken down with the matching helper, for the same reason it was written with one.
  test_support::remove_below(home.vault());
}

// What a server started on the home's vault says on standard error once it has answered a ping
// and stopped.
std::string said_by_a_start(McpHome& home) {
  McpProcess p(home, {"--vault", home.vault().string()});
  // A ping is answered before initialize, so no handshake is needed.
  Json pong = p.call("ping", Json::object());
  EXPECT_TRUE(pong.contains("result")) << p.stderr_text();
  p.close_input();
  // The status is not checked: input that ends without an initialize makes the server exit with 1.
  // It also adds a line to standard error, so callers search the text and do not compare it whole.
  p.wait();
  return p.stderr_text();
}

// An interrupted move that cannot be finished at start is said on standard error with the vault,
// and the server still serves.
TEST(Serving, AChangeThatCannotBeRecoveredAtStartIsReported) {
  McpHome home;
  home.set_mcp(true);
  fs::create_directories(home.vault() / ".quillo-history");
  std::ofstream(home.vault() / ".quillo-history" / ".pending-change") << "{}";
  {
    // The write lock cannot be taken: its file is a folder.
    test_support::ScopedEnv env;
    // state_directory() runs in the test's own process, so the variable must point at the home's
    // settings here for it to find the folder the server will use.
    env.set("XDG_CONFIG_HOME", home.config().string());
    auto state = filesystem::state_directory(home.vault());
    ASSERT_TRUE(state.ok());
    fs::create_directories(*state / "writer.lock");
  }
  const std::string said = said_by_a_start(home);
  // The message must name the vault; the cause after the colon is left open.
  EXPECT_NE(said.find("quillo-mcp: could not finish an interrupted move or deletion in " + home.vault().string() + ": "),
            std::string::npos)
      << said;
}

// What the store's recovery finds as the server starts goes to its standard error, one line
// each, as it always did.
TEST(Serving, WhatRecoveryFindsAtStartIsPrinted) {
  // Both functions take the vault because each case gets a home of its own, whose path is not
  // known when the table is built.
  struct Case {
    const char* what;
    std::function<void(const fs::path& vault)> plant;
    std::function<std::string(const fs::path& vault)> line;
  };
  // A move has one record for the whole store, a rewrite has one in the note's own history folder.
  // The first row plants the same `{}` as the test before, but here the lock is free, so the
  // record is read, found damaged and set aside.
  const Case cases[] = {
      {"a damaged record of a move",
       [](const fs::path& vault) { std::ofstream(vault / ".quillo-history" / ".pending-change") << "{}"; },
       [](const fs::path&) {
         return std::string("Interrupted move or deletion: the record in the history store is damaged; it was set aside "
                            "as .pending-change.refused and the vault left as it is.\n");
       }},
      {"a rewrite's record that is a folder",
       [](const fs::path& vault) {
         std::ofstream(vault / "a.md") << "text\n";
         fs::create_directories(vault / ".quillo-history" / "a.md" / ".pending-write");
       },
       [](const fs::path& vault) {
         return "Interrupted rewrite of " + (vault / "a.md").string() +
                ": the record in its history folder is not a regular file; it was set aside as "
                ".pending-write.refused and the note left as it is.\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    McpHome home;
    home.set_mcp(true);
    fs::create_directories(home.vault() / ".quillo-history");
    c.plant(home.vault());
    const std::string said = said_by_a_start(home);
    // The line feed in front means the text must start a line and follow an earlier one; its own
    // line feed at the end closes it.
    EXPECT_NE(said.find("\n" + c.line(home.vault())), std::string::npos) << said;
  }
}

TEST(Switch, OffBeforeHandshakeEndsQuietly) {
  McpHome home;
  home.set_mcp(true);
  McpProcess p(home, {"--vault", home.vault().string()});
  // Past the start-up read of the switch: turned off now, it is the monitor that sees it.
  ASSERT_TRUE(p.wait_for_stderr("quillo-mcp: serving vault "));
  home.set_mcp(false);
  // The input is still open, so the exit can come only from the switch.
  EXPECT_EQ(p.wait(), 0);
  // Before the handshake the stop is silent; the next test expects a line about it.
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + home.vault().string() + "\n");
}

TEST(Switch, OffWhileServingStops) {
  Served served;
  McpProcess& p = *served.process;
  const McpHome& home = served.home;
  // One answered call shows the server is past the handshake and working before the switch goes
  // off.
  EXPECT_FALSE(p.call_tool("vault_info").value("isError", true));
  home.remove_config();  // a missing settings file reads as off
  EXPECT_EQ(p.wait(), 0);
  // Once a client is connected the reason is printed, but the status stays 0 as for any orderly
  // stop.
  EXPECT_EQ(p.stderr_text(), "quillo-mcp: serving vault " + home.vault().string() +
                                 "\nquillo-mcp: MCP was turned off; stopping.\n");
}

}  // namespace
}  // namespace quillo::mcp::testing
