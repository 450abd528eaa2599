/*
 * Pins down how JSON text becomes typed C++ values, in two layers. The first tests feed
 * json::parse and json::parse_bytes small documents and check acceptance, value kinds, source
 * positions and size limits. The later ones go through from_text and from_bytes, which reach the
 * read_json overloads below; those hand a table of named fields to read_record or a table of names
 * to read_enum. Expected error texts are compared word for word, so a change of wording or
 * position in the reader shows up here. Most tests are tables of documents with the outcome beside
 * each.
 */
#include "quillo/base/json_reader.hpp"
#include "quillo/test_support/outcome.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using quillo::Status;
using quillo::json::Value;
namespace json = quillo::json;
using ::testing::HasSubstr;
using quillo::test_support::outcome_is;

// ---- Documents -------------------------------------------------------------------------------

TEST(JsonParse, StrictDocuments) {
  // Each document stands beside the verdict expected of it, and the failure message prints the
  // document, so a new case needs nothing but a new row.
  struct Case {
    // A std::string rather than a literal pointer, because two rows carry a NUL byte. Their
    // lengths are given explicitly: "{}" plus NUL is 3 bytes, and without the 3 the string would
    // end at the NUL and become a valid document.
    std::string doc;
    bool valid;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{} \t\r\n", true},
      {"[1, 2.5, -3, \"x\", true, false, null]", true},
      {"\"top-level string\"", true},
      {"0", true},
      {"-0", true},
      {"", false},
      {" \n\t ", false},
      {"\xEF\xBB\xBF{}", false},          // byte-order mark
      {"{} // note", false},              // comment
      {"/* c */ {}", false},
      {"{\"a\": 1,}", false},             // trailing comma
      {"[1, 2,]", false},
      {"{} x", false},                    // junk after the value
      {"{}{}", false},
      {std::string("{}\0", 3), false},    // NUL after the value
      {std::string("{\"a\": \"b\0\"}", 11), false},
      {"{\"a\" 1}", false},
      {"[01]", false},
      {"[1e400]", false},                 // float overflow
      {"{'a': 1}", false},
      {"\"tab\there\"", false},           // raw control character in a string
      {"\"\\ud800\"", false},             // lone surrogate escape
      {"\"\xFF\"", false},                // invalid UTF-8 in text input
      {"\xC2\xA0{}", false},              // no-break space is not JSON whitespace
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.doc);
    // The error is asked for just when parsing failed, since a successful result has none to
    // print.
    EXPECT_EQ(r.ok(), c.valid) << "document: " << c.doc
                               << (r.ok() ? "" : "\nerror: " + r.error().to_string());
  }
}

// Members stay in source order and a repeated key is kept as its own entry, so five members come
// back although "b" occurs twice. Rejecting or merging duplicates is left to the code that reads
// the tree.
TEST(JsonParse, KeepsOrderDuplicatesAndNumberKinds) {
  auto r = json::parse(R"({"b": 1, "a": 2.0, "b": -3, "c": 18446744073709551615, "d": 1e2})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& m = r->members();
  // An ASSERT, because the lines below index up to m[4] and must not run on a shorter list.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  EXPECT_TRUE(m[0].value.is_integer());
  EXPECT_EQ(m[0].value.as_unsigned(), 1u);
  // The spelling decides the kind, not the numeric value: 2.0 and 1e2 are whole numbers but count
  // as floating point, and the text keeps the source form "2.0" rather than "2".
  EXPECT_TRUE(m[1].value.is_number() && !m[1].value.is_integer());
  EXPECT_EQ(m[1].value.text(), "2.0");
  EXPECT_TRUE(m[2].value.is_negative());
  // Negative integers have an accessor of their own, as the unsigned one must cover the full range
  // up to 18446744073709551615, which is 2^64 - 1 and fits no signed 64-bit type.
  EXPECT_EQ(m[2].value.as_negative(), -3);
  EXPECT_EQ(m[3].value.as_unsigned(), 18446744073709551615ull);
  EXPECT_TRUE(m[4].value.is_number() && !m[4].value.is_integer());
}

TEST(JsonParse, PositionsAreLineAndColumn) {
  auto r = json::parse("{\n  \"a\": [true,\n    \"xy\"]\n}");
  ASSERT_TRUE(r.ok());
  const auto& a = r->members()[0];
  EXPECT_EQ(a.position.line, 2u);
  EXPECT_EQ(a.position.column, 3u);
  const auto& xy = a.value.items()[1];
  EXPECT_EQ(xy.begin().line, 3u);
  EXPECT_EQ(xy.begin().column, 5u);
  // The end is the last character of the value, not one past it: the opening quote is at column 5,
  // x at 6, y at 7 and the closing quote at 8.
  EXPECT_EQ(xy.end().column, 8u);

  auto bad = json::parse("{\n  \"a\": tru }");
  ASSERT_FALSE(bad.ok());
  // The expected text stops before the number, so the exact column reported for a broken literal
  // is left open.
  EXPECT_THAT(bad.error().to_string(), HasSubstr("at line 2 column"));
  auto empty = json::parse("");
  ASSERT_FALSE(empty.ok());
  // Column 0 marks that no character was read at all; the first character of a line would be
  // column 1.
  EXPECT_THAT(empty.error().to_string(), HasSubstr("at line 1 column 0"));
}

// Both documents are balanced, so depth alone decides: 200 levels are refused and 100 accepted.
// The refusal comes back as an ordinary error.
TEST(JsonParse, DepthIsLimited) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = json::parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().to_string(), HasSubstr("recursion limit exceeded"));
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_TRUE(json::parse(ok).ok());
}

