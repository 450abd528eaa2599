#pragma once
// The seam between the helper service and the model: the service only ever talks to an
// EmbedModel, so it runs the same with the real embedder and with a fast fake in tests.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillo/base/error.hpp"
#include "quillo/pplx/device.hpp"
#include "quillo/pplx/yield_point.hpp"

namespace quillo::serve {

using Vector = std::vector<float>;

class EmbedModel {
 public:
  virtual ~EmbedModel() = default;
  // The embedding width of the loaded model.
  virtual size_t dimensions() const = 0;
  virtual Result<std::vector<Vector>> embed_queries(const std::vector<std::string>& texts, size_t batch_size,
                                                    pplx::YieldPoint& yield) = 0;
  virtual Result<std::vector<Vector>> embed_documents(const std::vector<std::string>& texts, size_t batch_size,
                                                      pplx::YieldPoint& yield) = 0;
  virtual Result<Vector> embed_image_pooled(const std::filesystem::path& image, pplx::YieldPoint& yield) = 0;
  // The image a client opened and handed over with its request; `name` is the path it was sent as.
  virtual Result<Vector> embed_image_pooled(int fd, const std::filesystem::path& name, pplx::YieldPoint& yield) = 0;
  // Waits for work queued on the device; failures are of no interest.
  virtual void synchronize() {}
};

using ModelLoader =
    std::function<Result<std::unique_ptr<EmbedModel>>(const std::filesystem::path& folder, pplx::Device, pplx::DType)>;

// The real model (pplx::Embedder).
Result<std::unique_ptr<EmbedModel>> load_embedder(const std::filesystem::path& folder, pplx::Device device,
                                                  pplx::DType dtype);

}  // namespace quillo::serve
