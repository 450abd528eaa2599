// `verify` against a reference that the numpy float64 reference wrote from the tiny model.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quillo/test_support/modes.hpp"
#include "tiny_model_fixture.hpp"
#include "verify.hpp"

namespace quillo::verify {
namespace {
using embed_test::capture;
using embed_test::tiny_model;
using Json = nlohmann::ordered_json;

// Starts as an error, so a run that never assigns its result reads as a failure and not as a
// verdict.
struct Outcome {
  Result<bool> outcome = Error("not run");
  std::string out;
};

// The extra arguments go last, so an option given there without its value ends the list; the error
// cases use this to get "needs a value" for `--reference`.
Outcome run_verify(const std::filesystem::path& reference, const std::string& device, const std::string& dtype,
               std::vector<std::string> extra = {}) {
  Outcome r;
  embed_cli::Args args = {"--model-dir", tiny_model().model.string(), "--reference", reference.string(),
                          "--device", device, "--dtype", dtype};
  args.insert(args.end(), extra.begin(), extra.end());
  r.out = capture([&](std::FILE* f) { r.outcome = run(args, f); });
  return r;
}

// Keeps empty lines but adds none for the final newline: "a\n\nb\n" gives three entries. The fixed
// indices in the layout test depend on this.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Returns a reference into the caller's array, so assigning to or erasing from the result edits
// that array. An unknown id throws, which ends the test instead of silently changing nothing.
Json& record(Json& records, const std::string& id) {
  for (auto& r : records)
    if (r["id"] == id) return r;
  throw std::runtime_error("no record " + id);
}

// The number after `key=` in the record line of `id`.
double value_in_record_line(const std::string& out, const std::string& id, const std::string& key) {
  // rfind with position 0 is a starts-with test, so the table row and the band heading of the same
  // id are passed over. stod stops at the first character after the number.
  for (const auto& l : lines(out))
    if (l.rfind(id + ": seq=", 0) == 0) return std::stod(l.substr(l.find(key + "=") + key.size() + 1));
  // NaN makes both EXPECT_LT and EXPECT_GT fail, so a missing record line cannot pass as a small
  // or large cosine.
  return NAN;
}

TEST(Verify, PassesOnEveryDeviceAndDtype) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  for (const char* device : {"cpu", "metal"})
    for (const char* dtype : {"f32", "bf16", "f16"}) {
      // Names the combination in each failure message, since the same assertions run for six pairs
      // of device and type.
      SCOPED_TRACE(std::string(device) + " " + dtype);
      Outcome r = run_verify(t.reference, device, dtype);
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
      EXPECT_TRUE(*r.outcome) << r.out;
      const auto l = lines(r.out);
      ASSERT_GE(l.size(), 2u);
      EXPECT_EQ(l.front(), "model " + t.model.string() + " on " + device + " in " + dtype);
      EXPECT_EQ(l.back(), "verify: PASS");
    }
}

TEST(Verify, ReportLayout) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  Outcome r = run_verify(t.reference, "cpu", "f32");
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
  // The sum below is 35 lines, so the last index is 34. The records take 3 to 9, the header is 11,
  // the rows 12 to 18, the img-a bands start at 20, the img-b bands at 25, and the batched line is
  // 32. A new line in the report shifts every index after it.
  const auto l = lines(r.out);
  // model, loaded, empty, 7 record lines, empty, header, 7 rows, empty, 1 + 4 and 1 + 5 band
  // lines, empty, batched, empty, verdict.
  ASSERT_EQ(l.size(), 3u + 7 + 1 + 8 + 1 + 11 + 4) << r.out;
  EXPECT_EQ(l[1].rfind("loaded in ", 0), 0u);
  EXPECT_EQ(l[2], "");
  const char* ids[] = {"doc-short", "doc-long", "doc-empty", "query-1", "query-2", "img-a", "img-b"};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(l[3 + i].rfind(std::string(ids[i]) + ": seq=", 0), 0u) << l[3 + i];
    EXPECT_NE(l[3 + i].find(" ids=match layout=match projected="), std::string::npos) << l[3 + i];
  }
  // The empty document pools nothing: both sides are zero vectors and count as agreeing.
  EXPECT_NE(l[5].find("projected=1.000000 embedding=1.000000 in "), std::string::npos) << l[5];
  EXPECT_EQ(l[11], "id            kind   seq bands  ids layout  cos(projected)  cos(embedding)    secs");
  // The first 42 characters end with the layout column; the cosines and seconds after it vary from
  // run to run and are left out.
  EXPECT_EQ(l[12].substr(0, 42), "doc-short document    24     0   ok     ok");
  EXPECT_EQ(l[17].substr(0, 42), "img-a        image    26     4   ok     ok");
  EXPECT_EQ(l[20], "img-a band cosines (projected, embedding):");
  for (int b = 0; b < 4; ++b) EXPECT_EQ(l[21 + b].rfind("  band " + std::to_string(b) + ": ", 0), 0u);
  EXPECT_EQ(l[25], "img-b band cosines (projected, embedding):");
  EXPECT_EQ(l[32].rfind("batched (batch size 8) vs reference, min cosine(projected): ", 0), 0u);
  EXPECT_EQ(l[32].substr(l[32].size() - 3), " ok");
  EXPECT_EQ(l[34], "verify: PASS");
}

