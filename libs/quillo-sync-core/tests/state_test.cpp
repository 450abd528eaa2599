/*
 * Checks the per-vault state folder, the files in it and the write lock built on one of them. The
 * helpers look at the lock from outside, through flock on a new open and through the kernel's lock
 * table, so the tests don't rely on what the guard says of itself. Two tests replace the lock file
 * while another thread or process waits on the old one. They need a fixed order: the waiter
 * blocks, the file is replaced, the holder lets go.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "quillo/filesystem/hash.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/filesystem/write_lock.hpp"
#include "quillo/test_support/home_fixture.hpp"

namespace fs = quillo::filesystem;
using quillo::test_support::HomeFixture;

namespace {

class StateTest : public HomeFixture {
 protected:
  // Gives the path without making the lock file; vault_write_lock does that.
  std::filesystem::path lock_path() {
    auto dir = fs::state_directory(vault_);
    EXPECT_TRUE(dir.ok());
    return *dir / "writer.lock";
  }
};

// The mask keeps the setuid, setgid and sticky bits, so a stray one fails an exact comparison too.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The inode tells a replaced file from the earlier one, as the name stays the same.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// True when someone holds an exclusive flock on the file at the path (probed through a new open).
bool is_locked(const std::filesystem::path& p) {
  // A flock belongs to the open file description, not to the process. A new open therefore
  // conflicts even with a lock this same process holds.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  // When the probe does get the lock, closing this only descriptor gives it back at once.
  bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// Waits until the kernel reports a blocked flock waiter on the file's inode. The kernel's lock
// table is the only place that shows a waiter without racing it.
void wait_for_waiter(const std::filesystem::path& p) {
  // The table writes a file as major:minor:inode and then a space. With both ends fixed, inode 12
  // gives ":12 ", which matches neither 123 nor 412.
  std::string ino = ":";
  ino += std::to_string(inode_of(p));
  ino += ' ';
  if (!std::ifstream("/proc/locks")) {
    // No lock table to look at: give the waiter a moment instead.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return;
  }
  // 2000 rounds of 5 ms give the waiter at least ten seconds. The table is opened anew each round
  // to get its present state.
  for (int i = 0; i < 2000; ++i) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // An arrow marks a blocked request; a line with the inode but no arrow is the lock already
    // held.
    while (std::getline(locks, line))
      if (line.find("->") != std::string::npos && line.find(ino) != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "no waiter appeared on " << p;
}

// Puts a new file in place of the lock file (same name, new inode).
void replace_file(const std::filesystem::path& p) {
  // Made in the same folder so that the rename stays on one file system and swaps the name in one
  // step. A lock on the old file lives on, on an inode that has lost its name.
  auto tmp = p.parent_path() / "writer.lock.new";
  std::ofstream(tmp).close();
  std::filesystem::rename(tmp, p);
}

}  // namespace

TEST_F(StateTest, EveryFormOfTheVaultPathGivesOneFolder) {
  auto dir = fs::state_directory(vault_);
  ASSERT_TRUE(dir.ok()) << dir.error().to_string();
  auto canonical = std::filesystem::canonical(vault_);
  // The folder's name is the hash of the canonical path, so spellings that resolve to one vault
  // share its state and its lock.
  EXPECT_EQ(*dir, config_ / "quillo" / "sync" / fs::hash(canonical.string()));

  std::filesystem::create_directory_symlink(vault_, base_ / "link");
  // The form "sub/.." below resolves only if sub exists.
  std::filesystem::create_directories(vault_ / "sub");
  auto old = std::filesystem::current_path();
  // The relative form "vault" needs base_ as the working folder. That setting belongs to the whole
  // process, so it is put back at the end.
  std::filesystem::current_path(base_);
  for (std::filesystem::path form :
       {base_ / "link", std::filesystem::path(vault_.string() + "/"), std::filesystem::path("vault"),
        vault_ / "sub" / ".."}) {
    auto other = fs::state_directory(form);
    ASSERT_TRUE(other.ok()) << form;
    EXPECT_EQ(*other, *dir) << form;
  }
  std::filesystem::current_path(old);
}

TEST_F(StateTest, ModeIsResetAndRemovedFolderRecreated) {
  auto dir = fs::state_directory(vault_);
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
  // Loosens the folder so that the next call has to tighten one that already exists, not just
  // create it with the right mode.
  ASSERT_EQ(::chmod(dir->c_str(), 0755), 0);
  ASSERT_TRUE(fs::state_directory(vault_).ok());
  EXPECT_EQ(mode_of(*dir), 0700u);
  std::filesystem::remove_all(*dir);
  ASSERT_TRUE(fs::state_directory(vault_).ok());
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST_F(StateTest, MissingVaultIsNotAvailable) {
  auto dir = fs::state_directory(base_ / "nope");
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error().message(), "The vault is not available");
  // Error 2 is ENOENT. The system's reason shows in to_string(), while message() holds only the
  // sentence compared above.
  EXPECT_NE(dir.error().to_string().find("os error 2"), std::string::npos);
  auto file = fs::state_file(base_ / "nope", "writer.lock");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "The vault is not available");
  auto lock = fs::vault_write_lock(base_ / "nope");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "The vault is not available");
}

TEST_F(StateTest, StateFileIsCreatedPrivateAndNeverTruncated) {
  auto f = fs::state_file(vault_, "writer.lock");
  ASSERT_TRUE(f.ok()) << f.error().to_string();
  EXPECT_EQ(mode_of(f->path), 0600u);
  // One byte goes in so that an open that truncates would show as size 0 below.
  ASSERT_EQ(::write(f->file.get(), "x", 1), 1);
  auto again = fs::state_file(vault_, "writer.lock");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(std::filesystem::file_size(f->path), 1u);
}

TEST_F(StateTest, LockExcludesOtherThreads) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&] {
    for (int i = 0; i < 20; ++i) {
      auto lock = fs::vault_write_lock(vault_);
      ASSERT_TRUE(lock.ok()) << lock.error().to_string();
      // fetch_add returns the earlier count, so anything but 0 means the other thread is inside at
      // the same moment.
      if (inside.fetch_add(1) != 0) overlap = true;
      // Staying inside for a while gives a broken lock a real chance to let both threads in.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      // Counted out while the lock is still held, as the guard goes at the end of the loop body.
      // Otherwise the next holder could still see a count of 1.
      inside.fetch_sub(1);
    }
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
  EXPECT_FALSE(overlap);
}

TEST_F(StateTest, GuardReleasesOnDestruction) {
  auto path = lock_path();
  {
    auto lock = fs::vault_write_lock(vault_);
    ASSERT_TRUE(lock.ok());
    EXPECT_TRUE(is_locked(path));
    EXPECT_EQ(mode_of(path), 0600u);
    // The move must hand the lock over without a release, and the block's end must leave nothing
    // held by either guard.
    auto moved = std::move(*lock);
    EXPECT_TRUE(is_locked(path));
  }
  EXPECT_FALSE(is_locked(path));
  // A removed lock file is created again by the next lock.
  std::filesystem::remove(path);
  auto lock = fs::vault_write_lock(vault_);
  ASSERT_TRUE(lock.ok());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(mode_of(path), 0600u);
}

TEST_F(StateTest, WaiterFollowsALockFileReplacedWhileItWaits) {
  auto path = lock_path();
  auto held = fs::vault_write_lock(vault_);
  ASSERT_TRUE(held.ok());
  std::atomic<bool> granted{false};
  // Declared outside the thread so that the lock outlives it and can be probed after the join.
  std::optional<fs::VaultWriteLock> waiter_lock;
  std::thread waiter([&] {
    auto lock = fs::vault_write_lock(vault_);
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    waiter_lock.emplace(std::move(*lock));
    granted = true;
  });
  // The replacement must come after the waiter has blocked on the old inode. Earlier, the waiter
  // could simply open the new file and the case would not be tested.
  wait_for_waiter(path);
  EXPECT_FALSE(granted);
  replace_file(path);
  // The old file is still open in the held guard, so its inode number cannot be reused for the new
  // one.
  ino_t replacement = inode_of(path);
  held = quillo::Error("released");  // drops the guard on the old file
  waiter.join();
  ASSERT_TRUE(granted);
  // The waiter must settle on the file it finds at the path, not put yet another one there.
  EXPECT_EQ(inode_of(path), replacement);
  EXPECT_TRUE(is_locked(path));  // the waiter holds the file that is at the path now
  waiter_lock.reset();
  EXPECT_FALSE(is_locked(path));
}

TEST_F(StateTest, LockExcludesOtherProcessesAndFollowsReplacement) {
  auto path = lock_path();
  auto held = fs::vault_write_lock(vault_);
  ASSERT_TRUE(held.ok());
  // One pipe carries the child's report, the other the byte that tells it to finish.
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  // The child inherits a copy of the held lock's descriptor. A flock shared through fork ends at
  // an explicit unlock or when the last copy closes, so a release that only closed the parent's
  // copy would leave the child waiting.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Child: wait for the lock, report the inode it holds, keep it until told to exit.
    auto lock = fs::vault_write_lock(vault_);
    struct stat st;
    std::string msg = lock.ok() && ::stat(path.c_str(), &st) == 0
                          ? std::to_string(st.st_ino)
                          : "error " + (lock.ok() ? "stat" : lock.error().to_string());
    msg += "\n";
    (void)!::write(to_parent[1], msg.data(), msg.size());
    // Blocks with the lock still held until the parent has probed it. The _exit after it skips
    // destructors, which in the child would remove the temporary home the parent still uses.
    char c;
    (void)!::read(to_child[0], &c, 1);
    ::_exit(0);
  }
  wait_for_waiter(path);
  replace_file(path);
  ino_t replacement = inode_of(path);
  held = quillo::Error("released");

  std::string reply;
  char c;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') reply += c;
  EXPECT_EQ(reply, std::to_string(replacement));
  // The other process holds the new file: this process must wait for it.
  EXPECT_TRUE(is_locked(path));
  // Lets the child end; the kernel drops its lock along with its descriptors.
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto again = fs::vault_write_lock(vault_);
  ASSERT_TRUE(again.ok());
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]}) ::close(fd);
}
