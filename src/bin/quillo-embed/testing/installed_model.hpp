#pragma once
// A model folder that the model-folder check counts as installed: every expected file at its
// expected size. With `tiny_weights` the tiny random model is written first and each of its files
// is padded (JSON with trailing spaces, SafeTensors with zeros past the data), so a helper can
// really load it; without, the files are empty sparse placeholders for fake helpers.

#include <filesystem>

#include "quillo/base/error.hpp"

namespace quillo::serve::testing {

Status install_model(const std::filesystem::path& dir, bool tiny_weights);

}  // namespace quillo::serve::testing
