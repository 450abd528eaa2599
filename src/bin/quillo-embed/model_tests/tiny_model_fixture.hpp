#pragma once
// One tiny random model folder with two images and a reference file for `verify`, written once
// per test binary by the project's float64 numpy reference.

#include <cstdio>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "quillo/base/error.hpp"

namespace quillo::embed_test {

struct TinyModel {
  std::filesystem::path root, model, reference;
  std::filesystem::path image_a, image_b;  // 150 x 130 and 130 x 150: the same area
  nlohmann::ordered_json records;          // the reference file's content
  std::string error;                       // empty when everything was written
};

// Written on first use; the folder lives as long as the test binary.
const TinyModel& tiny_model();

// Writes `records` as a reference file in the fixture's folder.
std::filesystem::path write_reference(const std::string& name, const nlohmann::ordered_json& records);

// Runs `body` with a temporary file as its output; returns what it wrote.
template <class F>
std::string capture(F&& body) {
  std::FILE* f = std::tmpfile();
  body(f);
  std::fflush(f);
  std::string out;
  std::rewind(f);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace quillo::embed_test
