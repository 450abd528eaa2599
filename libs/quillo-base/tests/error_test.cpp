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
  EXPECT_EQ(e.to_string(), "reading the note: opening notes/a.md: " + quillo::os_error_text(ENOENT));
  EXPECT_EQ(e.message(), "reading the note");

  const Error copy = e;
  EXPECT_TRUE(copy.context("outer").is(ENOENT));

  Error plain("Something failed.");
  EXPECT_EQ(plain.code(), 0);
  EXPECT_FALSE(plain.is(0));
  EXPECT_TRUE(Error("busy", EBUSY).is(EBUSY));
}

// A library's own codes are a space of their own: the same number never reads as an errno, nor as
// a code of another library, and survives every context().
TEST(ErrorTest, LibraryCodesHaveTheirOwnSpace) {
  static constexpr quillo::ErrorSpace kOne{"one"}, kTwo{"two"};
  const Error e = Error("not accepted", kOne, ENOENT).context("outer");
  EXPECT_TRUE(e.is(kOne, ENOENT));
  EXPECT_FALSE(e.is(kTwo, ENOENT));
  EXPECT_FALSE(e.is(ENOENT));
  EXPECT_EQ(e.code(), 0);
  EXPECT_FALSE(quillo::os_error(ENOENT).is(kOne, ENOENT));
  EXPECT_TRUE(quillo::os_error(ENOENT).is(quillo::kSystemErrors, ENOENT));
}

TEST(ErrorTest, ResultContextKeepsCode) {
  quillo::Result<int> r = quillo::os_error(EEXIST);
  quillo::Result<int> wrapped = std::move(r).context("creating");
  ASSERT_FALSE(wrapped.ok());
  EXPECT_TRUE(wrapped.error().is(EEXIST));
  EXPECT_EQ(wrapped.error().to_string().rfind("creating: ", 0), 0u);
}

}  // namespace
