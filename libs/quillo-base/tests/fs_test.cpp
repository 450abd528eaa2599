#include "quillo/base/fs.hpp"
#include "quillo/test_support/temp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#endif

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <span>
#include <map>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The outcome of a result without its value.
template <class T>
quillo::Status failure_of(quillo::Result<T> r) {
  if (r.ok()) return {};
  return std::move(r).error();
}

// How walks below a root go: left to the kernel where it can keep them below (openat2), or folder
// by folder, as on systems without it. Every case of FsTest runs with both.
enum class Walk { kernel, by_folder };

class FsTest : public ::testing::TestWithParam<Walk> {
 protected:
  void SetUp() override { quillo::fs::set_kernel_walks(GetParam() == Walk::kernel); }
  void TearDown() override { quillo::fs::set_kernel_walks(true); }
  void write(const stdfs::path& p, const std::string& text) { quillo::test_support::write_file(p, text); }
  std::string read(const stdfs::path& p) {
    auto s = quillo::fs::read_file(p);
    EXPECT_TRUE(s.ok()) << p;
    return s.ok() ? *s : std::string();
  }
  // dir_/root with a note and a folder, beside dir_/out holding a secret, and links from the
  // root to the secret and to out. Returns the root's path.
  stdfs::path make_root_beside_outside() {
    const stdfs::path root_path = dir_ / "root";
    stdfs::create_directories(root_path / "sub");
    stdfs::create_directories(dir_ / "out");
    write(root_path / "real.md", "real");
    write(dir_ / "out" / "secret.md", "secret");
    stdfs::create_symlink(dir_ / "out" / "secret.md", root_path / "leak.md");
    stdfs::create_directory_symlink(dir_ / "out", root_path / "outdir");
    return root_path;
  }
  quillo::test_support::TempDir tmp_{"qfs"};
  stdfs::path dir_ = tmp_.path();
};

TEST_P(FsTest, RenameNoReplaceNeverReplaces) {
  write(dir_ / "a", "first");
  write(dir_ / "b", "second");
  auto taken = quillo::fs::rename_noreplace(dir_ / "a", dir_ / "b");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code(), EEXIST);
  EXPECT_EQ(read(dir_ / "a"), "first");
  EXPECT_EQ(read(dir_ / "b"), "second");

  EXPECT_TRUE(quillo::fs::rename_noreplace(dir_ / "a", dir_ / "c").ok());
  EXPECT_FALSE(stdfs::exists(dir_ / "a"));
  EXPECT_EQ(read(dir_ / "c"), "first");

  auto gone = quillo::fs::rename_noreplace(dir_ / "a", dir_ / "d");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().code(), ENOENT);
}

