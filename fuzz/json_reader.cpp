// The strict JSON reader against nlohmann-json, on which it stands: a document both read is the
// same value (the later of two equal keys, as nlohmann keeps it), and the reader refuses only
// what nlohmann refuses or what it refuses on purpose (a byte-order mark, nesting past the
// bound, text that is not UTF-8). The cheap counts bound every tree the reader builds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillo/base/json_reader.hpp"
#include "quillo/base/utf8.hpp"

namespace {
using quillo::json::Value;

nlohmann::json as_nlohmann(const Value& v, size_t& nodes) {
  ++nodes;
  switch (v.kind()) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.as_bool();
    case Value::Kind::Integer:
      if (v.is_negative()) return v.as_negative();
      return v.as_unsigned();
    case Value::Kind::Float: return v.as_double();
    case Value::Kind::String: return v.text();
    case Value::Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      for (const auto& item : v.items()) a.push_back(as_nlohmann(item, nodes));
      return a;
    }
    case Value::Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      for (const auto& m : v.members()) {
        ++nodes;
        o[m.key] = as_nlohmann(m.value, nodes);
      }
      return o;
    }
  }
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = quillo::json::parse(text);
  (void)quillo::json::parse_bytes(text);
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  const bool deep = quillo::json::nesting_exceeds(text);
  const bool bom = text.substr(0, 3) == "\xEF\xBB\xBF";
  const bool nul = text.find('\0') != std::string_view::npos;  // nlohmann stops at one
  if (ours) {
    if (deep || !quillo::utf8::is_valid(text)) std::abort();
    size_t nodes = 0;
    nlohmann::json mine = as_nlohmann(*ours, nodes);
    // The count bounds the tree: a limit below its node count is always exceeded.
    if (!quillo::json::values_exceed(text, nodes - 1)) std::abort();
    if (!nul && (theirs.is_discarded() || mine != theirs)) std::abort();
  } else if (!theirs.is_discarded() && !deep && !bom && !nul && quillo::utf8::is_valid(text)) {
    std::abort();
  }
  return 0;
}
