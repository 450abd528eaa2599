// What create_note, move_note, delete_note and the agent edit event report as done survives a
// power loss on a file system that orders nothing for them: a real server is traced (strace) and
// every name that a tool makes, moves or removes must have its folder synced before the tool
// answers, and a move's or a delete's record must be synced before its note changes.

#include "vault_tools.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace quillo::mcp::testing {
namespace {
namespace fs = std::filesystem;

// One traced call: what it is, and the folders it names (with -y, as "<fd><path>").
struct Call {
  std::string line;
  std::string kind;  // "change", "sync", "answer" or "record"
  std::vector<std::string> folders;
};

bool is_temporary(const std::string& name) {
  return (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") || name == ".pending-write" ||
         name == ".pending-change";
}

std::vector<Call> parse_trace(const fs::path& log) {
  static const std::regex rename(R"re(renameat2?\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)".*\)  *= 0)re");
  static const std::regex link(R"re(linkat\(\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)".*\)  *= 0)re");
  static const std::regex unlink(R"re(unlinkat\(\d+<([^>]*)>, "([^"]*)", \d+\)  *= 0)re");
  static const std::regex mkdir(R"re(mkdirat\(\d+<([^>]*)>, "([^"]*)", .*\)  *= 0)re");
  static const std::regex create(R"re(openat\(\d+<([^>]*)>, "([^"]*)", [^)]*O_CREAT[^)]*O_EXCL[^)]*\) *= \d+)re");
  static const std::regex sync(R"re(f(?:data)?sync\(\d+<([^>]*)>\)  *= 0)re");
  static const std::regex answer(R"re(write\(1<)re");
  std::vector<Call> out;
  std::ifstream in(log);
  std::string raw, line;
  std::smatch m;
  // A call that another thread's call interrupts comes in two lines, joined here by process id.
  std::map<std::string, std::string> unfinished;
  while (std::getline(in, raw)) {
    const std::string pid = raw.substr(0, raw.find(' '));
    if (const auto cut = raw.find(" <unfinished ...>"); cut != std::string::npos) {
      unfinished[pid] = raw.substr(0, cut);
      continue;
    }
    line = raw;
    if (const auto resumed = raw.find(" resumed>"); resumed != std::string::npos && unfinished.count(pid)) {
      line = unfinished[pid] + raw.substr(resumed + 9);
      unfinished.erase(pid);
    }
    if (std::regex_search(line, m, rename)) {
      out.push_back({line, m[4] == ".pending-change" ? "record" : "change", {m[1], m[3]}});
    } else if (std::regex_search(line, m, link)) {
      if (!is_temporary(m[4])) out.push_back({line, "change", {m[3]}});
    } else if (std::regex_search(line, m, unlink)) {
      if (!is_temporary(m[2])) out.push_back({line, "change", {m[1]}});
    } else if (std::regex_search(line, m, mkdir) || std::regex_search(line, m, create)) {
      if (!is_temporary(m[2])) out.push_back({line, "change", {m[1]}});
    } else if (std::regex_search(line, m, sync)) {
      out.push_back({line, "sync", {m[1]}});
    } else if (std::regex_search(line, m, answer)) {
      out.push_back({line, "answer", {}});
    }
  }
  return out;
}

// The faults of one answer's calls: a change whose folder is not synced before the answer, and a
// change made after a record before the record's folder is synced.
std::vector<std::string> faults(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  std::set<std::string> unsynced;
  std::optional<std::string> record_folder;
  for (const Call& c : calls) {
    if (c.kind == "sync") {
      unsynced.erase(c.folders[0]);
      if (record_folder == c.folders[0]) record_folder.reset();
    } else if (c.kind == "record") {
      record_folder = c.folders[0];
      unsynced.insert(c.folders[0]);
    } else if (c.kind == "change") {
      if (record_folder) out.push_back("made before its record was synced: " + c.line);
      for (const std::string& f : c.folders) unsynced.insert(f);
    } else if (c.kind == "answer") {
      for (const std::string& f : unsynced) out.push_back("answered with " + f + " not synced");
      unsynced.clear();
    }
  }
  return out;
}

class DurableTools : public VaultTools {
 protected:
  DurableTools()
      : VaultTools({{"a.md", "alpha\n"}, {"b.md", "bee\n"}, {"c.md", "sea\n"}, {"d.md", "dee\n"},
                    {"Projects/p.md", "pea\n"}, {".quillo/starred.md", "a.md\nc.md\n"}}) {}
};

TEST_F(DurableTools, WhatAToolAnswersAsDoneIsSyncedFirst) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const fs::path log = home.dir() / "trace.log";
  const fs::path wrapper = home.dir() / "traced-quillo-mcp";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\nexec strace -f -y -qq -o '" << log.string()
      << "' -e trace=fsync,fdatasync,rename,renameat,renameat2,link,linkat,unlinkat,mkdirat,openat,write '"
      << QUILLO_PROGRAM << "' \"$@\"\n";
  }
  fs::permissions(wrapper, fs::perms::owner_all);
  // A history for the move to carry along.
  home.write_note(".quillo-history/a.md/20250102T030405.123456789Z.md", "older\n");
  server = std::make_unique<McpProcess>(home, std::vector<std::string>{"--vault", vault().string()}, wrapper);
  if (!server->wait_for_stderr("serving vault", std::chrono::seconds(20)) ||
      server->stderr_text().find("PTRACE") != std::string::npos) {
    server.reset();
    GTEST_SKIP() << "processes cannot be traced here";
  }
  server->handshake();
  const std::vector<std::pair<std::string, Json>> steps = {
      {"create_note", {{"folder", "Projects"}, {"name", "New"}, {"content", "first text\n"}}},
      {"create_note", {{"folder", ""}, {"name", "Empty"}}},
      {"move_note", {{"from", "a.md"}, {"to", "Archive/2024/a.md"}}},
      {"move_note", {{"from", "b.md"}, {"to", "Projects/b.md"}}},
      {"delete_note", {{"path", "c.md"}}},
      {"delete_note", {{"path", "d.md"}}},
      {"write_note", {{"path", "Projects/p.md"}, {"content", "pea pod\n"}}},
  };
  for (const auto& [tool, args] : steps) body(call(tool, args));
  server->close_input();
  EXPECT_EQ(server->wait(), 0);
  server.reset();
  ASSERT_TRUE(fs::exists(vault() / "Archive/2024/a.md"));
  // The folders the move made are a note's folders, with their mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* made : {"Archive", "Archive/2024"}) {
    struct stat st {};
    ASSERT_EQ(::stat((vault() / made).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask) << made;
  }
  EXPECT_EQ(read(".quillo/starred.md"), "Archive/2024/a.md\n");

  const std::vector<Call> calls = parse_trace(log);
  // The answers: the handshake's, then one per step.
  std::vector<std::vector<Call>> per_answer(1);
  for (const Call& c : calls) {
    per_answer.back().push_back(c);
    if (c.kind == "answer") per_answer.emplace_back();
  }
  ASSERT_GE(per_answer.size(), steps.size() + 2) << "the trace holds fewer answers than the session";
  int changes = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(steps[i].first + " " + steps[i].second.dump());
    const std::vector<Call>& window = per_answer[i + 1];
    for (const Call& c : window) changes += c.kind == "change";
    for (const std::string& f : faults(window)) ADD_FAILURE() << f;
  }
  EXPECT_GT(changes, 10) << "the trace shows too few of the tools' changes";
}

}  // namespace
}  // namespace quillo::mcp::testing
