#pragma once
// The gates every part of Smart Search asks before it works: the switch in the app's settings,
// the sentence that says why embedding is unavailable, and the one check every vector passes
// before it is kept, compared or searched. No state: each call reads the settings afresh.
// A module of its own below both the helper's client and the Smart Search index, which both ask
// it. The system's design names these functions `embeddings::` and `config::`, so they keep those
// names rather than the module's.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::config {

// The settings' `smart_search_enabled` as written: true, false, or not set (missing or null).
std::optional<bool> get_smart_search_enabled();

}  // namespace quillo::config

namespace quillo::embeddings {

// The user-facing sentences, shared by the helper, its client, the index and the MCP tools.
inline constexpr const char* kSmartSearchOff = "Smart Search is off. Turn it on in Quillo's settings (cmd-,).";
inline constexpr const char* kModelNotReady =
    "The offline embedding model is not ready. Set it up in Quillo's settings (cmd-,).";
// "The offline embedding model file {name} is damaged: {message} Re-download it in Quillo's settings."
std::string model_damaged_sentence(const std::string& file_name, const std::string& message);
// "quillo-embed is not built. Quillo looks for it next to its own executable — <how to build>."
std::string helper_not_built_sentence();

// True only when the settings hold `smart_search_enabled: true`; a missing or unreadable file
// counts as off.
bool smart_search_enabled();

// Why embedding cannot run now, or nothing when it can: the switch, then the app's model folder
// (missing files before a damaged one; present counts as usable), then the helper program beside
// the running executable.
std::optional<std::string> embedding_disabled_reason();
// The same with the model folder and the helper program given (what the no-argument form looks
// up for itself), for callers that already know them.
std::optional<std::string> embedding_disabled_reason(const std::filesystem::path& model_folder,
                                                     const std::optional<std::filesystem::path>& helper_program);

// 1024 finite values, not all zero, returned scaled to unit length in the same storage. Errors:
// "Invalid embedding dimensions: {} (expected 1024)", "Embedding contains a non-finite value",
// "Embedding has zero magnitude".
Result<std::vector<float>> validate_vector(std::vector<float> values);
// The same check, scaling the values where they are; on failure they are left as they were.
Status validate_vector_in_place(std::span<float> values);
// The rest of that check for 1024 values whose squares, each as a double, were summed in index
// order into `sum_of_squares`, as the check sums them: for callers that sum several at once.
Status finish_vector_check(std::span<float> values, double sum_of_squares);

}  // namespace quillo::embeddings
