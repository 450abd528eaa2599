// The worker's reading of the Smart Search switch: the answers of a fresh read whatever happens
// to the settings file, including rewrites of the same size right after a read.

#include "../embeddings/switch_reader.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;
using quillo::test_support::TestHome;

// Same length, so that only the times tell the two files apart.
constexpr const char* kOn = "{\"smart_search_enabled\": true}";
constexpr const char* kOff = "{\"smart_search_enabled\":false}";

// Rewrites the file in place: same inode, same size.
void overwrite(const fs::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  ::close(fd);
}

TEST(SwitchReader, AnswersAsAFreshRead) {
  struct Case {
    const char* settings;  // nullptr: no file
  } cases[] = {{nullptr}, {"{}"}, {kOn}, {kOff}, {"{\"smart_search_enabled\":null}"}, {"{not json"}};
  for (const auto& c : cases) {
    TestHome home("qsr");
    fs::create_directories(home.app_folder());
    if (c.settings) home.write_config(c.settings);
    const bool fresh = smart_search_enabled();
    EXPECT_EQ(smart_search_on_now(), fresh) << (c.settings ? c.settings : "(none)");
    EXPECT_EQ(smart_search_on_now(), fresh) << (c.settings ? c.settings : "(none)");
  }
}

TEST(SwitchReader, SeesEveryRewrite) {
  TestHome home("qsr");
  fs::create_directories(home.app_folder());
  home.write_config(kOn);
  ASSERT_TRUE(smart_search_on_now());
  // Within the file system's time granularity of the read: only the read can tell.
  overwrite(home.config_file(), kOff);
  EXPECT_FALSE(smart_search_on_now());
  home.write_config(kOn);  // a rename: another file
  EXPECT_TRUE(smart_search_on_now());
  home.remove_config();
  EXPECT_FALSE(smart_search_on_now());
  home.write_config(kOn);
  EXPECT_TRUE(smart_search_on_now());

  // A file old enough to be taken as unchanged is still read again once it is rewritten.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ASSERT_TRUE(smart_search_on_now());
  ASSERT_TRUE(smart_search_on_now());
  overwrite(home.config_file(), kOff);
  EXPECT_FALSE(smart_search_on_now());
}

TEST(SwitchReader, FollowsTheSettingsOfAnotherHome) {
  TestHome first("qsr");
  fs::create_directories(first.app_folder());
  first.write_config(kOn);
  ASSERT_TRUE(smart_search_on_now());
  TestHome second("qsr");
  fs::create_directories(second.app_folder());
  second.write_config(kOff);
  EXPECT_FALSE(smart_search_on_now());
}

}  // namespace
}  // namespace quillo::embeddings
