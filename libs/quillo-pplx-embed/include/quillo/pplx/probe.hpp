#pragma once
// Machine limits that the embedding benchmark prints beside the model's own figures, run with the
// model's own kernels so the ratio compares like with like. Not used by the model itself.

#include <cstdint>
#include <memory>

#include "quillo/pplx/device.hpp"

namespace quillo::pplx {

// The product the model's linear layers run: (rows x in) times the transpose of (out x in)
// random weights, in the compute type of `dtype` (F32 through the split BLAS path, BF16 natively;
// F16 computes in F32 as the model does). `run` computes it once.
class ProductProbe {
 public:
  ProductProbe(int64_t rows, int64_t out, int64_t in, DType dtype);
  ~ProductProbe();
  ProductProbe(const ProductProbe&) = delete;
  ProductProbe& operator=(const ProductProbe&) = delete;

  void run();
  // Floating-point operations of one run.
  double flops() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A streaming read of `floats` F32 values (a sum over them). `run` reads them once.
class ReadProbe {
 public:
  explicit ReadProbe(int64_t floats);
  ~ReadProbe();
  ReadProbe(const ReadProbe&) = delete;
  ReadProbe& operator=(const ReadProbe&) = delete;

  void run();
  // Bytes read by one run.
  double bytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::pplx
