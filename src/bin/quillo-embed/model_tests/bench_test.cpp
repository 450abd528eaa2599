// `bench` on the tiny model: the report's shape (times are not checked) and its helpers.

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "bench.hpp"
#include "tiny_model_fixture.hpp"

namespace quillo::bench {
namespace {
using embed_test::capture;
using embed_test::tiny_model;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string run_bench(const std::vector<std::string>& extra) {
  embed_cli::Args args = {"--model-dir", tiny_model().model.string(), "--device", "cpu", "--dtype", "f32"};
  args.insert(args.end(), extra.begin(), extra.end());
  Result<bool> outcome = Error("not run");
  std::string out = capture([&](std::FILE* f) { outcome = run(args, f); });
  EXPECT_TRUE(outcome.ok()) << outcome.error().to_string();
  return out;
}

// Each line against its pattern; <T> stands for a time with one decimal (a bare T could sit in a
// temporary folder name).
void expect_report(const std::string& out, const std::vector<std::string>& patterns) {
  const auto l = lines(out);
  ASSERT_EQ(l.size(), patterns.size()) << out;
  for (size_t i = 0; i < l.size(); ++i) {
    std::string p = std::regex_replace(patterns[i], std::regex("<T>"), "[0-9]+\\.[0-9]");
    EXPECT_TRUE(std::regex_match(l[i], std::regex(p))) << l[i] << "\n  against " << p;
  }
}

const std::string kTextPart[] = {
    "",
    "load <T>" "s   peak rss [0-9]+ MB",
    "case                                                               ms     ms p95",
    "query, 12 words, single                                    +<T> +<T>",
    "document, 1500 chars, single                               +<T>          -",
    "document, 1500 chars, batch of 8                           +<T>          -",
};

TEST(Bench, ReportWithTwoImages) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  const std::string out = run_bench({"--images", t.image_a.string() + ",," + t.image_b.string()});
  std::vector<std::string> want = {"model " + t.model.string() + " on cpu in f32"};
  want.insert(want.end(), std::begin(kTextPart), std::end(kTextPart));
  for (const char* name : {"a.ppm", "b.ppm"})
    for (const char* budget : {"1310720", "655360"}) {
      std::string label = std::string("image ") + name + " @ " + budget + " px";
      want.push_back(label + std::string(58 - label.size(), ' ') + " +<T>          -");
    }
  want.insert(want.end(), {"", "query inside image pass: <T> ms", "image embedding with vs without yield: cosine 1\\.00000",
                           "", "peak rss [0-9]+ MB"});
  expect_report(out, want);
}

// The image part alone (the text part is the slow one): without images it prints nothing, so the
// report ends with the batch row and the peak rss line.
TEST(Bench, ImagePart) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  auto e = pplx::Embedder::load(t.model, pplx::Device::Cpu, pplx::DType::F32);
  ASSERT_TRUE(e.ok());
  Status st;
  EXPECT_EQ(capture([&](std::FILE* f) { st = image_part(f, *e, {}, 1310720); }), "");
  EXPECT_TRUE(st.ok());

  // With a first budget of 655360 both rows of an image use it.
  const std::string out = capture([&](std::FILE* f) { st = image_part(f, *e, {t.image_b}, 655360); });
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  const std::string label = "image b.ppm @ 655360 px";
  const std::string r = label + std::string(58 - label.size(), ' ') + " +<T>          -";
  expect_report(out, {r, r, "", "query inside image pass: <T> ms", "image embedding with vs without yield: cosine 1\\.00000"});
  EXPECT_EQ(e->max_image_pixels(), 655360u);

  // An image that cannot be decoded ends the part at its first row.
  const auto none = t.root / "none.png";
  EXPECT_EQ(capture([&](std::FILE* f) { st = image_part(f, *e, {t.image_a, none}, 1310720); }).find("none.png"),
            std::string::npos);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "opening " + none.string());
}

TEST(Bench, Helpers) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  EXPECT_EQ(image_list("a.png,,b.png"), (std::vector<std::filesystem::path>{"a.png", "b.png"}));
  EXPECT_EQ(image_list(",a.png,"), (std::vector<std::filesystem::path>{"a.png"}));
  EXPECT_TRUE(image_list("").empty());
  // 150 x 130 and 130 x 150: the same area, the first wins; a larger later one replaces it.
  EXPECT_EQ(**largest_image({t.image_a, t.image_b}), t.image_a);
  EXPECT_EQ(**largest_image({t.image_b, t.image_a}), t.image_b);
  EXPECT_FALSE(largest_image({})->has_value());
  auto missing = largest_image({t.image_a, t.root / "none.png"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening " + (t.root / "none.png").string());

  EXPECT_EQ(document_sample().size(), 1500u);
  EXPECT_EQ(document_sample().substr(0, 101), kDocumentSentence);
  EXPECT_EQ(std::string(kDocumentSentence).size(), 101u);
  EXPECT_EQ(std::string(kQuerySample).size(), 67u);
  EXPECT_GT(peak_rss_mb(), 1.0);
  EXPECT_EQ(row("case", "ms", "ms p95"),
            "case" + std::string(54, ' ') + " " + std::string(8, ' ') + "ms" + "     ms p95\n");

  auto e = pplx::Embedder::load(t.model, pplx::Device::Cpu, pplx::DType::F32);
  ASSERT_TRUE(e.ok());
  QueryDuringImage q(*e);
  EXPECT_EQ(query_time(q).error().to_string(), "the image pass never reached a yield point");
  q.yield_now();
  ASSERT_TRUE(query_time(q).ok());
  const double first = *query_time(q);
  q.yield_now();  // only the first call of a pass does work
  EXPECT_EQ(*query_time(q), first);
  EXPECT_EQ((*q.result)->size(), 1u);
}

TEST(Bench, Errors) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--max-pixels", "12k"}, "invalid digit found in string"},
      {{"--images"}, "`--images` needs a value"},
      {{"--socket", "x"}, "unknown option `--socket`"},
  };
  for (const auto& c : cases) {
    embed_cli::Args args = {"--model-dir", t.model.string(), "--device", "cpu"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result<bool> r = Error("");
    capture([&](std::FILE* f) { r = run(args, f); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace quillo::bench