TEST_P(FsTest, ReadFileErrors) {
  auto missing = quillo::fs::read_file(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto folder = quillo::fs::read_file(dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().code(), EISDIR);
  write(dir_ / "f", std::string("x\0y", 3));
  EXPECT_EQ(read(dir_ / "f"), std::string("x\0y", 3));
}

// A bounded read takes a file of exactly the limit and refuses one byte more, whether the size
// is known up front (a regular file, a sparse one far beyond memory) or only by reading (a pipe).
TEST_P(FsTest, BoundedReadRefusesMoreThanTheLimit) {
  write(dir_ / "ten", "0123456789");
  auto expect = [](const quillo::Result<std::string>& got, size_t limit) {
    if (limit < 10) {
      ASSERT_FALSE(got.ok()) << limit;
      EXPECT_TRUE(got.error().is(EFBIG)) << limit;
    } else {
      ASSERT_TRUE(got.ok()) << limit;
      EXPECT_EQ(*got, "0123456789");
    }
  };
  for (size_t limit : {9u, 10u, 11u}) {
    quillo::fs::UniqueFd fd(::open((dir_ / "ten").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    expect(quillo::fs::read_all(fd.get(), limit), limit);

    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    quillo::fs::UniqueFd in(p[0]), feed(p[1]);
    ASSERT_EQ(::write(feed.get(), "0123456789", 10), 10);
    feed = quillo::fs::UniqueFd();
    expect(quillo::fs::read_all(in.get(), limit), limit);
  }

  // Refused from its size: nothing near 200 GB is read or allocated.
  quillo::fs::UniqueFd sparse(::open((dir_ / "sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(sparse.valid());
  ASSERT_EQ(::ftruncate(sparse.get(), off_t(200) << 30), 0);
  auto huge = quillo::fs::read_all(sparse.get(), 1 << 20);
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().is(EFBIG));
}

// Below a root, folders are reached without following links: a link that stays inside is
// located to where it leads, and a folder swapped for a link after it was located is refused,
// never followed out.
TEST_P(FsTest, RootFolderNeverLeadsOut) {
  stdfs::create_directories(dir_ / "root" / "real");
  stdfs::create_directories(dir_ / "out");
  stdfs::create_directory_symlink(dir_ / "root" / "real", dir_ / "root" / "alias");
  stdfs::create_directory_symlink(dir_ / "out", dir_ / "root" / "leak");
  write(dir_ / "root" / "file", "x");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());

  struct {
    const char* rel;
    int error;  // 0: opens
  } cases[] = {{"real", 0}, {"", 0}, {"alias", ELOOP}, {"leak", ELOOP}, {"leak/deeper", ELOOP},
               {"file", ENOTDIR}, {"missing", ENOENT}, {"real/../real", EINVAL}, {"/real", EINVAL}};
  for (const auto& c : cases) {
    auto folder = root->folder(c.rel);
    EXPECT_EQ(folder.ok() ? 0 : folder.error().code(), c.error) << c.rel;
  }
  EXPECT_FALSE(root->folder("leak/new", 0777).ok());
  EXPECT_TRUE(stdfs::is_empty(dir_ / "out"));
  EXPECT_TRUE(root->folder("real/new/deeper", 0777).ok());
  EXPECT_TRUE(stdfs::is_directory(dir_ / "root" / "real" / "new" / "deeper"));

  auto inside = root->locate(dir_ / "root" / "alias" / "not" / "yet");
  ASSERT_TRUE(inside.ok());
  ASSERT_TRUE(inside->has_value());
  EXPECT_EQ(**inside, stdfs::path("real/not/yet"));
  auto outside = root->locate(dir_ / "root" / "leak" / "x");
  ASSERT_TRUE(outside.ok());
  EXPECT_FALSE(outside->has_value());

  // Swapped after it was located: the walk meets the link and stops.
  stdfs::rename(dir_ / "root" / "real", dir_ / "moved");
  stdfs::create_directory_symlink(dir_ / "out", dir_ / "root" / "real");
  auto swapped = root->folder(**inside, 0777);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error().code(), ELOOP);
  EXPECT_TRUE(stdfs::is_empty(dir_ / "out"));
}

// Every way into the root follows links only as far as they stay inside: a link that leads out,
// directly, through a folder, dangling, or in a loop, is refused for reads, status, renames and
// removals alike, and nothing outside is read, moved or removed.
TEST_P(FsTest, RootFolderFollowsLinksOnlyInside) {
  const stdfs::path root_path = make_root_beside_outside();
  stdfs::create_symlink(dir_ / "out" / "new.md", root_path / "dangling.md");
  stdfs::create_symlink("loop.md", root_path / "loop.md");
  stdfs::create_symlink("real.md", root_path / "relative.md");
  stdfs::create_symlink(root_path / "real.md", root_path / "absolute.md");
  stdfs::create_symlink("../../root/real.md", root_path / "sub" / "up.md");
  stdfs::create_symlink("../../out/secret.md", root_path / "sub" / "up-and-out.md");
  stdfs::create_symlink("later/new.md", root_path / "pending.md");
  stdfs::create_directory_symlink("sub", root_path / "alias");
  auto root = quillo::fs::RootFolder::open(root_path);
  ASSERT_TRUE(root.ok());

  // Paths without a link on the way, there or not, come back as written; a link anywhere on the
  // way, in the middle or last, is followed.
  struct {
    const char* path;
    const char* located;  // nullptr: leads outside
  } cases[] = {
      {"real.md", "real.md"},          {"relative.md", "real.md"},  {"absolute.md", "real.md"},
      {"sub/up.md", "real.md"},        {"pending.md", "later/new.md"}, {"missing/x.md", "missing/x.md"},
      {"leak.md", nullptr},            {"outdir/secret.md", nullptr}, {"dangling.md", nullptr},
      {"loop.md", nullptr},            {"sub/up-and-out.md", nullptr}, {"sub", "sub"},
      {"sub/missing/deeper/x.png", "sub/missing/deeper/x.png"},    {"real.md/below", "real.md/below"},
      {"alias/missing/x.png", "sub/missing/x.png"},                 {"alias/up.md", "real.md"},
      {"alias", "sub"},                {"outdir/missing/x.png", nullptr},
  };
  for (const auto& c : cases) {
    for (const stdfs::path& given : {stdfs::path(c.path), root_path / c.path}) {
      auto at = root->locate(given);
      ASSERT_TRUE(at.ok()) << given;
      if (!c.located) {
        EXPECT_FALSE(at->has_value()) << given;
        continue;
      }
      ASSERT_TRUE(at->has_value()) << given;
      EXPECT_EQ(**at, stdfs::path(c.located)) << given;
    }
  }

  auto refused = [](const auto& result) { return !result.ok() && result.error().is(ELOOP); };
  for (const char* out : {"leak.md", "outdir/secret.md", "dangling.md", "loop.md", "sub/up-and-out.md"}) {
    EXPECT_TRUE(refused(root->read_file(out))) << out;
    EXPECT_TRUE(refused(root->read_text(out))) << out;
    EXPECT_TRUE(refused(root->stat(out))) << out;
    EXPECT_TRUE(refused(root->open_file(out))) << out;
  }
  EXPECT_EQ(*root->read_file("sub/up.md"), "real");
  EXPECT_EQ(root->stat("absolute.md")->st_size, 4);
  EXPECT_EQ(root->stat("alias/up.md")->st_size, 4);
  for (const char* missing : {"sub/missing/x.png", "alias/missing/x.png", "missing/deeper/x.png"})
    EXPECT_TRUE(root->stat(missing).error().is(ENOENT)) << missing;
  EXPECT_TRUE(root->stat("real.md/below").error().is(ENOTDIR));

  // The entries themselves: a link inside is seen, moved and removed as a link; nothing is
  // reached through a folder that leads out.
  ASSERT_TRUE(root->lstat("leak.md").ok());
  EXPECT_TRUE(S_ISLNK(root->lstat("leak.md")->st_mode));
  EXPECT_TRUE(refused(root->lstat("outdir/secret.md")));
  EXPECT_TRUE(refused(root->rename_noreplace("outdir/secret.md", "stolen.md")));
  EXPECT_TRUE(refused(root->rename_noreplace("real.md", "outdir/planted.md")));
  EXPECT_TRUE(refused(root->remove("outdir/secret.md")));
  EXPECT_TRUE(root->rename_noreplace("leak.md", "sub/leak.md").ok());
  EXPECT_TRUE(S_ISLNK(root->lstat("sub/leak.md")->st_mode));
  EXPECT_TRUE(root->remove(root_path / "sub" / "leak.md").ok());
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root_path / "sub" / "leak.md")));
  auto taken = root->rename_noreplace("relative.md", "real.md");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().is(EEXIST));
  EXPECT_EQ(read(dir_ / "out" / "secret.md"), "secret");
  EXPECT_FALSE(stdfs::exists(dir_ / "out" / "planted.md"));
  EXPECT_FALSE(stdfs::exists(root_path / "stolen.md"));
}

