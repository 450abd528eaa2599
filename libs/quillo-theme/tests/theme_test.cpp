/*
 * Checks the theme readers from JSON text to typed value. Each test reads one accepted document
 * and looks at its fields, then goes through documents that must be refused, printing the text of
 * the one that fails.
 */
#include "quillo/theme/theme.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using quillo::theme::ThemeAppearanceMode;
using quillo::theme::ThemeOverrides;
using quillo::theme::ThemeSelection;
namespace json = quillo::json;

TEST(ThemeSelection, FormsAndFailures) {
  auto fixed = json::from_text<ThemeSelection>(R"("One Dark")");
  ASSERT_TRUE(fixed.ok());
  ASSERT_NE(std::get_if<ThemeSelection::Fixed>(&fixed->value), nullptr);
  EXPECT_EQ(std::get_if<ThemeSelection::Fixed>(&fixed->value)->name, "One Dark");

  // The unknown key `x` is skipped whatever its value, so a record with extra keys still reads.
  auto dynamic =
      json::from_text<ThemeSelection>(R"({"mode": "system", "light": "L", "dark": "D", "x": [1]})");
  ASSERT_TRUE(dynamic.ok()) << dynamic.error().to_string();
  ASSERT_NE(std::get_if<ThemeSelection::Dynamic>(&dynamic->value), nullptr);
  EXPECT_EQ(std::get_if<ThemeSelection::Dynamic>(&dynamic->value)->mode, ThemeAppearanceMode::System);
  EXPECT_EQ(std::get_if<ThemeSelection::Dynamic>(&dynamic->value)->light, "L");
  EXPECT_EQ(std::get_if<ThemeSelection::Dynamic>(&dynamic->value)->dark, "D");

  // In turn: `dark` missing, the array form, a mode in the wrong case, `dark` given twice, and
  // three values that are neither string nor object. The message is the same for all of them.
  for (const char* bad : {R"({"mode": "light", "light": "L"})", R"(["light", "L", "D"])",
                          R"({"mode": "Light", "light": "L", "dark": "D"})",
                          R"({"mode": "dark", "light": "L", "dark": "D", "dark": "E"})", "3",
                          "true", "null"}) {
    auto r = json::from_text<ThemeSelection>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().to_string(),
                ::testing::StartsWith(
                    "data did not match any variant of untagged enum ThemeSelection at line 1"))
        << bad;
  }
}

TEST(ThemeOverrides, MapsAndOverrides) {
  // A key repeated inside a map keeps its last value, here "#222", and a null for an optional
  // field reads as unset.
  auto r = json::from_text<ThemeOverrides>(
      R"({"colors": {"a": "#111", "a": "#222"}, "syntax": {"kw": {"font_weight": 700,
          "italic": null, "underline": true}}})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->colors.at("a"), "#222");
  const auto& kw = r->syntax.at("kw");
  EXPECT_EQ(kw.font_weight, 700);
  EXPECT_FALSE(kw.italic.has_value());
  EXPECT_EQ(kw.underline, true);

  // 70000 is above the uint16_t maximum of 65535 and -1 below its minimum. Unlike a map key, a
  // record field given twice is an error, and null does not stand for an empty map.
  for (const char* bad : {R"({"syntax": {"kw": {"font_weight": 70000}}})",
                          R"({"syntax": {"kw": {"font_weight": -1}}})",
                          R"({"syntax": {"kw": {"color": "a", "color": "b"}}})",
                          R"({"colors": {}, "colors": {}})", R"({"colors": null})"}) {
    EXPECT_FALSE(json::from_text<ThemeOverrides>(bad).ok()) << bad;
  }
}

}  // namespace
