/*
 * Turns settings JSON into a Config. The two parse functions at the end start the work, and each
 * read_json overload pairs JSON names with enum values or with members of its `out` argument,
 * passing on the helper's Status unchanged. In load_config_state_at a parse error has a lasting
 * effect: the file is moved aside and defaults are used.
 */
#include "quillo/config/config.hpp"

namespace quillo::config {

// The strings are the spelling used in the settings file, so renaming one breaks files that
// already hold it; the enumerators can be renamed freely.
Status read_json(const json::Value& v, SidebarFileSortMode& out) {
  return json::read_enum(v, out,
                         {{"Alphabetical", SidebarFileSortMode::Alphabetical},
                          {"Created", SidebarFileSortMode::Created},
                          {"Updated", SidebarFileSortMode::Updated}});
}

Status read_json(const json::Value& v, SidebarFileSortDirection& out) {
  return json::read_enum(v, out,
                         {{"Ascending", SidebarFileSortDirection::Ascending},
                          {"Descending", SidebarFileSortDirection::Descending}});
}

Status read_json(const json::Value& v, DockUiState& out) {
  return json::read_record(v, "struct DockUiState",
                           {json::field("active_panel", out.active_panel),
                            json::field("visible", out.visible), json::field("zoom", out.zoom),
                            json::field("width", out.width)});
}

// A new member needs its own entry here, otherwise its key in the file never reaches `out`.
Status read_json(const json::Value& v, UiState& out) {
  return json::read_record(
      v, "struct UiState",
      {json::field("theme_mode", out.theme_mode),
       json::field("theme_selection", out.theme_selection),
       json::field("experimental_theme_overrides", out.experimental_theme_overrides),
       json::field("theme_overrides", out.theme_overrides),
       json::field("left_dock", out.left_dock), json::field("right_dock", out.right_dock),
       json::field("bottom_dock", out.bottom_dock),
       json::field("last_open_file", out.last_open_file),
       json::field("pinned_tabs", out.pinned_tabs),
       json::field("sidebar_file_sort_mode", out.sidebar_file_sort_mode),
       json::field("sidebar_file_sort_direction", out.sidebar_file_sort_direction),
       json::field("active_left_panel", out.active_left_panel),
       json::field("active_right_panel", out.active_right_panel)});
}

Status read_json(const json::Value& v, Config& out) {
  return json::read_record(v, "struct Config",
                           {json::field("vault_path", out.vault_path),
                            json::field("smart_search_enabled", out.smart_search_enabled),
                            json::field("mcp_enabled", out.mcp_enabled),
                            json::field("ui_state", out.ui_state)});
}

// load_config_state_at checks that the text is valid UTF-8 before calling this.
Result<Config> parse_config_text(std::string_view text) { return json::from_text<Config>(text); }

// mcp_enabled() passes the file's bytes here unchecked and takes an error as false.
Result<Config> parse_config_bytes(std::string_view bytes) {
  return json::from_bytes<Config>(bytes);
}

}  // namespace quillo::config