// Opens and renames keep to the links as asked: followed only inside, never at the entry itself,
// or not at all (as the walk sees the vault), the same whether the kernel walks the path in one
// call or the object walks it.
TEST_P(FsTest, VaultEntriesOpenedAndRenamedOnlyInside) {
  const stdfs::path root_path = make_root_beside_outside();
  stdfs::create_directory_symlink(root_path / "sub", root_path / "absolute-sub");
  stdfs::create_directory_symlink("sub", root_path / "relative-sub");
  stdfs::create_symlink("../real.md", root_path / "sub" / "up.md");
  stdfs::create_symlink("../../out/secret.md", root_path / "sub" / "up-and-out.md");
  write(root_path / "sub" / "in.md", "in");
  auto root = quillo::fs::RootFolder::open(root_path);
  ASSERT_TRUE(root.ok());
  auto text = [](quillo::Result<quillo::fs::UniqueFd> fd) -> std::string {
    if (!fd) return fd.error().is(ELOOP) ? "(refused)" : "(error " + std::to_string(fd.error().code()) + ")";
    auto bytes = quillo::fs::read_all(fd->get(), quillo::fs::kReadLimit);
    return bytes ? *bytes : "(unread)";
  };
  struct {
    const char* path;
    const char* inside;    // Links::inside
    const char* not_last;  // Links::not_last
    const char* none;      // Links::none
  } cases[] = {
      {"real.md", "real", "real", "real"},
      {"sub/in.md", "in", "in", "in"},
      {"sub/up.md", "real", "(refused)", "(refused)"},
      {"relative-sub/in.md", "in", "in", "(refused)"},
      {"absolute-sub/in.md", "in", "in", "(refused)"},
      {"sub/../real.md", "real", "real", "(error 22)"},
      {"leak.md", "(refused)", "(refused)", "(refused)"},
      {"outdir/secret.md", "(refused)", "(refused)", "(refused)"},
      {"sub/up-and-out.md", "(refused)", "(refused)", "(refused)"},
      {"missing.md", "(error 2)", "(error 2)", "(error 2)"},
  };
  using quillo::fs::Links;
  for (const auto& c : cases) {
    EXPECT_EQ(text(root->open_file(c.path)), c.inside) << c.path;
    EXPECT_EQ(text(root->open_file(c.path, O_RDONLY, Links::not_last)), c.not_last) << c.path;
    EXPECT_EQ(text(root->open_file(c.path, O_RDONLY, Links::none)), c.none) << c.path;
    const stdfs::path absolute = root_path / c.path;
    EXPECT_EQ(text(root->open_file(absolute, O_RDONLY, Links::none)), c.none) << absolute;
    // The status, as of the entry itself, is a file's where the open reaches one.
    auto st = root->stat(c.path, Links::none);
    EXPECT_EQ(st.ok() && S_ISREG(st->st_mode), std::string(c.none).front() != '(') << c.path;
  }

  // A rename replaces what is there and moves a link as a link; nothing goes through a folder
  // that leads out.
  write(root_path / "new.md", "new");
  ASSERT_TRUE(root->rename("new.md", "sub/in.md").ok());
  EXPECT_EQ(read(root_path / "sub" / "in.md"), "new");
  ASSERT_TRUE(root->rename("leak.md", root_path / "sub" / "leak.md").ok());
  EXPECT_TRUE(stdfs::is_symlink(root_path / "sub" / "leak.md"));
  auto out = root->rename("real.md", "outdir/planted.md");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is(ELOOP));
  EXPECT_FALSE(stdfs::exists(dir_ / "out" / "planted.md"));
}

