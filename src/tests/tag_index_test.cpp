/*
 * Feeds a tag index note by note and checks its two views: tag counts and the notes under a scope.
 * Setting tags leaves the counts as they were until refresh_tag_cache() is called, while removing
 * or renaming a note brings them up to date at once. Scope lookups need no refresh. The boolean
 * results tell whether anything really changed.
 */
#include "quillo/tag_index/tag_index.hpp"

#include <gtest/gtest.h>

namespace quillo::tag_index {
namespace {
using Strings = std::vector<std::string>;
using Counts = std::vector<std::pair<std::string, size_t>>;

TEST(TagIndex, SetReportsRealChangesOnly) {
  TagIndex t;
  EXPECT_FALSE(t.set_note_tags_without_cache_refresh("/v/a.md", {}));  // unknown and empty
  EXPECT_FALSE(t.has_tags("/v/a.md"));
  EXPECT_TRUE(t.set_note_tags_without_cache_refresh("/v/a.md", {"x", "y"}));
  // Order and repeats do not matter: {"y", "x", "y"} is the same set as {"x", "y"}, so no change
  // is reported.
  EXPECT_FALSE(t.set_note_tags_without_cache_refresh("/v/a.md", {"y", "x", "y"}));
  EXPECT_TRUE(t.all_tags().empty());  // no refresh yet
  t.refresh_tag_cache();
  EXPECT_EQ(t.all_tags(), (Counts{{"x", 1}, {"y", 1}}));
  EXPECT_TRUE(t.set_note_tags_without_cache_refresh("/v/b.md", {"y"}));
  EXPECT_TRUE(t.set_note_tags_without_cache_refresh("/v/a.md", {}));  // known note loses its tags
  EXPECT_FALSE(t.has_tags("/v/a.md"));
  t.refresh_tag_cache();
  EXPECT_EQ(t.all_tags(), (Counts{{"y", 1}}));
  EXPECT_TRUE(t.remove_note("/v/b.md"));
  // Empty without a refresh call, since remove_note updates the counts itself.
  EXPECT_TRUE(t.all_tags().empty());
  EXPECT_FALSE(t.remove_note("/v/b.md"));
}

TEST(TagIndex, OrderOfTagsAndScopes) {
  TagIndex t;
  t.set_note_tags_without_cache_refresh("/v/b1.md", {"b"});
  t.set_note_tags_without_cache_refresh("/v/ax.md", {"a/x"});
  t.set_note_tags_without_cache_refresh("/v/a.md", {"a", "a/x"});
  t.set_note_tags_without_cache_refresh("/v/ab.md", {"ab"});
  t.refresh_tag_cache();
  // Counts go by exact tag: "a" has one note although two notes fall within its scope.
  EXPECT_EQ(t.all_tags(), (Counts{{"a", 1}, {"a/x", 2}, {"ab", 1}, {"b", 1}}));
  struct {
    std::string scope;
    Strings notes;
  } cases[] = {
      {"a", {"/v/ax.md", "/v/a.md"}},  // each once; title key descending
      {"#A/X", {"/v/ax.md", "/v/a.md"}},
      {"  a  ", {"/v/ax.md", "/v/a.md"}},
      {"ab", {"/v/ab.md"}},
      {"a/", {}},  // not a valid tag: lowered only, matches nothing
      {"zzz", {}},
  };
  // A scope covers its nested tags but not names that merely share a prefix, so "a" takes in "a/x"
  // and leaves out "ab". Case, outer spaces and a leading # are ignored.
  for (const auto& c : cases) EXPECT_EQ(t.note_paths_for_scope(c.scope), c.notes) << c.scope;
}

TEST(TagIndex, TitleOrder) {
  TagIndex t;
  for (const char* n : {"/v/alpha.md", "/v/Zeta.md", "/v/z/same.md", "/v/a/same.md"})
    t.set_note_tags_without_cache_refresh(n, {"t"});
  // Titles run in descending order without regard to case; the two notes titled "same" tie and are
  // ordered by ascending path.
  EXPECT_EQ(t.note_paths_for_scope("t"), (Strings{"/v/Zeta.md", "/v/a/same.md", "/v/z/same.md", "/v/alpha.md"}));
  // The key is the lowered file name without its last extension. A leading dot does not start an
  // extension, and a path ending in ".." has no file name, so the whole path is lowered instead.
  const std::pair<std::string, std::string> sort_keys[] = {
      {"/v/Dir/My.Note.md", "my.note"}, {"/v/.Hidden", ".hidden"}, {"/v/X/..", "/v/x/.."}, {"", ""}};
  for (const auto& [path, key] : sort_keys) EXPECT_EQ(note_title_sort_key(path), key) << path;
}

TEST(TagIndex, Rename) {
  TagIndex t;
  t.set_note_tags_without_cache_refresh("/v/a.md", {"keep"});
  t.set_note_tags_without_cache_refresh("/v/b.md", {"gone", "shared"});
  t.set_note_tags_without_cache_refresh("/v/c.md", {"shared"});
  t.refresh_tag_cache();
  EXPECT_FALSE(t.rename_note("/v/a.md", "/v/a.md"));
  EXPECT_FALSE(t.rename_note("/v/none.md", "/v/other.md"));
  EXPECT_TRUE(t.rename_note("/v/a.md", "/v/b.md"));  // the destination's old tags go
  // "shared" drops from 2 to 1 because b.md lost its old tags, and "gone" disappears with its last
  // note.
  EXPECT_EQ(t.all_tags(), (Counts{{"keep", 1}, {"shared", 1}}));
  EXPECT_EQ(t.note_paths_for_scope("keep"), Strings{"/v/b.md"});
  EXPECT_TRUE(t.rename_note("/v/none.md", "/v/c.md"));  // no source, but the destination loses its tags
  EXPECT_EQ(t.all_tags(), (Counts{{"keep", 1}}));
}

}  // namespace
}  // namespace quillo::tag_index
