// Writes the tiny random model into the app's model folder (or the folder given), padded so that
// the model-folder check counts it as installed: for `make demo` only. Its weights are random,
// so its vectors carry no meaning.

#include <cstdio>

#include "installed_model.hpp"
#include "quillo/assets/model_assets.hpp"

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [model folder]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argc == 2 ? std::filesystem::path(argv[1]) : quillo::assets::model_dir();
  auto st = quillo::serve::testing::install_model(dir, true);
  if (!st) {
    std::fprintf(stderr, "quillo-demo-model: %s\n", st.error().to_string().c_str());
    return 1;
  }
  std::printf("%s\n", dir.c_str());
  return 0;
}
