#pragma once
// The user's folders. The environment is read on every call, so tests can point HOME and the
// XDG variables at a temporary folder.

#include <filesystem>
#include <optional>

namespace quillo::dirs {

// The home folder: $HOME when set and not empty, else the account database's entry.
std::optional<std::filesystem::path> home_folder();

// The user configuration folder (macOS: ~/Library/Application Support; elsewhere
// $XDG_CONFIG_HOME when absolute, else ~/.config); "." when no home folder is known.
std::filesystem::path user_config_folder();

// The app folder: the user configuration folder + "quillo". Holds config.json, the sockets,
// the helper log, models/ and sync/.
std::filesystem::path app_folder();

// True when the app folder was derived from a real home or configuration folder rather than
// the "." fallback.
bool app_folder_known();

// The user cache folder (macOS: ~/Library/Caches; elsewhere $XDG_CACHE_HOME when absolute, else
// ~/.cache); none without a home folder. The shared temporary folder is no stand-in: every user
// can write there, so another could plant or read what the cache holds.
std::optional<std::filesystem::path> user_cache_folder();

}  // namespace quillo::dirs
