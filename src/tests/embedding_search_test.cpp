// Semantic search over an in-memory cache with a fake helper, and the exactness of the scan.

#include "embedding_index_fixture.hpp"

#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <tuple>

using namespace index_test;
using ::testing::ElementsAre;

namespace {

// Drives searches against an index built straight from a prepared cache, with a counting fake
// helper standing in for the embedding model. A test calls make, then run for a search that should
// succeed or fail for one that should not, and checks the ranked results against the helper's call
// counts. The index must be made before either call. The helper outlives each make, so its counts
// and any error set on it carry over when the index is replaced. The later tests compare the
// scan's scores bit by bit with a plain sequential sum.
class Search : public ::testing::Test {
 protected:
  void make(EmbeddingCache cache) { index = std::make_shared<VaultEmbeddingIndex>("/nowhere.sqlite3", std::move(cache)); }
  // A failed search is recorded and becomes empty results, so the test continues instead of
  // reading the value of an error.
  SmartSearchResults run(const std::string& q, uint64_t notes, uint64_t images) {
    auto r = index->search(q, notes, images, helper);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
    return r.ok() ? std::move(r).value() : SmartSearchResults{};
  }
  // An unexpected success gives an empty string, so the caller's comparison with the expected
  // message fails too.
  std::string fail(const std::string& q, uint64_t notes, uint64_t images) {
    auto r = index->search(q, notes, images, helper);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().to_string();
  }
  std::vector<std::string> note_paths(const SmartSearchResults& r) {
    std::vector<std::string> out;
    for (const auto& n : r.notes) out.push_back(n.note_path);
    return out;
  }
  std::vector<std::string> image_paths(const SmartSearchResults& r) {
    std::vector<std::string> out;
    for (const auto& i : r.images) out.push_back(i.image_path);
    return out;
  }

  FakeHelper helper;
  std::shared_ptr<VaultEmbeddingIndex> index;
};

// Notes whose single chunk scores `scores[i]` against the query axis(0).
EmbeddingCache notes_scoring(const std::vector<std::pair<std::string, float>>& scores) {
  EmbeddingCache c;
  // Against axis(0) the score is s * 1 + 1 * 0 = s, so the number in the table is the score
  // itself. The second value keeps the vector from being all zeros when s is 0. Repeating a path
  // appends another chunk to the same note.
  for (const auto& [path, s] : scores) c.notes[path].push_back(chunk(path, 0, 1, vec({s, 1})));
  return c;
}

}  // namespace

TEST_F(Search, TheDisabledReasonComesFirst) {
  make(notes_scoring({{"/v/a.md", 1}}));
  helper.reason = "Smart Search is off. Turn it on in Quillo's settings (cmd-,).";
  // A blank query with both limits at 0 would otherwise succeed with empty results, so getting the
  // reason back shows it is checked before those shortcuts.
  EXPECT_EQ(fail("   ", 0, 0), *helper.reason);
  EXPECT_EQ(helper.ready_calls, 0);
}

TEST_F(Search, NothingToScoreNeverContactsTheHelper) {
  EmbeddingCache images_only;
  // This image would score 1, so the limit of 0 is what leaves it out in its case below.
  images_only.images.emplace("/v/i.png", image("/v/i.png", {}, axis(0)));
  struct Case {
    const char* name;
    EmbeddingCache cache;
    std::string query;
    uint64_t notes, images;
  } cases[] = {
      {"blank query", notes_scoring({{"/v/a.md", 1}}), " \t\u3000", 10, 10},
      {"both limits 0", notes_scoring({{"/v/a.md", 1}}), "q", 0, 0},
      {"empty index", EmbeddingCache{}, "q", 10, 10},
      {"images only, no image wanted", images_only, "q", 10, 0},
      {"chunks only, no note wanted", notes_scoring({{"/v/a.md", 1}}), "q", 0, 10},
  };
  for (auto& c : cases) {
    make(c.cache);
    auto r = run(c.query, c.notes, c.images);
    EXPECT_TRUE(r.notes.empty() && r.images.empty()) << c.name;
  }
  // One helper serves all the cases, so this check after the loop covers them together; neither
  // count can go below zero, so a zero sum means both are zero.
  EXPECT_EQ(helper.ready_calls + helper.embed_calls, 0);
}

