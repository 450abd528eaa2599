#include "quillo/embeddings/search.hpp"

#include "quillo/base/ascii.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/notes/unicode.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillo::embeddings {

// The cache flattened for scanning: one row pointer per vector, each note's chunks side by side.
struct ScoreLayout {
  struct Note {
    const std::vector<CachedNoteChunkEmbedding>* chunks;
    const std::string* path;
    std::size_t first;  // its first row in chunk_rows
    std::size_t count;
  };
  std::vector<Note> notes;  // notes with at least one chunk
  std::vector<const float*> chunk_rows;
  std::vector<std::size_t> chunk_lengths;
  std::vector<const CachedImageEmbedding*> images;
  std::vector<const float*> image_rows;
  std::vector<std::size_t> image_lengths;
};

namespace {

constexpr const char* kCacheUnavailable = "Embedding cache is unavailable";

void add_row(const EmbeddingVector& v, std::vector<const float*>& rows, std::vector<std::size_t>& lengths) {
  rows.push_back(v ? v->data() : nullptr);
  lengths.push_back(v ? v->size() : 0);
}

std::shared_ptr<const ScoreLayout> build_layout(const EmbeddingCache& cache) {
  auto layout = std::make_shared<ScoreLayout>();
  std::size_t chunks = cache.note_chunk_count();
  layout->notes.reserve(cache.notes.size());
  layout->chunk_rows.reserve(chunks);
  layout->chunk_lengths.reserve(chunks);
  for (const auto& [path, list] : cache.notes) {
    if (list.empty()) continue;
    layout->notes.push_back({&list, &path, layout->chunk_rows.size(), list.size()});
    for (const auto& chunk : list) add_row(chunk.vector, layout->chunk_rows, layout->chunk_lengths);
  }
  layout->images.reserve(cache.images.size());
  layout->image_rows.reserve(cache.images.size());
  layout->image_lengths.reserve(cache.images.size());
  for (const auto& [_, image] : cache.images) {
    layout->images.push_back(&image);
    add_row(image.vector, layout->image_rows, layout->image_lengths);
  }
  return layout;
}

// Scores every row; the vectorised scan when every row is as long as the query.
std::vector<float> score_rows(const std::vector<float>& query, const std::vector<const float*>& rows,
                              const std::vector<std::size_t>& lengths) {
  std::vector<float> scores(rows.size());
  bool uniform = std::all_of(lengths.begin(), lengths.end(), [&](std::size_t n) { return n == query.size(); });
  if (uniform && !query.empty()) {
    score_vectors(query.data(), query.size(), rows.data(), rows.size(), scores.data());
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i)
      scores[i] = dot_product(query.data(), query.size(), rows[i], lengths[i]);
  }
  return scores;
}

// Score order: descending, NaN after every number; negative when a comes first.
int compare_scores(float a, float b) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a > b) return -1;
  if (b > a) return 1;
  return 0;
}

template <class T, class Less>
void sort_and_cut(std::vector<T>& items, std::size_t limit, Less less) {
  if (limit < items.size()) {
    std::partial_sort(items.begin(), items.begin() + std::ptrdiff_t(limit), items.end(), less);
    items.resize(limit);
  } else {
    std::sort(items.begin(), items.end(), less);
  }
}

// A note's best chunk by position, so that only the kept hits are looked up in the cache.
struct NoteHit {
  float score;
  const ScoreLayout::Note* note;
  std::size_t chunk;
};
struct ImageHit {
  float score;
  const CachedImageEmbedding* image;
};

const std::string& first_note(const CachedImageEmbedding& image) {
  static const std::string empty;
  return image.note_paths.empty() ? empty : image.note_paths.front();
}

bool note_hit_before(const NoteHit& a, const NoteHit& b) {
  int c = compare_scores(a.score, b.score);
  if (c != 0) return c < 0;
  return *a.note->path < *b.note->path;
}

bool image_hit_before(const ImageHit& a, const ImageHit& b) {
  int c = compare_scores(a.score, b.score);
  if (c != 0) return c < 0;
  int n = first_note(*a.image).compare(first_note(*b.image));
  if (n != 0) return n < 0;
  return a.image->image_path < b.image->image_path;
}

void score_images(const ScoreLayout& layout, const std::vector<float>& query, std::size_t limit,
                  SmartSearchResults& out) {
  std::vector<float> scores = score_rows(query, layout.image_rows, layout.image_lengths);
  std::vector<ImageHit> hits(layout.images.size());
  for (std::size_t i = 0; i < hits.size(); ++i) hits[i] = {scores[i], layout.images[i]};
  sort_and_cut(hits, limit, image_hit_before);
  out.images.reserve(hits.size());
  for (const auto& hit : hits)
    out.images.push_back({hit.image->image_path, first_note(*hit.image), hit.image->note_paths, hit.score});
}

