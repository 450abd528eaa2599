// The Smart Search switch, the disabled reason and the vector check.

#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/test_support/vectors.hpp"

#include "quillo/assets/model_assets.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <unistd.h>

namespace quillo::embeddings {
namespace {
namespace fs = std::filesystem;

// A private test home with an empty app folder; `dir` is its XDG_CONFIG_HOME.
class AppFolder : public test_support::TestHome {
 public:
  AppFolder() : TestHome("qs") { fs::create_directories(app_folder()); }
  const fs::path dir = config();
};

// Makes the file report exactly `size` bytes without writing data: ftruncate extends it with a
// hole that reads as zeros. O_TRUNC drops what was there, so a second call on the same path
// replaces the size. A failed ASSERT returns from this helper only; the calling test goes on.
void sized(const fs::path& p, uint64_t size) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t(size)), 0);
  ::close(fd);
}

// Checks the raw setting beside the effective switch: no file, a missing key, null and unparsable
// JSON all read as nullopt, which the switch treats as off.
TEST(SmartSearchSwitch, ThreeStates) {
  struct Case {
    const char* settings;  // nullptr: no file
    std::optional<bool> raw;
  } cases[] = {
      {nullptr, std::nullopt},
      {"{}", std::nullopt},
      {"{\"smart_search_enabled\":null}", std::nullopt},
      {"{\"smart_search_enabled\":false}", false},
      {"{\"smart_search_enabled\":true}", true},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new home for each case, so the case without a file can't see settings written by the one
    // before.
    AppFolder app;
    if (c.settings) app.write_config(c.settings);
    EXPECT_EQ(config::get_smart_search_enabled(), c.raw) << (c.settings ? c.settings : "(none)");
    EXPECT_EQ(smart_search_enabled(), c.raw.value_or(false)) << (c.settings ? c.settings : "(none)");
  }
}

TEST(DisabledReason, Table) {
  const fs::path helper = "/bin/sh";  // any regular file stands for the helper program
  // The 5 is the size the damaged case below gives the file; 1195 must agree with the size
  // kModelFiles lists for it.
  const std::string damaged =
      "The offline embedding model file tokenizer_config.json is damaged: It is 5 bytes but should be 1195 bytes. "
      "Re-download it in Quillo's settings.";
  // Names and sizes are enough to pass as a complete model here, so the files hold no real
  // content.
  auto complete = [](const fs::path& d) {
    for (const auto& f : assets::kModelFiles) sized(d / f.name, f.size);
  };
  struct Case {
    const char* what;
    const char* settings;
    std::function<void(const fs::path&)> model;
    bool helper_present;
    std::optional<std::string> expect;
  } cases[] = {
      {"switch off", "{\"smart_search_enabled\":false}", complete, true, kSmartSearchOff},
      {"switch null", "{\"smart_search_enabled\":null}", complete, true, kSmartSearchOff},
      {"switch missing", "{}", complete, true, kSmartSearchOff},
      {"no model folder", "{\"smart_search_enabled\":true}", [](const fs::path&) {}, true, kModelNotReady},
      {"missing beats damaged", "{\"smart_search_enabled\":true}",
       [&](const fs::path& d) {
         complete(d);
         fs::remove(d / "config.json");
         sized(d / "tokenizer.json", 3);
       },
       true, kModelNotReady},
      {"damaged names the file", "{\"smart_search_enabled\":true}",
       [&](const fs::path& d) {
         // Must come before the resize, since it would set the listed size again.
         complete(d);
         sized(d / "tokenizer_config.json", 5);
       },
       true, damaged},
      {"complete without manifest", "{\"smart_search_enabled\":true}", complete, true, std::nullopt},
      {"helper program absent", "{\"smart_search_enabled\":true}", complete, false, helper_not_built_sentence()},
  };
  for (const auto& c : cases) {
    AppFolder app;
    app.write_config(c.settings);
    fs::path model = assets::app_model_dir("quillo");
    // Created for every case, so the one whose model step does nothing runs against an empty
    // folder. `sized` also needs it, as open creates no parent folders.
    fs::create_directories(model);
    c.model(model);
    auto reason = embedding_disabled_reason(model, c.helper_present ? std::optional<fs::path>(helper) : std::nullopt);
    EXPECT_EQ(reason, c.expect) << c.what;
  }
}

