// Finding the images that notes show: resolution inside the vault, the supported types, skipped
// kinds counted once, remembered scans of unchanged notes, and the streamed content hash.

#include "../embeddings/image_discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

#include "quillo/images/limits.hpp"

#include "quillo/base/fs.hpp"
#include "quillo/embeddings/status.hpp"
#include "quillo/filesystem/hash.hpp"
#include "embedding_fixture.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;
using quillo::test_support::TestHome;
using quillo::test_support::write_file;

using embedding_test::entry;

// Where the vault folder leads, as the vault object resolves it.
fs::path resolved(const fs::path& v) { return quillo::fs::resolve_folder(v).value().path; }

// The hash of a file in the test home, the home taken as the vault.
Result<std::string> image_sha256(const fs::path& path) {
  auto home = quillo::fs::RootFolder::open(path.parent_path());
  if (!home) return std::move(home).error();
  return embeddings::image_sha256(path, *home);
}

TEST(ImageDiscovery, TypesAndKinds) {
  struct Case {
    const char* name;
    std::optional<std::string_view> mime;
    const char* kind;
  } cases[] = {
      {"a.png", "image/png", "PNG"},   {"a.JPG", "image/jpeg", "JPG"},
      {"a.jpeg", "image/jpeg", "JPEG"}, {"a.WebP", "image/webp", "WEBP"},
      {"a.gif", std::nullopt, "GIF"},  {"noext", std::nullopt, "unknown format"},
      {".png", std::nullopt, "unknown format"}, {"a.b\xff", std::nullopt, "unknown format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image_mime_type(c.name), c.mime) << c.name;
    EXPECT_EQ(unsupported_image_kind(c.name), c.kind) << c.name;
  }
}

TEST(ImageDiscovery, CandidatesFromNotes) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  write_file(v / "images" / "a.png", "png");
  write_file(v / "photo.JPG", "jpg");
  write_file(v / "anim.gif", "gif");
  write_file(v / "blob", "x");
  write_file(v / "n1.md", "![[a.png]] and again ![](images/a.png)\n![[anim.gif]]\n![](blob)\n![[missing.png]]");
  write_file(v / "n0.md", "![[photo.JPG]]\n![[a.png]]\n![[anim.gif]]\n![](blob)");
  quillo::test_support::set_mtime(v / "photo.JPG", 1700000000, 5);
  EmbeddingStatusState status;
  NoteScanMap scans;
  // Run order: n1 first, then n0.
  auto c = collect_image_candidates({entry(v / "n1.md", 2), entry(v / "n0.md", 1)}, v, scans, status);
  fs::path root = resolved(v);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].path, root / "images" / "a.png");
  EXPECT_EQ(c[0].mime_type, "image/png");
  EXPECT_EQ(c[0].size_bytes, 3u);
  // Both notes, in byte order, once each.
  EXPECT_EQ(c[0].note_paths, (std::vector<std::string>{(v / "n0.md").string(), (v / "n1.md").string()}));
  EXPECT_EQ(c[1].path, root / "photo.JPG");
  EXPECT_EQ(c[1].mime_type, "image/jpeg");
  EXPECT_EQ(c[1].mtime_ns, uint128(1700000000) * 1000000000u + 5);
  auto s = status.snapshot();
  // Each skipped file counted once although two notes show it.
  EXPECT_EQ(s.unsupported_images, (std::map<std::string, uint64_t>{{"GIF", 1}, {"unknown format", 1}}));
  EXPECT_TRUE(s.issues.empty());
  EXPECT_EQ(s.notes_scanned, 2u);
  EXPECT_EQ(s.scanned_notes, (std::vector<std::string>{"n1.md", "n0.md"}));
  EXPECT_EQ(scans[(v / "n1.md").string()].image_paths.size(), 3u);
}

// A note is read as the walk reaches it: one through a folder that leads out of the vault, or a
// FIFO in a note's place, is not read (and holds nothing up), so the images an outside note
// names are never looked at.
TEST(ImageDiscovery, ReadsNoNoteThroughALinkNorFromAFifo) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  write_file(v / "in.png", "png");
  write_file(v / "a.md", "no images");
  write_file(home.dir() / "outside" / "secret.md", "![](../in.png)");
  fs::create_directory_symlink(home.dir() / "outside", v / "sw");
  ASSERT_EQ(::mkfifo((v / "pipe.md").c_str(), 0600), 0);
  EmbeddingStatusState status;
  NoteScanMap scans;
  auto c = collect_image_candidates({entry(v / "sw" / "secret.md", 1), entry(v / "pipe.md", 1), entry(v / "a.md", 1)},
                                    v, scans, status);
  EXPECT_TRUE(c.empty());
  std::vector<std::pair<std::string, std::string>> issues;
  for (const auto& i : status.snapshot().issues) issues.emplace_back(i.label, i.message);
  const std::string unread = "Could not read note for image embedding discovery";
  EXPECT_EQ(issues, (std::vector<std::pair<std::string, std::string>>{{(v / "sw" / "secret.md").string(), unread},
                                                                       {(v / "pipe.md").string(), unread}}));
}

