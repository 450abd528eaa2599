// Writes the tiny random model into a folder, padded so that the model-folder check counts it as
// installed: for `make demo` only. Its weights are random, so its vectors carry no meaning.

#include <cstdio>

#include "installed_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <model folder>\n", argv[0]);
    return 2;
  }
  auto st = quillo::serve::testing::install_model(argv[1], true);
  if (!st) {
    std::fprintf(stderr, "quillo-demo-model: %s\n", st.error().to_string().c_str());
    return 1;
  }
  return 0;
}