TEST_F(Search, ARecasedRespacedQueryIsAnsweredFromTheCache) {
  make(notes_scoring({{"/v/a.md", 1}}));
  run("Quarterly Report", 10, 0);
  EXPECT_EQ(helper.embed_calls, 1);
  EXPECT_EQ(helper.last_timeout, std::chrono::seconds(180));
  EXPECT_THAT(helper.texts, ElementsAre("Quarterly Report"));  // sent trimmed, as typed
  // The cache key ignores letter case and outer spaces, although the text sent to the helper keeps
  // its case. A hit skips the readiness check as well as the embedding.
  run("  quarterly report ", 10, 0);
  EXPECT_EQ(helper.embed_calls, 1);
  EXPECT_EQ(helper.ready_calls, 1);
  index->clear_query_cache();
  run("quarterly report", 10, 0);
  EXPECT_EQ(helper.embed_calls, 2);
}

TEST_F(Search, The65thQueryEvictsTheLeastRecentlyUsed) {
  make(notes_scoring({{"/v/a.md", 1}}));
  // Fills the query cache to its capacity of 64, one embedding per distinct query.
  for (int i = 0; i < 64; ++i) run("q" + std::to_string(i), 1, 0);
  run("q0", 1, 0);  // a hit saves the oldest
  EXPECT_EQ(helper.embed_calls, 64);
  run("q64", 1, 0);  // pushes q1 out
  EXPECT_EQ(helper.embed_calls, 65);
  run("q0", 1, 0);
  EXPECT_EQ(helper.embed_calls, 65);
  // q1 was evicted, so it is embedded again and in turn pushes out q2, by now the least recently
  // used.
  run("q1", 1, 0);
  EXPECT_EQ(helper.embed_calls, 66);
  size_t size = 0;
  index->query_cache()->with([&](QueryCache& q) {
    size = q.size();
    // The front holds the most recently used entry, under its normalized key.
    EXPECT_EQ(q.front().first, "q1");
  });
  EXPECT_EQ(size, 64u);
}

TEST_F(Search, NotesOrderByScoreThenPathAndKeepTheirLaterBestChunk) {
  EmbeddingCache c = notes_scoring({{"/v/b.md", 0.5f}, {"/v/a.md", 0.5f}, {"/v/top.md", 0.9f}, {"/v/low.md", 0.1f}});
  // Both chunks score 0.7, so the choice between them rests on the tie rule alone.
  c.notes["/v/two.md"] = {chunk("/v/two.md", 0, 2, vec({0.7f, 1})), chunk("/v/two.md", 1, 2, vec({0.7f, 1}))};
  make(std::move(c));
  auto r = run("q", 10, 0);
  EXPECT_THAT(note_paths(r), ElementsAre("/v/top.md", "/v/two.md", "/v/a.md", "/v/b.md", "/v/low.md"));
  // The fixture starts chunk i at line i * 10 + 1, so 11 means chunk 1 won; chunk 0 would give 1.
  EXPECT_EQ(r.notes[1].line_start, 11u);  // the later chunk of equal score
  EXPECT_EQ(r.notes[1].heading, "Heading 1");
  EXPECT_EQ(r.notes[1].preview, "preview of /v/two.md #1");
  EXPECT_TRUE(r.images.empty());
}

TEST_F(Search, ImagesOrderByScoreThenFirstNoteThenPath) {
  EmbeddingCache c;
  auto add = [&](const std::string& path, std::vector<std::string> notes, float s) {
    c.images.emplace(path, image(path, std::move(notes), vec({s, 1})));
  };
  add("/v/z.png", {"/v/b.md"}, 0.5f);
  add("/v/y.png", {"/v/a.md", "/v/c.md"}, 0.5f);
  add("/v/x.png", {}, 0.5f);
  add("/v/w2.png", {"/v/a.md"}, 0.5f);
  add("/v/best.png", {"/v/z.md"}, 0.8f);
  // This note would score 1, above all the images, yet must stay out because the note limit is 0.
  c.notes["/v/n.md"].push_back(chunk("/v/n.md", 0, 1, axis(0)));
  make(std::move(c));
  auto r = run("q", 0, 10);
  // After best.png at 0.8, four images tie at 0.5. x.png has no note, and its empty first note
  // sorts before any path; w2.png and y.png share /v/a.md, so their own paths decide; z.png
  // follows with /v/b.md.
  EXPECT_THAT(image_paths(r), ElementsAre("/v/best.png", "/v/x.png", "/v/w2.png", "/v/y.png", "/v/z.png"));
  EXPECT_EQ(r.images[1].note_path, "");
  EXPECT_TRUE(r.images[1].note_paths.empty());
  EXPECT_EQ(r.images[3].note_path, "/v/a.md");
  EXPECT_THAT(r.images[3].note_paths, ElementsAre("/v/a.md", "/v/c.md"));
  EXPECT_TRUE(r.notes.empty());
}

