/*
 * Runs the file-system and protocol path rules over one table, then tests protocol error texts,
 * hashing and the text forms of UUIDs. Each table row holds a path, the exact file-system error
 * expected and whether the protocol rule accepts it. No path in the table passes the file-system
 * rule and fails the protocol one, while excluded names such as .git and names ending in a dot or
 * space do the reverse. The file hashing test works in a temporary folder of its own.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>

#include <fstream>
#include <string>

#include "quillo/base/unique_fd.hpp"
#include "quillo/filesystem/hash.hpp"
#include "quillo/protocol/protocol.hpp"
#include "quillo/sync/uuid.hpp"
#include "quillo/test_support/temp.hpp"

namespace fs = quillo::filesystem;
namespace protocol = quillo::protocol;

namespace {

struct PathCase {
  std::string path;
  // Compared with the whole error text, not searched for within it.
  std::string fs_error;  // empty: valid under the file-system rule
  bool protocol_ok;
};

// The common ending of the control character messages; the rows put the quoted, escaped name in
// front.
const std::string kControl =
    ": remove line breaks, tabs, or other control characters from the name";

std::vector<PathCase> path_cases() {
  std::string n255(255, 'n'), n256(256, 'n');
  // 4096 bytes made of valid names: 20 names of 200 bytes and their separators, then 76 more.
  std::string p4096;
  // 20 * 201 = 4020 bytes, and 76 more make 4096. No name comes near 255 bytes, so only the total
  // length is at stake, and adding "y" takes it to 4097.
  for (int i = 0; i < 20; ++i) p4096 += std::string(200, 'p') + "/";
  p4096 += std::string(76, 'q');
  // Literals such as "a\x7f" "b" are split because a hex escape takes in every hex digit after it
  // and would swallow the b. The path with a NUL is built with an explicit length of 3, as it
  // would otherwise end at the NUL.
  return {
      {"a/b.md", "", true},
      {"Notes/Deep/note.md", "", true},
      {".github/x.md", "", true},
      {"x.git/y", "", true},
      {"Notes/.Git/config", "Excluded vault path", true},
      {"a/.DS_Store", "Excluded vault path", true},
      {".git/config", "Excluded vault path", true},
      {".quillo-history/a.md", "Excluded vault path", true},
      {".QUILLO-SYNC", "Excluded vault path", true},
      {".trash", "Excluded vault path", true},
      {".obsidian/app.json", "Excluded vault path", true},
      {"a/b.", "Unsafe file name", true},
      {"a/b ", "Unsafe file name", true},
      {"a//b", "Unsafe vault path", false},
      {"a/./b", "Unsafe vault path", false},
      {"a/", "Unsafe vault path", false},
      {"/a", "Unsafe vault path", false},
      {"./a", "Unsafe vault path", false},
      {"a/../b", "Unsafe vault path", false},
      {"..", "Unsafe vault path", false},
      {"", "Unsafe vault path", false},
      {"a:b", "Unsafe vault path", false},
      {"a\\b", "Unsafe vault path", false},
      {n255, "", true},
      {n256, "Unsafe file name", false},
      {"a/" + n256, "Unsafe file name", false},
      {p4096, "", true},
      {p4096 + "y", "Unsafe vault path", false},
      {"a\tb", "Cannot sync \"a\\tb\"" + kControl, false},
      {"a\nb\r\"\\", "Cannot sync \"a\\nb\\r\\\"\\\\\"" + kControl, false},
      {std::string("a\0b", 3), "Cannot sync \"a\\0b\"" + kControl, false},
      {"a\x7f" "b", "Cannot sync \"a\\u{7f}b\"" + kControl, false},
      {"a\xc2\x85" "b", "Cannot sync \"a\\u{85}b\"" + kControl, false},
      {"caf\xc3\xa9/\xe2\x80\x8b\t", "Cannot sync \"caf\xc3\xa9/\\u{200b}\\t\"" + kControl, false},
      {"bad\xff/x", "Invalid file name", false},
      // Unassigned (U+0378) and no-break space (U+00A0) are shown escaped, letters as they are.
      {"\xcd\xb8\xc2\xa0\xc3\xa9\x01", "Cannot sync \"\\u{378}\\u{a0}\xc3\xa9\\u{1}\"" + kControl, false},
  };
}

}  // namespace

TEST(PathRule, FileSystemAndProtocolRules) {
  for (const auto& c : path_cases()) {
    // Long paths are traced by length only, which keeps failure output readable.
    SCOPED_TRACE(c.path.size() > 60 ? "len " + std::to_string(c.path.size()) : c.path);
    auto s = fs::validate_path(c.path);
    if (c.fs_error.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().to_string();
    } else {
      // ASSERT leaves the test function, so a path wrongly accepted here ends the run before
      // error() is called on a success.
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().to_string(), c.fs_error);
    }
    auto p = protocol::validate_path(c.path);
    EXPECT_EQ(p.ok(), c.protocol_ok);
    if (!p.ok()) {
      // Checks the code as well as the text, since callers can tell kinds apart by code.
      EXPECT_TRUE(p.error().is(protocol::kProtocolErrors, static_cast<int>(protocol::Error::Invalid)));
      EXPECT_EQ(p.error().to_string(), "invalid protocol data");
    }
  }
}

TEST(Protocol, ErrorTexts) {
  EXPECT_STREQ(protocol::message(protocol::Error::Invalid), "invalid protocol data");
  EXPECT_STREQ(protocol::message(protocol::Error::Limit), "protocol limit exceeded");
  EXPECT_STREQ(protocol::message(protocol::Error::Replay), "request nonce already used");
  EXPECT_STREQ(protocol::message(protocol::Error::MissingKey), "key generation unavailable");
  EXPECT_EQ(protocol::to_error(protocol::Error::Io).to_string(), "stream I/O failed");
}

TEST(Hash, KnownDigests) {
  // The digests are written out, not computed, so a change of algorithm fails here. Such a change
  // would also give state_directory a different folder name for the same vault.
  EXPECT_EQ(fs::hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fs::hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because the first byte is NUL. The bytes 00 and 0f show that leading zeros
  // are kept.
  EXPECT_EQ(fs::hex(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(fs::hex(""), "");
}

TEST(Hash, FileAndLimit) {
  // A folder of its own: suites of several checkouts may run at once.
  quillo::test_support::TempDir tmp("hash");
  std::string dir = tmp.path().string();
  std::string small = dir + "/small", big = dir + "/big";
  { ::quillo::test_support::write_file(small, "abc"); }
  // Returns the system's error if the file cannot be opened, so that is not mistaken for a hashing
  // failure.
  auto hash_of = [](const std::string& path) -> quillo::Result<std::string> {
    quillo::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return quillo::os_error(errno);
    return fs::hash_descriptor(fd.get(), "This file is larger than the 256 MB sync limit");
  };
  auto h = hash_of(small);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(*h, fs::hash("abc"));

  // A sparse file one byte over the limit (the exact limit is covered by the safe reads).
  std::ofstream(big).close();
  std::filesystem::resize_file(big, fs::kSyncFileLimit + 1);
  auto r = hash_of(big);
  ASSERT_FALSE(r.ok());
  // The text is the one passed in by hash_of: hash_descriptor leaves the wording of the limit
  // error to its caller, and read_entry_at passes another.
  EXPECT_EQ(r.error().to_string(), "This file is larger than the 256 MB sync limit");
}

TEST(Uuid, TextForms) {
  const std::string canon = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  // Capitals, missing hyphens, braces and the URN prefix all print back as the same canonical
  // text.
  for (std::string text : std::vector<std::string>{canon, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"),
                           std::string("67e5504410b1426f9247bb680e5fe0c8"),
                           "{" + canon + "}", "urn:uuid:" + canon}) {
    auto u = quillo::sync::Uuid::parse(text);
    ASSERT_TRUE(u.has_value()) << text;
    EXPECT_EQ(u->to_string(), canon);
  }
  // In turn: empty, one digit short, an x in place of the first hyphen, a letter that is no hex
  // digit, and round brackets, which have the length of the braced form.
  for (std::string bad : std::vector<std::string>{"", "67e55044-10b1-426f-9247-bb680e5fe0c", "67e55044x10b1-426f-9247-bb680e5fe0c8",
                          "g7e5504410b1426f9247bb680e5fe0c8", "(" + canon + ")"})
    EXPECT_FALSE(quillo::sync::Uuid::parse(bad).has_value()) << bad;
  auto v4 = quillo::sync::Uuid::new_v4();
  // Index 14 is the first digit of the third group, 8 + 1 + 4 + 1 characters in, and holds the
  // version.
  EXPECT_EQ(v4.to_string()[14], '4');
  // Two random values could in theory be equal, but the chance is negligible.
  EXPECT_NE(v4, quillo::sync::Uuid::new_v4());
}
