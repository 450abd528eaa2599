#include "quillo/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using quillo::Error;

TEST(ErrorTest, CodeSurvivesContextAndOnlyMatchesItself) {
  Error e = quillo::os_error("opening notes/a.md", ENOENT).context("reading the note");
  EXPECT_TRUE(e.is(ENOENT));
  EXPECT_FALSE(e.is(EACCES));
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.message(), "reading the note");

  const Error copy = e;
  EXPECT_TRUE(copy.context("outer").is(ENOENT));

  Error plain("Something failed.");
  EXPECT_EQ(plain.code(), 0);
  EXPECT_FALSE(plain.is(0));
  EXPECT_TRUE(Error("busy").with_code(EBUSY).is(EBUSY));
}

TEST(ErrorTest, ResultContextKeepsCode) {
  quillo::Result<int> r = quillo::os_error(EEXIST);
  quillo::Result<int> wrapped = std::move(r).context("creating");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_TRUE(wrapped.error().is(EEXIST));
  EXPECT_EQ(wrapped.error().to_string().rfind("creating: ", 0), 0u);
}

}  // namespace