TEST_F(Search, LimitsCutTheSortedLists) {
  std::vector<std::pair<std::string, float>> ten;
  // Scores rise from 0 for n0 to 0.45 for n9, so the best three are the last three added.
  for (int i = 0; i < 10; ++i) ten.push_back({"/v/n" + std::to_string(i) + ".md", 0.05f * float(i)});
  EmbeddingCache c = notes_scoring(ten);
  c.images.emplace("/v/i.png", image("/v/i.png", {}, axis(0)));
  make(std::move(c));
  auto r = run("q", 3, 0);
  EXPECT_THAT(note_paths(r), ElementsAre("/v/n9.md", "/v/n8.md", "/v/n7.md"));
  EXPECT_TRUE(r.images.empty());
  auto notes = index->search_notes("q", 2, helper);
  ASSERT_TRUE(notes.ok());
  EXPECT_EQ(notes->size(), 2u);
  // A limit is an upper bound: asking for 5 with one image in the index gives 1.
  auto images = index->search_images("q", 5, helper);
  ASSERT_TRUE(images.ok());
  EXPECT_EQ(images->size(), 1u);
}

// Enough rows for the scan to split them among threads; few distinct scores, so that most
// ranks are decided by the ties, and notes of one to three chunks.
TEST_F(Search, LargeIndexesRankAsAFullSortOfEveryNoteAndImage) {
  // The fixed seed and the plain use of rng() with a remainder give the same data on every run and
  // platform.
  std::mt19937 rng(20261217);
  std::vector<EmbeddingVector> shared;
  // 0.5 appears twice, so it is drawn about twice as often and ties are even more common. The rows
  // share these few vectors instead of each holding 1024 floats of its own.
  for (float s : {0.25f, 0.5f, 0.5f, 0.75f, -0.5f, 1.0f}) shared.push_back(make_vector(vec({s, 1})));
  EmbeddingCache c;
  struct Want {
    std::string path;
    float score;
    uint64_t line_start;
  };
  std::vector<Want> notes;
  for (int n = 0; n < 9000; ++n) {
    // The random prefix makes path order differ from creation order, and the trailing n keeps
    // paths unique, so score and path together leave no undecided ranks.
    std::string path = "/v/" + std::to_string(rng() % 100000) + "-" + std::to_string(n) + ".md";
    const uint64_t count = 1 + rng() % 3;
    Want best{path, 0, 0};
    for (uint64_t i = 0; i < count; ++i) {
      auto ch = chunk(path, i, count, {});
      ch.vector = shared[rng() % shared.size()];
      float score = (*ch.vector)[0];
      // An equal score replaces the current best, which is the later-chunk rule. For chunks
      // scoring 0.5, 0.75 and 0.75 the third is kept, with line_start 21.
      if (i == 0 || !(best.score > score)) best = {path, score, ch.line_start};
      c.notes[path].push_back(std::move(ch));
    }
    notes.push_back(best);
  }
  std::sort(notes.begin(), notes.end(), [](const Want& a, const Want& b) {
    return a.score != b.score ? a.score > b.score : a.path < b.path;
  });
  std::vector<std::tuple<float, std::string, std::string>> images;  // score, first note, path
  for (int i = 0; i < 9000; ++i) {
    std::string path = "/v/img-" + std::to_string(rng() % 1000) + "-" + std::to_string(i) + ".png";
    std::vector<std::string> refs;
    if (rng() % 3) refs.push_back("/v/n" + std::to_string(rng() % 5) + ".md");
    auto im = image(path, refs, {});
    im.vector = shared[rng() % shared.size()];
    // The score is negated so that the plain ascending tuple sort puts the highest first, while
    // first note and path still ascend.
    images.emplace_back(-(*im.vector)[0], refs.empty() ? "" : refs.front(), path);
    c.images.emplace(path, std::move(im));
  }
  std::sort(images.begin(), images.end());
  make(std::move(c));
  // 20000 exceeds the 9000 notes and 9000 images, so the last round checks the complete ranking.
  for (uint64_t limit : {1, 10, 777, 20000}) {
    auto r = run("q", limit, limit);
    // Must stop the test on a mismatch, since the loop below indexes the expected list by the
    // result's positions.
    ASSERT_EQ(r.notes.size(), std::min<size_t>(limit, notes.size())) << limit;
    for (size_t i = 0; i < r.notes.size(); ++i) {
      ASSERT_EQ(r.notes[i].note_path, notes[i].path) << "limit " << limit << " rank " << i;
      EXPECT_EQ(r.notes[i].score, notes[i].score);
      EXPECT_EQ(r.notes[i].line_start, notes[i].line_start) << notes[i].path;
    }
    ASSERT_EQ(r.images.size(), std::min<size_t>(limit, images.size())) << limit;
    for (size_t i = 0; i < r.images.size(); ++i) {
      ASSERT_EQ(r.images[i].image_path, std::get<2>(images[i])) << "limit " << limit << " rank " << i;
      EXPECT_EQ(r.images[i].score, -std::get<0>(images[i]));
    }
  }
}

