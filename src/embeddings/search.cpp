#include "quillo/embeddings/search.hpp"

#include "quillo/base/ascii.hpp"
#include "quillo/base/parallel.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/notes/unicode.hpp"
#include "query_cache.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

namespace quillo::embeddings {

// The cache flattened for scanning: one row pointer per vector, each note's chunks side by side.
struct ScoreLayout {
  struct Note {
    const NoteChunks* chunks;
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

constexpr std::chrono::seconds kSearchReadyTimeout{180};
constexpr const char* kCacheUnavailable = "Embedding cache is unavailable";

void add_row(const EmbeddingVector& v, std::vector<const float*>& rows, std::vector<std::size_t>& lengths) {
  rows.push_back(v ? v->data() : nullptr);
  lengths.push_back(v ? v->size() : 0);
}

// The address of a vector's values, by which the layout orders its rows: the scan then reads
// memory mostly forwards, as the vectors were allocated, instead of in hash-map order.
const float* row_address(const EmbeddingVector& v) { return v ? v->data() : nullptr; }

std::shared_ptr<const ScoreLayout> build_layout(const EmbeddingCache& cache) {
  auto layout = std::make_shared<ScoreLayout>();
  std::size_t chunks = cache.note_chunk_count();
  layout->notes.reserve(cache.notes.size());
  layout->chunk_rows.reserve(chunks);
  layout->chunk_lengths.reserve(chunks);
  for (const auto& [path, list] : cache.notes)
    if (!list.empty()) layout->notes.push_back({&list, &path, 0, list.size()});
  std::sort(layout->notes.begin(), layout->notes.end(), [](const ScoreLayout::Note& a, const ScoreLayout::Note& b) {
    return std::less<const float*>()(row_address(a.chunks->front().vector), row_address(b.chunks->front().vector));
  });
  for (auto& note : layout->notes) {
    note.first = layout->chunk_rows.size();
    for (const auto& chunk : *note.chunks) add_row(chunk.vector, layout->chunk_rows, layout->chunk_lengths);
  }
  layout->images.reserve(cache.images.size());
  layout->image_rows.reserve(cache.images.size());
  layout->image_lengths.reserve(cache.images.size());
  for (const auto& [_, image] : cache.images) layout->images.push_back(&image);
  std::sort(layout->images.begin(), layout->images.end(), [](const CachedImageEmbedding* a, const CachedImageEmbedding* b) {
    return std::less<const float*>()(row_address(a->vector), row_address(b->vector));
  });
  for (const auto* image : layout->images) add_row(image->vector, layout->image_rows, layout->image_lengths);
  return layout;
}

// Scores rows [begin, end) into scores[begin, end) on this thread; the vectorised scan when every
// row is as long as the query.
void score_rows(const std::vector<float>& query, const std::vector<const float*>& rows,
                const std::vector<std::size_t>& lengths, bool uniform, std::size_t begin, std::size_t end,
                float* scores) {
  if (begin >= end) return;
  if (uniform) {
    score_vectors(query.data(), query.size(), rows.data() + begin, end - begin, scores + begin, 1);
  } else {
    for (std::size_t i = begin; i < end; ++i)
      scores[i] = dot_product(query.data(), query.size(), rows[i], lengths[i]);
  }
}

// Score order: descending, NaN after every number; negative when a comes first.
int compare_scores(float a, float b) {
  bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan || b_nan) return a_nan == b_nan ? 0 : (a_nan ? 1 : -1);
  if (a > b) return -1;
  if (b > a) return 1;
  return 0;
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

// The `limit` first of the items offered, kept in a heap whose top is the last of them. The
// orders are total (paths are unique), so this keeps exactly what sorting everything and
// cutting would.
template <class T, class Less>
class Leaders {
 public:
  Leaders(std::size_t limit, std::size_t room, Less less) : limit_(limit), less_(less) { items_.reserve(room); }
  void offer(const T& item) {
    if (items_.size() < limit_) {
      items_.push_back(item);
      std::push_heap(items_.begin(), items_.end(), less_);
    } else if (limit_ > 0 && less_(item, items_.front())) {
      std::pop_heap(items_.begin(), items_.end(), less_);
      items_.back() = item;
      std::push_heap(items_.begin(), items_.end(), less_);
    }
  }
  std::vector<T>& items() { return items_; }