// A vault read takes a regular file only and never waits at the open: a FIFO (no writer will
// come) is refused at once, a folder with EISDIR.
TEST_P(FsTest, VaultReadsTakeOnlyRegularFiles) {
  stdfs::create_directories(dir_ / "root" / "sub");
  ASSERT_EQ(::mkfifo((dir_ / "root" / "pipe.md").c_str(), 0600), 0);
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  auto top = root->folder("");
  ASSERT_TRUE(top.ok());
  using quillo::fs::Links;
  const std::vector<std::pair<const char*, quillo::Status>> fifo = {
      {"root file", failure_of(root->read_file("pipe.md"))},
      {"root text", failure_of(root->read_text("pipe.md", Links::none))},
      {"folder file", failure_of(top->read_file("pipe.md"))},
      {"folder text", failure_of(top->read_text("pipe.md"))},
  };
  for (const auto& [what, s] : fifo) {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_TRUE(s.error().is(EINVAL)) << what;
  }
  auto folder = root->read_file("sub");
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is(EISDIR));
  // A sparse file claiming more than the read limit is refused from its size, unread.
  write(dir_ / "root" / "huge.md", "x");
  stdfs::resize_file(dir_ / "root" / "huge.md", std::uintmax_t{200} << 30);
  for (const auto& s : {failure_of(root->read_text("huge.md")), failure_of(top->read_file("huge.md"))}) {
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(EFBIG));
  }
  // Files outside any vault (settings, ignore files above the vault) are read the same way.
  const std::vector<std::pair<const char*, int>> by_path = {
      {"pipe.md", EINVAL}, {"huge.md", EFBIG}, {"sub", EISDIR}};
  for (const auto& [name, err] : by_path) {
    const auto s = failure_of(quillo::fs::read_file(dir_ / "root" / name));
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_TRUE(s.error().is(err)) << name;
  }
}

// A folder given by the user, resolved as realpath resolves it.
TEST_P(FsTest, ResolveFolderFollowsEveryLink) {
  stdfs::create_directories(dir_ / "real");
  write(dir_ / "file", "f");
  stdfs::create_directory_symlink(dir_ / "real", dir_ / "alias");
  const stdfs::path canonical = stdfs::canonical(dir_);
  auto folder = quillo::fs::resolve_folder(dir_ / "alias");
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->path, canonical / "real");
  EXPECT_TRUE(folder->is_folder);
  auto file = quillo::fs::resolve_folder(dir_ / "file");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->path, canonical / "file");
  EXPECT_FALSE(file->is_folder);
  for (const stdfs::path& bad : {stdfs::path(), dir_ / "missing", dir_ / "file" / "below"}) {
    auto r = quillo::fs::resolve_folder(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(r.error().is(bad.empty() || bad.filename() == "missing" ? ENOENT : ENOTDIR)) << bad;
  }
}

// The root given as a link, or as anything but a folder, is refused by open_exact.
TEST_P(FsTest, RootFolderOpenExactTakesOnlyAFolder) {
  stdfs::create_directories(dir_ / "root");
  stdfs::create_directory_symlink(dir_ / "root", dir_ / "alias");
  write(dir_ / "file", "x");
  struct {
    const char* name;
    int error;
  } cases[] = {{"root", 0}, {"alias", ELOOP}, {"file", ENOTDIR}, {"missing", ENOENT}};
  for (const auto& c : cases) {
    auto r = quillo::fs::RootFolder::open_exact(dir_ / c.name);
    EXPECT_EQ(r.ok() ? 0 : r.error().code(), c.error) << c.name;
    if (r.ok()) {
      EXPECT_EQ(r->path(), dir_ / c.name);
    }
  }
}

