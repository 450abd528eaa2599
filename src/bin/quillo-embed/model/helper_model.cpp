/*
 * Puts the pplx embedder behind the service's model interface: the loader builds an adapter around
 * a loaded embedder, and its embedding calls go straight through with the caller's batch size and
 * yield point.
 */
#include "helper_model.hpp"

#include "quillo/pplx/embedder.hpp"

namespace quillo::serve {
namespace {

class EmbedderModel final : public EmbedModel {
 public:
  explicit EmbedderModel(pplx::Embedder e) : e_(std::move(e)) {}
  // Answered from the library's constant without consulting `e_`, so it does not vary with the
  // folder loaded.
  size_t dimensions() const override { return pplx::kEmbeddingWidth; }
  Result<std::vector<Vector>> embed_queries(const std::vector<std::string>& texts, size_t batch,
                                            pplx::YieldPoint& y) override {
    return e_.embed_queries(texts, batch, y);
  }
  Result<std::vector<Vector>> embed_documents(const std::vector<std::string>& texts, size_t batch,
                                              pplx::YieldPoint& y) override {
    return e_.embed_documents(texts, batch, y);
  }
  Result<Vector> embed_image_pooled(const std::filesystem::path& path, pplx::YieldPoint& y) override {
    return e_.embed_image_pooled(path, y);
  }
  // The adapter neither closes nor duplicates `fd`; it only passes the number on.
  Result<Vector> embed_image_pooled(int fd, const std::filesystem::path& name, pplx::YieldPoint& y) override {
    return e_.embed_image_pooled(fd, name, y);
  }

 private:
  // Held by value, so it is destroyed with the adapter, also through an `EmbedModel` pointer,
  // whose destructor is virtual.
  pplx::Embedder e_;
};

}  // namespace

Result<std::unique_ptr<EmbedModel>> load_embedder(const std::filesystem::path& folder, pplx::Device device,
                                                  pplx::DType dtype) {
  auto e = pplx::Embedder::load(folder, device, dtype);
  // A failed load hands its error on unchanged, before any adapter exists.
  if (!e) return std::move(e).error();
  return std::unique_ptr<EmbedModel>(new EmbedderModel(std::move(*e)));
}

}  // namespace quillo::serve
