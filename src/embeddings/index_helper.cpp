/*
 * Adapts the helper client to the interface the indexing worker calls: requests go straight to the
 * one client that the adapter owns, and its errors come back unchanged.
 */
#include "quillo/embed_ipc/client.hpp"
#include "writer.hpp"

namespace quillo::embeddings {

namespace {

// The indexing worker's way to the helper: the helper client at index priority, so queries of
// other processes always go first.
class ClientHelper : public IndexHelper {
 public:
  // The client's success value is dropped, since the caller only needs to know whether the wait
  // succeeded; an error is passed on.
  Status ensure_ready(std::chrono::milliseconds timeout) override {
    auto status = client_.ensure_ready(timeout);
    if (!status) return std::move(status).error();
    return {};
  }

  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    return client_.embed_texts(embed_ipc::Instruction::Document, texts, embed_ipc::Priority::Index);
  }

  // Failure has two levels: the outer Result fails the whole call, an inner one a single image,
  // leaving the others' vectors usable.
  Result<std::vector<Result<std::vector<float>>>> embed_images(const std::vector<std::filesystem::path>& paths) override {
    return client_.embed_images(paths, embed_ipc::Priority::Index);
  }

  Result<std::vector<Result<std::vector<float>>>> embed_opened_images(const std::vector<std::filesystem::path>& paths,
                                                                      const std::vector<int>& opened) override {
    return client_.embed_images(paths, embed_ipc::Priority::Index, opened);
  }

 private:
  embed_ipc::EmbedClient client_;
};

}  // namespace

std::unique_ptr<IndexHelper> default_index_helper() { return std::make_unique<ClientHelper>(); }

}  // namespace quillo::embeddings
