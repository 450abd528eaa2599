/*
 * Hands tensors to a Python script through safetensors files in a temporary folder and reads its
 * results back as doubles. The comparison helpers then widen both sides to double, so that
 * measuring adds little rounding of its own, and embedder vectors are first stacked into one
 * matrix to be compared the same way.
 */
#pragma once
// Runs the float64 numpy reference on tensors and measures how far results are from it.

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "model_folder.hpp"
#include "model_test_support.hpp"
#include "safetensors_internal.hpp"
#include "quillo/pplx/embedder.hpp"
#include "tensor/aten.hpp"

namespace quillo::pplx::testing {

using Tensors = std::map<std::string, at::Tensor>;

// Runs the numpy reference `command` on F32 copies of `inputs`; returns its F64 outputs.
inline Tensors run_reference(const std::string& command, const std::string& folder, const Tensors& inputs) {
  TempDir dir;
  std::vector<safetensors::TensorToWrite> w;
  for (const auto& [name, t] : inputs) {
    // The flat copy below needs the values in row order without gaps, which a view may not have.
    auto f = t.to(at::kFloat).contiguous();
    std::vector<float> v(f.data_ptr<float>(), f.data_ptr<float>() + f.numel());
    std::vector<uint64_t> shape(f.sizes().begin(), f.sizes().end());
    w.push_back({name, safetensors::Dtype::F32, shape, [v] { return encode(v, safetensors::Dtype::F32); }});
  }
  EXPECT_TRUE(safetensors::write_file(dir.file("in.safetensors"), w).ok());
  // With an empty folder, the temporary directory's path fills that argument, so the positions of
  // the others stay the same.
  const std::string cmd = std::string(QUILLO_PYTHON) + " " QUILLO_TEST_DIR "/reference/model_reference.py " + command +
                          " " + (folder.empty() ? dir.path() : folder) + " " + dir.file("in.safetensors") + " " +
                          dir.file("out.safetensors");
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Tensors out;
  auto f = safetensors::MappedFile::open(dir.file("out.safetensors"));
  EXPECT_TRUE(f.ok());
  // EXPECT does not stop the function, so a failed run returns an empty map here.
  if (!f.ok()) return out;
  for (const auto& t : f->header().tensors) {
    auto a = at::empty(std::vector<int64_t>(t.shape.begin(), t.shape.end()), at::kDouble);
    std::memcpy(a.data_ptr(), f->data(t), t.end - t.begin);
    out[t.name] = a;
  }
  return out;
}

inline double rel_error(const at::Tensor& got, const at::Tensor& want) {
  auto g = got.to(at::kDouble), w = want.to(at::kDouble);
  // The reference must not be all zeros, since its norm is the divisor.
  return (g - w).norm().item<double>() / w.norm().item<double>();
}

inline double cosine(const at::Tensor& got, const at::Tensor& want) {
  auto g = got.to(at::kDouble).flatten(), w = want.to(at::kDouble).flatten();
  return (g * w).sum().item<double>() / (g.norm().item<double>() * w.norm().item<double>());
}

inline at::Tensor as_tensor(const Vectors& v) {
  auto t = at::empty({int64_t(v.size()), int64_t(v.at(0).size())}, at::kFloat);
  // Indexing t gives a view on its storage, so the copy fills t itself. Rows must be as long as
  // the first.
  for (size_t i = 0; i < v.size(); ++i) std::memcpy(t[int64_t(i)].data_ptr(), v[i].data(), v[i].size() * 4);
  return t;
}

}  // namespace quillo::pplx::testing