TEST(ImageDiscovery, UnchangedNotesReuseTheirScan) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  write_file(v / "a.png", "png");
  write_file(v / "n.md", "![[a.png]]");
  EmbeddingStatusState status;
  NoteScanMap scans;
  scans["gone.md"] = NoteScan{1, {}};
  ASSERT_EQ(collect_image_candidates({entry(v / "n.md", 4)}, v, scans, status).size(), 1u);
  EXPECT_FALSE(scans.contains("gone.md"));

  // The image is deleted; the note's stamp is unchanged, so its remembered path is reported.
  fs::remove(v / "a.png");
  EmbeddingStatusState again;
  EXPECT_TRUE(collect_image_candidates({entry(v / "n.md", 4)}, v, scans, again).empty());
  auto issues = again.snapshot().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].label, (resolved(v) / "a.png").string());
  EXPECT_EQ(issues[0].message, "Could not read image metadata");

  // Re-read once the stamp moves: the reference no longer resolves and nothing is reported.
  EmbeddingStatusState third;
  EXPECT_TRUE(collect_image_candidates({entry(v / "n.md", 5)}, v, scans, third).empty());
  EXPECT_TRUE(third.snapshot().issues.empty());
}

TEST(ImageDiscovery, UnreadableNoteIsReportedAndScannedAgain) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  fs::create_directories(v);
  EmbeddingStatusState status;
  NoteScanMap scans;
  scans[(v / "gone.md").string()] = NoteScan{1, {}};
  collect_image_candidates({entry(v / "gone.md", 2)}, v, scans, status);
  auto s = status.snapshot();
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0].label, (v / "gone.md").string());
  EXPECT_EQ(s.issues[0].message, "Could not read note for image embedding discovery");
  EXPECT_EQ(s.notes_scanned, 1u);
  EXPECT_TRUE(scans.empty());
}

TEST(ImageDiscovery, ReferencesOutsideTheVaultAreNotFound) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  write_file(home.dir() / "outside.png", "png");
  fs::create_directories(v);
  fs::create_symlink(home.dir() / "outside.png", v / "link.png");
  write_file(v / "n.md", "![[link.png]]\n![](../outside.png)");
  EmbeddingStatusState status;
  NoteScanMap scans;
  EXPECT_TRUE(collect_image_candidates({entry(v / "n.md", 1)}, v, scans, status).empty());
}

TEST(ImageDiscovery, Sha256OfTheFile) {
  TestHome home;
  std::string big(300000, 'q');
  write_file(home.dir() / "big.png", big);
  auto found = image_sha256(home.dir() / "big.png");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, filesystem::hash(big));
  auto missing = image_sha256(home.dir() / "none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

TEST(ImageDiscovery, OnlyRegularFilesBecomeCandidates) {
  TestHome home;
  fs::path v = home.dir() / "vault";
  fs::create_directories(v / "images");
  write_file(v / "images" / "ok.png", "png");
  ASSERT_EQ(::mkfifo((v / "images" / "fifo.png").c_str(), 0600), 0);
  fs::create_directories(v / "folder.png");
  // A character device (as /dev/zero, endless) where the system lets us make one.
  const bool device = ::mknod((v / "images" / "zero.png").c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  write_file(v / "n.md", "![[fifo.png]] ![[zero.png]] ![[ok.png]] ![](folder.png)");
  EmbeddingStatusState status;
  NoteScanMap scans;
  auto c = collect_image_candidates({entry(v / "n.md", 1)}, v, scans, status);
  fs::path root = resolved(v);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].path, root / "images" / "ok.png");
  std::vector<std::pair<std::string, std::string>> issues;
  for (const auto& i : status.snapshot().issues) issues.emplace_back(i.label, i.message);
  std::vector<std::pair<std::string, std::string>> want;
  for (fs::path p : {root / "images" / "fifo.png", root / "images" / "zero.png", root / "folder.png"}) {
    if (p.filename() == "zero.png" && !device) continue;
    want.emplace_back(p.string(), p.string() + " is not a regular file.");
  }
  EXPECT_EQ(issues, want);
}

