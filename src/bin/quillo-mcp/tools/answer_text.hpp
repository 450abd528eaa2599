#pragma once
// JSON text laid out exactly as Json::dump(2) lays it out, written straight into one string: for
// answers too large to build as a Json value first (thousands of notes or backlinks).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::mcp::tools {

class PrettyJson {
 public:
  void begin_object() { open('{', true); }
  void end_object() { close('}'); }
  void begin_array() { open('[', false); }
  void end_array() { close(']'); }
  // The next member's name, inside an object.
  void key(std::string_view name);
  // Strings must be UTF-8: anything else throws, as Json::dump does.
  void string(std::string_view text);
  void number(uint64_t n);
  void null();
  std::string take() { return std::move(out_); }
  // Room for `bytes` of text in all, so that a long answer is never copied as it grows.
  void reserve(size_t bytes) { out_.reserve(bytes); }

 private:
  void open(char bracket, bool object);
  void close(char bracket);
  void value_start();
  void indent();
  void write_string(std::string_view text);

  struct Level {
    bool object;
    size_t count = 0;
  };
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

}  // namespace quillo::mcp::tools
