// Token ids of queries and documents, and the snapping of output vectors; no tensor work.
#include <algorithm>
#include <cmath>

#include "quillo/pplx/embedder.hpp"

namespace quillo::pplx {

namespace tokenization {

// Turns texts into token ids with a span, hands them to project_texts in batches and, for the
// embed calls, passes each returned vector through quantize. A query becomes the prefix id
// followed by its tokens, at most kMaxTextIds ids in all, and its span covers every id. A document
// is encoded together with its prefix string, and its span marks only the tokens that touch the
// text itself. The first text that fails to tokenize ends the whole call with its error, before
// anything is projected.
Result<std::vector<uint32_t>> query_ids(const tokenizer::Tokenizer& tok, std::string_view text, uint32_t prefix_id) {
  auto enc = tok.encode(text, kMaxTextIds - 1);
  if (!enc) return Error("tokenizing a query: " + enc.error().to_string());
  std::vector<uint32_t> ids;
  ids.reserve(std::min(enc->ids.size(), kMaxTextIds - 1) + 1);
  ids.push_back(prefix_id);
  ids.insert(ids.end(), enc->ids.begin(), enc->ids.begin() + std::ptrdiff_t(std::min(enc->ids.size(), kMaxTextIds - 1)));
  return ids;
}

}  // namespace tokenization

std::vector<float> quantize(const std::vector<float>& v) {
  std::vector<float> q(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    const float scaled = std::tanh(v[i]) * 127.0f;
    q[i] = std::clamp(std::nearbyint(scaled), -128.0f, 127.0f);  // the default rounding: ties to even
  }
  float s = 0.0f;
  for (float x : q) s += x * x;
  // The floor keeps an all-zero vector at zero instead of dividing 0 by 0.
  const float d = std::max(std::sqrt(s), 1e-12f);
  for (auto& x : q) x /= d;
  return q;
}

Result<std::vector<uint32_t>> Embedder::query_ids(std::string_view text) const {
  return tokenization::query_ids(tokenizer_, text, query_prefix_id_);
}

Result<TextInput> Embedder::document_ids(std::string_view text) const {
  const std::string& prefix = config_.document_prefix;
  std::string full = prefix;
  full += text;
  // Tokens past the first 2049 cannot change the ids or the span kept.
  auto enc = tokenizer_.encode(full, kMaxTextIds + 1);
  if (!enc) return Error("tokenizing a document: " + enc.error().to_string());
  const size_t p = prefix.size(), l = text.size();
  std::optional<size_t> first, last;
  for (size_t i = 0; i < enc->ids.size(); ++i) {
    const auto& o = enc->offsets[i];
    // Prefix and text are encoded as one string, so a token may straddle the join, and it then
    // counts as text. With a prefix of 10 and a text of 5, a token at 8..12 is kept and one at
    // 6..10 is not. Tokens of no width are skipped.
    if (o.end > p && o.start < p + l && o.end > o.start) {
      if (!first) first = i;
      last = i;
    }
  }
  TextInput in;
  const size_t n = std::min(enc->ids.size(), kMaxTextIds);
  in.ids.assign(enc->ids.begin(), enc->ids.begin() + std::ptrdiff_t(n));
  if (!first) {
    if (!text.empty()) return Error("the document text produced no tokens");
    return in;  // span 0..0
  }
  in.span_start = *first;
  // The last text token may be the one encoded beyond the ids kept, so the end is held to their
  // limit.
  in.span_end = std::min(*last + 1, kMaxTextIds);
  return in;
}

namespace {

template <class Ids>
Result<std::vector<TextInput>> inputs_of(const std::vector<std::string>& texts, Ids&& ids_of) {
  std::vector<TextInput> inputs;
  inputs.reserve(texts.size());
  for (const auto& t : texts) {
    auto in = ids_of(t);
    if (!in) return std::move(in).error();
    inputs.push_back(std::move(*in));
  }
  return inputs;
}

Vectors quantize_all(Vectors v) {
  for (auto& x : v) x = quantize(x);
  return v;
}

}  // namespace

Result<Vectors> Embedder::project_queries(const std::vector<std::string>& texts, size_t batch_size,
                                          YieldPoint& yield) const {
  auto inputs = inputs_of(texts, [&](const std::string& t) -> Result<TextInput> {
    auto ids = query_ids(t);
    if (!ids) return std::move(ids).error();
    TextInput in;
    // The size is read before the next line moves the ids out.
    in.span_end = ids->size();
    in.ids = std::move(*ids);
    return in;
  });
  if (!inputs) return std::move(inputs).error();
  return project_texts(*inputs, batch_size, yield);
}

Result<Vectors> Embedder::project_documents(const std::vector<std::string>& texts, size_t batch_size,
                                            YieldPoint& yield) const {
  auto inputs = inputs_of(texts, [&](const std::string& t) { return document_ids(t); });
  if (!inputs) return std::move(inputs).error();
  return project_texts(*inputs, batch_size, yield);
}

Result<Vectors> Embedder::embed_queries(const std::vector<std::string>& texts, size_t batch_size,
                                        YieldPoint& yield) const {
  auto v = project_queries(texts, batch_size, yield);
  if (!v) return std::move(v).error();
  return quantize_all(std::move(*v));
}

Result<Vectors> Embedder::embed_documents(const std::vector<std::string>& texts, size_t batch_size,
                                          YieldPoint& yield) const {
  auto v = project_documents(texts, batch_size, yield);
  if (!v) return std::move(v).error();
  return quantize_all(std::move(*v));
}

}  // namespace quillo::pplx