// One difference each: the verdict is FAIL and the report names it.
TEST(Verify, FailsNamingTheDifference) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::function<void(const std::string& out)> check;
  };
  // Each case edits its own copy of the records and then looks for the text that this edit alone
  // should cause.
  const std::vector<Case> cases = {
      {"projected value",
       [](Json& j) { record(j, "doc-short")["projected"][3] = 50.0; },
       [](const std::string& out) {
         // Only `projected` is edited, so the embedding cosine must stay high: the two are
         // compared with separate reference fields. The batched check reads `projected` as well.
         EXPECT_LT(value_in_record_line(out, "doc-short", "projected"), 0.9999);
         EXPECT_GT(value_in_record_line(out, "doc-short", "embedding"), 0.999);
         EXPECT_NE(out.find("BELOW THRESHOLD"), std::string::npos);
       }},
      {"token id",
       [](Json& j) { record(j, "query-1")["input_ids"][2] = 7; },
       [](const std::string& out) {
         // The match stops before our own id, which depends on the tokenizer, and picks up again
         // after it in the next check.
         EXPECT_NE(out.find("query-1: input_ids differ at 2 (ours Some("), std::string::npos) << out;
         EXPECT_NE(out.find("), reference Some(7)); lengths "), std::string::npos) << out;
         EXPECT_NE(out.find(" ids=MISMATCH layout=match"), std::string::npos);
       }},
      {"pool span",
       [](Json& j) { record(j, "doc-short")["pool_span"][1] = 25; },
       [](const std::string& out) {
         // Moving the end from 24 to 25 leaves the ids equal, so the mismatch must show up under
         // layout and not under ids.
         EXPECT_NE(out.find("doc-short: pool span (1, 24) differs from the reference [1, 25]\n"), std::string::npos)
             << out;
         EXPECT_NE(out.find("doc-short: seq=24 ids=match layout=MISMATCH"), std::string::npos);
         EXPECT_NE(out.find("doc-short document    24     0   ok    BAD"), std::string::npos);
       }},
      {"band vector",
       [](Json& j) {
         // Negating every value of one band turns its cosine from about 1 to about -1. The record
         // line must then fall below -0.99, so it cannot show a mean: four bands at 1 and one at
         // -1 would average 0.6.
         for (auto& x : record(j, "img-b")["projected_bands"][2]) x = -x.get<double>();
       },
       [](const std::string& out) {
         // The search starts at the img-b heading because img-a has a band 2 of its own.
         auto at = out.find("img-b band cosines");
         ASSERT_NE(at, std::string::npos);
         EXPECT_NE(out.find("  band 2: -1.00000 ", at), std::string::npos) << out;
         EXPECT_LT(value_in_record_line(out, "img-b", "projected"), -0.99);
       }},
      {"grid and band spans",
       [](Json& j) {
         // The grid is set to the value the program computes itself, as the expected line shows,
         // so the erased band spans are the only difference.
         record(j, "img-a")["grid_thw"] = {1, 8, 10};
         record(j, "img-a").erase("band_spans");
       },
       [](const std::string& out) {
         EXPECT_NE(out.find("img-a: grid [1, 8, 10] (reference Some([1, 8, 10])), band spans [[2, 7], [8, 13], "
                            "[14, 19], [20, 25]] (reference None)\n"),
                   std::string::npos)
             << out;
       }},
      {"positions",
       [](Json& j) {
         // One entry moves by 0.25, so the largest difference reported is that shift. The other
         // image loses one of its three rows and takes the shape branch instead, which lets one
         // run cover both messages.
         record(j, "img-a")["position_ids"][1][4] = record(j, "img-a")["position_ids"][1][4].get<double>() + 0.25;
         record(j, "img-b")["position_ids"].erase(2);
       },
       [](const std::string& out) {
         EXPECT_NE(out.find("img-a: position ids differ from the reference by up to 0.25\n"), std::string::npos) << out;
         EXPECT_NE(out.find("img-b: position ids have a different shape than the reference\n"), std::string::npos);
       }},
      {"band count",
       [](Json& j) { record(j, "img-a")["projected_bands"].erase(3); },
       [](const std::string& out) {
         // A differing band count is reported as a layout mismatch, and the run still goes on to a
         // verdict instead of ending in an error.
         EXPECT_NE(out.find("img-a: 4 bands, the reference has 3\n"), std::string::npos) << out;
         EXPECT_NE(out.find("img-a: seq=26 ids=match layout=MISMATCH"), std::string::npos);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the fixture's records are shared by all tests in the binary.
    Json j = t.records;
    c.change(j);
    Outcome r = run_verify(embed_test::write_reference("changed.json", j), "cpu", "f32");
    // A difference is not an error: the run succeeds and its value is false. Errors are kept for
    // input that cannot be compared at all.
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
    EXPECT_FALSE(*r.outcome);
    // The 14 characters include the newline before the verdict, so it must stand on a line of its
    // own at the very end.
    EXPECT_EQ(r.out.substr(r.out.size() - 14), "\nverify: FAIL\n");
    c.check(r.out);
  }
}

TEST(Verify, Errors) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  Json images = Json::array(), no_span = t.records, unknown = t.records, short_vector = t.records;
  for (const auto& r : t.records)
    if (r["task"] == "image") images.push_back(r);
  record(no_span, "query-2").erase("pool_span");
  record(unknown, "query-2")["task"] = "audio";
  // Dropping one value leaves 1023 against our 1024, which has to stop the run, since a cosine
  // over unequal lengths has no meaning.
  record(short_vector, "doc-short")["projected"].erase(0);
  const auto images_path = embed_test::write_reference("images.json", images);
  struct Case {
    std::filesystem::path reference;
    std::vector<std::string> extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {images_path, {"--text-only"}, "no reference records selected from " + images_path.string()},
      {embed_test::write_reference("no-span.json", no_span), {}, "record query-2 has no pool_span"},
      {embed_test::write_reference("unknown.json", unknown), {}, "record query-2 has unknown task `audio`"},
      {embed_test::write_reference("short.json", short_vector), {}, "cosine needs equal lengths, got 1024 and 1023"},
      {t.root / "absent.json", {}, "reading " + (t.root / "absent.json").string() + ": No such file or directory"},
      {t.reference, {"--reference"}, "`--reference` needs a value"},
      {t.reference, {"--timing"}, "unknown option `--timing`"},
  };
  for (const auto& c : cases) {
    Outcome r = run_verify(c.reference, "cpu", "f32", c.extra);
    ASSERT_FALSE(r.outcome.ok()) << c.error;
    // Only the beginning is compared, so an error may carry further detail after the expected
    // text.
    EXPECT_EQ(r.outcome.error().to_string().substr(0, c.error.size()), c.error);
  }
}

