// Answers written straight as text must equal the dump of the same value.

#include "../rpc/rpc.hpp"
#include "../tools/answer_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::mcp::tools {
namespace {

// Writes `v` through PrettyJson (objects, arrays, strings, unsigned numbers and null).
void write(PrettyJson& out, const Json& v) {
  // The type picks the branch, and objects and arrays call back into this function for each
  // member, so nesting in the value becomes nesting in the writer's calls.
  if (v.is_object()) {
    out.begin_object();
    // Members go out in the order `items()` gives, the order the dump follows too; another order
    // would fail the comparison.
    for (auto& [k, x] : v.items()) {
      out.key(k);
      write(out, x);
    }
    out.end_object();
  } else if (v.is_array()) {
    out.begin_array();
    for (const auto& x : v) write(out, x);
    out.end_array();
  } else if (v.is_string()) {
    out.string(v.get<std::string>());
  } else if (v.is_null()) {
    out.null();
  } else {
    // Whatever is left is taken as unsigned: a negative or fractional number would be converted
    // without an error, so the cases must not hold one.
    out.number(v.get<uint64_t>());
  }
}

TEST(PrettyJson, WritesWhatTheDumpWrites) {
  const std::vector<Json> cases = {
      Json::object(),
      Json::array(),
      Json("plain"),
      Json::parse(R"({"tag": "meeting", "notes": []})"),
      Json::parse(R"({"tag": "a", "notes": ["x.md", "y/z.md"]})"),
      Json::parse(R"({"path": "p.md", "outbound_links": [{"target": "T", "resolved_path": null, "line": 3,
                      "preview": "see [[T]]"}], "backlinks": [{"source_path": "s.md", "line": 12, "preview": ""}],
                      "empty": {}, "nested": [[], [{}], [1, [2]]]})"),
      Json::array({"quote \" back \\ slash", "tab\there", std::string("nul\0x", 5), "\x01\x1f\x7f", "caf\xc3\xa9",
                   "\xe2\x82\xac \xf0\x9f\x98\x80", "/"}),
      Json::array({0u, 18446744073709551615ull}),
  };
  for (const auto& c : cases) {
    // A new writer for each case, since `take()` ends the text of one value.
    PrettyJson out;
    write(out, c);
    EXPECT_EQ(out.take(), c.dump(2)) << c.dump();
  }
}

TEST(PrettyJson, TextThatIsNoUtf8ThrowsAsTheDumpDoes) {
  // The byte 0xff occurs nowhere in valid UTF-8, so a strict dump has to throw.
  const std::string bad = "a\xff";
  EXPECT_THROW(Json(bad).dump(2), Json::exception);
  PrettyJson out;
  out.begin_array();
  EXPECT_THROW(out.string(bad), Json::exception);
}

}  // namespace
}  // namespace quillo::mcp::tools