TEST(ImageDiscovery, Sha256ReadsOnlyRegularFilesWithinTheBound) {
  TestHome home;
  // A FIFO with no writer: opening it for reading must not wait for one.
  fs::path fifo = home.dir() / "fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_fifo = image_sha256(fifo);
  ASSERT_FALSE(from_fifo);
  EXPECT_EQ(from_fifo.error().to_string(), fifo.string() + " is not a regular file.");
  EXPECT_TRUE(from_fifo.error().is(EINVAL));

  // A link is not followed.
  write_file(home.dir() / "real.png", "png");
  fs::create_symlink(home.dir() / "real.png", home.dir() / "link.png");
  auto from_link = image_sha256(home.dir() / "link.png");
  ASSERT_FALSE(from_link);
  EXPECT_TRUE(from_link.error().is(ELOOP));

  // Nor is a folder link that leads out of the vault, while one that stays inside is.
  const fs::path vault = home.dir() / "vault";
  fs::create_directories(vault / "images");
  write_file(vault / "images" / "in.png", "png");
  fs::create_directory_symlink(home.dir(), vault / "out");
  fs::create_directory_symlink("images", vault / "alias");
  auto opened = quillo::fs::RootFolder::open(vault);
  ASSERT_TRUE(opened);
  auto through_out = embeddings::image_sha256(vault / "out" / "real.png", *opened);
  ASSERT_FALSE(through_out);
  EXPECT_TRUE(through_out.error().is(ELOOP));
  auto through_alias = embeddings::image_sha256(vault / "alias" / "in.png", *opened);
  ASSERT_TRUE(through_alias) << through_alias.error().to_string();
  EXPECT_EQ(*through_alias, filesystem::hash("png"));

  // A sparse file one byte over the bound is refused as the helper refuses it, without reading it.
  fs::path huge = home.dir() / "huge.png";
  write_file(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t(images::kMaxImageFileBytes + 1)), 0);
  auto from_huge = image_sha256(huge);
  ASSERT_FALSE(from_huge);
  EXPECT_TRUE(from_huge.error().is(EFBIG));
  EXPECT_EQ(from_huge.error().to_string(), "Embedding " + huge.string() + " failed: decoding " + huge.string() +
                                               ": image file is larger than the limit of 536870912 bytes.");
}