void score_notes(const ScoreLayout& layout, const std::vector<float>& query, std::size_t limit,
                 SmartSearchResults& out) {
  std::vector<float> scores = score_rows(query, layout.chunk_rows, layout.chunk_lengths);
  std::vector<NoteHit> hits(layout.notes.size());
  for (std::size_t n = 0; n < hits.size(); ++n) {
    const auto& note = layout.notes[n];
    std::size_t best = 0;
    float best_score = scores[note.first];
    for (std::size_t i = 1; i < note.count; ++i) {
      float s = scores[note.first + i];
      // A later chunk wins a tie, and wins whenever either side is NaN.
      if (!(best_score > s)) {
        best = i;
        best_score = s;
      }
    }
    hits[n] = {best_score, &note, best};
  }
  sort_and_cut(hits, limit, note_hit_before);
  out.notes.reserve(hits.size());
  for (const auto& hit : hits) {
    const auto& c = (*hit.note->chunks)[hit.chunk];
    out.notes.push_back({c.note_path, c.heading, c.line_start, c.line_end, c.preview, hit.score});
  }
}

}  // namespace

std::shared_ptr<const ScoreLayout> SharedEmbeddingCache::layout(const EmbeddingCache& content) const {
  std::lock_guard l(layout_m_);
  if (!layout_) layout_ = build_layout(content);
  return layout_;
}

bool note_match_before(const NoteChunkEmbeddingMatch& a, const NoteChunkEmbeddingMatch& b) {
  int c = compare_scores(a.score, b.score);
  if (c != 0) return c < 0;
  return a.note_path < b.note_path;
}

bool image_match_before(const ImageEmbeddingMatch& a, const ImageEmbeddingMatch& b) {
  int c = compare_scores(a.score, b.score);
  if (c != 0) return c < 0;
  if (int n = a.note_path.compare(b.note_path); n != 0) return n < 0;
  return a.image_path < b.image_path;
}

Result<SmartSearchResults> VaultEmbeddingIndex::search(std::string_view query, uint64_t note_limit,
                                                       uint64_t image_limit, QueryHelper& helper) {
  if (auto reason = helper.disabled_reason()) return Error(*reason);
  std::string_view trimmed = unicode::trim(query);
  if (trimmed.empty() || (note_limit == 0 && image_limit == 0)) return SmartSearchResults{};

  bool something = false;
  if (!cache_->read([&](const EmbeddingCache& c) {
        auto layout = cache_->layout(c);
        something = (image_limit > 0 && !layout->images.empty()) || (note_limit > 0 && !layout->chunk_rows.empty());
      }))
    return Error(kCacheUnavailable);
  if (!something) return SmartSearchResults{};

  std::string key = ascii::to_lower(trimmed);
  std::optional<std::vector<float>> vector;
  query_cache_->with([&](QueryCache& q) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (it->first != key) continue;
      vector = it->second;
      auto pair = std::move(*it);
      q.erase(it);
      q.push_front(std::move(pair));
      return;
    }
  });
  if (!vector) {
    QUILLO_TRY(helper.ensure_ready(kSearchReadyTimeout));
    auto vectors = helper.embed_query_texts({std::string(trimmed)});
    if (!vectors) return std::move(vectors).error();
    if (vectors->empty()) return Error("The embedding helper returned no query vector.");
    auto valid = validate_vector(std::move(vectors->back()));
    if (!valid) return std::move(valid).error();
    vector = std::move(*valid);
    query_cache_->with([&](QueryCache& q) {
      q.erase(std::remove_if(q.begin(), q.end(), [&](const auto& p) { return p.first == key; }), q.end());
      q.emplace_front(key, *vector);
      if (q.size() > kQueryCacheCapacity) q.resize(kQueryCacheCapacity);
    });
  }

  SmartSearchResults out;
  if (!cache_->read([&](const EmbeddingCache& c) {
        auto layout = cache_->layout(c);
        if (image_limit > 0) score_images(*layout, *vector, std::size_t(image_limit), out);
        if (note_limit > 0) score_notes(*layout, *vector, std::size_t(note_limit), out);
      }))
    return Error(kCacheUnavailable);
  return out;
}

Result<std::vector<NoteChunkEmbeddingMatch>> VaultEmbeddingIndex::search_notes(std::string_view query, uint64_t limit,
                                                                               QueryHelper& helper) {
  auto r = search(query, limit, 0, helper);
  if (!r) return std::move(r).error();
  return std::move(r->notes);
}

Result<std::vector<ImageEmbeddingMatch>> VaultEmbeddingIndex::search_images(std::string_view query, uint64_t limit,
                                                                            QueryHelper& helper) {
  auto r = search(query, 0, limit, helper);
  if (!r) return std::move(r).error();
  return std::move(r->images);
}

void VaultEmbeddingIndex::clear_query_cache() {
  query_cache_->with([](QueryCache& q) { q.clear(); });
}

}  // namespace quillo::embeddings
