/*
 * Walks two indexes in step and compares key and fields at each position, so a difference in order
 * fails as well as a difference in content.
 */
#pragma once
// Two vault indexes that must hold the same entries, field by field, in the same order.

#include <gtest/gtest.h>

#include "quillo/vault_index/vault_index.hpp"

namespace quillo::test_support {

template <class Index>
void expect_same_entries(const Index& got, const Index& want) {
  // The loop tests only `a` for its end, so equal sizes are what keep `b` in range. A failed
  // ASSERT leaves this helper, not the test that called it.
  ASSERT_EQ(got.entries().size(), want.entries().size());
  for (auto a = got.entries().begin(), b = want.entries().begin(); a != got.entries().end(); ++a, ++b) {
    ASSERT_EQ(a->first, b->first);
    EXPECT_EQ(a->second.path, b->second.path);
    EXPECT_EQ(a->second.id, b->second.id) << a->first;
    EXPECT_EQ(a->second.relative_path, b->second.relative_path);
    EXPECT_EQ(a->second.folder, b->second.folder);
    EXPECT_EQ(a->second.title, b->second.title);
    EXPECT_EQ(a->second.inode, b->second.inode);
    EXPECT_TRUE(a->second.modified_ns == b->second.modified_ns) << a->first;
    EXPECT_EQ(a->second.name_mask, b->second.name_mask);
    EXPECT_EQ(a->second.path_mask, b->second.path_mask);
    EXPECT_EQ(a->second.modified, b->second.modified);
    EXPECT_EQ(a->second.created, b->second.created);
  }
}

}  // namespace quillo::test_support