// A vault of a few hundred notes, read on the workers, gives what reading the notes one after
// the other in run order gives: candidates in order of first appearance, each skipped kind and
// each issue once and in order; and again on a second run where only some notes are read again.
TEST(ImageDiscovery, ManyNotesAsOneAfterTheOther) {
  TestHome home;
  const fs::path v = home.dir() / "vault";
  constexpr size_t kNotes = 300;
  const bool root_reads_all = ::geteuid() == 0;  // root reads a file of mode 000
  auto note = [&](size_t i) { return (v / "n") += std::to_string(i) + ".md"; };
  auto unreadable = [&](size_t i) { return i == 13 || i == 163 || (i == 113 && !root_reads_all); };
  // What note i shows in the given round, in order: paths below the vault.
  auto refs = [](size_t i, int round) {
    std::vector<std::string> r;
    if (i % 4 == 3) return r;  // no image at all
    r = {"images/own" + std::to_string(i) + ".png", "shared" + std::to_string(i % 10) + ".jpg"};
    if (round == 2 && i % 3 == 0) std::swap(r[0], r[1]), r.push_back("extra" + std::to_string(i % 5) + ".webp");
    if (i % 25 == 0) r.push_back("anim" + std::to_string(i / 25 % 4) + ".gif");
    if (i % 100 == 7) r.push_back("images/fifo" + std::to_string(i / 100) + ".png");
    return r;
  };
  auto write_notes = [&](int round) {
    for (size_t i = 0; i < kNotes; ++i) {
      if (i == 13 || (round == 2 && i % 3 != 0)) continue;  // 13 is missing
      if (i == 163) {
        fs::create_directories(note(i));
        continue;
      }
      std::string text = "note " + std::to_string(i) + "\n";
      for (const auto& r : refs(i, round)) text += "text ![[" + fs::path(r).filename().string() + "]] more\n";
      write_file(note(i), text);
      if (i == 113 && !root_reads_all) ::chmod(note(i).c_str(), 0);
    }
  };
  for (size_t i = 0; i < kNotes; ++i) write_file(v / "images" / ("own" + std::to_string(i) + ".png"), "png");
  for (size_t j = 0; j < 10; ++j) write_file(v / ("shared" + std::to_string(j) + ".jpg"), "jpg");
  for (size_t j = 0; j < 5; ++j) write_file(v / ("extra" + std::to_string(j) + ".webp"), "webp");
  for (size_t j = 0; j < 4; ++j) write_file(v / ("anim" + std::to_string(j) + ".gif"), "gif");
  for (size_t j = 0; j < 3; ++j) ASSERT_EQ(::mkfifo((v / "images" / ("fifo" + std::to_string(j) + ".png")).c_str(), 0600), 0);
  const fs::path root = resolved(v);

  // Everything a run leaves, as text: the candidates, then the status.
  auto describe = [](const std::vector<ImageAssetCandidate>& candidates, const EmbeddingStatus& s) {
    std::ostringstream o;
    for (const auto& c : candidates) {
      o << c.path.string() << ' ' << c.mime_type << ' ' << c.size_bytes << ':';
      for (const auto& n : c.note_paths) o << ' ' << n;
      o << '\n';
    }
    for (const auto& i : s.issues) o << "issue " << i.label << ": " << i.message << '\n';
    for (const auto& [kind, n] : s.unsupported_images) o << "kind " << kind << ' ' << n << '\n';
    o << "scanned " << s.notes_scanned << ':';
    for (const auto& n : s.scanned_notes) o << ' ' << n;
    o << "\ncurrent " << s.current_note.value_or("-") << '\n';
    return o.str();
  };
  std::vector<size_t> order;
  for (size_t k = 0; k < kNotes; ++k) order.push_back(k * 37 % kNotes);  // run order is not path order
  // The notes taken one after the other, by hand.
  auto expected = [&](int round) {
    std::vector<ImageAssetCandidate> want;
    std::map<fs::path, std::optional<size_t>> seen;
    EmbeddingStatus s;
    for (size_t i : order) {
      const std::string n = note(i).string();
      s.notes_scanned++;
      if (s.scanned_notes.size() < 8) s.scanned_notes.push_back(note(i).filename().string());
      s.current_note = note(i).filename().string();
      if (unreadable(i)) {
        s.issues.push_back({n, "Could not read note for image embedding discovery"});
        continue;
      }
      for (const auto& r : refs(i, round)) {
        const fs::path p = root / r;
        auto [at, fresh] = seen.try_emplace(p);
        if (!fresh) {
          if (at->second) want[*at->second].note_paths.push_back(n);
        } else if (p.extension() == ".gif") {
          s.unsupported_images["GIF"]++;
        } else if (r.find("fifo") != std::string::npos) {
          s.issues.push_back({p.string(), p.string() + " is not a regular file."});
        } else {
          at->second = want.size();
          want.push_back({p, std::string(*image_mime_type(p)), fs::file_size(p), 0, {n}});
        }
      }
    }
    for (auto& c : want) std::sort(c.note_paths.begin(), c.note_paths.end());
    EXPECT_LE(s.issues.size(), 8u);  // all kept
    return describe(want, s);
  };

  NoteScanMap scans;
  for (int round : {1, 2}) {
    write_notes(round);
    std::vector<vault_index::IndexedEntry> entries;
    for (size_t i : order) entries.push_back(entry(note(i), round == 2 && i % 3 == 0 ? 2 : 1));
    EmbeddingStatusState status;
    auto got = collect_image_candidates(entries, v, scans, status);
    EXPECT_EQ(describe(got, status.snapshot()), expected(round)) << "round " << round;
    for (size_t i = 0; i < kNotes; ++i) EXPECT_EQ(scans.contains(note(i).string()), !unreadable(i)) << i;
  }
}

// A run over notes that are current and show no image records them as scanned together, yet
// the status reads as if each had been taken in turn: every note counted, the first eight kept in
// run order, the last one current; one note in between that shows an image still gives it.
TEST(ImageDiscovery, CurrentNotesWithoutImagesCountAsTakenOneByOne) {
  TestHome home;
  const fs::path v = home.dir() / "vault";
  constexpr size_t kNotes = 5000, kShowing = 4500;
  write_file(v / "pic.png", "png");
  std::vector<vault_index::IndexedEntry> entries;
  for (size_t k = 0; k < kNotes; ++k) {
    const size_t i = kNotes - 1 - k;  // run order is not path order
    write_file(v / ("q" + std::to_string(i) + ".md"), i == kShowing ? "see ![[pic.png]]" : "plain");
    entries.push_back(entry(v / ("q" + std::to_string(i) + ".md"), 1));
  }
  NoteScanMap scans;
  for (int round : {1, 2}) {
    SCOPED_TRACE(round);
    EmbeddingStatusState status;
    auto got = collect_image_candidates(entries, v, scans, status);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].note_paths, std::vector<std::string>{entries[kNotes - 1 - kShowing].path});
    const EmbeddingStatus s = status.snapshot();
    EXPECT_EQ(s.notes_scanned, kNotes);
    std::vector<std::string> first;
    for (size_t k = 0; k < 8; ++k) first.push_back(fs::path(entries[k].path).filename().string());
    EXPECT_EQ(s.scanned_notes, first);
    EXPECT_EQ(s.current_note, fs::path(entries.back().path).filename().string());
    EXPECT_TRUE(s.issues.empty());
  }
}

}  // namespace
}  // namespace quillo::embeddings
