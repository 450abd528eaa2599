#include "settings.hpp"

// Stand-in until the settings reader lands: reads the two keys straight from config.json.
#include <quillo/base/dirs.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace quillo::mcp {
namespace {

std::optional<nlohmann::json> read_config() {
  std::ifstream in(dirs::app_folder() / "config.json", std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  try {
    auto j = nlohmann::json::parse(ss.str());
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

bool mcp_switch_on() {
  auto c = read_config();
  if (!c) return false;
  auto it = c->find("mcp_enabled");
  return it != c->end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::string> recent_vault_path() {
  auto c = read_config();
  if (!c) return std::nullopt;
  auto it = c->find("vault_path");
  if (it == c->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quillo::mcp