// A folder below the root reaches only its own entries: a name that would step out of it is
// refused with EINVAL by every operation, whatever exists there, and nothing is touched.
TEST_P(FsTest, FolderTakesOnlyItsOwnNames) {
  stdfs::create_directories(dir_ / "root" / "sub");
  write(dir_ / "root" / "sub" / "a.md", "a");
  write(dir_ / "root" / "top.md", "top");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  auto sub = root->folder("sub");
  ASSERT_TRUE(sub.ok());
  using quillo::fs::Folder;
  struct {
    const char* what;
    std::function<quillo::Status(const Folder&, const std::string&)> run;
  } ops[] = {
      {"stat", [](const Folder& f, const std::string& n) { return failure_of(f.stat(n, true)); }},
      {"lstat", [](const Folder& f, const std::string& n) { return failure_of(f.stat(n, false)); }},
      {"open", [](const Folder& f, const std::string& n) { return failure_of(f.open(n, O_RDONLY)); }},
      {"create", [](const Folder& f, const std::string& n) { return failure_of(f.open(n, O_WRONLY | O_CREAT)); }},
      {"read", [](const Folder& f, const std::string& n) { return failure_of(f.read_file(n)); }},
      {"unlink", [](const Folder& f, const std::string& n) { return f.unlink(n); }},
      {"link from", [](const Folder& f, const std::string& n) { return f.link(n, f, "b.md"); }},
      {"link to", [](const Folder& f, const std::string& n) { return f.link("a.md", f, n); }},
      {"rename from", [](const Folder& f, const std::string& n) { return f.rename(n, f, "b.md"); }},
      {"rename to", [](const Folder& f, const std::string& n) { return f.rename("a.md", f, n); }},
      {"no-replace to", [](const Folder& f, const std::string& n) { return f.rename_noreplace("a.md", f, n); }},
  };
  const std::vector<std::string> names = {"..", "../top.md", "x/../../top.md", "/etc/passwd", std::string("a.md\0x", 6)};
  for (const std::string& name : names) {
    for (const auto& op : ops) {
      const quillo::Status s = op.run(*sub, name);
      ASSERT_FALSE(s.ok()) << op.what << " " << name;
      EXPECT_EQ(s.error().code(), EINVAL) << op.what << " " << name;
    }
  }
  EXPECT_EQ(read(dir_ / "root" / "sub" / "a.md"), "a");
  EXPECT_EQ(read(dir_ / "root" / "top.md"), "top");
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "sub" / "b.md"));

  for (const char* rel : {"..", "sub/..", "/sub"}) {
    auto up = root->folder(rel);
    ASSERT_FALSE(up.ok()) << rel;
    EXPECT_EQ(up.error().code(), EINVAL) << rel;
  }
}