// NaN compares false with every number, so a plain comparison of scores would not be a valid sort
// order; NaN needs a defined place, here after minus infinity. The two zeros compare equal and
// fall back to path order, where "zero.md" precedes "zero2.md" because '.' sorts before '2'.
TEST_F(Search, NaNScoresRankAfterEveryNumberInPathOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  EmbeddingCache c = notes_scoring({{"/v/n2.md", nan}, {"/v/low.md", -inf}, {"/v/n1.md", nan}, {"/v/hi.md", inf},
                                    {"/v/zero.md", -0.0f}, {"/v/zero2.md", 0.0f}});
  make(std::move(c));
  // The query (1, 0, ...) makes every score the chunk's first value.
  auto r = run("q", 10, 0);
  EXPECT_THAT(note_paths(r), ElementsAre("/v/hi.md", "/v/zero.md", "/v/zero2.md", "/v/low.md", "/v/n1.md", "/v/n2.md"));
  EXPECT_TRUE(std::isnan(r.notes[4].score));
  // Equal scores, NaN among them, keep path order.
  make(notes_scoring({{"/v/0", nan}, {"/v/1", 1}, {"/v/2", nan}, {"/v/3", -1}, {"/v/4", 1}, {"/v/5", nan}}));
  EXPECT_THAT(note_paths(run("q", 10, 0)), ElementsAre("/v/1", "/v/4", "/v/3", "/v/0", "/v/2", "/v/5"));
}

TEST_F(Search, HelperFailuresAndBadVectorsPassThrough) {
  make(notes_scoring({{"/v/a.md", 1}}));
  helper.ready_error = "The embedding helper could not load the model.";
  EXPECT_EQ(fail("q", 1, 0), "The embedding helper could not load the model.");
  // Readiness is checked before embedding, so this error must be cleared for the next one to be
  // reached.
  helper.ready_error.reset();
  helper.embed_error = "The embedding helper returned 0 vectors for 1 texts.";
  EXPECT_EQ(fail("q", 1, 0), *helper.embed_error);
  helper.embed_error.reset();
  helper.answer.clear();
  EXPECT_EQ(fail("q", 1, 0), "The embedding helper returned no query vector.");
  helper.answer = {std::vector<float>(1023, 1.0f)};
  EXPECT_EQ(fail("q", 1, 0), "Invalid embedding dimensions: 1023 (expected 1024)");
  // Nothing failed was cached, and the last vector of the answer is the query's.
  helper.answer = {axis(2), vec({0, 2})};
  auto r = run("q", 1, 0);
  // The note's vector is (1, 1). The last answer (0, 2), scaled to unit length, is (0, 1) and
  // scores 1; unscaled it would score 2, and the first answer, axis(2), would score 0.
  EXPECT_EQ(r.notes.at(0).score, 1.0f);
}