// nesting_exceeds judges the raw text, and its answer has to match what the parser accepts. If the
// two drifted apart, a document could pass the count and still fail in the parser, or the reverse.
TEST(JsonParse, NestingCountAgreesWithTheParser) {
  // Builds n levels that alternate arrays and objects, starting with an array: nest(3) gives
  // [{"k":[0]}]. The closing loop runs the index backwards so that each bracket meets its own
  // partner.
  auto nest = [](size_t n, std::string inner = "0") {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += i % 2 ? "{\"k\":" : "[";
    s += inner;
    for (size_t i = n; i-- > 0;) s += i % 2 ? "}" : "]";
    return s;
  };
  struct {
    std::string doc;
    bool exceeds;
  } cases[] = {
      {"{}", false},
      {nest(json::kMaxNesting), false},
      {nest(json::kMaxNesting + 1), true},
      {nest(json::kMaxNesting, "\"[[[{{{\""), false},      // brackets in a string do not count
      {nest(json::kMaxNesting, "\"\\\"[[{{\""), false},  // nor after an escaped quote
      {nest(json::kMaxNesting + 1, "\"]]]\""), true},
      {std::string(100000, '['), true},                      // unclosed, and no recursion to count it
      {"]]]]" + nest(json::kMaxNesting), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::nesting_exceeds(c.doc), c.exceeds) << c.doc.substr(0, 40);
    // Two rows are left out of the comparison with the parser: the one with stray closing
    // brackets, which is no valid JSON although its nesting is within the limit, and the one of
    // 100000 open brackets.
    if (c.doc.find("]]]]") != 0 && c.doc.size() < 10000) {
      EXPECT_EQ(!json::parse(c.doc).ok(), c.exceeds) << c.doc.substr(0, 40);
    }
  }
}

// The count is an upper bound of the values a document holds (keys included), however
// brackets and separators sit inside its strings.
TEST(JsonParse, ValuesExceedCountsOutsideStrings) {
  // The limit is inclusive: a document exceeds it when its count is greater, so "[0]", an array
  // and a number, exceeds 1 but not 2.
  struct {
    std::string doc;
    size_t limit;
    bool exceeds;
  } cases[] = {
      {"0", 1, false},
      {"7", 0, true},
      {"[0]", 1, true},
      {"[0]", 2, false},
      {"{\"a\":1,\"b\":[2,3]}", 7, false},  // object, a, 1, b, array, 2, 3
      {"{\"a\":1,\"b\":[2,3]}", 6, true},
      {"\"[,:{,,,]\"", 1, false},
      {"[\"\\\"\",\",\"]", 3, false},
      {"[" + std::string(9999, '0') + "]", 2, false},  // one long number
  };
  for (const auto& c : cases) EXPECT_EQ(json::values_exceed(c.doc, c.limit), c.exceeds) << c.doc;
  // One leading zero and 5000 more make 5001 numbers, and the array around them brings the count
  // to 5002. The two checks sit on either side of that edge.
  std::string zeros = "[0";
  for (int i = 0; i < 5000; ++i) zeros += ",0";
  zeros += "]";
  EXPECT_TRUE(json::values_exceed(zeros, 5001));
  EXPECT_FALSE(json::values_exceed(zeros, 5002));
}