// A link in the folder is the entry itself: seen, linked, moved and removed as a link, opened
// only when the caller follows it; a missing entry fails with ENOENT as its code.
TEST_P(FsTest, FolderNeverFollowsALinkUnasked) {
  stdfs::create_directories(dir_ / "root" / "sub");
  stdfs::create_directories(dir_ / "out");
  write(dir_ / "out" / "secret.md", "secret");
  write(dir_ / "root" / "sub" / "a.md", "a");
  stdfs::create_symlink(dir_ / "out" / "secret.md", dir_ / "root" / "sub" / "leak.md");
  stdfs::create_directory_symlink(dir_ / "out", dir_ / "root" / "outdir");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  auto sub = root->folder("sub");
  ASSERT_TRUE(sub.ok());

  auto entry = sub->stat("leak.md", false);
  ASSERT_TRUE(entry.ok());
  EXPECT_TRUE(S_ISLNK(entry->st_mode));
  auto opened = sub->open("leak.md", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().code(), ELOOP);
  auto read_through = sub->read_text("leak.md");
  ASSERT_FALSE(read_through.ok());
  EXPECT_EQ(read_through.error().code(), ELOOP);
  auto through = root->folder("outdir");
  ASSERT_FALSE(through.ok());
  EXPECT_EQ(through.error().code(), ELOOP);

  ASSERT_TRUE(sub->link("leak.md", *sub, "leak2.md").ok());
  EXPECT_EQ(stdfs::symlink_status(dir_ / "root" / "sub" / "leak2.md").type(), stdfs::file_type::symlink);
  ASSERT_TRUE(sub->rename_noreplace("leak2.md", *sub, "moved.md").ok());
  ASSERT_TRUE(sub->unlink("moved.md").ok());
  ASSERT_TRUE(sub->unlink("leak.md").ok());
  EXPECT_EQ(read(dir_ / "out" / "secret.md"), "secret");

  auto made = sub->open("new.md", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_TRUE(made.ok());
  auto again = sub->open("new.md", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().code(), EEXIST);
  auto taken = sub->rename_noreplace("new.md", *sub, "a.md");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().code(), EEXIST);
  ASSERT_TRUE(sub->rename("new.md", *sub, "a.md").ok());
  EXPECT_EQ(read(dir_ / "root" / "sub" / "a.md"), "");

  auto names = sub->list();
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, std::vector<std::string>{"a.md"});

  // Kinds come with the listing, of the entry itself.
  ASSERT_EQ(::mkfifo((dir_ / "root" / "sub" / "pipe").c_str(), 0600), 0);
  stdfs::create_directory(dir_ / "root" / "sub" / "inner");
  stdfs::create_symlink("a.md", dir_ / "root" / "sub" / "alias.md");
  auto entries = sub->list_entries();
  ASSERT_TRUE(entries.ok());
  std::map<std::string, quillo::fs::Folder::Kind> kinds;
  for (const auto& e : *entries) kinds[e.name] = e.kind;
  using Kind = quillo::fs::Folder::Kind;
  EXPECT_EQ(kinds, (std::map<std::string, Kind>{
                       {"a.md", Kind::file}, {"alias.md", Kind::link}, {"inner", Kind::folder}, {"pipe", Kind::other}}));
  stdfs::remove(dir_ / "root" / "sub" / "pipe");
  stdfs::remove(dir_ / "root" / "sub" / "inner");
  stdfs::remove(dir_ / "root" / "sub" / "alias.md");

  const std::vector<std::pair<const char*, quillo::Status>> missing = {
      {"stat", failure_of(sub->stat("gone.md", false))},
      {"open", failure_of(sub->open("gone.md", O_RDONLY))},
      {"read", failure_of(sub->read_file("gone.md"))},
      {"unlink", sub->unlink("gone.md")},
      {"link", sub->link("gone.md", *sub, "x.md")},
      {"rename", sub->rename("gone.md", *sub, "x.md")},
      {"no-replace", sub->rename_noreplace("gone.md", *sub, "x.md")},
      {"folder", failure_of(root->folder("sub/gone"))},
      {"path", failure_of(quillo::fs::Folder::open_path(dir_ / "gone"))},
  };
  for (const auto& [what, s] : missing) {
    ASSERT_FALSE(s.ok()) << what;
    EXPECT_TRUE(s.error().is(ENOENT)) << what;
  }
}

// A file opened as a regular one is handed back open, with the status of its own descriptor,
// or refused at once: a FIFO, a folder, one over the limit asked for, a link where none is followed.
TEST_P(FsTest, OpenRegularHandsBackOnlyARegularFileWithItsStatus) {
  stdfs::create_directories(dir_ / "root" / "sub");
  write(dir_ / "root" / "sub" / "ten.md", "0123456789");
  ASSERT_EQ(::mkfifo((dir_ / "root" / "sub" / "pipe.md").c_str(), 0600), 0);
  stdfs::create_symlink("ten.md", dir_ / "root" / "sub" / "alias.md");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  auto sub = root->folder("sub");
  ASSERT_TRUE(sub.ok());
  using quillo::fs::Links;
  struct {
    const char* name;
    uint64_t limit;
    int err;  // 0: opened
  } cases[] = {
      {"ten.md", quillo::fs::kAnySize, 0}, {"ten.md", 10, 0},      {"ten.md", 9, EFBIG}, {"pipe.md", quillo::fs::kAnySize, EINVAL},
      {"alias.md", 10, ELOOP},             {"missing.md", 10, ENOENT},
  };
  auto check = [](quillo::Result<quillo::fs::RegularFile> got, int err, const std::string& what) {
    if (err != 0) {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_TRUE(got.error().is(err)) << what << ": " << got.error().to_string();
      return;
    }
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().to_string();
    EXPECT_EQ(got->status.st_size, 10) << what;
    struct stat own;
    ASSERT_EQ(::fstat(got->fd.get(), &own), 0);
    EXPECT_EQ(own.st_ino, got->status.st_ino) << what;
    EXPECT_NE(::fcntl(got->fd.get(), F_GETFL) & O_NONBLOCK, 0) << what;
    auto text = quillo::fs::read_all(got->fd.get(), 10);
    ASSERT_TRUE(text.ok()) << what;
    EXPECT_EQ(*text, "0123456789") << what;
  };
  for (const auto& c : cases) {
    check(sub->open_regular(c.name, c.limit), c.err, std::string("folder ") + c.name);
    check(root->open_regular(stdfs::path("sub") / c.name, Links::not_last, c.limit), c.err, std::string("root ") + c.name);
  }
  // Followed where asked: the link's target is what opens.
  check(root->open_regular("sub/alias.md"), 0, "root, links inside");
  check(sub->open_regular("alias.md", 10, 0), 0, "folder, link followed");
  auto folder = root->open_regular("sub");
  ASSERT_FALSE(folder.ok());
  EXPECT_TRUE(folder.error().is(EISDIR));
  // A sparse file far beyond memory is refused from its size.
  write(dir_ / "root" / "huge.md", "x");
  stdfs::resize_file(dir_ / "root" / "huge.md", std::uintmax_t{200} << 30);
  auto huge = root->open_regular("huge.md");
  ASSERT_FALSE(huge.ok());
  EXPECT_TRUE(huge.error().is(EFBIG));
}

