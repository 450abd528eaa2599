/*
 * Turns text or file bytes into repeatable 1024-value unit vectors without any real model. Text
 * calls go through one shared loop that obeys the steering prefixes and yields before it hashes
 * each text; images take a shorter path with a single yield. The model object holds no state, so
 * the one thing calls share is a process-wide count of query calls, which lets a waiting text
 * notice that a query ran in the meantime.
 */
#include "fake_model.hpp"

#include "quillo/base/fs.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

namespace quillo::serve::fake {
namespace {

std::atomic<uint64_t> g_queries_run{0};

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

Vector bytes_vector(const std::string& bytes, uint64_t salt) {
  uint64_t seed = salt;
  // Each byte is folded into the running seed, so byte order matters, and the salt (1 query, 2
  // document, 3 image) gives equal bytes a different vector for each use.
  for (unsigned char c : bytes) seed = mix(seed ^ c);
  Vector v(1024);
  double sum = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    seed = mix(seed);
    // The remainder is 0 to 2000, so values run from -1 to 1 in steps of 0.001: 250 becomes -750,
    // then -0.75.
    v[i] = float(int64_t(seed % 2001) - 1000) / 1000.0f;
    sum += double(v[i]) * v[i];
  }
  for (float& f : v) f = float(f / std::sqrt(sum));
  return v;
}

class FakeModel final : public EmbedModel {
 public:
  size_t dimensions() const override { return 1024; }
  Result<std::vector<Vector>> embed_queries(const std::vector<std::string>& t, size_t, pplx::YieldPoint& y) override {
    auto r = embed(t, y, true);
    // Counted after the call returns, even with an error; a throw skips it.
    g_queries_run++;
    return r;
  }
  Result<std::vector<Vector>> embed_documents(const std::vector<std::string>& t, size_t, pplx::YieldPoint& y) override {
    return embed(t, y, false);
  }
  Result<Vector> embed_image_pooled(const std::filesystem::path& p, pplx::YieldPoint& y) override {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return image_vector(ss.str(), y);
  }
  Result<Vector> embed_image_pooled(int fd, const std::filesystem::path&, pplx::YieldPoint& y) override {
    auto bytes = quillo::fs::read_all(fd, size_t(64) << 20);
    if (!bytes) return std::move(bytes).error();
    return image_vector(*bytes, y);
  }

 private:
  Result<Vector> image_vector(const std::string& bytes, pplx::YieldPoint& y) {
    if (bytes.rfind("not an image", 0) == 0) return Error("unsupported image format");
    if (bytes.rfind("throw", 0) == 0) throw std::bad_alloc();
    y.yield_now();
    return bytes_vector(bytes, 3);
  }
  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, pplx::YieldPoint& y, bool query) {
    std::vector<Vector> out;
    for (const auto& t : texts) {
      if (t.rfind("fail:", 0) == 0) return Error("the fake model refuses `" + t + "`");
      if (t.rfind("throw:", 0) == 0) throw std::bad_alloc();
      if (t == "wait-for-query") {
        // Only queries finishing after this snapshot count, so earlier ones cannot end the wait.
        const uint64_t before = g_queries_run.load();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (g_queries_run.load() == before && std::chrono::steady_clock::now() < deadline) {
          y.yield_now();
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (g_queries_run.load() == before) return Error("no query ran during this job");
      } else {
        int layers = 2;
        // atoi stops at the first non-digit, so "layers:5 abc" yields five times; zero or no
        // number yields not at all.
        if (t.rfind("layers:", 0) == 0) layers = std::atoi(t.c_str() + 7);
        for (int i = 0; i < layers; ++i) y.yield_now();
      }
      out.push_back(text_vector(t, query));
    }
    return out;
  }
};

}  // namespace

Vector text_vector(const std::string& text, bool query) { return bytes_vector(text, query ? 1 : 2); }

Result<std::unique_ptr<EmbedModel>> load(const std::filesystem::path& folder, pplx::Device, pplx::DType) {
  // The delay comes before the folder check, so a failing load is slowed as well.
  if (const char* ms = std::getenv("QUILLO_FAKE_LOAD_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return Error("reading " + (folder / "config.json").string()).context("loading the fake model");
  return std::unique_ptr<EmbedModel>(new FakeModel());
}

}  // namespace quillo::serve::fake