// The default reference lies in the shared temporary folder, where any user may put a file: one
// that another user owns is refused there, while a file named with --reference is the user's
// choice and read whoever owns it.
TEST(Verify, TheDefaultReferenceIsReadOnlyWhenItIsTheUsers) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  const auto own = embed_test::write_reference("own.json", t.records);
  auto read = read_reference(own.string(), true);
  ASSERT_TRUE(read.ok()) << read.error().to_string();
  EXPECT_EQ(*read, t.records.dump());

  // A FIFO is refused without waiting for a writer.
  const auto fifo = t.root / "fifo.json";
  // mkfifo fails when the path already exists, so any leftover is removed first.
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = read_reference(fifo.string(), true);
  ASSERT_FALSE(pipe.ok());
  EXPECT_EQ(pipe.error().to_string().rfind("reading " + fifo.string() + ": Invalid argument", 0), 0u)
      << pipe.error().to_string();

  // The checks that need a second user come last, so the ones above still run on a machine where
  // this part is skipped.
  const auto other = test_support::other_local_user();
  if (!other) GTEST_SKIP() << "no second local user to own the reference: " << other.error().to_string();
  const auto theirs = embed_test::write_reference("theirs.json", t.records);
  // A group of -1 leaves the group unchanged. Giving a file away normally needs privileges, so a
  // refusal skips the test and does not fail it.
  if (::chown(theirs.c_str(), *other, static_cast<gid_t>(-1)) != 0)
    GTEST_SKIP() << "cannot give the reference to another user: " << std::strerror(errno);
  auto refused = read_reference(theirs.string(), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "refusing the reference " + theirs.string() +
                ": it belongs to another user, and the shared temporary folder lets anyone put it there; "
                "name a reference of your own with --reference");
  // The same file is accepted once `own_only` is off, so the refusal above depends on that flag
  // and not on the file's content or mode.
  EXPECT_TRUE(read_reference(theirs.string(), false).ok());
  Outcome named = run_verify(theirs, "cpu", "f32", {"--text-only"});
  ASSERT_TRUE(named.outcome.ok()) << named.outcome.error().to_string();
}

