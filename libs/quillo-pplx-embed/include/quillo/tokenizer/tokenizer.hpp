#pragma once
// A tokenizer loaded from a `tokenizer.json`: byte-level BPE with its normalizers, pre-tokenizers
// and added tokens, giving the same ids and byte offsets as the reference tokenizer library.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "quillo/base/error.hpp"

namespace quillo::tokenizer {

// Half-open byte range of a token in the encoded text.
struct Offsets {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const Offsets&) const = default;
};

struct Encoding {
  std::vector<uint32_t> ids;
  std::vector<Offsets> offsets;  // one per id
};

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json. Refuses what it cannot run exactly: model types other
  // than BPE, unknown normalizers and pre-tokenizers, truncation, padding, BPE dropout, ...
  static Result<Tokenizer> from_file(const std::filesystem::path& path);
  static Result<Tokenizer> from_json(std::string_view json_text);

  // The id of a token text: added tokens first, then the model's vocabulary.
  std::optional<uint32_t> token_to_id(std::string_view token) const;

  // Encodes `text` (UTF-8) without special tokens: no post-processor template is applied, but
  // added tokens in the text are matched as usual. Offsets are byte offsets into `text`.
  // With `max_tokens`, encoding stops early; the result is then exactly the first `max_tokens`
  // tokens of the full encoding (tokens never depend on the text after their own piece).
  Result<Encoding> encode(std::string_view text,
                          size_t max_tokens = std::numeric_limits<size_t>::max()) const;

  struct Impl;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace quillo::tokenizer
