#pragma once
// Shared pieces of the tests that change a vault through a real quillo-mcp process.

#include "mcp_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillo::mcp::testing {

// The parsed JSON of a successful tool result.
inline Json body(const Json& result) {
  EXPECT_FALSE(result.value("isError", true)) << result.dump();
  if (!result.contains("content") || result["content"].empty()) return Json();
  EXPECT_EQ(result["content"].size(), 1u) << result.dump();
  return Json::parse(result["content"][0]["text"].get<std::string>());
}

// The message of a failed tool result.
inline std::string error_text(const Json& result) {
  EXPECT_TRUE(result.value("isError", false)) << result.dump();
  if (!result.contains("content") || result["content"].empty()) return result.dump();
  return result["content"][0]["text"];
}

// The text of a result, successful or not: the message, or the compact JSON.
inline std::string outcome(const Json& result) {
  if (!result.contains("content")) return result.dump();
  std::string text = result["content"][0]["text"];
  if (result.value("isError", false)) return text;
  return Json::parse(text).dump();
}

inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (auto& [k, _] : object.items()) out.push_back(k);
  return out;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bool exists_no_follow(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

inline ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Names of the files in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> file_names(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A served vault: a home with the fixture's notes, a running server after its handshake.
class VaultTools : public ::testing::Test {
 protected:
  // (vault-relative path, text) of the notes every test of a fixture starts with.
  using Notes = std::vector<std::pair<std::string, std::string>>;
  VaultTools() = default;
  explicit VaultTools(Notes notes) : notes_(std::move(notes)) {}
  void SetUp() override {
    home.set_mcp(true);
    for (const auto& [rel, text] : notes_) home.write_note(rel, text);
  }
  void start() {
    server = std::make_unique<McpProcess>(home, std::vector<std::string>{"--vault", home.vault().string()});
    server->handshake();
  }
  void TearDown() override {
    if (!server) return;
    server->close_input();
    EXPECT_EQ(server->wait(), 0);
  }
  Json call(const std::string& tool, Json args) { return server->call_tool(tool, std::move(args)); }
  std::filesystem::path vault() const { return home.vault(); }
  std::string read(const std::string& rel) const { return slurp(vault() / rel); }
  // Snapshot file names of a note, sorted.
  std::vector<std::string> history(const std::string& rel) const {
    return file_names(vault() / ".quillo-history" / rel);
  }
  // The spooled agent edit events, oldest first.
  std::vector<Json> events() const {
    std::vector<Json> out;
    auto dir = vault() / ".quillo-history" / ".agent-events";
    for (auto& name : file_names(dir)) out.push_back(Json::parse(slurp(dir / name)));
    return out;
  }
  std::vector<std::string> note_list() {
    auto r = body(call("list_notes", Json::object()));
    return r["notes"].get<std::vector<std::string>>();
  }

  McpHome home;
  std::unique_ptr<McpProcess> server;

 private:
  Notes notes_;
};

}  // namespace quillo::mcp::testing
