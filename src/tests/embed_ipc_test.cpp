// The helper's wire records, with their exact bytes and key order, and the vector text.

#include "quillo/embed_ipc/embed_ipc.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace quillo::embed_ipc {
namespace {

using ojson = nlohmann::ordered_json;

// A vector travels as the base64 of its little-endian 32-bit floats. 1.0f is 0x3F800000, so the
// bytes 00 00 80 3F give "AACAPw==". Appending -2.5f (00 00 20 C0) makes eight bytes and
// "AACAPwAAIMA=". An empty vector and an empty string stand for each other when zero dimensions
// are expected.
TEST(VectorText, Examples) {
  EXPECT_EQ(encode_vector({1.0f}), "AACAPw==");
  EXPECT_EQ(encode_vector({1.0f, -2.5f}), "AACAPwAAIMA=");
  EXPECT_EQ(encode_vector({}), "");
  auto one = decode_vector("AACAPw==", 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, std::vector<float>{1.0f});
  auto two = decode_vector("AACAPwAAIMA=", 2);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(*two, (std::vector<float>{1.0f, -2.5f}));
  auto none = decode_vector("", 0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::vector<float> v(1024);
  // The values run from -100.0 to 155.75 in quarter steps, so a lost, swapped or shifted element
  // shows up in the comparison with v.
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i) * 0.25f - 100.0f;
  std::string text = encode_vector(v);
  // 1024 floats are 4096 bytes, which is 1365 groups of three and one byte over. That makes 1366
  // groups of four characters, 5464 in all, and the single leftover byte is why the text ends in
  // two padding signs.
  EXPECT_EQ(text.size(), 5464u);
  EXPECT_EQ(text.substr(text.size() - 2), "==");
  auto back = decode_vector(text, 1024);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(VectorText, DecodeErrorsInOrder) {
  // Two bad values are planted so that the expected index 7 shows the first one is reported, not
  // the last.
  std::vector<float> nan7(1024, 0.5f);
  nan7[7] = std::numeric_limits<float>::quiet_NaN();
  nan7[9] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> inf0(1024, 0.5f);
  inf0[0] = -std::numeric_limits<float>::infinity();
  const std::string unreadable = "The embedding helper sent an unreadable vector: ";
  // Each text breaks one rule. In "AACAPx==" the x is 110001 in base64 where w is 110000; one byte
  // uses only the top two of those six bits, so the stray low bit is refused. The 1025 and 1023
  // element vectors miss the expected 4096 bytes by one float either way, giving 4100 and 4092.
  struct Case {
    std::string text;
    uint32_t dims;
    std::string expect;  // a prefix of the error
  } cases[] = {
      {"", 1024, "The embedding helper sent 0 bytes of vector, expected 4096 for 1024 dimensions."},
      {"AACAPw", 1, unreadable + "invalid length 6"},
      {"AACA\nPw==", 1, unreadable},
      {"AACAPw=", 1, unreadable},
      {"AACAPx==", 1, unreadable + "invalid last symbol"},  // unused low bits set
      {"AACA*w==", 1, unreadable + "invalid character `*` at offset 4"},
      {"AACAPwAAIMA=", 1, "The embedding helper sent 8 bytes of vector, expected 4 for 1 dimensions."},
      {encode_vector(std::vector<float>(1025, 1.0f)), 1024,
       "The embedding helper sent 4100 bytes of vector, expected 4096 for 1024 dimensions."},
      {encode_vector(std::vector<float>(1023, 1.0f)), 1024,
       "The embedding helper sent 4092 bytes of vector, expected 4096 for 1024 dimensions."},
      {encode_vector(nan7), 1024, "The embedding helper sent a vector with a non-finite value at index 7."},
      {encode_vector(inf0), 1024, "The embedding helper sent a vector with a non-finite value at index 0."},
  };
  // Some rows give only the shared start of the message, which leaves the rest of the wording
  // unpinned. The text shown on failure is cut to 20 characters because the long cases run to
  // thousands.
  for (const auto& c : cases) {
    auto r = decode_vector(c.text, c.dims);
    ASSERT_FALSE(r.ok()) << c.text.substr(0, 20);
    EXPECT_EQ(r.error().to_string().substr(0, c.expect.size()), c.expect) << c.text.substr(0, 20);
    // The prefix comparison can stop before the end of the message, so the closing full stop is
    // checked on its own.
    EXPECT_EQ(r.error().to_string().back(), '.');
  }
}

TEST(Records, RequestRoundTrip) {
  // The quote inside the second text makes the round trip depend on JSON escaping.
  EmbedTextsParams p{Instruction::Document, {"a", "b\"c"}, Priority::Index};
  auto line = request_line(7, "embed_texts", p.to_json());
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line,
            "{\"id\":7,\"method\":\"embed_texts\",\"params\":{\"instruction\":\"document\",\"texts\":[\"a\","
            "\"b\\\"c\"],\"priority\":\"index\"}}\n");
  auto req = read_request(*line);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->id, 7u);
  EXPECT_EQ(req->method, "embed_texts");
  EmbedTextsParams back;
  ASSERT_TRUE(json::read(req->params, back).ok());
  EXPECT_EQ(back.instruction, Instruction::Document);
  EXPECT_EQ(back.texts, p.texts);
  EXPECT_EQ(back.priority, Priority::Index);

