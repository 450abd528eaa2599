/*
 * Turns parsed JSON values into the theme settings types through the shared enum and record
 * readers, whose Status is passed on. The selection reader picks its variant by the JSON type,
 * string or object, and reads `mode` through the enum reader; the overrides reader does the same
 * for each entry of `syntax`.
 */
#include "quillo/theme/theme.hpp"

namespace quillo::theme {

Status read_json(const json::Value& v, ThemeAppearanceMode& out) {
  // The match is case-sensitive: "Light" is refused, and a selection object holding it fails as a
  // whole.
  return json::read_enum(v, out,
                         {{"light", ThemeAppearanceMode::Light},
                          {"dark", ThemeAppearanceMode::Dark},
                          {"system", ThemeAppearanceMode::System}});
}

Status read_json(const json::Value& v, ThemeSelection& out) {
  if (v.is_string()) {
    QUILLO_TRY(json::check_text(v));
    out.value = ThemeSelection::Fixed{v.text()};
    return {};
  }
  if (v.is_object()) {
    // Filled apart from `out`, so an object with `mode` and `light` but no `dark` leaves the
    // caller's selection untouched.
    ThemeSelection::Dynamic d;
    Status st = json::read_record(v, "struct variant ThemeSelection::Dynamic",
                                  {json::required("mode", d.mode), json::required("light", d.light),
                                   json::required("dark", d.dark)},
                                  {.allow_array = false});
    if (st) {
      out.value = std::move(d);
      return {};
    }
  }
  // Why the object form failed is not reported.
  return json::untagged_mismatch(v, "ThemeSelection");
}

Status read_json(const json::Value& v, SyntaxHighlightOverride& out) {
  return json::read_record(v, "struct SyntaxHighlightOverride",
                           {json::field("color", out.color),
                            json::field("font_weight", out.font_weight),
                            json::field("italic", out.italic),
                            json::field("underline", out.underline),
                            json::field("strikethrough", out.strikethrough)});
}

Status read_json(const json::Value& v, ThemeOverrides& out) {
  return json::read_record(v, "struct ThemeOverrides",
                           {json::field("colors", out.colors), json::field("syntax", out.syntax)});
}

}  // namespace quillo::theme