TEST(Verify, TimingsTimeAnImageWithTextOnly) {
  const auto& t = tiny_model();
  ASSERT_EQ(t.error, "");
  Outcome r = run_verify(t.reference, "cpu", "f32", {"--text-only", "--timings"});
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
  EXPECT_TRUE(*r.outcome);
  // The first mention of img-a must be the one in the timing line, so no record line, table row or
  // band list printed it earlier.
  EXPECT_EQ(r.out.find("img-a"), r.out.find("img-a), preprocessing included"));
  const auto l = lines(r.out);
  const size_t at = std::find(l.begin(), l.end(), "timings (second run of each, after a first run that warms the device):") - l.begin();
  // When the heading is missing, `at` equals the number of lines and this fails, which ends the
  // test before the lines below index past the end.
  ASSERT_LT(at + 4, l.size()) << r.out;
  EXPECT_EQ(l[at + 1].rfind("  load: ", 0), 0u);
  EXPECT_EQ(l[at + 2].rfind("  single short query (\"offsite budget\"): first ", 0), 0u) << l[at + 2];
  EXPECT_EQ(l[at + 3].rfind("  batch of 8 documents of 1500 characters (", 0), 0u) << l[at + 3];
  EXPECT_EQ(l[at + 4].rfind("  one image (150x130, img-a), preprocessing included: first ", 0), 0u) << l[at + 4];
}

