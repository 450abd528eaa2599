#pragma once
// A helper process (the fake-model program or the real one) in a short temporary app folder, and
// a plain socket client for it.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_process.hpp"

namespace quillo::embed_test {

// A raw connection that speaks lines.
class Conn {
 public:
  explicit Conn(const std::filesystem::path& socket);
  ~Conn();
  Conn(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Sends bytes as they are; false when the peer reset the connection.
  bool send(const std::string& bytes);
  // One reply line without its line feed; nothing when the stream ended or timed out.
  std::optional<std::string> read_line(double seconds = 30);
  // {"id": id, "method": method, "params": params} and its reply as JSON.
  nlohmann::ordered_json request(uint64_t id, const std::string& method,
                                 const nlohmann::ordered_json& params = nullptr);
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

struct Helper {
  TempHome home;
  std::filesystem::path socket;
  std::filesystem::path model;
  Started process;

  // The socket is <home>/s/e.sock (the folder does not exist before); Smart Search is on.
  Helper();
  ~Helper();
  // Starts `program serve --socket S --model-dir M` plus `extra` and waits until it answers.
  void start(const std::string& program, const std::vector<std::string>& extra = {},
             const std::vector<std::string>& env = {}, bool wait_ready = true);
  // Waits until the status says ready (or failed).
  nlohmann::ordered_json wait_loaded(double seconds = 60);
};

// How many connections a helper serves at once; it refuses the next with its busy answer.
constexpr int kConnectionCap = 32;

// Takes every connection `helper` serves at once into `open`, each answered a status request
// (ids 1 to kConnectionCap), so that the next connection is over the cap. Fails the test when one
// is not answered: call it under ASSERT_NO_FATAL_FAILURE.
void take_every_connection(const Helper& helper, std::vector<Conn>& open);

// The fake-model program and the real one.
std::string fake_program();
std::string real_program();

// The texts request's params.
nlohmann::ordered_json texts_params(const std::vector<std::string>& texts, const std::string& priority = "query",
                                    const std::string& instruction = "query");

// Decodes every vector of an embed_texts result and checks it has 1024 values of unit length.
void expect_unit_vectors(const nlohmann::ordered_json& reply, size_t count);

// Writes the tiny random model folder once per test program and returns it.
std::filesystem::path tiny_model();

}  // namespace quillo::embed_test