// Byte input tolerates bad UTF-8 inside strings and records it per string, separately for key and
// value. The first member has a bad key with a good value, the second ends in a lone lead byte,
// and the third holds a complete two-byte character.
TEST(JsonParse, BytesFlagInvalidUtf8Strings) {
  auto r = json::parse_bytes("{\"k\xFF\": \"v\", \"s\": \"a\xC3\", \"ok\": \"\xC3\xA9\"}");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& m = r->members();
  EXPECT_FALSE(m[0].key_is_utf8);
  EXPECT_TRUE(m[0].value.text_is_utf8());
  EXPECT_FALSE(m[1].value.text_is_utf8());
  EXPECT_TRUE(m[2].value.text_is_utf8());
  EXPECT_EQ(m[2].value.text(), "\xC3\xA9");
  // Outside a string an invalid byte is a syntax error.
  EXPECT_FALSE(json::parse_bytes("{\"a\": 1\xFF}").ok());
  // Tolerance ends at the strings: a leading byte-order mark is refused here just as it is for
  // text input.
  EXPECT_FALSE(json::parse_bytes("\xEF\xBB\xBF{}").ok());
}

// ---- Records ---------------------------------------------------------------------------------

enum class Mode { Alpha, Beta, Gamma };

// The order of the rows is the order in which the "expected one of" message lists the names, so
// reordering them changes an error text tested below.
constexpr quillo::EnumName<Mode> kModeNames[] = {{"Alpha", Mode::Alpha}, {"Beta", Mode::Beta}, {"Gamma", Mode::Gamma}};

// The read_json overloads sit in the same namespace as their types, which lets the library's
// templates find them by argument-dependent lookup when a field or a whole document has that type.
Status read_json(const Value& v, Mode& out) { return json::read_enum(v, out, kModeNames); }

struct Inner {
  // Deliberately true, unlike a zero-initialized bool, so a test can tell a field left at its
  // default from one that was cleared.
  bool on = true;
  int32_t n = 0;
};

// The order of the fields is part of the format, because a record may also be written as an array:
// [false, 3] sets on to false and n to 3. The quoted name appears in mismatch messages.
Status read_json(const Value& v, Inner& out) {
  return json::read_record(v, "struct Inner", {json::field("on", out.on), json::field("n", out.n)});
}

// Has one member for each kind of field the reader handles. The optionals accept null, which
// leaves them empty; null is an error for the weight, inner and tags members.
struct Sample {
  std::optional<std::string> name;
  uint16_t weight = 7;
  Mode mode = Mode::Alpha;
  Inner inner;
  std::vector<std::string> tags;
  std::map<std::string, std::string> colors;
  std::optional<float> width;
};

// Seven fields, so an array may hold up to seven elements in this order; the test with eight
// expects a length error. Keys that match no field are skipped, whatever their value holds.
Status read_json(const Value& v, Sample& out) {
  return json::read_record(v, "struct Sample",
                           {json::field("name", out.name), json::field("weight", out.weight),
                            json::field("mode", out.mode), json::field("inner", out.inner),
                            json::field("tags", out.tags), json::field("colors", out.colors),
                            json::field("width", out.width)});
}

struct Strict {
  std::string id;
  bool flag = false;
};

// The stricter counterpart: id must be present, flag may be left out of an object, and an unknown
// key is an error rather than skipped. The array form is stated explicitly in the options.
Status read_json(const Value& v, Strict& out) {
  return json::read_record(v, "struct Strict",
                           {json::required("id", out.id), json::field("flag", out.flag)},
                           {.allow_array = true, .deny_unknown = true});
}

