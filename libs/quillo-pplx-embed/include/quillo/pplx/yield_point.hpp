#pragma once
// Where a long forward pass lets its caller interleave other work: the model calls yield_now on
// its own thread after every decoder layer and every vision block. Whatever runs there finishes
// before the pass goes on; it cannot fail or abort the pass.

namespace quillo::pplx {

class YieldPoint {
 public:
  virtual ~YieldPoint() = default;
  virtual void yield_now() = 0;
};

// Does nothing: for callers with nothing to interleave.
class NoYield final : public YieldPoint {
 public:
  void yield_now() override {}
};

}  // namespace quillo::pplx
