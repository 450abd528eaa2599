#pragma once
// Kills a child process at an exact point where a crash can stop the note store, and small
// file systems to fill.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "quillo/note_store/vault_ref.hpp"
#include "quillo/base/error.hpp"

namespace notes_test {

// Runs `body` in a child process that SIGKILLs itself at the `n`th crash point of the store
// environment handed to `body`, which `body` names in its store calls: true when it was killed
// there, false when `body` ended first (it must have succeeded).
inline bool killed_at(int n, const std::function<quillo::Status(const quillo::note_store::StoreEnv&)>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int left = n;
    quillo::note_store::StoreEnv env;
    env.crash_point = [&left] {
      if (--left == 0) ::raise(SIGKILL);
    };
    ::_exit(body(env).ok() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's call failed";
  return false;
}

// Runs `body` in a child process in a mount namespace of its own once `mount_it` mounted what it
// mounts there: its exit status, 77 when mounting is refused here.
inline int in_own_mount(const std::function<bool()>& mount_it, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      ::_exit(77);
    if (!mount_it()) ::_exit(77);
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The same with a tmpfs of `kib` KiB at `where`.
inline int in_small_tmpfs(const std::filesystem::path& where, int kib, const std::function<bool()>& body) {
  const std::string size = "size=" + std::to_string(kib) + "k";
  return in_own_mount([&] { return ::mount("tmpfs", where.c_str(), "tmpfs", 0, size.c_str()) == 0; }, body);
}

// Fills the file system holding `folder` until only `left` bytes are free, to its last block by
// default.
inline void fill_up(const std::filesystem::path& folder, std::uint64_t left = 0) {
  struct statvfs sv;
  if (::statvfs(folder.c_str(), &sv) != 0) return;
  const std::uint64_t free_bytes = std::uint64_t(sv.f_bavail) * sv.f_frsize;
  const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::string block(4096, 'f');
  std::uint64_t written = 0;
  while (written + block.size() + left <= free_bytes && ::write(fd, block.data(), block.size()) > 0)
    written += block.size();
  if (left == 0)
    while (::write(fd, block.data(), 1) > 0) {
    }
  ::close(fd);
}

}  // namespace notes_test
