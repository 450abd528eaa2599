#include "quillo/embeddings/worker.hpp"

namespace quillo::embeddings {

namespace {

// Stands in until the helper client is wired in: every call fails with one sentence.
class UnavailableHelper : public IndexHelper {
 public:
  Status ensure_ready(std::chrono::milliseconds) override { return Error(kText); }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>&) override {
    return Error(kText);
  }
  Result<std::vector<ImageVectorSlot>> embed_images(const std::vector<std::filesystem::path>&) override {
    return Error(kText);
  }

 private:
  static constexpr const char* kText = "The embedding helper client is not available in this build.";
};

}  // namespace

std::unique_ptr<IndexHelper> default_index_helper() { return std::make_unique<UnavailableHelper>(); }

}  // namespace quillo::embeddings
