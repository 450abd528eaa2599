/*
 * Streams indented JSON into one string, using a stack of open containers for both the indentation
 * and the commas. Each value passes through value_start, which places the separator, unless key
 * has just placed it and set after_key_ so that the value stays on the name's line.
 */
#include "answer_text.hpp"

#include "../rpc/results.hpp"
#include "../rpc/rpc.hpp"
#include "quillo/base/utf8.hpp"

namespace quillo::mcp::tools {

void PrettyJson::indent() { out_.append(levels_.size() * 2, ' '); }

void PrettyJson::value_start() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  out_ += levels_.back().count++ ? ",\n" : "\n";
  indent();
}

void PrettyJson::key(std::string_view name) {
  out_ += levels_.back().count++ ? ",\n" : "\n";
  indent();
  write_string(name);
  out_ += ": ";
  after_key_ = true;
}

void PrettyJson::open(char bracket, bool object) {
  value_start();
  out_ += bracket;
  levels_.push_back(Level{object});
}

void PrettyJson::close(char bracket) {
  // Read before the pop, because the count belongs to the closing level while the indent below
  // needs the parent's depth. An empty container stays on one line, as [] does.
  const bool empty = levels_.back().count == 0;
  levels_.pop_back();
  if (!empty) {
    out_ += '\n';
    indent();
  }
  out_ += bracket;
}

void PrettyJson::string(std::string_view text) {
  value_start();
  write_string(text);
}

void PrettyJson::write_string(std::string_view text) {
  // Written as the JSON library escapes it; what is not UTF-8 goes to the library, which throws.
  if (!utf8::is_valid(text)) {
    out_ += Json(std::string(text)).dump();
    return;
  }
  rpc::write_json_string(text, [&](const char* p, size_t n) { out_.append(p, n); });
}

void PrettyJson::number(uint64_t n) {
  value_start();
  out_ += std::to_string(n);
}

void PrettyJson::null() {
  value_start();
  out_ += "null";
}

}  // namespace quillo::mcp::tools