 private:
  std::size_t limit_;
  Less less_;
  std::vector<T> items_;
};

// Runs body(part) for every part of [0, parts) on the process's resident threads, each taking
// the next part left: waking waiting threads costs far less than starting new ones (that was a
// third of a search's time), and a thread that the system holds back delays only its part.
template <class Body>
void run_parts(unsigned parts, Body body) {
  parallel::for_each_index(parts, [&](std::size_t part) { body(unsigned(part)); }, 1);
}

// Parts per scanning thread, and the fewest rows worth a part of their own.
constexpr unsigned kPartsPerThread = 4;
constexpr std::size_t kRowsPerPart = 1024;

// Room for `n` scores, kept by the calling thread for its next search: fresh memory of that size
// would be faulted in page by page on every search.
float* score_room(std::size_t n) {
  thread_local std::unique_ptr<float[]> room;
  thread_local std::size_t size = 0;
  if (size < n) {
    room.reset();
    size = 0;
    room.reset(new float[n]);
    size = n;
  }
  return room.get();
}

// Scores the rows of n items (item i owns rows [first_row(i), first_row(i + 1)), in order) and
// returns the first `limit` of the hits that hit(i, scores) gives, in order. Each part's thread
// scores the rows of a share of the items and keeps its leaders at once, while they are in its
// cache; the shares' leaders are merged. With every hit kept, all are sorted.
template <class T, class Less, class FirstRow, class Hit>
std::vector<T> score_and_lead(const std::vector<float>& query, const std::vector<const float*>& rows,
                              const std::vector<std::size_t>& lengths, std::size_t n, FirstRow first_row,
                              std::size_t limit, Less less, Hit hit) {
  std::vector<T> out;
  if (n == 0) return out;
  const bool uniform =
      !query.empty() && std::all_of(lengths.begin(), lengths.end(), [&](std::size_t l) { return l == query.size(); });
  float* const scores = score_room(rows.size());
  const bool keep_all = limit >= n;
  const unsigned threads = scan_threads(rows.size());
  const unsigned parts = threads <= 1 ? 1
                                      : unsigned(std::min<std::size_t>(threads * kPartsPerThread,
                                                                       std::max<std::size_t>(threads, rows.size() / kRowsPerPart)));
  // Item shares of about equal row counts.
  std::vector<std::size_t> bounds(parts + 1, n);
  bounds[0] = 0;
  for (unsigned k = 1; k < parts; ++k) {
    std::size_t target = rows.size() * k / parts;
    std::size_t lo = bounds[k - 1], hi = n;
    while (lo < hi) {
      std::size_t mid = lo + (hi - lo) / 2;
      if (first_row(mid) < target) lo = mid + 1;
      else hi = mid;
    }
    bounds[k] = lo;
  }
  std::vector<std::vector<T>> shares(parts);
  run_parts(parts, [&](unsigned part) {
    const std::size_t begin = bounds[part], end = bounds[part + 1];
    if (begin >= end) return;
    score_rows(query, rows, lengths, uniform, first_row(begin), first_row(end), scores);
    if (keep_all) return;
    Leaders<T, Less> leaders(limit, std::min(limit, end - begin), less);
    for (std::size_t i = begin; i < end; ++i) leaders.offer(hit(i, scores));
    shares[part] = std::move(leaders.items());
  });
  if (keep_all) {
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(hit(i, scores));
    std::sort(out.begin(), out.end(), less);
    return out;
  }
  std::size_t kept = 0;
  for (const auto& share : shares) kept += share.size();
  out.reserve(kept);
  for (auto& share : shares) out.insert(out.end(), share.begin(), share.end());
  std::size_t keep = std::min(limit, out.size());
  std::partial_sort(out.begin(), out.begin() + std::ptrdiff_t(keep), out.end(), less);
  out.resize(keep);
  return out;
}

void score_images(const ScoreLayout& layout, const std::vector<float>& query, std::size_t limit,
                  SmartSearchResults& out) {
  auto hits = score_and_lead<ImageHit>(
      query, layout.image_rows, layout.image_lengths, layout.images.size(), [](std::size_t i) { return i; }, limit,
      image_hit_before, [&](std::size_t i, const float* scores) { return ImageHit{scores[i], layout.images[i]}; });
  out.images.reserve(hits.size());
  for (const auto& hit : hits)
    out.images.push_back({hit.image->image_path, first_note(*hit.image), hit.image->note_paths, hit.score});
}

void score_notes(const ScoreLayout& layout, const std::vector<float>& query, std::size_t limit,
                 SmartSearchResults& out) {
  const std::size_t n = layout.notes.size();
  auto first_row = [&](std::size_t i) { return i < n ? layout.notes[i].first : layout.chunk_rows.size(); };
  auto best_chunk = [&](std::size_t i, const float* scores) {
    const auto& note = layout.notes[i];
    std::size_t best = 0;
    float best_score = scores[note.first];
    for (std::size_t c = 1; c < note.count; ++c) {
      float s = scores[note.first + c];
      // A later chunk wins a tie, and wins whenever either side is NaN.
      if (!(best_score > s)) {
        best = c;
        best_score = s;
      }
    }
    return NoteHit{best_score, &note, best};
  };
  auto hits = score_and_lead<NoteHit>(query, layout.chunk_rows, layout.chunk_lengths, n, first_row, limit,
                                      note_hit_before, best_chunk);
  out.notes.reserve(hits.size());
  for (const auto& hit : hits) {
    const auto& c = (*hit.note->chunks)[hit.chunk];
    out.notes.push_back({c.note_path.str(), copy_text(c.heading), c.line_start, c.line_end, c.preview.str(), hit.score});
  }
}

}  // namespace

std::shared_ptr<const ScoreLayout> SharedEmbeddingCache::layout(const EmbeddingCache& content) const {
  std::lock_guard l(layout_m_);
  if (!layout_) layout_ = build_layout(content);
  return layout_;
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
  query_cache_->with([&](QueryCache& q) { vector = find_query_vector(q, key); });
  if (!vector) {
    QUILLO_TRY(helper.ensure_ready(kSearchReadyTimeout));
    auto vectors = helper.embed_query_texts({std::string(trimmed)});
    if (!vectors) return std::move(vectors).error();
    if (vectors->empty()) return Error("The embedding helper returned no query vector.");
    auto valid = validate_vector(std::move(vectors->back()));
    if (!valid) return std::move(valid).error();
    vector = std::move(*valid);
    query_cache_->with([&](QueryCache& q) { remember_query_vector(q, key, *vector); });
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
