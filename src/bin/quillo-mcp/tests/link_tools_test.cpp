// The tag and link tools in process, on a small vault, and the tag and link index kept current
// by the vault state: tool writes, moves and deletions, and changes the watcher reports.

#include "mcp_process.hpp"
#include "quillo/test_support/temp.hpp"
#include "server.hpp"
#include "quillo/aux_index/aux_index.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillo::mcp {
namespace {
namespace fs = std::filesystem;

// The tests call the server object directly and compare whole answers as text, so the notes below
// fix the counts, line numbers and previews expected later.
class LinkTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four tags test case folding and nesting: "project/alpha/x" lies below "project/alpha",
    // while "project/alphabet" merely begins with the same letters.
    home.write_note("p1.md", "#Project\n");
    home.write_note("p2.md", "#project/alpha\n");
    home.write_note("p3.md", "#project/alpha/x #project\n");
    home.write_note("p4.md", "#project/alphabet\n");
    // This tag comes from the front matter, not from the text of a note.
    home.write_note("Sub/z.md", "---\ntags: [other]\n---\n");
    home.write_note("Projects/Today.md",
                    "Plan [[Plan]] and [[Missing]]\nsee [[../../etc/passwd]]\n\n[[Sub Note|alias]] [[escape]]\n");
    home.write_note("Plan.md", "back [[Projects/Today]]\n");
    home.write_note("Projects/Sub Note.md", "");
    home.write_note("lonely.md", "no links\n");
    test_support::write_file(home.dir() / "outside.md", "secret\n");
    // The link has a note's name inside the vault but leads to a file outside it. Tools must
    // refuse it as a path and leave links to it unresolved.
    fs::create_symlink(home.dir() / "outside.md", home.vault() / "escape.md");
    root = fs::canonical(home.vault());
    // The vault is opened after the notes are written, so they are all part of the first index.
    // The tests build the paths they report to the vault state from the same canonical root.
    server = std::make_unique<QuilloMcp>(VaultState::open(root), Access([] { return true; }));
  }
  // The JSON text of a successful result, or "error: <message>".
  std::string call(const std::string& name, Json args = Json::object()) {
    // There are three outcomes: a protocol error gets "rpc: ", a failed tool gets "error: ", and a
    // success is parsed and dumped again so that whitespace cannot affect the comparison.
    ToolOutcome out = server->call_tool(name, std::move(args));
    if (auto* e = std::get_if<RpcError>(&out)) return "rpc: " + e->message;
    const auto& r = std::get<ToolResult>(out);
    std::string text = r.content.at(0).at("text");
    if (r.is_error) return "error: " + text;
    return Json::parse(text).dump();
  }
  // For calls that must succeed: an "error: " text is not JSON, so parsing it throws and fails the
  // test.
  Json body(const std::string& name, Json args = Json::object()) { return Json::parse(call(name, std::move(args))); }
  // Repeats the call until `done` holds for its answer (watcher events reach the index
  // asynchronously).
  template <class Done>
  std::string call_until(const std::string& name, Json args, Done done) {
    // Gives up after 100 tries, about five seconds of sleeping, and returns the last answer even
    // if `done` never held, so the caller's comparison shows what was there.
    std::string last;
    for (int i = 0; i < 100; ++i) {
      last = call(name, args);
      if (done(last)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return last;
  }
  // Members are destroyed in reverse order, so the server goes before the home whose vault it has
  // open.
  testing::McpHome home;
  fs::path root;
  std::unique_ptr<QuilloMcp> server;
};

// The open enters notes with what their readers made beside them (each title's keys hashed, each
// link target hashed): every link must resolve, and every note have the backlinks, that the
// index built from the notes one after the other gives.
TEST(OpenedLinks, EveryLinkResolvesAsInAnIndexBuiltNoteByNote) {
  testing::McpHome home;
  // The targets vary case, hyphens against spaces, folders, dots, and non-ASCII letters, and a few
  // match no note. Many fit several notes, so the choice between candidates is compared too.
  const std::vector<std::string> targets = {
      "a-b", "A B", "ab", "AB", "my note", "My-Note", "MYNOTE", "Folder/My Note", "other/my note", "plan",
      "Plan.final", "plan.final.md", "x/Plan", "caps", "deep/a/b/caps", "q3 report", "Q3-REPORT", "--", "Über",
      "über note", "n/e/Async vs. sync", "Async vs", "events.once(x)", "Missing"};
  std::string all;
  for (const auto& t : targets) all += "[[" + t + "]] ";
  const std::vector<std::string> notes = {
      "A-B.md", "AB.md", "A B.md", "Folder/My Note.md", "Other/my note.md", "x/Plan.final.md", "Plan.md",
      "CAPS.md", "deep/a/b/Caps.md", "Q3 report.md", "q3-Report.md", "--.md", "Über note.md", "über.md",
      "n/e/Async vs. sync.md", "n/e/events.once(x).md", "n/e/events.md"};
  for (size_t i = 0; i < notes.size(); ++i) home.write_note(notes[i], i % 2 ? all + "\n" : "line\n" + all + "#t\n");
  const fs::path root = fs::canonical(home.vault());
  auto opened = VaultState::open(root);
  const auto built = aux_index::VaultAuxIndex::build(root);
  const auto& a = opened->aux.links();
  const auto& b = built.links();
  // The loops below query both indexes with the keys of one, so the note lists must be equal
  // first.
  ASSERT_EQ(a.note_paths(), b.note_paths());
  for (const auto& key : b.note_paths()) {
    // Each target is resolved with every note as the source and, at the end, with no source.
    for (const auto& t : targets) EXPECT_EQ(a.resolve_link_paths(key, t), b.resolve_link_paths(key, t)) << key << " " << t;
    EXPECT_EQ(a.outbound_links_for_note(key), b.outbound_links_for_note(key)) << key;
    EXPECT_EQ(a.backlink_matches_for_note(key), b.backlink_matches_for_note(key)) << key;
  }
  for (const auto& t : targets) EXPECT_EQ(a.resolve_link_paths(std::nullopt, t), b.resolve_link_paths(std::nullopt, t)) << t;
}

TEST_F(LinkTools, ListTags) {
  // A note counts for the exact tags it holds, not for their parents: "project" has p1 and p3,
  // although p2 and p4 hold tags below it.
  EXPECT_EQ(call("list_tags"),
            R"({"tags":[{"tag":"other","note_count":1},{"tag":"project","note_count":2},)"
            R"({"tag":"project/alpha","note_count":1},{"tag":"project/alpha/x","note_count":1},)"
            R"({"tag":"project/alphabet","note_count":1}]})");
  EXPECT_EQ(body("vault_info")["tag_count"], 5);
  // A vault without notes gives an empty array, and the tool accepts a call with no arguments at
  // all.
  testing::McpHome empty;
  QuilloMcp bare(VaultState::open(fs::canonical(empty.vault())), Access([] { return true; }));
  auto out = std::get<ToolResult>(bare.call_tool("list_tags", std::nullopt));
  EXPECT_EQ(Json::parse(out.content[0]["text"].get<std::string>()).dump(), R"({"tags":[]})");
}

TEST_F(LinkTools, GetTagNotes) {
  // Unlike the counts in list_tags, this lookup includes nested tags, so all four notes belong to
  // "project".
  const std::string project = R"({"tag":"project","notes":["p1.md","p2.md","p3.md","p4.md"]})";
  struct {
    std::string tag, expect;
  } cases[] = {
      {"#Project", project},
      {"project", project},
      {" #project ", project},
      {"Project/Alpha", R"({"tag":"project/alpha","notes":["p2.md","p3.md"]})"},
      {"project/", R"({"tag":"project/","notes":[]})"},
      {"#Foo Bar", R"({"tag":"#Foo Bar","notes":[]})"},
      {"nothing", R"({"tag":"nothing","notes":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("get_tag_notes", {{"tag", c.tag}}), c.expect) << c.tag;
  // The "error: " prefix shows that a missing argument is a failed tool result and not a protocol
  // error.
  EXPECT_EQ(call("get_tag_notes"), "error: failed to deserialize parameters: missing field `tag`");
}

TEST_F(LinkTools, GetLinks) {
  // Links are listed in the order they appear, with lines counted from one, blank ones included.
  // The alias is left out of the target. A link that leads nowhere, or out of the vault, stays
  // listed with a null path.
  const std::string today =
      R"({"path":"Projects/Today.md","outbound_links":[)"
      R"({"target":"Plan","resolved_path":"Plan.md","line":1,"preview":"Plan [[Plan]] and [[Missing]]"},)"
      R"({"target":"Missing","resolved_path":null,"line":1,"preview":"Plan [[Plan]] and [[Missing]]"},)"
      R"({"target":"../../etc/passwd","resolved_path":null,"line":2,"preview":"see [[../../etc/passwd]]"},)"
      R"({"target":"Sub Note","resolved_path":"Projects/Sub Note.md","line":4,"preview":"[[Sub Note|alias]] [[escape]]"},)"
      R"({"target":"escape","resolved_path":null,"line":4,"preview":"[[Sub Note|alias]] [[escape]]"}],)"
      R"("backlinks":[{"source_path":"Plan.md","line":1,"preview":"back [[Projects/Today]]"}]})";
  EXPECT_EQ(call("get_links", {{"path", "Projects/Today.md"}}), today);
  // Backslashes are taken as slashes, and the answer gives the path with slashes, so the whole
  // text is the same.
  EXPECT_EQ(call("get_links", {{"path", "Projects\\Today.md"}}), today);
  // Another spelling of the same note finds the same index entries.
  Json doubled = body("get_links", {{"path", "Projects//Today.md"}}), expected = Json::parse(today);
  EXPECT_EQ(doubled["outbound_links"], expected["outbound_links"]);
  EXPECT_EQ(doubled["backlinks"], expected["backlinks"]);
  EXPECT_EQ(call("get_links", {{"path", "lonely.md"}}), R"({"path":"lonely.md","outbound_links":[],"backlinks":[]})");
  // Each kind of bad path has its own message. escape.md exists as a name in the vault but is
  // refused for where it leads.
  struct {
    std::string path, expect;
  } errors[] = {
      {"", "error: Path must not be empty."},
      {"nope.md", "error: Note does not exist: nope.md"},
      {"x.txt", "error: Not a markdown note: x.txt"},
      {"../x.md", "error: Path must not contain `.` or `..` components: ../x.md"},
      {"escape.md", "error: Path is outside the vault: escape.md"},
  };
  for (const auto& e : errors) EXPECT_EQ(call("get_links", {{"path", e.path}}), e.expect) << e.path;
}

TEST_F(LinkTools, ResolveLink) {
  // Brackets are stripped only as a pair: "[[Plan" is returned as given and still resolves. An
  // alias or heading part is likewise kept in the returned target but ignored when resolving, and
  // "%20" stands for a space.
  struct {
    Json args;
    std::string expect;
  } cases[] = {
      {{{"target", "[[Plan]]"}}, R"({"target":"Plan","resolved_path":"Plan.md"})"},
      {{{"target", "Plan"}}, R"({"target":"Plan","resolved_path":"Plan.md"})"},
      {{{"target", "  [[Plan]]  "}}, R"({"target":"Plan","resolved_path":"Plan.md"})"},
      {{{"target", "[[Plan"}}, R"({"target":"[[Plan","resolved_path":"Plan.md"})"},
      {{{"target", "Plan|shown#x"}}, R"({"target":"Plan|shown#x","resolved_path":"Plan.md"})"},
      {{{"target", "Sub Note"}, {"source", "Projects/Nope.md"}},
       R"({"target":"Sub Note","resolved_path":"Projects/Sub Note.md"})"},
      {{{"target", "Sub%20Note"}, {"source", nullptr}}, R"({"target":"Sub%20Note","resolved_path":"Projects/Sub Note.md"})"},
      {{{"target", "   "}}, R"({"target":"","resolved_path":null})"},
      {{{"target", "Missing"}}, R"({"target":"Missing","resolved_path":null})"},
      {{{"target", "../outside"}}, R"({"target":"../outside","resolved_path":null})"},
      {{{"target", (home.dir() / "outside.md").string()}},
       R"({"target":")" + (home.dir() / "outside.md").string() + R"(","resolved_path":null})"},
      {{{"target", "escape"}}, R"({"target":"escape","resolved_path":null})"},
      {{{"target", "Plan"}, {"source", "Projects/Today.txt"}}, "error: Not a markdown note: Projects/Today.txt"},
      {{{"target", "Plan"}, {"source", "/abs.md"}}, "error: Path must be vault-relative, not absolute: /abs.md"},
  };
  // The source needs a valid note path but not an existing note, as "Projects/Nope.md" shows, and
  // null counts as absent. A bad source is an error, while a target that cannot be resolved is a
  // normal answer with null.
  for (const auto& c : cases) EXPECT_EQ(call("resolve_link", c.args), c.expect) << c.args.dump();
}

// Notes whose names hold a dot, in a folder, linked with and without the folder: each link finds
// its note, and the notes show their backlinks.
TEST_F(LinkTools, DottedNamesInFolders) {
  home.write_note("n/e/Async vs. sync.md", "");
  home.write_note("n/e/events.once(x).md", "");
  // This is the note that would be found if ".once(x)" were dropped like a file extension; it must
  // end up without backlinks.
  home.write_note("n/e/events.md", "");
  home.write_note("hub.md", "[[n/e/Async vs. sync]] [[n/e/events.once(x)]]\n[[Async vs. sync]] [[events.once(x)]]\n");
  // The fixture opened the vault before these notes existed. Opening it again indexes them at
  // once, without waiting for the watcher.
  server = std::make_unique<QuilloMcp>(VaultState::open(root), Access([] { return true; }));
  Json links = body("get_links", {{"path", "hub.md"}});
  std::vector<std::string> resolved;
  // An unresolved link becomes "-", so it appears in the comparison instead of failing the
  // conversion to a string.
  for (const auto& l : links["outbound_links"]) resolved.push_back(l["resolved_path"].is_null() ? "-" : l["resolved_path"]);
  EXPECT_EQ(resolved, (std::vector<std::string>{"n/e/Async vs. sync.md", "n/e/events.once(x).md", "n/e/Async vs. sync.md",
                                                "n/e/events.once(x).md"}));
  for (const char* note : {"n/e/Async vs. sync.md", "n/e/events.once(x).md"}) {
    Json back = body("get_links", {{"path", note}})["backlinks"];
    ASSERT_EQ(back.size(), 2u) << note;
    EXPECT_EQ(back[0]["line"], 1) << note;
    EXPECT_EQ(back[1]["line"], 2) << note;
  }
  EXPECT_EQ(body("get_links", {{"path", "n/e/events.md"}})["backlinks"].size(), 0u);
  // The delimiter j is needed because the text itself contains )" and would end a plain raw string
  // there.
  EXPECT_EQ(call("resolve_link", {{"target", "[[n/e/events.once(x)]]"}}),
            R"j({"target":"n/e/events.once(x)","resolved_path":"n/e/events.once(x).md"})j");
}

TEST_F(LinkTools, KeptCurrentByToolChanges) {
  // Runs `f` on the vault state while holding its guard. The guard ends with the lambda, so it is
  // released before the next tool call.
  auto with_state = [&](auto f) {
    auto taken = server->context().vault();
    f(*std::get<VaultCell::Guard>(taken));
  };
  // A note that a dangling link names is written: the link resolves, the note has a backlink.
  home.write_note("Missing.md", "#fresh\n");
  // The file is changed on disk first and the state is then told directly, so the checks that
  // follow need no polling.
  with_state([&](VaultState& v) { v.note_written(root / "Missing.md", "#fresh\n"); });
  Json links = body("get_links", {{"path", "Projects/Today.md"}});
  // Entry 1 is [[Missing]], the second link of Today.md, which dangled until now.
  EXPECT_EQ(links["outbound_links"][1]["resolved_path"], "Missing.md");
  EXPECT_EQ(body("get_links", {{"path", "Missing.md"}})["backlinks"].size(), 1u);
  EXPECT_EQ(call("get_tag_notes", {{"tag", "fresh"}}), R"({"tag":"fresh","notes":["Missing.md"]})");
  // The folder moves: tags and links move with it.
  fs::rename(root / "Projects", root / "Archive");
  // One report for the folder covers the notes inside it: Today.md and Sub Note.md are both found
  // under Archive afterwards.
  with_state([&](VaultState& v) { v.note_moved(root / "Projects", root / "Archive"); });
  EXPECT_EQ(body("get_links", {{"path", "Archive/Today.md"}})["outbound_links"][3]["resolved_path"],
            "Archive/Sub Note.md");
  EXPECT_EQ(body("get_links", {{"path", "Missing.md"}})["backlinks"][0]["source_path"], "Archive/Today.md");
  // The note goes: its tag goes with it.
  fs::remove(root / "Missing.md");
  with_state([&](VaultState& v) { v.note_removed(root / "Missing.md"); });
  EXPECT_EQ(call("get_tag_notes", {{"tag", "fresh"}}), R"({"tag":"fresh","notes":[]})");
  // "fresh" was the sixth tag, so the count is back to the five of the fixture.
  EXPECT_EQ(body("vault_info")["tag_count"], 5);
}

TEST_F(LinkTools, KeptCurrentByTheWatcher) {
  // A note in a folder changed right after the open.
  home.write_note("Projects/Sub Note.md", "#edited\n");
  // The state is told nothing here; the change can only come in through the watcher, hence the
  // polling.
  EXPECT_EQ(call_until("get_tag_notes", {{"tag", "edited"}},
                       [](const std::string& s) { return s.find("Sub Note.md") != std::string::npos; }),
            R"({"tag":"edited","notes":["Projects/Sub Note.md"]})");
  home.write_note("Sub/new.md", "#watched [[Plan]]\n");
  std::string tags = call_until("get_tag_notes", {{"tag", "watched"}},
                                [](const std::string& s) { return s.find("Sub/new.md") != std::string::npos; });
  EXPECT_EQ(tags, R"({"tag":"watched","notes":["Sub/new.md"]})");
  // Read once without polling: when the new note's tag is visible, its links must be too. The two
  // backlinks come from Today.md and Sub/new.md.
  EXPECT_EQ(body("get_links", {{"path", "Plan.md"}})["backlinks"].size(), 2u);
  // The whole folder is removed, so notes must leave the index when their parent folder goes.
  fs::remove_all(root / "Sub");
  std::string gone = call_until("get_tag_notes", {{"tag", "watched"}},
                                [](const std::string& s) { return s.find("Sub/new.md") == std::string::npos; });
  EXPECT_EQ(gone, R"({"tag":"watched","notes":[]})");
  EXPECT_EQ(body("vault_info")["tag_count"], 5);  // "other" went with Sub/z.md; "edited" came
}

}  // namespace
}  // namespace quillo::mcp
