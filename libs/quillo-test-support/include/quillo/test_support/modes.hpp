#pragma once
// Permission bits under a chosen umask, and a second local user to own files, for the tests of
// what the programs make private.

#include <sys/types.h>

#include <filesystem>

#include "quillo/base/error.hpp"

namespace quillo::test_support {

// The process's umask set for its lifetime; the earlier one comes back after.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits (of 07777) of the entry `path` names; a link is not followed. Throws when
// nothing is there.
mode_t mode_of(const std::filesystem::path& path);

// The uid of a local user other than this process's, made (useradd, without a home) when it is
// missing and this process may make one; the reason when it cannot be had.
Result<uid_t> other_local_user();

}  // namespace quillo::test_support
