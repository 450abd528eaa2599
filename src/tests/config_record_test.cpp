/*
 * Runs tables of JSON documents through the settings parser and checks the resulting record or the
 * wording of the error. The shared runner feeds each document to both the text and the byte entry
 * point and requires the same outcome from both, so a table row tests two parsers at once. The
 * tables together fix the rules for absent, null, unknown, repeated and out-of-range input. Byte
 * input with broken UTF-8 is tested apart, as there the outcome depends on whether the bad byte
 * lies in something that is read.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "quillo/config/config.hpp"

namespace {

using namespace quillo::config;
using ::testing::HasSubstr;

// One row of a table. An empty error makes the row a valid document, and check then inspects the
// parsed record; with an error set, check is not called.
struct DocCase {
  std::string doc;
  std::string error;                        // empty: valid; else a piece of the message
  std::function<void(const Config&)> check = nullptr;  // for valid documents
};

// Returns nothing because the ASSERT macros leave the function with a bare return. A fatal failure
// therefore also skips the remaining rows of that table.
void run(const std::vector<DocCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto text = parse_config_text(c.doc);
    auto bytes = parse_config_bytes(c.doc);
    // Both entry points must agree before either result is used, since the code below reads the
    // value or the error of both after looking at text alone.
    ASSERT_EQ(text.ok(), bytes.ok());
    if (c.error.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().to_string();
      EXPECT_EQ(*text, *bytes);
      if (c.check) c.check(*text);
    } else {
      ASSERT_FALSE(text.ok());
      EXPECT_THAT(text.error().to_string(), HasSubstr(c.error));
      // Each rejected document must report a position, even when the fault is one of type and not
      // of syntax.
      EXPECT_THAT(text.error().to_string(), HasSubstr(" at line "));
      EXPECT_EQ(text.error().to_string(), bytes.error().to_string());
    }
  }
}

TEST(ConfigRecord, Defaults) {
  Config c;
  EXPECT_FALSE(c.vault_path);
  EXPECT_FALSE(c.smart_search_enabled);
  EXPECT_FALSE(c.mcp_enabled);
  const UiState& ui = c.ui_state;
  EXPECT_FALSE(ui.theme_mode || ui.theme_selection || ui.last_open_file || ui.active_left_panel ||
               ui.active_right_panel);
  EXPECT_TRUE(ui.experimental_theme_overrides.colors.empty());
  EXPECT_TRUE(ui.experimental_theme_overrides.syntax.empty());
  EXPECT_TRUE(ui.theme_overrides.empty());
  for (const DockUiState* d : {&ui.left_dock, &ui.right_dock, &ui.bottom_dock}) {
    // A dock is visible unless the file says otherwise, so a file that leaves the field out must
    // not hide it.
    EXPECT_TRUE(d->visible);
    EXPECT_EQ(d->zoom, 0);
    EXPECT_FALSE(d->active_panel || d->width);
  }
  EXPECT_TRUE(ui.pinned_tabs.empty());
  EXPECT_EQ(ui.sidebar_file_sort_mode, SidebarFileSortMode::Alphabetical);
  EXPECT_EQ(ui.sidebar_file_sort_direction, SidebarFileSortDirection::Ascending);
}

TEST(ConfigRecord, ValidDocuments) {
  // Serves as the expected record for documents that set nothing, such as {} and one whose
  // optional fields are null.
  const Config defaults;
  // Unknown fields are skipped at each level, whatever their value and even when repeated, as the
  // row with two "future" keys shows. Blanks, tabs and line breaks around the document are
  // accepted too.
  run({
      {"{}", "", [&](const Config& c) { EXPECT_EQ(c, defaults); }},
      {R"({"mcp_enabled": true})", "",
       [&](const Config& c) {
         // Starts from defaults and changes one field, so the comparison also catches any other
         // field the parser touched.
         Config want;
         want.mcp_enabled = true;
         EXPECT_EQ(c, want);
       }},
      {R"({"smart_search_enabled": null, "vault_path": null})", "",
       [&](const Config& c) { EXPECT_EQ(c, defaults); }},
      {R"({"smart_search_enabled": false})", "",
       [](const Config& c) { EXPECT_EQ(c.smart_search_enabled, false); }},
      {R"({"vault_path": "  /Users/me/Notes "})", "",
       [](const Config& c) { EXPECT_EQ(c.vault_path, "  /Users/me/Notes "); }},
      {R"({"ui_state": {"left_dock": {}}})", "",
       [&](const Config& c) { EXPECT_EQ(c.ui_state.left_dock, DockUiState{}); }},
      {R"({"ui_state": {"right_dock": {"width": 240, "zoom": -2147483648, "visible": false,
           "active_panel": "files"}}})",
       "",
       [](const Config& c) {
         const auto& d = c.ui_state.right_dock;
         // The document writes 240 without a fraction; a whole number is accepted for the
         // floating-point width.
         EXPECT_EQ(d.width, 240.0f);
         // The lowest 32-bit value. The next row uses 2147483647, the highest, and the invalid
         // table goes one above that.
         EXPECT_EQ(d.zoom, -2147483648);
         EXPECT_FALSE(d.visible);
         EXPECT_EQ(d.active_panel, "files");
       }},
      {R"({"ui_state": {"bottom_dock": {"zoom": 2147483647, "width": 12.5}}})", "",
       [](const Config& c) { EXPECT_EQ(c.ui_state.bottom_dock.width, 12.5f); }},
      {R"({"ui_state": {"experimental_theme_overrides": {"syntax": {"k": {"font_weight": 700}}}}})",
       "",
       [](const Config& c) {
         EXPECT_EQ(c.ui_state.experimental_theme_overrides.syntax.at("k").font_weight, 700);
       }},
      {R"({"ui_state": {"sidebar_file_sort_mode": {"Created": null},
           "sidebar_file_sort_direction": "Descending"}})",
       "",
       [](const Config& c) {
         // A variant without data may be written as an object with one key and a null value as
         // well as by a bare string, which the sort direction in the same document uses.
         EXPECT_EQ(c.ui_state.sidebar_file_sort_mode, SidebarFileSortMode::Created);
         EXPECT_EQ(c.ui_state.sidebar_file_sort_direction, SidebarFileSortDirection::Descending);
       }},
      {R"({"ui_state": {"theme_selection": "Ayu"}})", "",
       [](const Config& c) {
         ASSERT_TRUE(c.ui_state.theme_selection);
         // A bare string selects the Fixed form and becomes its name. The pointer is checked
         // before the next line reads through it.
         ASSERT_NE(std::get_if<quillo::theme::ThemeSelection::Fixed>(&c.ui_state.theme_selection->value), nullptr);
         EXPECT_EQ(std::get_if<quillo::theme::ThemeSelection::Fixed>(&c.ui_state.theme_selection->value)->name, "Ayu");
       }},
      {R"({"ui_state": {"theme_selection": {"mode": "system", "light": "L", "dark": "D",
           "extra": {"x": [1, 2]}}}})",
       "",
       [](const Config& c) {
         ASSERT_TRUE(c.ui_state.theme_selection);
         // An object with mode, light and dark selects the Dynamic form, and the extra key beside
         // them is ignored.
         const auto* d = std::get_if<quillo::theme::ThemeSelection::Dynamic>(&c.ui_state.theme_selection->value);
         ASSERT_NE(d, nullptr);
         EXPECT_EQ(d->mode, ThemeAppearanceMode::System);
         EXPECT_EQ(d->light, "L");
         EXPECT_EQ(d->dark, "D");
       }},
      {R"({"ui_state": {"theme_selection": null}})", "",
       [](const Config& c) { EXPECT_FALSE(c.ui_state.theme_selection); }},
      {R"({"future": {"a": [1, {"b": null}]}, "later": [true], "future": 3,
           "ui_state": {"new_thing": {}, "left_dock": {"more": [null]},
           "theme_overrides": {"t": {"other": 1, "syntax": {"s": {"weird": "x"}}}}}})",
       "",
       [&](const Config& c) { EXPECT_TRUE(c.ui_state.theme_overrides.count("t")); }},
      {R"({"ui_state": {"experimental_theme_overrides": {"colors": {"a": "1", "a": "2"}}}})", "",
       [](const Config& c) {
         // Theme colours form a map, where a repeated key is allowed and the last value wins.
         // Repeated fields of a record are errors instead, as the invalid table shows.
         EXPECT_EQ(c.ui_state.experimental_theme_overrides.colors.at("a"), "2");
       }},
      {R"({"ui_state": {"pinned_tabs": []}})", "",
       [](const Config& c) { EXPECT_TRUE(c.ui_state.pinned_tabs.empty()); }},
      {R"({"ui_state": {"pinned_tabs": ["a.md", "b.md"]}})", "",
       [](const Config& c) {
         EXPECT_EQ(c.ui_state.pinned_tabs, (std::vector<std::string>{"a.md", "b.md"}));
       }},
      {R"(["/vault", true, false])", "",
       [&](const Config& c) {
         // A record may also be written as an array, its values taken by position: path, smart
         // search, MCP, then UI state. This array stops after three, so the UI state keeps its
         // defaults. A fifth element is an error, "invalid length 5".
         EXPECT_EQ(c.vault_path, "/vault");
         EXPECT_EQ(c.smart_search_enabled, true);
         EXPECT_FALSE(c.mcp_enabled);
         EXPECT_EQ(c.ui_state, UiState{});
       }},
      {R"({"ui_state": {"left_dock": [null, false, 3]}})", "",
       [](const Config& c) {
         // The same positional form for a nested record: the first slot accepts null, the second
         // is visible and the third is zoom.
         EXPECT_FALSE(c.ui_state.left_dock.visible);
         EXPECT_EQ(c.ui_state.left_dock.zoom, 3);
       }},
      {" \r\n\t{}\r\n\t ", "", nullptr},
  });
}

TEST(ConfigRecord, InvalidDocuments) {
  // The theme selection is tried against each of its forms, and if none fits, the error is this
  // one sentence. A missing dark, an unknown mode, a repeated mode, an array and a number
  // therefore all read the same, and the real cause is not named.
  const std::string untagged = "data did not match any variant of untagged enum ThemeSelection";
  // Null is refused where a field has a default but is not optional, such as mcp_enabled or a
  // dock; leaving the field out is the way to get the default. Ranges are strict: 70000 exceeds
  // the 16-bit limit of 65535, and 2147483648 is one past the 32-bit maximum. Comments, a trailing
  // comma, a byte order mark and text after the document are refused. Rows that give just " at
  // line " require a failure without fixing its wording.
  run({
      {R"({"mcp_enabled": null})", "invalid type: null, expected a boolean"},
      {R"({"mcp_enabled": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"ui_state": null})", "invalid type: null, expected struct UiState"},
      {R"({"ui_state": {"left_dock": null}})", "expected struct DockUiState"},
      {R"({"ui_state": {"left_dock": {"zoom": 1.5}}})",
       "invalid type: floating point `1.5`, expected i32"},
      {R"({"ui_state": {"left_dock": {"zoom": 2147483648}}})", "expected i32"},
      {R"({"ui_state": {"left_dock": {"visible": null}}})", "expected a boolean"},
      {R"({"ui_state": {"left_dock": {"width": "240"}}})", "expected f32"},
      {R"({"ui_state": {"experimental_theme_overrides": {"syntax": {"k": {"font_weight": 70000}}}}})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"ui_state": {"experimental_theme_overrides": {"syntax": {"k": {"font_weight": -1}}}}})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"ui_state": {"experimental_theme_overrides": null}})",
       "expected struct ThemeOverrides"},
      {R"({"ui_state": {"theme_overrides": null}})", "expected a map"},
      {R"({"ui_state": {"sidebar_file_sort_mode": "created"}})",
       "unknown variant `created`, expected one of `Alphabetical`, `Created`, `Updated`"},
      {R"({"ui_state": {"sidebar_file_sort_direction": "up"}})",
       "unknown variant `up`, expected `Ascending` or `Descending`"},
      {R"({"ui_state": {"sidebar_file_sort_mode": null}})", "invalid type: null"},
      {R"({"ui_state": {"theme_selection": {"mode": "system", "light": "L"}}})", untagged},
      {R"({"ui_state": {"theme_selection": ["light", "L", "D"]}})", untagged},
      {R"({"ui_state": {"theme_selection": {"mode": "bright", "light": "L", "dark": "D"}}})",
       untagged},
      {R"({"ui_state": {"theme_selection": 7}})", untagged},
      {R"({"ui_state": {"theme_selection": {"mode": "dark", "mode": "dark", "light": "L",
           "dark": "D"}}})",
       untagged},
      {R"({"mcp_enabled": true, "mcp_enabled": true})", "duplicate field `mcp_enabled`"},
      {R"({"ui_state": {"pinned_tabs": [], "pinned_tabs": []}})", "duplicate field `pinned_tabs`"},
      {R"({"ui_state": {"left_dock": {"zoom": 1, "zoom": 1}}})", "duplicate field `zoom`"},
      {R"({"ui_state": {"experimental_theme_overrides": {"colors": {}, "colors": {}}}})",
       "duplicate field `colors`"},
      {R"({"ui_state": {"theme_overrides": {"t": {"syntax": {"s": {"italic": true,
           "italic": false}}}}}})",
       "duplicate field `italic`"},
      {R"({"ui_state": {"pinned_tabs": null}})", "invalid type: null, expected a sequence"},
      {R"({"ui_state": {"pinned_tabs": ["a", 1]}})", "invalid type: integer `1`, expected a string"},
      {R"({"ui_state": {"pinned_tabs": {}}})", "expected a sequence"},
      {"", "at line 1 column 0"},
      {"   \n ", " at line "},
      {"\xEF\xBB\xBF{}", " at line "},
      {"{} // settings", " at line "},
      {"/* settings */ {}", " at line "},
      {R"({"mcp_enabled": true,})", " at line "},
      {"{}}", " at line "},
      {"{} x", " at line "},
      {R"(["/vault", true, false, {}, 5])", "invalid length 5"},
      {"true", "invalid type: boolean `true`, expected struct Config"},
      {"null", "invalid type: null, expected struct Config"},
  });
}

TEST(ConfigRecord, BytesNeedUtf8WhereRead) {
  EXPECT_FALSE(parse_config_bytes("{\"vault_path\": \"/v\xFF\"}").ok());
  // C3 opens a two-byte character, but the closing quote follows it, so the sequence is cut short.
  // The check reaches strings nested inside lists.
  EXPECT_FALSE(parse_config_bytes("{\"ui_state\": {\"pinned_tabs\": [\"\xC3\"]}}").ok());
  // The key is unknown, yet it has to be decoded before it can be compared with the field names,
  // so a bad byte in it is an error although one in its value would not be.
  EXPECT_FALSE(parse_config_bytes("{\"mcp_enabled\": true, \"k\xFF\": 1}").ok());
  // Inside a skipped value nothing is read, so nothing is checked.
  auto skipped = parse_config_bytes("{\"note\": \"\xFF\", \"mcp_enabled\": true}");
  ASSERT_TRUE(skipped.ok()) << skipped.error().to_string();
  // The bad byte stands before this field, so the value shows that the reader found the right end
  // of the skipped string and went on.
  EXPECT_TRUE(skipped->mcp_enabled);
}

}  // namespace
