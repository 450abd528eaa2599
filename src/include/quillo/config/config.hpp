#pragma once
// The app's settings file config.json: its record tree, and the read-only accessors through
// which both programs follow the app's settings. The app writes the file; nothing here does,
// except moving an invalid file aside so the user's copy survives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/base/report.hpp"
#include "quillo/theme/theme.hpp"

namespace quillo::config {

using theme::SyntaxHighlightOverride;
using theme::ThemeAppearanceMode;
using theme::ThemeOverrides;
using theme::ThemeSelection;

enum class SidebarFileSortMode { Alphabetical, Created, Updated };
enum class SidebarFileSortDirection { Ascending, Descending };

struct DockUiState {
  std::optional<std::string> active_panel;
  bool visible = true;
  int32_t zoom = 0;
  std::optional<float> width;
  bool operator==(const DockUiState&) const = default;
};

struct UiState {
  std::optional<std::string> theme_mode;
  std::optional<ThemeSelection> theme_selection;
  ThemeOverrides experimental_theme_overrides;
  std::unordered_map<std::string, ThemeOverrides> theme_overrides;
  DockUiState left_dock;
  DockUiState right_dock;
  DockUiState bottom_dock;
  std::optional<std::string> last_open_file;
  std::vector<std::string> pinned_tabs;
  SidebarFileSortMode sidebar_file_sort_mode = SidebarFileSortMode::Alphabetical;
  SidebarFileSortDirection sidebar_file_sort_direction = SidebarFileSortDirection::Ascending;
  std::optional<std::string> active_left_panel;
  std::optional<std::string> active_right_panel;
  bool operator==(const UiState&) const = default;
};

struct Config {
  std::optional<std::string> vault_path;
  // Smart Search is on only when this holds true.
  std::optional<bool> smart_search_enabled;
  bool mcp_enabled = false;
  UiState ui_state;
  bool operator==(const Config&) const = default;
};

Status read_json(const json::Value& v, SidebarFileSortMode& out);
Status read_json(const json::Value& v, SidebarFileSortDirection& out);
Status read_json(const json::Value& v, DockUiState& out);
Status read_json(const json::Value& v, UiState& out);
Status read_json(const json::Value& v, Config& out);

// A whole document already known to be UTF-8 text. The error is the JSON reader's description
// of the first problem, with its line and column.
Result<Config> parse_config_text(std::string_view text);
// A whole document from raw bytes; every key and string read into the record must be UTF-8.
Result<Config> parse_config_bytes(std::string_view bytes);

// ---- The settings file -----------------------------------------------------------------------

// <app folder>/config.json. No other input or output.
std::filesystem::path get_config_path();

struct ConfigLoadState {
  // The settings to use: the file's, or the defaults.
  Config config;
  // Set when the file on disk may still hold the user's real settings although this read could
  // not use them, so a writer must not replace it with the defaults; says why.
  std::optional<std::string> overwrite_refusal;
};

// One full read of the file at `path`; never fails. An invalid file is moved aside to its
// quarantine name (one line to the sink of `report_to` says so) and the defaults are used.
ConfigLoadState load_config_state_at(const std::filesystem::path& path);

// Where the settings reader says that it set a corrupt file aside: the program hands its sink
// once as it starts, before anything reads the settings (none: the line is dropped). The reader
// holds no object that could be handed one: every layer reads the settings afresh.
void report_to(Report report);

// load_config_state_at(get_config_path()).config; read afresh on every call.
Config load_config();

// The MCP switch, read afresh; false when the file is missing, unreadable or invalid. Never
// moves the file and prints nothing.
bool mcp_enabled();

// The vault the app opened last, as written in the file; not set when absent, null, or when
// the defaults were used.
std::optional<std::string> get_recent_vault_path();

// "<file name>.corrupt-<unix seconds>" beside `path` (seconds 0 before 1970; "config.json"
// when the path has no last component).
std::filesystem::path quarantine_path(const std::filesystem::path& path,
                                      std::chrono::system_clock::time_point now);

}  // namespace quillo::config