// Positioned reads and writes take and give every byte asked for wherever the descriptor's own
// offset stands; a read stops short only where the file ends.
TEST_P(FsTest, PositionedReadsAndWritesTakeEveryByte) {
  quillo::fs::UniqueFd fd(::open((dir_ / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(quillo::fs::write_full_at(fd.get(), "hello world", 0).ok());
  ASSERT_TRUE(quillo::fs::write_full_at(fd.get(), "W", 6).ok());
  // Beyond the end: the gap reads as zeros.
  ASSERT_TRUE(quillo::fs::write_full_at(fd.get(), "!", 13).ok());
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  struct {
    uint64_t offset;
    size_t size;
    std::string want;
  } cases[] = {
      {0, 14, std::string("hello World\0\0!", 14)},
      {6, 5, "World"},
      {10, 100, std::string("d\0\0!", 4)},
      {14, 10, ""},
      {1000, 10, ""},
  };
  for (const auto& c : cases) {
    std::string buf(c.size, '\x7f');
    auto got = quillo::fs::read_full_at(fd.get(), std::span<char>(buf), c.offset);
    ASSERT_TRUE(got.ok()) << c.offset;
    EXPECT_EQ(buf.substr(0, *got), c.want) << c.offset;
  }
  // A descriptor without positions (a pipe) fails, never writes at its own offset instead.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  quillo::fs::UniqueFd in(p[0]), out(p[1]);
  auto piped = quillo::fs::write_full_at(out.get(), "x", 0);
  ASSERT_FALSE(piped.ok());
  EXPECT_TRUE(piped.error().is(ESPIPE));
  char c;
  auto read_piped = quillo::fs::read_full_at(in.get(), std::span<char>(&c, 1), 0);
  ASSERT_FALSE(read_piped.ok());
  EXPECT_TRUE(read_piped.error().is(ESPIPE));
}

// Whether a file holds exactly some bytes: the same length and every byte, read from the start
// whatever the descriptor's offset; a file of another kind never does.
TEST_P(FsTest, HoldsExactlyComparesEveryByte) {
  const std::string big(200000, 'b');
  struct {
    std::string on_disk;
    std::string asked;
    bool same;
  } cases[] = {
      {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
      {"ab", "abc", false}, {big, big, true},     {big, big.substr(1) + "c", false},
  };
  for (const auto& c : cases) {
    write(dir_ / "f", c.on_disk);
    quillo::fs::UniqueFd fd(::open((dir_ / "f").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(::lseek(fd.get(), 0, SEEK_END), static_cast<off_t>(c.on_disk.size()));
    auto same = quillo::fs::holds_exactly(fd.get(), c.asked);
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(*same, c.same) << c.on_disk.size() << " against " << c.asked.size();
  }
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  quillo::fs::UniqueFd in(p[0]), out(p[1]);
  auto piped = quillo::fs::holds_exactly(in.get(), "");
  ASSERT_TRUE(piped.ok());
  EXPECT_FALSE(*piped);
}

// A file below a vault path longer than the kernel takes whole (PATH_MAX), each name of which
// fits, is reached all the same: folder by folder where one call cannot.
TEST_P(FsTest, EntriesBelowAPathOverPathMaxAreReached) {
  stdfs::create_directories(dir_ / "root");
  auto root = quillo::fs::RootFolder::open(dir_ / "root");
  ASSERT_TRUE(root.ok());
  const stdfs::path rel = quillo::test_support::path_over_path_max();
  quillo::test_support::write_file_below(dir_ / "root", rel / "deep.md", "deep");
  using quillo::fs::Links;
  for (Links links : {Links::inside, Links::not_last, Links::none}) {
    const int l = static_cast<int>(links);
    auto text = root->read_text(rel / "deep.md", links);
    ASSERT_TRUE(text.ok()) << l << ": " << text.error().to_string();
    EXPECT_EQ(*text, "deep");
    auto st = root->stat(rel / "deep.md", links);
    ASSERT_TRUE(st.ok()) << l << ": " << st.error().to_string();
    EXPECT_EQ(st->st_size, 4);
    auto folder = root->folder(rel, std::nullopt, links);
    ASSERT_TRUE(folder.ok()) << l << ": " << folder.error().to_string();
    auto here = root->locate(rel / "deep.md");
    ASSERT_TRUE(here.ok() && *here);
    EXPECT_EQ(**here, rel / "deep.md");
    auto missing = root->open_regular(rel / "gone.md", links);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ENOENT)) << l << ": " << missing.error().to_string();
  }
  ASSERT_TRUE(root->rename(rel / "deep.md", rel / "moved.md").ok());
  ASSERT_TRUE(root->remove(rel / "moved.md").ok());
}

#if defined(__x86_64__) && defined(SYS_openat2)
// Calls of openat2 the kernel was asked for, each answered "no such call" as a kernel without it
// answers, in a process whose filter traps them.
volatile sig_atomic_t openat2_asked = 0;

void answer_no_openat2(int, siginfo_t*, void* context) {
  openat2_asked = openat2_asked + 1;
  static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
}

// In a child, with openat2 trapped: opens a vault and reads, stats and opens files below it; the
// exit status is the number of openat2 calls made, or 100 when the work failed.
int calls_without_openat2(const stdfs::path& root_path, Walk walk) {
  const pid_t child = ::fork();
  if (child == 0) {
    quillo::fs::set_kernel_walks(walk == Walk::kernel);
    struct sigaction sa {};
    sa.sa_sigaction = answer_no_openat2;
    sa.sa_flags = SA_SIGINFO;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    if (::sigaction(SIGSYS, &sa, nullptr) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      ::_exit(101);
    auto root = quillo::fs::RootFolder::open(root_path);
    if (!root) ::_exit(100);
    for (int i = 0; i < 4; ++i) {
      auto text = root->read_text("sub/deeper/note.md");
      auto st = root->stat("sub/deeper/note.md");
      auto folder = root->folder("sub/deeper");
      auto none = root->open_regular("sub/deeper/note.md", quillo::fs::Links::none);
      if (!text || *text != "note" || !st || !folder || !none) ::_exit(100);
    }
    ::_exit(openat2_asked);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

// Where the kernel has no openat2, its answer is remembered: one call asks, every other walk goes
// folder by folder at once; with kernel walks off, it is never asked.
TEST_P(FsTest, AKernelWithoutOneCallWalksIsAskedOnce) {
#if defined(__x86_64__) && defined(SYS_openat2)
  write(dir_ / "root" / "sub" / "deeper" / "note.md", "note");
  const int asked = calls_without_openat2(dir_ / "root", GetParam());
  if (asked == 101) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(asked, GetParam() == Walk::kernel ? 1 : 0);
#else
  GTEST_SKIP() << "the trap that stands in for a kernel without openat2 is written for x86-64 Linux";
#endif
}

INSTANTIATE_TEST_SUITE_P(Walks, FsTest, ::testing::Values(Walk::kernel, Walk::by_folder),
                         [](const ::testing::TestParamInfo<Walk>& info) {
                           return info.param == Walk::kernel ? "Kernel" : "ByFolder";
                         });

// One "is below" test for path texts: whole components, empty ones ignored, and an absolute
// path never below a relative base.
TEST(IsWithin, ComparesWholeComponents) {
  struct {
    const char* path;
    const char* base;
    bool within;
  } cases[] = {
      {"/v", "/v", true},     {"/v/a", "/v", true},   {"/v/a", "/v/", true},  {"/v//a", "/v", true},
      {"/v/", "/v", true},    {"/v", "/v/", true},    {"/vx", "/v", false},   {"/v", "/v/a", false},
      {"/x", "/", true},      {"a/b", "a", true},     {"a", "", true},        {"", "", true},
      {"/a", "", false},      {"a", "/a", false},     {"/a", "a", false},     {"/v/../x", "/v", true},
  };
  for (const auto& c : cases) EXPECT_EQ(quillo::fs::is_within(c.path, c.base), c.within) << c.path << " " << c.base;
}

// Prefixes compare whole components, and empty components (doubled or trailing slashes) do not
// count; nothing is resolved on disk.
TEST(RelativeUnder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* base;
    const char* rest;  // nullptr: not under
  } cases[] = {
      {"/v/a/b.md", "/v", "a/b.md"},   {"/v/a/b.md", "/v/", "a/b.md"},  {"/v//a/b.md", "/v", "a/b.md"},
      {"/v", "/v", ""},                {"/vx/a.md", "/v", nullptr},     {"/v/../x.md", "/v", "../x.md"},
      {"rel/a.md", "rel", "a.md"},     {"/a.md", "/v", nullptr},
  };
  for (const auto& c : cases) {
    auto r = quillo::fs::relative_under(c.path, c.base);
    if (!c.rest) {
      EXPECT_FALSE(r) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path;
      EXPECT_EQ(r->string(), c.rest) << c.path;
    }
  }
}

}  // namespace
