// The quick message reader against nlohmann's parser: what it reads must be the very value
// nlohmann gives, down to the kind of every number and the order of every key.

#include <gtest/gtest.h>

#include <string>

#include "rpc/message_parse.hpp"

namespace quillo::mcp::rpc {
namespace {

// Equal values of equal types all the way down (== alone takes 1 and 1u for equal).
void expect_same(const Json& a, const Json& b, const std::string& where) {
  ASSERT_EQ(a.type(), b.type()) << where;
  if (a.is_object()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      ASSERT_EQ(i.key(), j.key()) << where;
      expect_same(i.value(), j.value(), where + "/" + i.key());
    }
  } else if (a.is_array()) {
    ASSERT_EQ(a.size(), b.size()) << where;
    for (size_t k = 0; k < a.size(); ++k) expect_same(a[k], b[k], where + "/" + std::to_string(k));
  } else {
    ASSERT_EQ(a, b) << where;
  }
}

TEST(PlainJson, ReadsWhatNlohmannReadsOrDeclines) {
  std::string big;
  while (big.size() < (size_t(1) << 20)) big += "a line with \\\"quotes\\\", a \\\\ \\/ and a tab\\t\\r\\n";
  const struct {
    std::string text;
    bool read;  // the quick reader reads it itself
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"write_note","arguments":{"path":"a.md","content":"x"}}})", true},
      {" \t\r\n{ \"a\" : [ 1 , -2 , 0 , -0 , 999999999999999999 , -999999999999999999 ] , \"b\" : { } , \"c\" : [ ] } \n", true},
      {R"({"t":true,"f":false,"n":null,"e":"","s":"naïve ✓ 日本 😀","k":"\b\f\n\r\t\"\\\/"})", true},
      {"{\"content\":\"" + big + "\"}", true},
      {R"("just a string")", true},
      {"17", true},
      {"[[[[]]],{}]", true},
      {"{\"z\":1,\"a\":2,\"m\":3}", true},
      // Left to nlohmann: it gives a value...
      {R"({"s":"\u00e9\ud83d\ude00"})", false},
      {R"({"x":1.5,"y":1e3,"z":-2E-2})", false},
      {"{\"big\":1234567890123456789}", false},
      {"{\"big\":18446744073709551616}", false},
      {"{\"big\":-9223372036854775809}", false},
      {R"({"a":1,"a":2})", false},
      {"\xEF\xBB\xBF{\"a\":1}", false},
      // ...or refuses it.
      {"", false},
      {"   ", false},
      {"{", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{\"a\":01}", false},
      {"{\"a\":-}", false},
      {"{\"a\":tru}", false},
      {"{\"a\":nulls}", false},
      {"{\"a\":1} x", false},
      {"{\"a\":\"b\"", false},
      {"{\"a\":\"b\\\"}", false},
      {"{\"a\":\"\\", false},
      {"{\"a\":\"\\x\"}", false},
      {std::string("{\"a\":\"\x01\"}"), false},
      {std::string("{\"a\":\"\0\"}", 9), false},
      {"{\"a\":\"\xC3\"}", false},
      {"{\"a\":\"\xED\xA0\x80\"}", false},
      {"{\"\xFF\":1}", false},
      {"{1:2}", false},
      {"'a'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const std::optional<Json> quick = parse_plain_json(c.text);
    EXPECT_EQ(quick.has_value(), c.read);
    if (!quick) continue;
    Json slow;
    ASSERT_NO_THROW(slow = Json::parse(c.text));
    expect_same(*quick, slow, "");
    EXPECT_EQ(quick->dump(), slow.dump());
  }
}

}  // namespace
}  // namespace quillo::mcp::rpc