TEST(JsonRecord, TableOfDocuments) {
  struct Case {
    std::string doc;
    // Some expected texts carry the position, others leave it off. For {"name": 5} the number
    // starts at column 10; for a duplicate field the position is the second key, column 15 in the
    // row with two names.
    std::string error;  // empty: valid
  } cases[] = {
      {"{}", ""},
      {R"({"name": null, "width": null})", ""},
      {R"({"name": 5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"weight": null})", "invalid type: null, expected u16"},
      {R"({"weight": 65535})", ""},
      {R"({"weight": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"weight": -1})", "invalid value: integer `-1`, expected u16"},
      {R"({"weight": 2.0})", "invalid type: floating point `2.0`, expected u16"},
      {R"({"inner": {"n": 2147483648}})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"inner": {"n": -2147483648}})", ""},
      {R"({"inner": null})", "invalid type: null, expected struct Inner"},
      {R"({"inner": "x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"inner": [false, 3]})", ""},
      {R"({"inner": [false, 3, 4]})", "invalid length 3, expected fewer elements in array"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 15"},
      {R"({"inner": {"on": true, "on": true}})", "duplicate field `on`"},
      {R"({"zz": 1, "zz": {"deep": [1, {"x": null}]}})", ""},
      {R"({"mode": "Beta"})", ""},
      {R"({"mode": {"Gamma": null}})", ""},
      {R"({"mode": "beta"})",
       "unknown variant `beta`, expected one of `Alpha`, `Beta`, `Gamma`"},
      {R"({"mode": {"Gamma": 1}})", "invalid type: integer `1`"},
      {R"({"mode": {"Gamma": null, "Beta": null}})", "invalid length 2"},
      {R"({"mode": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"tags": null})", "invalid type: null, expected a sequence"},
      {R"({"tags": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"tags": {}})", "invalid type: map, expected a sequence"},
      {R"({"colors": []})", "invalid type: sequence, expected a map"},
      {R"({"width": "1"})", "invalid type: string \"1\", expected f32"},
      {R"(["n"])", ""},
      {R"([null, 3, "Beta", {}, [], {}, 1.5, "extra"])",
       "invalid length 8, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct Sample"},
  };
  for (const auto& c : cases) EXPECT_TRUE(outcome_is(json::from_text<Sample>(c.doc), c.error)) << c.doc;
}

// Missing parts keep their defaults at every level: inner gives n alone, so on stays true. A
// repeated key in a map is no error and the last one wins, so "a" ends as "3", whereas a repeated
// record field is refused. The integer 240 is accepted for a float.
TEST(JsonRecord, ValuesAndDefaults) {
  auto r = json::from_text<Sample>(
      R"({"name": "n", "weight": 700, "mode": {"Gamma": null}, "inner": {"n": -5},
          "tags": ["x", "y"], "colors": {"a": "1", "b": "2", "a": "3"}, "width": 240})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->name, "n");
  EXPECT_EQ(r->weight, 700);
  EXPECT_EQ(r->mode, Mode::Gamma);
  EXPECT_TRUE(r->inner.on);
  EXPECT_EQ(r->inner.n, -5);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(r->colors, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  ASSERT_TRUE(r->width.has_value());
  EXPECT_EQ(*r->width, 240.0f);

  // A short array fills the leading fields, here name and weight, and the others stay as they were
  // initialized.
  auto arr = json::from_text<Sample>(R"(["p", 9])");
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->name, "p");
  EXPECT_EQ(arr->weight, 9);
  EXPECT_EQ(arr->mode, Mode::Alpha);  // left at its default
  EXPECT_TRUE(arr->inner.on);
}

// In object form a missing required field is reported by name. An empty array is instead reported
// by its length, against the two fields of the record.
TEST(JsonRecord, RequiredAndUnknownFields) {
  struct Case {
    std::string doc;
    std::string error;
  } cases[] = {
      {R"({"id": "a"})", ""},
      {R"({"flag": true})", "missing field `id`"},
      {R"({"id": "a", "other": 1})", "unknown field `other`, expected `id` or `flag`"},
      {R"(["a", true])", ""},
      {R"([])", "invalid length 0, expected struct Strict with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_TRUE(outcome_is(json::from_text<Strict>(c.doc), c.error)) << c.doc;
}

TEST(JsonRecord, BytesRequireUtf8OnlyWhereRead) {
  // An invalid string inside a skipped value is fine; in a field it is not.
  EXPECT_TRUE(json::from_bytes<Sample>("{\"other\": \"\xFF\", \"name\": \"ok\"}").ok());
  auto bad = json::from_bytes<Sample>("{\"name\": \"\xFF\"}");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().to_string(), HasSubstr("invalid unicode code point"));
  // Map keys and sequence elements are checked like plain string fields.
  EXPECT_FALSE(json::from_bytes<Sample>("{\"colors\": {\"\xFF\": \"x\"}}").ok());
  EXPECT_FALSE(json::from_bytes<Sample>("{\"tags\": [\"\xFF\"]}").ok());
  // Text input is checked as a whole by the parser.
  EXPECT_FALSE(json::from_text<Sample>("{\"other\": \"\xFF\"}").ok());
}

// A fixed array needs exactly its number of elements, so both two and four fail for a length of 3.
// Each element is range-checked too: 256 is one more than a uint8_t holds. A pair reads as an
// array of two.
TEST(JsonRecord, FixedArraysAndPairs) {
  using Hash = std::array<uint8_t, 3>;
  auto ok = json::from_text<Hash>("[0, 128, 255]");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (Hash{0, 128, 255}));
  EXPECT_THAT(json::from_text<Hash>("[1, 2]").error().to_string(),
              HasSubstr("invalid length 2, expected an array of length 3"));
  EXPECT_FALSE(json::from_text<Hash>("[1, 2, 3, 4]").ok());
  EXPECT_THAT(json::from_text<Hash>("[1, 2, 256]").error().to_string(),
              HasSubstr("invalid value: integer `256`, expected u8"));
  auto pair = json::from_text<std::pair<uint64_t, uint64_t>>("[7, 42]");
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(*pair, (std::pair<uint64_t, uint64_t>{7, 42}));
  EXPECT_FALSE((json::from_text<std::pair<uint64_t, uint64_t>>("[7]").ok()));
  EXPECT_FALSE((json::from_text<std::pair<uint64_t, uint64_t>>("null").ok()));

  auto doc = json::parse(R"({"a": 1, "b": 2, "a": 3})");
  ASSERT_TRUE(doc.ok());
  ASSERT_NE(doc->find("a"), nullptr);
  // find returns the first of several equal keys, so "a" gives 1 and not 3; reading into a map
  // keeps the last instead. An absent key gives a null pointer.
  EXPECT_EQ(doc->find("a")->as_unsigned(), 1u);
  EXPECT_EQ(doc->find("c"), nullptr);
}

