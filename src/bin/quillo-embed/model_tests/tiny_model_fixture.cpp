/*
 * Builds, once per process, a temporary folder with two images and a records file, runs a Python
 * script over them to get the expected results, and keeps the parsed outcome for the tests to
 * share. A failed step is kept as text in the shared object, so a test looks at that text before
 * it uses anything else. The images and records must be on disk before the script runs, and its
 * output is read only after it exits with status 0.
 */
#include "tiny_model_fixture.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "model_folder.hpp"
#include "quillo/pplx/embedder.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embed_test {
namespace {
namespace fs = std::filesystem;

void write_ppm(const fs::path& path, uint32_t w, uint32_t h, uint64_t seed) {
  pplx::testing::Rng rng(seed);
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // The clamp has to come before the cast: a sine peak gives 128 + 90 = 218, so a noise draw
        // above about 1.23 already passes 255, and converting an out-of-range double to uint8_t is
        // undefined.
        const double v = 128 + 90 * std::sin(0.07 * x * (c + 1) + 0.05 * y) + 30 * rng.normal();
        f.put(char(uint8_t(std::clamp(v, 0.0, 255.0))));
      }
}

std::string build(TinyModel& t) {
  static test_support::TempDir dir("qe-tiny");  // removed at exit
  t.root = dir.path();
  t.model = pplx::testing::tiny_model_folder();
  t.image_a = t.root / "a.ppm";
  t.image_b = t.root / "b.ppm";
  write_ppm(t.image_a, 150, 130, 3);
  write_ppm(t.image_b, 130, 150, 4);

  // Token ids and spans come from our tokenizer (it has tests of its own); everything after
  // tokenisation comes from the numpy reference.
  auto e = pplx::Embedder::load(t.model, pplx::Device::Cpu, pplx::DType::F32);
  if (!e) return e.error().to_string();
  // Ends at 1615 characters: each repeat adds 17, and 95 is the first count that reaches 1600.
  std::string long_text;
  // Words the tokenizer merges whole: the long text stays short in tokens.
  while (long_text.size() < 1600) long_text += " notes search the";
  struct Text {
    const char* id;
    const char* task;
    std::optional<std::string> text;
  };
  const Text texts[] = {
      {"doc-short", "document", "Budget notes for the spring offsite."},
      {"doc-long", "document", long_text},
      {"doc-empty", "document", std::nullopt},
      {"query-1", "query", "offsite budget"},
      {"query-2", "query", "whiteboard photo"},
  };
  nlohmann::ordered_json in = nlohmann::ordered_json::array();
  for (const Text& x : texts) {
    nlohmann::ordered_json r;
    r["id"] = x.id;
    r["task"] = x.task;
    r["text"] = x.text ? nlohmann::ordered_json(*x.text) : nlohmann::ordered_json();  // null reads as absent
    r["note"] = "keys we do not know are ignored";
    const std::string text = x.text.value_or("");
    if (std::string(x.task) == "query") {
      auto ids = e->query_ids(text);
      if (!ids) return ids.error().to_string();
      r["input_ids"] = *ids;
      // A query pools over its whole id list, while a document takes the narrower span the
      // tokenizer reports.
      r["pool_span"] = {0, ids->size()};
    } else {
      auto d = e->document_ids(text);
      if (!d) return d.error().to_string();
      r["input_ids"] = d->ids;
      r["pool_span"] = {d->span_start, d->span_end};
    }
    in.push_back(r);
  }
  for (const auto& [id, path] : {std::pair{"img-a", t.image_a}, std::pair{"img-b", t.image_b}})
    in.push_back({{"id", id}, {"task", "image"}, {"image_path", path.string()}});

  const fs::path records = t.root / "records.json";
  test_support::write_file(records, in.dump());
  t.reference = t.root / "reference.json";
  const std::string cmd = "/usr/bin/python3 " QUILLO_SOURCE_DIR
                          "/libs/quillo-pplx-embed/tests/reference/model_reference.py verify-file " +
                          t.model.string() + " " + records.string() + " " + t.reference.string();
  if (std::system(cmd.c_str()) != 0) return "the reference failed: " + cmd;
  std::ifstream ref(t.reference);
  // With exceptions off, malformed JSON yields a discarded value, which is not an array, so the
  // next check catches both bad syntax and a wrong top-level type.
  t.records = nlohmann::ordered_json::parse(ref, nullptr, false);
  if (!t.records.is_array()) return "the reference wrote no array";
  return "";
}

}  // namespace

const TinyModel& tiny_model() {
  // The object is never deleted, so references to it stay valid through static destruction.
  static TinyModel* t = [] {
    auto* m = new TinyModel;
    m->error = build(*m);
    return m;
  }();
  return *t;
}

std::filesystem::path write_reference(const std::string& name, const nlohmann::ordered_json& records) {
  const auto path = tiny_model().root / name;
  test_support::write_file(path, records.dump());
  return path;
}

}  // namespace quillo::embed_test
