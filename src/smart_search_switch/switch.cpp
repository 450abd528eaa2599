#include "quillo/smart_search_switch/switch.hpp"

#include <cmath>
#include <variant>

#include "quillo/app_paths/app_paths.hpp"
#include "quillo/assets/model_assets.hpp"
#include "quillo/config/config.hpp"

namespace quillo::config {

std::optional<bool> get_smart_search_enabled() { return load_config().smart_search_enabled; }

}  // namespace quillo::config

namespace quillo::embeddings {

std::string model_damaged_sentence(const std::string& file_name, const std::string& message) {
  return "The offline embedding model file " + file_name + " is damaged: " + message +
         " Re-download it in Quillo's settings.";
}

std::string helper_not_built_sentence() {
  return "quillo-embed is not built. Quillo looks for it next to its own executable \xE2\x80\x94 "
         "build it with `make demo` or `make test` in the source folder.";
}

bool smart_search_enabled() { return config::get_smart_search_enabled().value_or(false); }

std::optional<std::string> embedding_disabled_reason(const std::filesystem::path& model_folder,
                                                     const std::optional<std::filesystem::path>& helper_program) {
  if (!smart_search_enabled()) return std::string(kSmartSearchOff);
  assets::ModelAssetsState state = assets::inspect(model_folder);
  if (std::holds_alternative<assets::Missing>(state)) return std::string(kModelNotReady);
  if (auto* d = std::get_if<assets::Damaged>(&state)) return model_damaged_sentence(d->name, d->message);
  if (!helper_program) return helper_not_built_sentence();
  return std::nullopt;
}

std::optional<std::string> embedding_disabled_reason() {
  return embedding_disabled_reason(assets::app_model_dir("quillo"), app_paths::sibling_executable("quillo-embed"));
}

namespace {
constexpr size_t kEmbeddingDimensions = 1024;
}  // namespace

Status validate_vector_in_place(std::span<float> v) {
  if (v.size() != kEmbeddingDimensions)
    return Error("Invalid embedding dimensions: " + std::to_string(v.size()) + " (expected " +
                 std::to_string(kEmbeddingDimensions) + ")");
  double sum = 0.0;
  for (float f : v) sum += double(f) * double(f);
  return finish_vector_check(v, sum);
}

Status finish_vector_check(std::span<float> v, double sum) {
  // The square of a finite float is at most 1.2e77, so 1024 of them cannot overflow a double:
  // the sum is finite exactly when every value is.
  if (!std::isfinite(sum)) return Error("Embedding contains a non-finite value");
  if (sum == 0.0) return Error("Embedding has zero magnitude");
  double norm = std::sqrt(sum);
  // Within 2^-26 of 1, each value's quotient by the norm lies less than half the value's float
  // spacing from it and rounds back to it: a vector already of unit length, as every stored one
  // is, is left as it is without the pass.
  if (std::fabs(norm - 1.0) <= 0x1p-26) return {};
  for (float& f : v) f = static_cast<float>(double(f) / norm);
  return {};
}

Result<std::vector<float>> validate_vector(std::vector<float> v) {
  QUILLO_TRY(validate_vector_in_place(v));
  return v;
}

}  // namespace quillo::embeddings