// A record read whole replaces its target only when every field reads.
TEST(JsonRecord, ReadWholeKeepsTheTargetOnFailure) {
  // Joins the parse to read_whole, which passes the callback a record to fill and puts it in the
  // target once the callback succeeds.
  auto read = [](std::string_view doc, Strict& out) {
    auto v = json::parse(doc);
    EXPECT_TRUE(v.ok());
    return json::read_whole(out, [&](Strict& s) { return read_json(*v, s); });
  };
  Strict s{"kept", true};
  // The id reads well before flag fails on the integer, so a reader writing straight into the
  // target would have left "new" behind.
  EXPECT_FALSE(read(R"({"id": "new", "flag": 1})", s).ok());
  EXPECT_EQ(s.id, "kept");
  EXPECT_TRUE(s.flag);
  ASSERT_TRUE(read(R"({"id": "new"})", s).ok());
  EXPECT_EQ(s.id, "new");
  // The old value was true and the document does not mention flag, so success replaces the whole
  // record, defaults included, rather than merging into it.
  EXPECT_FALSE(s.flag);
}

// One table names the values for output and reads them; a second name of a value only reads.
TEST(JsonRecord, EnumNamesFromOneTable) {
  enum class Weight { Light, Bold };
  // The first row for a value gives its output name, so "bold" must stay ahead of "heavy";
  // swapping them would change what is written.
  static constexpr quillo::EnumName<Weight> names[] = {
      {"light", Weight::Light}, {"bold", Weight::Bold}, {"heavy", Weight::Bold}};
  EXPECT_EQ(quillo::name_of(names, Weight::Bold, "?"), "bold");
  // A value with no row gets the fallback passed by the caller.
  EXPECT_EQ(quillo::name_of(names, static_cast<Weight>(7), "?"), "?");
  EXPECT_EQ(quillo::value_named(names, "heavy"), Weight::Bold);
  // Names match by exact case.
  EXPECT_EQ(quillo::value_named(names, "Light"), std::nullopt);
  auto doc = json::parse(R"(["heavy", {"light": null}, "Bold"])");
  ASSERT_TRUE(doc.ok());
  Weight w = Weight::Light;
  ASSERT_TRUE(json::read_enum(doc->items()[0], w, names).ok());
  EXPECT_EQ(w, Weight::Bold);
  ASSERT_TRUE(json::read_enum(doc->items()[1], w, names).ok());
  EXPECT_EQ(w, Weight::Light);
  // The column is the closing quote of "Bold", which spans 28 to 33: an unknown name is reported
  // at the end of its string. All three names are listed, the read-only one too.
  EXPECT_EQ(json::read_enum(doc->items()[2], w, names).error().to_string(),
            "unknown variant `Bold`, expected one of `light`, `bold`, `heavy` at line 1 column 33");
}

TEST(JsonRecord, UntaggedMessage) {
  auto doc = json::parse("[1]");
  ASSERT_TRUE(doc.ok());
  // Column 3 is the closing bracket, so the mismatch is placed at the end of the value. A single
  // name is quoted alone, without the "one of" that precedes a list of three.
  EXPECT_EQ(json::untagged_mismatch(*doc, "Thing").to_string(),
            "data did not match any variant of untagged enum Thing at line 1 column 3");
  EXPECT_EQ(json::one_of({"a"}), "`a`");
}

}  // namespace
