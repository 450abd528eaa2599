/*
 * Gives a test a vault and an outside folder beneath one temporary home, plus databases in the
 * state directory derived from that vault. SetUp creates both folders before the test body runs,
 * so state() has a real vault to work from. journal() and history_db() both go through state() and
 * open a new handle on each call, so what a test wrote earlier is found again on disk rather than
 * in a shared member. archive() builds on history_db() and links its two rows by one id.
 */
#pragma once
// A private HOME / XDG folder, a vault, an outside folder and the app's sync databases for the
// note store and local history tests.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include "quillo/filesystem/hash.hpp"
#include "quillo/journal/journal.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/filesystem/state.hpp"
#include "quillo/test_support/temp.hpp"

namespace notes_test {

namespace fs = std::filesystem;

// Used both inside the configuration JSON and in the history database's file name, so the two stay
// in step.
inline const char* kVaultId = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// Passing false drops the whole device_name member together with its comma, so the text is valid
// JSON either way.
inline std::string config_json(bool with_device_name = true) {
  return std::string(R"({"server_url":"https://sync.example","vault_id":")") + kVaultId +
         R"(","device_id":"11111111-2222-4333-8444-555555555555",)" +
         (with_device_name ? R"("device_name":"laptop",)" : "") +
         R"("paused":false,"exclusions":[],"root_device":1,"root_inode":2})";
}

// A manifest whose content hash is the given 64 hex digits, cut to `hash_bytes` bytes.
inline std::string manifest_json(const std::string& hex, std::size_t hash_bytes = 32,
                                 const std::string& extra = "") {
  std::string bytes = "[";
  for (std::size_t i = 0; i < hash_bytes; ++i) {
    if (i) bytes += ",";
    // Two hex digits make one decimal element, so "0aff" starts the array with 10,255. The modulo
    // wraps after 32 bytes: with hash_bytes at 33, the last element reads digits 0 and 1 again,
    // which gives an overlong hash without needing more digits.
    bytes += std::to_string(std::stoi(hex.substr(2 * (i % 32), 2), nullptr, 16));
  }
  bytes += "]";
  std::string nonce = "[";
  for (int i = 0; i < 24; ++i) nonce += i ? ",0" : "0";
  nonce += "]";
  // `extra` is pasted in just before the closing brace, so when it is not empty it must begin with
  // its own comma.
  return R"({"path":"n.md","kind":"file","modified_at_ns":0,"size":1,"content_hash":)" + bytes +
         R"(,"text_snapshot":false,"parents":[],"chunks":[],"wrapped_key":{"nonce":)" + nonce +
         R"(,"ciphertext":[]})" + extra + "}";
}

using quillo::test_support::read_file;

class NotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vault_ = home_.dir() / "vault";
    outside_ = home_.dir() / "outside";
    fs::create_directories(vault_);
    fs::create_directories(outside_);
  }

  fs::path state() {
    // The EXPECT is not fatal because a gtest ASSERT cannot be used in a function that returns a
    // value; on failure the caller gets an empty path.
    auto dir = quillo::filesystem::state_directory(vault_);
    EXPECT_TRUE(dir.ok());
    return dir.ok() ? *dir : fs::path();
  }
  // The app's journal, with its sync configuration unless told otherwise.
  quillo::journal::Journal journal(bool configured = true) {
    auto j = quillo::journal::Journal::open(state());
    EXPECT_TRUE(j.ok()) << j.error().to_string();
    if (configured) {
      EXPECT_TRUE(j->set_text("configuration", config_json()).ok());
    }
    return std::move(*j);
  }
  // The app's history database with its two tables.
  quillo::sqlite::Connection history_db() {
    auto db = quillo::sqlite::Connection::open(
        state() / ("history-" + std::string(kVaultId) + ".sqlite3"),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(db.ok());
    // IF NOT EXISTS lets each call reopen the same database and keep the rows that earlier calls
    // added.
    EXPECT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS sources(path TEXT, revision_id TEXT)").ok());
    EXPECT_TRUE(
        db->exec("CREATE TABLE IF NOT EXISTS archives(id TEXT, manifest TEXT, uploaded INTEGER)")
            .ok());
    return std::move(*db);
  }
  // Records an archive of `rel` (vault-relative snapshot path) with the given manifest.
  void archive(const std::string& rel, const std::string& manifest, int uploaded) {
    auto db = history_db();
    // The id joins the tables: "a.md" gives "rev-a.md" as revision_id in sources and as id in
    // archives. Neither table has a unique key, so archiving the same path twice adds a second
    // pair of rows.
    const std::string id = "rev-" + rel;
    auto a = db.prepare("INSERT INTO sources VALUES(?1,?2)");
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a->bind_text(1, rel).ok());
    ASSERT_TRUE(a->bind_text(2, id).ok());
    ASSERT_TRUE(a->run().ok());
    auto b = db.prepare("INSERT INTO archives VALUES(?1,?2,?3)");
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b->bind_text(1, id).ok());
    ASSERT_TRUE(b->bind_text(2, manifest).ok());
    ASSERT_TRUE(b->bind_int64(3, uploaded).ok());
    ASSERT_TRUE(b->run().ok());
  }

  static std::uint64_t inode(const fs::path& p) {
    struct stat st;
    // stat follows links, so a symbolic link reports the inode of its target.
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
  }
  static std::size_t count_files(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    std::size_t n = 0;
    // Looks at direct children only; files in subfolders are not counted, and a folder that does
    // not exist counts as 0.
    for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  quillo::test_support::TestHome home_;
  fs::path vault_, outside_;
};

}  // namespace notes_test