// With the switch on and the model complete, the helper is the only reason left for the overload
// without arguments to report.
TEST(DisabledReason, LooksBesideTheRunningProgram) {
  // The test program has no quillo-embed beside it.
  AppFolder app;
  app.write_config("{\"smart_search_enabled\":true}");
  fs::path model = assets::app_model_dir("quillo");
  fs::create_directories(model);
  for (const auto& f : assets::kModelFiles) sized(model / f.name, f.size);
  EXPECT_EQ(embedding_disabled_reason(), helper_not_built_sentence());
  const std::string s = helper_not_built_sentence();
  // rfind from position 0 can match only at the start, so 0 means "begins with". The escaped bytes
  // are an em dash in UTF-8.
  EXPECT_EQ(s.rfind("quillo-embed is not built. Quillo looks for it next to its own executable \xE2\x80\x94 ", 0), 0u);
  EXPECT_EQ(s.back(), '.');
}

float min_subnormal() { return std::numeric_limits<float>::denorm_min(); }

// Covers both ends of the float range: the square of the smallest subnormal (about 1.4e-45)
// underflows to 0 in float, and the square of the largest float overflows to infinity, yet both
// inputs must be accepted and come out at unit length.
TEST(ValidateVector, Table) {
  auto with = [](std::function<void(std::vector<float>&)> f) {
    std::vector<float> v(1024, 0.0f);
    f(v);
    return v;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> in;
    std::string error;  // empty: accepted
  } cases[] = {
      {"1023 values", std::vector<float>(1023, 1.0f), "Invalid embedding dimensions: 1023 (expected 1024)"},
      {"1025 values", std::vector<float>(1025, 1.0f), "Invalid embedding dimensions: 1025 (expected 1024)"},
      {"empty", {}, "Invalid embedding dimensions: 0 (expected 1024)"},
      {"NaN at the end, zeros before", with([&](auto& v) { v[1023] = nan; }), "Embedding contains a non-finite value"},
      {"negative infinity", with([](auto& v) { v[3] = -std::numeric_limits<float>::infinity(); }),
       "Embedding contains a non-finite value"},
      {"negative zeros", std::vector<float>(1024, -0.0f), "Embedding has zero magnitude"},
      {"one subnormal", with([](auto& v) { v[5] = min_subnormal(); }), ""},
      {"3 and 4", with([](auto& v) { v[0] = 3; v[1] = 4; }), ""},
      {"largest floats", std::vector<float>(1024, std::numeric_limits<float>::max()), ""},
  };
  for (auto& c : cases) {
    auto r = validate_vector(c.in);
    if (!c.error.empty()) {
      // Stops the test here on failure, because the next line reads the error of a result that
      // must hold one.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what;
    EXPECT_TRUE(test_support::is_unit_length(*r, 1e-5)) << c.what;
  }
  auto sub = validate_vector(with([](auto& v) { v[5] = min_subnormal(); }));
  EXPECT_EQ((*sub)[5], 1.0f);
  auto v34 = validate_vector(with([](auto& v) { v[0] = 3; v[1] = 4; }));
  // The length of (3, 4) is 5, so the values become 3/5 and 4/5.
  EXPECT_EQ((*v34)[0], 0.6f);
  EXPECT_EQ((*v34)[1], 0.8f);
  EXPECT_EQ((*v34)[2], 0.0f);
  auto nz = validate_vector(with([](auto& v) { v[0] = -0.0f; v[1] = 2.0f; }));
  // Looks at the sign bit because -0.0f == 0.0f, so an equality check would miss a lost sign.
  EXPECT_TRUE(std::signbit((*nz)[0]));
}

}  // namespace
}  // namespace quillo::embeddings
