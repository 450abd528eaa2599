#pragma once
// Machine limits that the embedding benchmark prints beside the model's own figures, run with the
// model's own kernels so the ratio compares like with like. Not used by the model itself.

#include <cstdint>
#include <memory>

#include "quillo/pplx/device.hpp"

namespace quillo::pplx {

// The product the model's linear layers run: (rows x in) times the transpose of (out x in)
// random weights, in the compute type of `dtype` (BF16 natively; F16 computes in F32 as the model
// does). `run` computes it once with the model's own kernel, `run_library` with the best of the
// other libraries at hand (BLAS split over the threads for F32, the tensor library's own product
// on all threads for BF16), so a roofline can take the faster of the two.
class ProductProbe {
 public:
  ProductProbe(int64_t rows, int64_t out, int64_t in, DType dtype);
  ~ProductProbe();
  ProductProbe(const ProductProbe&) = delete;
  ProductProbe& operator=(const ProductProbe&) = delete;

  void run();
  void run_library();
  // Floating-point operations of one run.
  double flops() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// FLOP/s of the processor's own multiply-add at the compute type of `dtype` (F32 multiply-adds,
// or the BF16 pair dot product where the processor has it), on registers only, on every thread of
// the pool at once: the rate no product of that type can pass.
double multiply_add_peak(DType dtype);

// A streaming read of `floats` F32 values on every thread of the pool. `run` reads them once.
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
  volatile uint64_t sink_ = 0;  // keeps the read from being optimised away
};

}  // namespace quillo::pplx
