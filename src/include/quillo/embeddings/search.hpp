#pragma once
// Semantic search over an index's in-memory cache: its results, the way it reaches the
// embedding helper, and the dot-product scan.

#include "quillo/base/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::embeddings {

struct NoteChunkEmbeddingMatch {
  std::string note_path;  // as stored (absolute)
  std::optional<std::string> heading;
  uint64_t line_start = 0;
  uint64_t line_end = 0;
  std::string preview;
  float score = 0;
};

struct ImageEmbeddingMatch {
  std::string image_path;
  std::string note_path;  // the first referencing note, empty when none
  std::vector<std::string> note_paths;
  float score = 0;
};

struct SmartSearchResults {
  std::vector<NoteChunkEmbeddingMatch> notes;  // ordered and cut to the note limit
  std::vector<ImageEmbeddingMatch> images;     // ordered and cut to the image limit
};

// How a search reaches the embedding helper: the helper client in the programs, a fake in tests.
class QueryHelper {
 public:
  virtual ~QueryHelper() = default;
  // Why embedding is unavailable (embeddings::embedding_disabled_reason), or nothing.
  virtual std::optional<std::string> disabled_reason() = 0;
  // Makes the helper ready (starting it when none answers) within the time-out.
  virtual Status ensure_ready(std::chrono::milliseconds timeout) = 0;
  // One vector per text, instruction "query", priority "query".
  virtual Result<std::vector<std::vector<float>>> embed_query_texts(const std::vector<std::string>& texts) = 0;
};

// The score of two vectors: over the shorter length, each product in f32, added in index order
// to an accumulator that starts at -0.0, without fused multiply-add.
float dot_product(const float* a, std::size_t a_len, const float* b, std::size_t b_len);

// Scores `count` vectors of `dims` floats each against `query` (`dims` floats) into
// scores[0..count), bit for bit as dot_product does, on up to `threads` threads (0: the
// machine's cores).
void score_vectors(const float* query, std::size_t dims, const float* const* vectors, std::size_t count,
                   float* scores, unsigned threads = 0);

// The threads a scan of `count` vectors uses with `threads` asked (0: the machine's cores).
unsigned scan_threads(std::size_t count, unsigned threads = 0);

}  // namespace quillo::embeddings
