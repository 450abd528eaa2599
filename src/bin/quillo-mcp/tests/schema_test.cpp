// Published input schemas: golden documents byte for byte, key orders, and the generator's rules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "rpc/schema.hpp"
#include "tools/requests.hpp"
#include "tools/table.hpp"
#include "tools/ui_params.hpp"

namespace quillo::mcp::rpc {
namespace {

using namespace quillo::mcp::tools;

// Pairs a record's name with the function that gives its schema. The function returns a reference,
// so calling it repeatedly in the tests below copies no document.
struct Published {
  std::string record;
  std::function<const Json&()> schema;
};

// Every published argument record, once each, in the order the tool table first names it.
std::vector<Published> all_records() {
  std::vector<Published> out;
  // Several tools can take the same record. `insert(...).second` is true only the first time a
  // name is seen, which keeps one entry per record in table order.
  std::set<std::string_view> seen;
  // Rows with an empty record name are left out, as they have no argument record to check.
  for (const auto& row : tools::tool_table())
    if (!row.record.empty() && seen.insert(row.record).second)
      out.push_back({std::string(row.record), row.input_schema});
  return out;
}

// The expected documents are read in binary mode so that no line-ending conversion can alter the
// bytes being compared.
std::string read_golden(const std::string& name) {
  std::ifstream in(std::string(QUILLO_TEST_DIR) + "/input_schemas/" + name + ".json", std::ios::binary);
  // A missing file is reported here by name; the function then goes on and returns an empty
  // string, so the comparison in the caller fails as well.
  EXPECT_TRUE(in) << "missing expected document for " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Only one final newline is dropped, the one an editor leaves at the end of a text file.
  // `dump()` writes none, so any further newline in the file counts as a difference.
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Gives the keys in the order the object iterates them. The order tests rest on the JSON type
// keeping insertion order; with a sorting type they would say nothing about how a schema was
// built.
std::vector<std::string> keys(const Json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

using Keys = std::vector<std::string>;

// The compact JSON text the server publishes in tools/list, byte for byte.
TEST(InputSchema, MatchesGoldenDocuments) {
  for (const auto& r : all_records()) {
    SCOPED_TRACE(r.record);
    EXPECT_EQ(r.schema().dump(), read_golden(r.record));
  }
  // Every golden document belongs to a record some tool publishes.
  std::set<std::string> published;
  // This is the reverse direction of the loop above. A file left behind after its record was
  // renamed or dropped from the table fails here, matched by its name without the extension.
  for (const auto& r : all_records()) published.insert(r.record);
  for (const auto& e : std::filesystem::directory_iterator(std::string(QUILLO_TEST_DIR) + "/input_schemas"))
    EXPECT_TRUE(published.count(e.path().stem().string())) << e.path();
}

// A worked example, spelled out key by key.
TEST(InputSchema, SetDockExample) {
  // This record has a required choice, an optional boolean and an optional choice, so it shows how
  // each of these forms is published.
  const Json& s = input_schema<UiSetDockParams>();
  EXPECT_EQ(keys(s), (Keys{"$schema", "$defs", "type", "properties", "required"}));
  EXPECT_EQ(keys(s["$defs"]), (Keys{"UiDockSide", "UiDockPanel"}));
  EXPECT_EQ(keys(s["$defs"]["UiDockPanel"]), (Keys{"description", "type", "enum"}));
  EXPECT_EQ(s["$defs"]["UiDockPanel"]["enum"],
            Json::parse(R"(["files","tags","starred","backlinks","agent"])"));
  EXPECT_EQ(keys(s["properties"]), (Keys{"side", "visible", "panel"}));
  // The description stays beside the "$ref" in the property itself, while the definition holds the
  // text about the type.
  EXPECT_EQ(s["properties"]["side"].dump(),
            R"({"description":"Which dock to change.","$ref":"#/$defs/UiDockSide"})");
  EXPECT_EQ(keys(s["properties"]["panel"]), (Keys{"description", "anyOf", "default"}));
  // An optional choice cannot get "null" added to a "type", because a reference has none. It is
  // wrapped in "anyOf" with a null branch instead.
  EXPECT_EQ(s["properties"]["panel"]["anyOf"].dump(),
            R"([{"$ref":"#/$defs/UiDockPanel"},{"type":"null"}])");
  EXPECT_EQ(s["required"].dump(), R"(["side"])");
}

TEST(InputSchema, PublishedKeyOrders) {
  // These sets pick which of three key orders a record must have; a new record without required
  // keys or with definitions must be added here. The odd orders come from removing "title" after
  // writing: `$schema, title, type, properties, required` loses its title, the last key moves into
  // the gap, and `$schema, required, type, properties` remains.
  const std::set<std::string> no_required = {"ListNotesRequest",    "UiReadTabParams",
                                             "UiCloseTabParams",    "UiActivateTabParams",
                                             "UiOpenHistoryParams", "UiResolveEditsParams"};
  const std::set<std::string> with_defs = {"UiSplitPaneParams", "UiSetDockParams"};
  for (const auto& r : all_records()) {
    SCOPED_TRACE(r.record);
    const Json& s = r.schema();
    if (with_defs.count(r.record))
      EXPECT_EQ(keys(s), (Keys{"$schema", "$defs", "type", "properties", "required"}));
    else if (no_required.count(r.record))
      EXPECT_EQ(keys(s), (Keys{"$schema", "properties", "type"}));
    else
      EXPECT_EQ(keys(s), (Keys{"$schema", "required", "type", "properties"}));
    EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
    // Every optional property is nullable with a null default; required ones have no default.
    std::set<std::string> required;
    // A record without required keys has no "required" at all, not an empty list, so its presence
    // is tested before it is read.
    if (s.contains("required"))
      for (const auto& k : s["required"]) required.insert(k.get<std::string>());
    for (const auto& [key, prop] : s["properties"].items()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(keys(prop).front(), "description");
      if (required.count(key)) {
        EXPECT_FALSE(prop.contains("default"));
      } else {
        // `contains` comes first because the schema is const here, and reading an absent key of a
        // const object is not allowed.
        EXPECT_TRUE(prop.contains("default") && prop["default"].is_null());
        // The two shapes of a nullable property: "anyOf" for a reference, or a "type" list whose
        // last entry is "null".
        EXPECT_TRUE(prop.contains("anyOf") || (prop["type"].is_array() && prop["type"].back() == "null"));
      }
    }
  }
}

TEST(InputSchema, SharedRecordsShareOneDocument) {
  // Addresses are compared, not contents: each call must give the same stored document and not an
  // equal copy.
  EXPECT_EQ(&input_schema<NotePathRequest>(), &input_schema<NotePathRequest>());
  EXPECT_EQ(&input_schema<UiPaneParams>(), &input_schema<UiPaneParams>());
}

// Only keywords of draft 2020-12 that the documents are meant to use appear, and every "$ref"
// points at a definition of the same document.
TEST(InputSchema, UsesOnlyKnownKeywordsAndResolvableRefs) {
  const std::set<std::string> allowed = {"$schema", "$defs", "$ref", "type",    "properties",
                                         "required", "description", "format", "minimum",
                                         "default", "anyOf", "enum"};
  for (const auto& r : all_records()) {
    SCOPED_TRACE(r.record);
    const Json& root = r.schema();
    // Held in a `std::function` so that the lambda can call itself by name. It captures `root` as
    // well, since references are looked up from the top of the document and not from the part
    // being visited.
    std::function<void(const Json&)> walk = [&](const Json& s) {
      ASSERT_TRUE(s.is_object());
      for (const auto& [k, v] : s.items()) {
        EXPECT_TRUE(allowed.count(k)) << k;
        // The keys under these two are property or definition names, not keywords. Only their
        // values are walked; walking the map itself would test a name such as "path" against the
        // allowed keywords.
        if (k == "properties" || k == "$defs")
          for (const auto& [name, sub] : v.items()) walk(sub);
        if (k == "anyOf")
          for (const auto& sub : v) walk(sub);
        if (k == "$ref") {
          std::string ref = v.get<std::string>();
          // `rfind` with position 0 tests for a prefix. The prefix has 8 characters, so
          // `substr(8)` turns "#/$defs/UiDockSide" into "UiDockSide".
          ASSERT_EQ(ref.rfind("#/$defs/", 0), 0u);
          EXPECT_TRUE(root.contains("$defs") && root["$defs"].contains(ref.substr(8))) << ref;
        }
      }
    };
    walk(root);
  }
}

TEST(RootSchema, KeysInOrderAddedAndWritten) {
  // Follows one record through the two stages: the root schema lists keys in the order they were
  // added, with title and "$schema" last, and `write_schema` then moves them to the front.
  Json root = root_schema<FindNotesRequest>();
  EXPECT_EQ(keys(root), (Keys{"type", "properties", "required", "title", "$schema"}));
  EXPECT_EQ(root["title"], "FindNotesRequest");
  EXPECT_EQ(keys(write_schema(root)), (Keys{"$schema", "title", "type", "properties", "required"}));

  // This record has a description of its own at the root. It survives writing, but publishing
  // removes it along with the title.
  Json edits = write_schema(root_schema<UiResolveEditsParams>());
  EXPECT_EQ(keys(edits), (Keys{"$schema", "title", "description", "type", "properties"}));
  EXPECT_FALSE(input_schema<UiResolveEditsParams>().contains("description"));

  // Writing puts "$defs" last. That is why it ends up second in the published form: it is the key
  // that fills the gap left by the title.
  Json dock = write_schema(root_schema<UiSetDockParams>());
  EXPECT_EQ(keys(dock), (Keys{"$schema", "title", "type", "properties", "required", "$defs"}));
}

TEST(RootSchema, FreshGeneratorPerRecordType) {
  // Definitions must not carry over from one record to the next. The second record uses no choice,
  // so it has no "$defs" even right after one that does.
  EXPECT_EQ(keys(root_schema<UiSplitPaneParams>()["$defs"]), (Keys{"UiSplitDirection"}));
  EXPECT_FALSE(root_schema<UiPaneParams>().contains("$defs"));
}

TEST(SchemaGenerator, DefinitionAddedOnFirstReferenceOnly) {
  SchemaGenerator gen;
  const EnumInfo& side = enum_info(UiDockSide{});
  EXPECT_EQ(gen.reference(side).dump(), R"({"$ref":"#/$defs/UiDockSide"})");
  gen.reference(enum_info(UiDockPanel{}));
  // Asking again for a known definition must neither add a second entry nor move the first, so the
  // order remains that of first use.
  gen.reference(side);
  EXPECT_EQ(keys(gen.definitions()), (Keys{"UiDockSide", "UiDockPanel"}));
}

TEST(MakeNullable, Rules) {
  // A plain "type" becomes a list, and a list gains "null" only if it has none. A "$ref" or
  // "oneOf" is wrapped whole in "anyOf", even when a "type" stands beside it. A schema with none
  // of these is left as it is.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"type":"string","x":1})", R"({"type":["string","null"],"x":1})"},
      {R"({"type":"null"})", R"({"type":"null"})"},
      {R"({"type":["integer"]})", R"({"type":["integer","null"]})"},
      {R"({"type":["null","integer"]})", R"({"type":["null","integer"]})"},
      {R"({"$ref":"#/$defs/A"})", R"({"anyOf":[{"$ref":"#/$defs/A"},{"type":"null"}]})"},
      {R"({"oneOf":[],"type":"string"})", R"({"anyOf":[{"oneOf":[],"type":"string"},{"type":"null"}]})"},
      {R"({"description":"d"})", R"({"description":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_nullable(Json::parse(c.in)).dump(), c.out) << c.in;
}

TEST(WriteSchema, OrdersKeysRecursively) {
  // The input is deliberately out of order at the root, inside a property and inside a definition,
  // with two unknown keys, x and y. These keep their relative order and go after the known keys
  // but before "$defs".
  Json s = Json::parse(
      R"({"x":1,"properties":{"p":{"default":null,"minimum":0,"type":"integer","description":"d"}},)"
      R"("$defs":{"E":{"enum":["a"],"type":"string","description":"e"}},"type":"object",)"
      R"("title":"T","$schema":"S","y":2})");
  EXPECT_EQ(write_schema(s).dump(),
            R"({"$schema":"S","title":"T","type":"object","properties":{"p":{"description":"d",)"
            R"("type":"integer","default":null,"minimum":0}},"x":1,"y":2,"$defs":{"E":)"
            R"({"description":"e","type":"string","enum":["a"]}}})");
}

TEST(PublishSchema, EachRemovalMovesTheLastKeyIntoTheGap) {
  Json w = Json::parse(R"({"a":1,"title":"T","description":"D","b":2,"c":3})");
  // Keys start as type, title, b, c. Taking out the title puts the last key, c, in its place,
  // which gives type, c, b.
  Result<Json> p = publish_schema(Json::parse(R"({"type":"object","title":"T","b":2,"c":3})"), "R");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->dump(), R"({"type":"object","c":3,"b":2})");
  // Added only now, so it is the last key and the first one moved. Without it the root would be
  // refused, as the next test shows.
  w["type"] = "object";
  // a, title, description, b, c, type -> a, type, description, b, c -> a, type, c, b
  EXPECT_EQ(publish_schema(w, "R")->dump(), R"({"a":1,"type":"object","c":3,"b":2})");
}

TEST(PublishSchema, RefusesARootThatIsNotAnObjectSchema) {
  // The second argument serves as the name in the message. A missing "type" and a wrong one give
  // different texts, and neither yields a document.
  Result<Json> no_type = publish_schema(Json::parse(R"({"title":"T"})"), "Thing");
  ASSERT_FALSE(no_type.ok());
  EXPECT_EQ(no_type.error().message(), "Invalid input schema for `Thing`: the schema has no \"type\"");
  Result<Json> wrong = publish_schema(Json::parse(R"({"type":"string"})"), "Thing");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message(),
            "Invalid input schema for `Thing`: the schema's \"type\" is \"string\", not \"object\"");
}

}  // namespace
}  // namespace quillo::mcp::rpc
