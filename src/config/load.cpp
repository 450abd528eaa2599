#include <cerrno>
#include <system_error>

#include "quillo/base/dirs.hpp"
#include "quillo/base/error.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/config/config.hpp"

namespace quillo::config {

namespace stdfs = std::filesystem;

namespace {

// Set once, before any thread reads the settings.
Report& sink() {
  static Report report;
  return report;
}

// Paths in messages: their text with invalid UTF-8 replaced.
std::string display(const stdfs::path& p) { return utf8::lossy(p.native()); }

// The last component the way a path names a file: trailing separators and "." ignored; none
// for a root, an empty path or one ending in "..".
std::optional<std::string> last_component(const stdfs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || s == ".") continue;
    if (part == p.root_name() || part == p.root_directory()) {
      last.reset();
      continue;
    }
    last = s;
  }
  if (last && *last == "..") return std::nullopt;
  return last;
}

// `path` with its last component replaced by `name` (appended when it has none).
stdfs::path with_file_name(const stdfs::path& path, const std::string& name) {
  if (last_component(path)) {
    stdfs::path parent = path;
    // Drop trailing separators and "." so parent_path() removes the real last component.
    while (!parent.empty() && (parent.filename().empty() || parent.filename() == ".") &&
           parent != parent.root_path())
      parent = parent.parent_path();
    return parent.parent_path() / name;
  }
  return path / name;
}

}  // namespace

stdfs::path get_config_path() { return dirs::app_folder() / "config.json"; }

stdfs::path quarantine_path(const stdfs::path& path, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::optional<std::string> name = last_component(path);
  std::string file = name ? utf8::lossy(*name) : std::string("config.json");
  return with_file_name(path, file + ".corrupt-" + std::to_string(secs));
}

ConfigLoadState load_config_state_at(const stdfs::path& path) {
  ConfigLoadState state;
  auto read = fs::read_file(path);
  if (!read) {
    if (read.error().is(ENOENT)) return state;
    state.overwrite_refusal = "Could not read config file " + display(path) + " (" +
                              read.error().to_string() +
                              "); refusing to overwrite it because it may still be intact.";
    return state;
  }
  const std::string& text = *read;
  if (!utf8::is_valid(text)) {
    state.overwrite_refusal = "Could not read config file " + display(path) +
                              " (stream did not contain valid UTF-8); refusing to overwrite it "
                              "because it may still be intact.";
    return state;
  }
  Result<Config> parsed = parse_config_text(text);
  if (parsed) {
    state.config = std::move(parsed).value();
    return state;
  }
  const std::string reason = parsed.error().to_string();

  // Move the file aside without ever replacing an earlier quarantined copy: when the name for
  // this second is taken, try "<name>-1", "<name>-2", ...
  const stdfs::path first = quarantine_path(path, std::chrono::system_clock::now());
  stdfs::path target = first;
  Status moved;
  for (int n = 1;; ++n) {
    moved = fs::rename_noreplace(path, target);
    if (moved || !moved.error().is(EEXIST) || n > 1000) break;
    // Another reader may have moved the file meanwhile: that is "gone", not a clash.
    std::error_code gone;
    if (!stdfs::exists(stdfs::symlink_status(path, gone))) {
      moved = os_error(ENOENT);
      break;
    }
    target = stdfs::path(first.native() + "-" + std::to_string(n));
  }
  if (moved) {
    report_line(sink(), "Quarantined corrupt config file " + display(path) + " to " + display(target) + " (" +
                            reason + "); continuing with default settings.");
    return state;
  }
  if (moved.error().is(ENOENT)) return state;
  state.overwrite_refusal = "Config file " + display(path) + " is corrupt (" + reason +
                            ") and could not be quarantined to " + display(target) + " (" +
                            moved.error().to_string() + "); refusing to overwrite it.";
  return state;
}

void report_to(Report report) { sink() = std::move(report); }

Config load_config() { return load_config_state_at(get_config_path()).config; }

bool mcp_enabled() {
  auto bytes = fs::read_file(get_config_path());
  if (!bytes) return false;
  Result<Config> parsed = parse_config_bytes(*bytes);
  return parsed && parsed->mcp_enabled;
}

std::optional<std::string> get_recent_vault_path() { return load_config().vault_path; }

}  // namespace quillo::config
