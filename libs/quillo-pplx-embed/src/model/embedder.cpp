// Loading the model and the embedder, batching texts through the decoder, pooling, projection.
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <numeric>

#include "model/model.hpp"
#include "quillo/base/json_reader.hpp"
#include "quillo/pplx/embedder.hpp"
#include "tensor/tensor.hpp"

namespace quillo::pplx {

// Builds the model from its weight files and turns tokenized texts into embedding vectors. The
// loading functions stop at the first part that fails and hand back its error, so an Embedder
// exists only once its configuration, image settings, tokenizer, special tokens and weights have
// all been accepted. For texts, project_texts sorts the inputs by length, pads each batch into one
// id matrix, runs the decoder, and passes the hidden states with one span per text to
// pool_and_project. That function averages the states of each span and projects the mean, and the
// vectors then go back to the order of the inputs.
Result<Model> Model::load(const std::filesystem::path& folder, const Config& cfg, Device device, DType dtype) {
  const auto main_path = (folder / "model-00001-of-00001.safetensors").string();
  auto store = WeightStore::open({main_path}, dtype, device);
  if (!store) return std::move(store).error().context("mapping " + main_path);
  store->read_ahead();  // every conversion as one job; the parts below take their tensors
  const auto& tc = cfg.text_config;
  const int64_t hidden = int64_t(tc.hidden_size);

  auto visual = VisionModel::load(cfg.vision_config, store->at("visual"));
  if (!visual) return std::move(visual).error().context("building the vision tower");

  // The lambda gives its two failing steps, the embedding table and the decoder build, a single
  // exit, so both get the same context message below.
  auto text = [&]() -> Result<TextModel> {
    auto lm = store->at("language_model");
    auto table = lm.get("embed_tokens.weight", {int64_t(tc.vocab_size), hidden});
    if (!table) return std::move(table).error();
    return TextModel::build(tc, lm, TokenTable{std::move(*table), hidden});
  }();
  if (!text) return std::move(text).error().context("building the text decoder");

  const auto head_path = (folder / "contextual_head.safetensors").string();
  // Opened in F32 whatever dtype the rest of the model uses, because pool_and_project converts the
  // states to F32 before multiplying by this weight.
  auto head = WeightStore::open({head_path}, DType::F32, device);
  if (!head) return std::move(head).error().context("mapping " + head_path);
  // One row per output dimension, which is why pool_and_project takes its output width from
  // weight.size(0).
  auto proj = head->get_as("contextual_projection.weight", {int64_t(cfg.embedding_dim), hidden}, at::kFloat);
  if (!proj) return std::move(proj).error().context("loading the contextual projection");
  return Model{std::move(*visual), std::move(*text), Projection{std::move(*proj), hidden, int64_t(cfg.embedding_dim)}, device, dtype};
}

// Spans are half-open, and several may point at the same row. An empty span is accepted and leaves
// its pooled row at zero, which also avoids dividing by a zero length.
Result<Vectors> Projection::pool_and_project(const at::Tensor& hidden, const std::vector<PoolSpan>& spans) const {
  if (hidden.dim() != 3) return Error("pooling needs (rows, positions, hidden) states");
  const int64_t b = hidden.size(0), t = hidden.size(1), h = hidden.size(2), n = int64_t(spans.size());
  // The pooling loop reads through raw pointers with no bounds checks of its own, so every span
  // has to be checked first. With 10 positions, 8..10 passes and 8..11 is refused.
  for (const auto& s : spans)
    if (s.end < s.start || s.start < 0 || s.row < 0 || s.row >= b || s.end > t)
      return Error("pooling span " + std::to_string(s.start) + ".." + std::to_string(s.end) + " of row " +
                   std::to_string(s.row) + " is outside a " + std::to_string(b) + "x" + std::to_string(t) + " batch");
  // The product of the pooling matrix (1/(end - start) on a span's positions, 0 elsewhere) with
  // the states, term by term over the span's positions only (the zero entries add nothing), then
  // the projection, a few spans at a time on the pool: a span's vector is then the same whatever
  // the rows beside it.
  auto out = tensor::guard([&] {
    // The index arithmetic below needs a dense row-major layout, hence contiguous().
    const auto states = hidden.to(at::kFloat).contiguous();
    const float* ps = states.data_ptr<float>();
    auto pooled = at::zeros({n, h}, states.options());
    float* pp = pooled.data_ptr<float>();
    for (int64_t k = 0; k < n; ++k) {
      const auto& s = spans[size_t(k)];
      if (s.end == s.start) continue;
      // A span 2..5 has weight 1/3, and the rows at positions 2, 3 and 4 are each added with it,
      // which gives their mean.
      const float w = 1.0f / float(s.end - s.start);
      float* acc = pp + k * h;
      for (int64_t j = s.start; j < s.end; ++j) {
        // Position j of batch row r starts at (r * t + j) * h: with t = 10, row 1 and position 3
        // start at 13 * h.
        const float* row = ps + (s.row * t + j) * h;
        for (int64_t c = 0; c < h; ++c) acc[c] += w * row[c];
      }
    }
    auto projected = at::empty({n, weight.size(0)}, states.options());
    // The min shortens the last group when n is not a multiple of kFewRows; with no spans the loop
    // does not run and the result is empty.
    for (int64_t k0 = 0; k0 < n; k0 += kFewRows)
      projected.narrow(0, k0, std::min(kFewRows, n - k0))
          .copy_(tensor::few_rows_linear(pooled.narrow(0, k0, std::min(kFewRows, n - k0)), weight));
    return projected;
  });
  if (!out) return std::move(out).error();
  Vectors v(static_cast<size_t>(n));
  const float* p = out->data_ptr<float>();
  const int64_t width = out->size(1);
  for (int64_t k = 0; k < n; ++k) v[size_t(k)].assign(p + k * width, p + (k + 1) * width);
  return v;
}

Result<Embedder> Embedder::load(const std::filesystem::path& folder, Device device, DType dtype) {
  auto cfg = Config::load(folder);
  if (!cfg) return std::move(cfg).error();
  tensor::use_caching_allocator();
  auto pre = ImagePreprocessing::load(folder);
  if (!pre) return std::move(pre).error();
  const auto tok_path = folder / "tokenizer.json";
  auto tok = tokenizer::Tokenizer::from_file(tok_path);
  if (!tok) return Error("loading " + tok_path.string() + ": " + tok.error().to_string());
  uint32_t ids[4];
  // The slot order is fixed by the assignments from ids[] further down: query prefix, padding,
  // document prefix, boundary marker. The null slot stands for the end-of-text token, whose id
  // serves as padding.
  const std::string* texts[4] = {&cfg->query_prefix, nullptr, &cfg->document_prefix, &cfg->boundary_marker};
  const std::string eot = "<|endoftext|>";
  for (int i = 0; i < 4; ++i) {
    const std::string& text = texts[i] ? *texts[i] : eot;
    auto id = tok->token_to_id(text);
    // Each of these strings must be one entry of the vocabulary, since a single id is stored for
    // it.
    if (!id) return Error("the tokenizer has no token " + ::quillo::json::quoted(text));
    ids[i] = *id;
  }
  auto model = Model::load(folder, *cfg, device, dtype);
  if (!model) return std::move(model).error();
  // The width comes from the configuration while kEmbeddingWidth is a constant of the build, so a
  // model folder of another width is turned away here.
  if (model->projection.out != int64_t(kEmbeddingWidth))
    return Error("the model embeds into " + std::to_string(model->projection.out) + " dimensions, expected " +
                 std::to_string(kEmbeddingWidth));
  Embedder e(std::move(*tok));
  e.device_ = device;
  e.dtype_ = dtype;
  // cfg is moved from at this point, so the vision ids below are read from e.config_. The texts
  // pointers into cfg are no longer needed, as their ids were already looked up.
  e.config_ = std::move(*cfg);
  e.image_preprocessing_ = *pre;
  e.model_ = std::make_shared<const Model>(std::move(*model));
  e.query_prefix_id_ = ids[0];
  e.padding_id_ = ids[1];
  e.document_prefix_id_ = ids[2];
  e.vision_start_id_ = e.config_.vision_start_token_id;
  e.image_token_id_ = e.config_.image_token_id;
  e.vision_end_id_ = e.config_.vision_end_token_id;
  e.boundary_id_ = ids[3];
  return e;
}

Result<Vectors> Embedder::project_texts(const std::vector<TextInput>& inputs, size_t batch_size,
                                        YieldPoint& yield) const {
  if (batch_size == 0) return Error("batch_size must be at least 1");
  Vectors results(inputs.size());
  if (inputs.empty()) return results;
  c10::InferenceMode inference;
  std::vector<size_t> order(inputs.size());
  std::iota(order.begin(), order.end(), size_t(0));
  // Neighbours of similar length need less padding. Lengths 5, 2, 9, 3 in batches of two become
  // {2, 3} and {5, 9}, padded to 3 and 9, where the input order would pad to 5 and 9.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return inputs[a].ids.size() < inputs[b].ids.size(); });
  for (size_t from = 0; from < order.size(); from += batch_size) {
    const size_t n = std::min(batch_size, order.size() - from);
    size_t t = 0;
    for (size_t k = 0; k < n; ++k) t = std::max(t, inputs[order[from + k]].ids.size());
    // Rows start out full of padding and the ids overwrite the front, so padding sits on the right
    // and the span positions of a text hold unchanged in the batch. The true lengths go to the
    // decoder separately.
    std::vector<int64_t> matrix(n * t, int64_t(padding_id_)), lengths(n);
    std::vector<PoolSpan> spans(n);
    for (size_t k = 0; k < n; ++k) {
      const auto& in = inputs[order[from + k]];
      std::copy(in.ids.begin(), in.ids.end(), matrix.begin() + std::ptrdiff_t(k * t));
      lengths[k] = int64_t(in.ids.size());
      spans[k] = PoolSpan{int64_t(k), int64_t(in.span_start), int64_t(in.span_end)};
    }
    auto ids = tensor::guard([&] {
      // from_blob only borrows the memory of matrix; the final true forces a copy, so the tensor
      // owns its data.
      return at::from_blob(matrix.data(), {int64_t(n), int64_t(t)}, at::kLong)
          .to(tensor::torch_device(device_), at::kLong, false, true);
    });
    if (!ids) return std::move(ids).error();
    auto hidden = model_->text.hidden(*ids, lengths, yield);
    if (!hidden) return std::move(hidden).error().context("running the text decoder");
    auto vectors = model_->projection.pool_and_project(*hidden, spans);
    if (!vectors) return std::move(vectors).error();
    // order[from + k] is the input's original index, which undoes the sort.
    for (size_t k = 0; k < n; ++k) results[order[from + k]] = std::move((*vectors)[k]);
  }
  return results;
}

}  // namespace quillo::pplx