TEST(Verify, ReferenceRecords) {
  struct Case {
    const char* json;
    const char* error;  // empty: parses
  };
  // The first case holds an unknown key and two nulls and must parse. The others break one rule
  // each: a required or repeated key, an integer's form or sign, an array's length, an element's
  // type, the JSON syntax, or the outer type.
  const Case cases[] = {
      {R"([{"id":"a","task":"query","input_ids":[1],"extra":{"x":1},"text":null,"size":null}])", ""},
      {R"([{"id":"a","task":"query"}])", "missing field `input_ids`"},
      {R"([{"id":"a","id":"b","task":"query","input_ids":[]}])", "duplicate field `id`"},
      {R"([{"id":"a","task":"query","input_ids":[1.5]}])", "invalid type: floating point `1.5`, expected u32"},
      {R"([{"id":"a","task":"query","input_ids":[-1]}])", "invalid value: integer `-1`, expected u32"},
      {R"([{"id":"a","task":"image","input_ids":[],"grid_thw":[1,2]}])", "invalid length 2, expected an array of length 3"},
      {R"([{"id":"a","task":"query","input_ids":[],"pool_span":[0,1,2]}])", "invalid length 3"},
      {R"([{"id":"a","task":"query","input_ids":[],"projected":[1,"x"]}])", "invalid type: string"},
      {R"([{"id":"a","task":"query","input_ids":[]},])", "line 1"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    auto r = parse_records(c.json);
    if (*c.error == 0) {
      // The streamed message is evaluated only when the check fails, so the error is not asked of
      // a result that holds a value.
      EXPECT_TRUE(r.ok()) << c.json << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

TEST(Verify, ThresholdsAndVerdict) {
  // The values follow the field order of Row: ids and layout hold, the projected cosine is 0.996
  // and the embedding cosine 0.995. That is enough for both 16-bit types but not for f32.
  Row row{"d", "document", 3, 0, true, true, 0.996f, 0.995f, 0.1, {}};
  EXPECT_TRUE(row_passes(row, Thresholds::for_dtype(pplx::DType::F16)));
  EXPECT_TRUE(row_passes(row, Thresholds::for_dtype(pplx::DType::BF16)));
  EXPECT_FALSE(row_passes(row, Thresholds::for_dtype(pplx::DType::F32)));
  Row image = row;
  image.kind = "image";
  // Images have a looser limit: 0.991 passes here, while the batched checks below put the text
  // threshold above 0.9949.
  image.cos_projected = 0.991f;
  EXPECT_TRUE(row_passes(image, Thresholds::for_dtype(pplx::DType::F16)));
  EXPECT_FALSE(row_passes(row, Thresholds::for_dtype(pplx::DType::F32)));
  Row nan = row;
  // Comparisons with NaN are false, so the row must fail even under the loosest type used here.
  nan.cos_embedding = NAN;
  EXPECT_FALSE(row_passes(nan, Thresholds::for_dtype(pplx::DType::F16)));
  Row bad = row;
  bad.layout = false;
  EXPECT_FALSE(row_passes(bad, Thresholds::for_dtype(pplx::DType::F16)));
  // Every row passes, the batched minimum does not: FAIL.
  const auto f16 = Thresholds::for_dtype(pplx::DType::F16);
  // Without a batched minimum the rows alone decide. The next two lines bracket the f16 text
  // threshold: 0.995 passes and 0.9949 does not.
  EXPECT_TRUE(verdict({row}, std::nullopt, f16));
  EXPECT_TRUE(verdict({row}, 0.995f, f16));
  EXPECT_FALSE(verdict({row}, 0.9949f, f16));
  // One bad row is enough to fail, even with a good row beside it and a high batched minimum.
  EXPECT_FALSE(verdict({row, bad}, 0.999f, f16));
}

TEST(Verify, IdsLineAndAgreement) {
  struct Case {
    std::vector<uint32_t> ours, reference;
    std::string line;
  };
  // The index is the first position that differs. When one list is a prefix of the other, that is
  // the shorter length, and the shorter side prints None.
  const Case cases[] = {
      {{5, 6}, {5, 6}, ""},
      {{5, 6, 7}, {5, 6}, "r: input_ids differ at 2 (ours Some(7), reference None); lengths 3 vs 2\n"},
      {{5}, {5, 9}, "r: input_ids differ at 1 (ours None, reference Some(9)); lengths 1 vs 2\n"},
      {{4, 6}, {5, 6}, "r: input_ids differ at 0 (ours Some(4), reference Some(5)); lengths 2 vs 2\n"},
  };
  for (const auto& c : cases) {
    // Starts false, so the equal case passes only if compare_ids really returns true.
    bool equal = false;
    EXPECT_EQ(capture([&](std::FILE* f) { equal = compare_ids(f, "r", c.ours, c.reference); }), c.line);
    EXPECT_EQ(equal, c.line.empty());
  }
  // Two zero vectors agree, but a zero vector against a non-zero one is an error, and so are two
  // empty vectors, although their lengths match.
  EXPECT_EQ(*agreement({0, 0}, {0, 0}), 1.0f);
  EXPECT_EQ(*agreement({1, 0}, {0, 1}), 0.0f);
  EXPECT_EQ(agreement({0, 0}, {1, 0}).error().to_string(), "cosine needs finite non-zero norms, got 0 and 1");
  EXPECT_EQ(agreement({}, {}).error().to_string(), "cosine needs finite non-zero norms, got 0 and 0");
  EXPECT_EQ(embed_cli::fixed(INFINITY, 6), "inf");
  EXPECT_EQ(embed_cli::fixed(NAN, 5), "NaN");
  // The seventh decimal rounds up, so a printed 1.000000 does not prove an exact match.
  EXPECT_EQ(embed_cli::fixed(0.9999996, 6), "1.000000");
}

}  // namespace
}  // namespace quillo::verify
