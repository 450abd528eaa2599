// The chunk pass writes each helper batch in one transaction. When the database refuses one row
// of a batch, whichever way SQLite undoes it (the statement alone, the statement so far, or the
// whole transaction), the batch must end as storing each chunk on its own ends: every other chunk
// stored, in the database and in the published cache, and only the refused one failed.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "quillo/config/config.hpp"
#include "../embeddings/writer.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/test_support/temp.hpp"

namespace quillo::embeddings {
namespace {

namespace fs = std::filesystem;

class EchoHelper : public IndexHelper {
 public:
  Status ensure_ready(std::chrono::milliseconds) override { return {}; }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (size_t i = 0; i < texts.size(); ++i) {
      std::vector<float> v(kDimensions, 0.0f);
      v[i] = 1.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
  Result<std::vector<Result<std::vector<float>>>> embed_images(const std::vector<fs::path>&) override {
    return Error("no images here");
  }
};

std::vector<int64_t> stored_indexes(const fs::path& db_path) {
  auto db = sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.ok());
  (void)db->set_busy_timeout(10000);
  auto st = db->prepare("SELECT chunk_index FROM note_chunk_embeddings ORDER BY chunk_index");
  EXPECT_TRUE(st.ok());
  std::vector<int64_t> out;
  while (*st->step()) out.push_back(st->column_int64(0));
  return out;
}

TEST(EmbeddingWorkerChunkStore, RefusedRowFailsAloneWhateverSqliteUndoes) {
  for (const char* undo : {"ABORT", "FAIL", "ROLLBACK"}) {
    SCOPED_TRACE(undo);
    quillo::test_support::TestHome home;
    quillo::test_support::write_file(config::get_config_path(), R"({"smart_search_enabled": true})");
    const fs::path vault = home.dir() / "vault";
    std::string text;
    for (int i = 0; i < 10; ++i) text += "# Part " + std::to_string(i) + "\nbody " + std::to_string(i) + "\n";
    quillo::test_support::write_file(vault / "a.md", text);

    auto loaded = load_writable_index(vault);
    ASSERT_TRUE(loaded.ok());
    {
      auto db = sqlite::Connection::open(loaded->first, SQLITE_OPEN_READWRITE);
      ASSERT_TRUE(db.ok());
      ASSERT_TRUE(db->exec(std::string("CREATE TRIGGER refuse BEFORE INSERT ON note_chunk_embeddings "
                                       "WHEN NEW.chunk_index = 2 BEGIN SELECT RAISE(") +
                           undo + ", 'refused'); END")
                      .ok());
    }
    WriterOptions options;
    options.make_helper = [] { return std::make_unique<EchoHelper>(); };
    options.disabled_reason = [] { return std::optional<std::string>(); };
    auto index = start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));

    vault_index::IndexedEntry entry;
    entry.path = (vault / "a.md").string();
    entry.title = "a";
    entry.modified_ns = 1;
    vault_index::VaultIndexSnapshot::Entries map{{entry.path, entry}};
    ASSERT_TRUE(sync_snapshot(*index, vault_index::VaultIndexSnapshot(std::move(map))));
    for (int i = 0; i < 6000 && std::get<2>(index->progress()) != EmbeddingPhase::Finished; ++i)
      quillo::test_support::sleep_ms(10);
    ASSERT_EQ(std::get<2>(index->progress()), EmbeddingPhase::Finished);

    EXPECT_EQ(stored_indexes(index->db_path()), (std::vector<int64_t>{0, 1, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(index->note_chunk_count(), 9u);
    auto [done, total, phase] = index->progress();
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(total, 10u);
    auto s = index->status();
    EXPECT_EQ(s.note_chunks_done, 9u);
    EXPECT_EQ(s.note_chunks_failed, 1u);
    EXPECT_EQ(s.note_chunks_remaining, 1u);  // the run ends with total minus stored
    ASSERT_EQ(s.issues.size(), 1u);
    EXPECT_EQ(s.issues[0].label, entry.path);
    EXPECT_EQ(s.issues[0].message.rfind("Could not write note chunk cache: ", 0), 0u) << s.issues[0].message;
  }
}

}  // namespace
}  // namespace quillo::embeddings