TEST_F(Search, APoisonedCacheFailsTheSearch) {
  make(notes_scoring({{"/v/a.md", 1}}));
  // The exception reaches the caller and also leaves the cache poisoned, so later searches report
  // an error rather than use data from an interrupted write.
  EXPECT_THROW(index->cache()->write([](EmbeddingCache&) { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(fail("q", 1, 0), "Embedding cache is unavailable");
}

// Losing the query cache costs speed but not results: both searches succeed, and the repeated
// query is embedded again.
TEST_F(Search, APoisonedQueryCacheEmbedsEveryTime) {
  make(notes_scoring({{"/v/a.md", 1}}));
  EXPECT_THROW(index->query_cache()->with([](QueryCache&) { throw std::runtime_error("boom"); }), std::runtime_error);
  run("q", 1, 0);
  run("q", 1, 0);
  EXPECT_EQ(helper.embed_calls, 2);
}

// ---- the scan

namespace {

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// The plain reference: products added one after another from -0.0.
float reference(const std::vector<float>& a, const std::vector<float>& b) {
  // Volatile makes each product and each sum a separately stored float, so the compiler can't
  // fuse, reorder or vectorize them. Starting from -0.0 matters because -0.0 + -0.0 stays -0.0,
  // whereas 0.0 + -0.0 gives 0.0.
  volatile float acc = -0.0f;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    volatile float p = a[i] * b[i];
    acc = acc + p;
  }
  return acc;
}

std::vector<float> random_vector(std::mt19937& rng, size_t n, bool odd_values) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<float> v(n);
  for (auto& x : v) {
    x = u(rng);
    if (!odd_values) continue;
    // Each special value replaces about one number in a hundred, roughly 6% in total.
    switch (pick(rng)) {
      case 0: x = std::numeric_limits<float>::quiet_NaN(); break;
      case 1: x = std::numeric_limits<float>::infinity(); break;
      case 2: x = -std::numeric_limits<float>::infinity(); break;
      case 3: x = -0.0f; break;
      case 4: x = std::numeric_limits<float>::denorm_min() * float(1 + pick(rng)); break;
      // Close to the largest float, about 3.4e38, so products and sums can overflow to infinity.
      case 5: x = 3e38f; break;
      default: break;
    }
  }
  return v;
}

}  // namespace

TEST(ScoreScan, EveryScoreIsBitIdenticalToTheSequentialSum) {
  std::mt19937 rng(20261216);
  struct Case {
    size_t dims, count;
    bool odd_values;
    unsigned threads;
  } cases[] = {{1024, 9001, false, 3}, {1024, 517, true, 1}, {1024, 10000, true, 4}, {1030, 37, true, 2}, {7, 5, true, 1}};
  for (const auto& c : cases) {
    auto query = random_vector(rng, c.dims, c.odd_values);
    std::vector<std::vector<float>> vectors;
    std::vector<const float*> rows;
    for (size_t i = 0; i < c.count; ++i) vectors.push_back(random_vector(rng, c.dims, c.odd_values && i % 3 == 0));
    // Rows with few magnitudes of very different size, where the order of additions shows.
    vectors[0] = std::vector<float>(c.dims, 1e-45f);
    vectors[1].assign(c.dims, 1.0f);
    // Floats near 1e8 are 8 apart, so a 1 added to that value is lost, while ones summed first
    // among themselves would survive. A different order of additions therefore changes the result.
    vectors[1][0] = 1e8f;
    vectors[2].assign(c.dims, -0.0f);
    // The pointers are taken once all rows are final, since replacing a row can move its storage.
    // The rows must then stay unchanged until the scan is done.
    for (auto& v : vectors) rows.push_back(v.data());
    std::vector<float> scores(c.count);
    score_vectors(query.data(), c.dims, rows.data(), c.count, scores.data(), c.threads);
    size_t mismatches = 0;
    for (size_t i = 0; i < c.count; ++i) {
      float want = reference(query, vectors[i]);
      // Any NaN matches any other, because its sign and payload bits may depend on how the
      // operations were carried out.
      bool same = std::isnan(want) ? std::isnan(scores[i]) : bits(want) == bits(scores[i]);
      // Details are printed for the first four mismatches at most, but counting goes on for the
      // total checked below.
      if (!same && ++mismatches < 5)
        ADD_FAILURE() << "dims " << c.dims << " vector " << i << ": " << scores[i] << " != " << want;
      EXPECT_EQ(bits(dot_product(query.data(), c.dims, vectors[i].data(), c.dims)) == bits(want) ||
                    (std::isnan(want)),
                true);
    }
    EXPECT_EQ(mismatches, 0u) << "dims " << c.dims;
  }
  // An empty product returns the starting value -0.0, and null pointers are accepted when both
  // lengths are 0.
  EXPECT_EQ(bits(dot_product(nullptr, 0, nullptr, 0)), bits(-0.0f));
}
