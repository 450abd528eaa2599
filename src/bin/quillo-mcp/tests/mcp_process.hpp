#pragma once
// A real quillo-mcp process on pipes, in a private test home, and a small client that matches
// answers by id.

#include <nlohmann/json.hpp>

#include "quillo/test_support/process.hpp"
#include "quillo/test_support/temp.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillo::mcp::testing {

using Json = nlohmann::ordered_json;

// The shared test home with a vault/ in it, as quillo-mcp's tests use it.
class McpHome : public test_support::TestHome {
 public:
  McpHome();
  std::filesystem::path vault() const { return dir() / "vault"; }
  void set_mcp(bool on) const;
  void write_note(const std::string& rel, const std::string& text) const;
};

// Runs quillo-mcp to its end with `input` on stdin.
test_support::ProgramExit run_to_end(const McpHome& home, const std::vector<std::string>& args, const std::string& input = "",
                const std::filesystem::path& cwd = {});

class McpProcess {
 public:
  McpProcess(const McpHome& home, std::vector<std::string> args);
  // The same program run from another path (a copy elsewhere sees other files beside it).
  McpProcess(const McpHome& home, std::vector<std::string> args, std::filesystem::path program);
  ~McpProcess();

  void send_line(const std::string& line);
  void send(const Json& message) { send_line(message.dump()); }
  // Sends a request and returns its id.
  int64_t request(const std::string& method, Json params = nullptr);
  // Waits for the answer to `id` (other answers are kept for later).
  Json answer(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Json call(const std::string& method, Json params = nullptr) { return answer(request(method, std::move(params))); }
  // initialize + initialized.
  Json handshake(const std::string& version = "2025-06-18");
  // tools/call; returns the result or error object of the answer.
  Json call_tool(const std::string& name, Json arguments = nullptr);
  void close_input();
  // Waits for the exit; returns the status (or -1 on timeout).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string stderr_text();
  // Waits until standard error holds `text`; false on timeout.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every line read from stdout so far.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool read_some(std::chrono::milliseconds timeout);
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int64_t next_id_ = 1;
  std::string buf_;
  std::vector<std::string> lines_;
  std::map<int64_t, Json> answers_;
  std::string err_text_;
  std::optional<int> status_;
};

}  // namespace quillo::mcp::testing
