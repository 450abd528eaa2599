#pragma once
// Shared pieces of the Smart Search index tests: a temporary home with the switch on, vectors,
// cache records, and a fake helper for the search.

#include "quillo/embeddings/index.hpp"
#include "../embeddings/index_db.hpp"
#include "../embeddings/index_location.hpp"
#include "quillo/embeddings/search.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace index_test {

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::embeddings;

// A 1024-value vector starting with the given values, zeros after.
inline std::vector<float> vec(std::initializer_list<float> head) {
  std::vector<float> v(kDimensions, 0.0f);
  std::copy(head.begin(), head.end(), v.begin());
  return v;
}

// The unit vector along axis i, scaled by `s`.
inline std::vector<float> axis(size_t i, float s = 1.0f) {
  std::vector<float> v(kDimensions, 0.0f);
  v[i] = s;
  return v;
}

inline std::string hash_of(const std::string& seed) {
  std::string h = seed;
  h.resize(64, '0');
  return h;
}

inline CachedNoteChunkEmbedding chunk(const std::string& note, uint64_t index, uint64_t count,
                                      std::vector<float> v, const std::string& hash = "") {
  CachedNoteChunkEmbedding c;
  c.note_path = note;
  c.chunk_index = index;
  c.chunk_count = count;
  c.line_start = index * 10 + 1;
  c.line_end = index * 10 + 5;
  c.heading = "Heading " + std::to_string(index);
  c.preview = "preview of " + note + " #" + std::to_string(index);
  c.note_mtime_ns = 1700000000000000000ull;
  c.content_hash = hash_of(hash.empty() ? note + std::to_string(index) : hash);
  c.vector = make_vector(std::move(v));
  return c;
}

inline CachedImageEmbedding image(const std::string& path, std::vector<std::string> notes, std::vector<float> v,
                                  const std::string& hash = "") {
  CachedImageEmbedding i;
  i.image_path = path;
  i.mime_type = "image/png";
  i.size_bytes = 1234;
  i.mtime_ns = 1700000000123456789ull;
  i.content_hash = hash_of(hash.empty() ? path : hash);
  i.note_paths = std::move(notes);
  i.vector = make_vector(std::move(v));
  return i;
}

// A temporary home whose settings have Smart Search on.
class SmartSearchHome : public ::testing::Test {
 protected:
  void SetUp() override { set_switch(true); }
  void set_switch(bool on) { home.set_smart_search(on); }
  fs::path vault() const { return home.dir() / "vault"; }
  fs::path db_path() const { return embedding_index_db_path(vault()).value(); }
  Connection writer() {
    auto db = open_connection(db_path());
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().to_string());
    return std::move(db).value();
  }
  // Runs SQL that the writer operations would never write.
  void raw(Connection& db, const std::string& sql) {
    auto done = db.exec_script(sql);
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  quillo::test_support::TestHome home;
};

// Answers queries with a fixed vector (or an error) and counts the helper calls.
class FakeHelper : public QueryHelper {
 public:
  std::optional<std::string> disabled_reason() override { return reason; }
  Status ensure_ready(std::chrono::milliseconds timeout) override {
    ++ready_calls;
    last_timeout = timeout;
    if (ready_error) return Error(*ready_error);
    return {};
  }
  Result<std::vector<std::vector<float>>> embed_query_texts(const std::vector<std::string>& texts) override {
    ++embed_calls;
    this->texts.insert(this->texts.end(), texts.begin(), texts.end());
    if (embed_error) return Error(*embed_error);
    return answer;
  }

  std::optional<std::string> reason;
  std::optional<std::string> ready_error;
  std::optional<std::string> embed_error;
  std::vector<std::vector<float>> answer{axis(0)};
  int ready_calls = 0;
  int embed_calls = 0;
  std::chrono::milliseconds last_timeout{0};
  std::vector<std::string> texts;
};

}  // namespace index_test