  // A request without parameters still writes the params key, as null.
  EXPECT_EQ(*request_line(1, "status", nullptr), "{\"id\":1,\"method\":\"status\",\"params\":null}\n");
  EmbedImagesParams ip{{"/a.png"}, Priority::Query};
  EXPECT_EQ(*request_line(2, "embed_images", ip.to_json()),
            "{\"id\":2,\"method\":\"embed_images\",\"params\":{\"paths\":[\"/a.png\"],\"priority\":\"query\"}}\n");
}

TEST(Records, RequestReading) {
  // A missing params key is accepted and reads as null, the same as an explicit null.
  auto no_params = read_request("{\"id\":3,\"method\":\"status\"}");
  ASSERT_TRUE(no_params.ok());
  EXPECT_TRUE(no_params->params.is_null());
  struct Case {
    const char* line;
    const char* expect;
  } refused[] = {
      {"{\"method\":\"status\"}", "missing field `id`"},
      {"{\"id\":1}", "missing field `method`"},
      {"{\"id\":1,\"id\":2,\"method\":\"status\"}", "duplicate field `id`"},
      {"{\"id\":-1,\"method\":\"status\"}", "invalid value"},
      {"{\"id\":1,\"method\":\"status\"", "end of input"},
  };
  // The expected text is searched for anywhere in the message, so wording around it may change
  // without breaking this test.
  for (const auto& c : refused) {
    auto r = read_request(c.line);
    ASSERT_FALSE(r.ok()) << c.line;
    EXPECT_NE(r.error().to_string().find(c.expect), std::string::npos) << r.error().to_string();
  }
  // Deeply nested params are refused by the strict reader, not followed.
  std::string deep = "{\"id\":1,\"method\":\"status\",\"params\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The 200 opening and closing brackets balance, so depth is the reason for the refusal, not
  // broken syntax.
  EXPECT_FALSE(read_request(deep).ok());
}

TEST(Records, Params) {
  // Returns "ok" or the error text so that one string covers both outcomes. The parse result is
  // dereferenced unchecked, so every input here must be well-formed JSON.
  auto read_texts = [](const char* text) {
    EmbedTextsParams p;
    Status st = json::read(*json::parse(text), p);
    return st ? std::string("ok") : st.error().to_string();
  };
  EXPECT_EQ(read_texts("{\"instruction\":\"query\",\"texts\":[],\"priority\":\"query\"}"), "ok");
  // Variant names are matched with case, so "Query" is not taken for "query".
  EXPECT_NE(read_texts("{\"instruction\":\"Query\",\"texts\":[],\"priority\":\"query\"}")
                .find("unknown variant `Query`, expected `query` or `document`"),
            std::string::npos);
  EXPECT_NE(read_texts("{\"instruction\":\"query\",\"texts\":[],\"priority\":\"low\"}")
                .find("unknown variant `low`, expected `query` or `index`"),
            std::string::npos);
  EXPECT_NE(read_texts("{\"instruction\":\"query\",\"texts\":[]}").find("missing field `priority`"),
            std::string::npos);
  // read_request lets absent params through as null, so it is this later step that turns them down
  // for a method that needs them.
  EXPECT_NE(read_texts("null").find("invalid type: null"), std::string::npos);
}

TEST(Records, ResponseRoundTrip) {
  // Only the side that is given gets a key: a result line has no error key, and an error line has
  // no result key.
  EXPECT_EQ(*response_line(5, ojson::object(), std::nullopt), "{\"id\":5,\"result\":{}}\n");
  EXPECT_EQ(*response_line(0, std::nullopt, std::string("Malformed request: x.")),
            "{\"id\":0,\"error\":\"Malformed request: x.\"}\n");
  // The two lists run in parallel, one slot per image: slot 1 has a null vector and its error,
  // while slots 0 and 2 have a vector and a null error.
  EmbedImagesResult r{{std::string("AACAPw=="), std::nullopt, std::string("AACAPw==")},
                      {std::nullopt, std::string("b.png is not a regular file."), std::nullopt}};
  auto line = response_line(9, r.to_json(), std::nullopt);
  EXPECT_EQ(*line,
            "{\"id\":9,\"result\":{\"vectors\":[\"AACAPw==\",null,\"AACAPw==\"],\"errors\":[null,"
            "\"b.png is not a regular file.\",null]}}\n");
  auto back = read_response(*line);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->result.has_value());
  EmbedImagesResult rr;
  ASSERT_TRUE(json::read(*back->result, rr).ok());
  EXPECT_EQ(rr.vectors, r.vectors);
  EXPECT_EQ(rr.errors, r.errors);

  // A null result counts as absent, so a response can be read successfully with neither side set.
  // One with both sides keeps both. Callers therefore have to look at the two fields themselves;
  // only the id is demanded here.
  auto neither = read_response("{\"id\":1,\"result\":null}");
  ASSERT_TRUE(neither.ok());
  EXPECT_FALSE(neither->result.has_value());
  EXPECT_FALSE(neither->error.has_value());
  auto both = read_response("{\"id\":1,\"result\":{},\"error\":\"boom\"}");
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->result.has_value());
  EXPECT_EQ(both->error, "boom");
  EXPECT_FALSE(read_response("{\"result\":{}}").ok());
}

TEST(Records, HelperStatusKeyOrder) {
  // State, model, dimensions, protocol version and queue counts are not set below, so the expected
  // text also pins their defaults.
  HelperStatus s;
  s.device = "metal";
  s.dtype = "f16";
  s.pid = 42;
  s.uptime_secs = 3;
  s.idle_secs = 1;
  const char* loading =
      "{\"state\":\"loading\",\"model\":\"pplx-embed-v2-context-0.6b\",\"dimensions\":1024,\"device\":\"metal\","
      "\"dtype\":\"f16\",\"pid\":42,\"protocol_version\":2,\"queued_query_jobs\":0,\"queued_index_jobs\":0,"
      "\"uptime_secs\":3,\"idle_secs\":1}";
  EXPECT_EQ(s.to_json().dump(), loading);
  s.state = HelperState::Failed;
  s.error = "Loading /m failed: nope.";
  // The first 60 characters end just after "model", which shows that a set error is written
  // between state and model. Unset, as above, its key is left out.
  EXPECT_EQ(s.to_json().dump().substr(0, 60), "{\"state\":\"failed\",\"error\":\"Loading /m failed: nope.\",\"model\"");

  HelperStatus back;
  ASSERT_TRUE(json::read(*json::parse(loading), back).ok());
  EXPECT_EQ(back.state, HelperState::Loading);
  EXPECT_FALSE(back.error.has_value());
  EXPECT_EQ(back.pid, 42u);
  // Inserting at position 1 puts the key right after the opening brace, ahead of state. A null
  // error reads as no error, just like a missing key.
  std::string with_null = std::string(loading).insert(1, "\"error\":null,");
  ASSERT_TRUE(json::read(*json::parse(with_null), back).ok());
  EXPECT_FALSE(back.error.has_value());
  std::string missing = "{\"state\":\"ready\",\"model\":\"m\"}";
  Status st = json::read(*json::parse(missing), back);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("missing field `dimensions`"), std::string::npos);
}

TEST(Paths, InTheAppFolder) {
  test_support::TestHome home;
  EXPECT_EQ(socket_path(), home.app_folder() / "embed.sock");
  EXPECT_EQ(lock_path(socket_path()), home.app_folder() / "embed.sock.lock");
  // The suffix is added to the whole file name instead of replacing .sock, and the lock stays
  // beside whichever socket it is given.
  EXPECT_EQ(lock_path("/tmp/s/other.sock"), "/tmp/s/other.sock.lock");
  EXPECT_EQ(log_path(), home.app_folder() / "quillo-embed.log");
}

}  // namespace
}  // namespace quillo::embed_ipc

namespace quillo::embed_ipc {
namespace {

// The folders made for the socket, lock and log are owner-only whatever the umask; one that
// exists keeps its mode.
TEST(Locations, PrivateFoldersAreOwnerOnly) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir.path() / "kept");
  // The mode is set explicitly because the one create_directories gives depends on the umask of
  // whoever runs the tests.
  std::filesystem::permissions(dir.path() / "kept", std::filesystem::perms(0755));
  // With mask 022 an ordinary new folder would get 0755, so finding 0700 shows that the function
  // narrows the mode itself. The mask belongs to the whole process and is put back before the
  // first assertion, since a failing ASSERT returns from the test at once.
  const mode_t old_mask = ::umask(022);
  Status made = create_private_folders(dir.path() / "kept" / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  // Both missing levels are checked, not just the last, because an open parent would also expose
  // the names inside it.
  for (const char* rel : {"kept/a", "kept/a/b"})
    EXPECT_EQ(std::filesystem::status(dir.path() / rel).permissions(), std::filesystem::perms(0700)) << rel;
  EXPECT_EQ(std::filesystem::status(dir.path() / "kept").permissions(), std::filesystem::perms(0755));
}

}  // namespace
}  // namespace quillo::embed_ipc
