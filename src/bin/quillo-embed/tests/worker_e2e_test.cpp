// One sync of a small vault from end to end: the vault index's snapshot, the indexing worker, the
// helper client and the real helper on the tiny random model, then the database rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "helper_fixture.hpp"
#include "quillo/test_support/vectors.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/embed_ipc/client.hpp"
#include "quillo/embeddings/index.hpp"
#include "../../../embeddings/writer.hpp"
#include "quillo/images/webp.hpp"
#include "quillo/sqlite/sqlite.hpp"
#include "quillo/vault_index/vault_index.hpp"

namespace quillo::embed_test {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders first, so a nested name such as notes/beta.md needs no setup by the
// caller.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  test_support::write_file(p, text);
}

// Reads a database blob as 32-bit floats in the host's byte order: 4096 bytes give 1024 values,
// and one to three odd bytes at the end would be dropped. The copy avoids reading floats through a
// pointer that may not be aligned for them.
std::vector<float> blob_vector(std::string_view blob) {
  std::vector<float> v(blob.size() / 4);
  std::memcpy(v.data(), blob.data(), v.size() * 4);
  return v;
}

// For vectors of unit length this is the cosine of the angle between them, 1 for the same
// direction. The sum stops at the shorter vector, so a caller that cares about the length must
// check it separately.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) s += double(a[i]) * b[i];
  return s;
}

// One stored chunk as read back from note_chunk_embeddings. Line numbers count from 1 in the whole
// file, front matter included, and line_end is the chunk's last line.
struct Row {
  std::string note;  // vault-relative
  int64_t index, count, line_start, line_end;
  std::optional<std::string> heading;
  std::string preview;
  std::vector<float> vector;
};

// Runs the whole path once and then compares what lies in the database with a hand-written table.
// Chunk limits, labels and previews are checked exactly; vectors are checked against ones asked
// from the same running helper, since their values depend on the model.
TEST(WorkerEndToEnd, SmallVaultAgainstTheRealHelper) {
  Helper h;
  // The worker's client talks to the app's socket; this process uses the helper's app folder.
  h.socket = h.home.app() / "embed.sock";
  h.model = tiny_model();
  h.start(real_program(), {"--device", "cpu", "--dtype", "f32"});
  ASSERT_EQ(embed_ipc::socket_path(), h.socket);

  // Links are resolved before "vault" is appended, because stored paths are later compared with
  // this one as plain text; a temporary folder reached through a link could otherwise spell the
  // same file differently.
  const fs::path vault = fs::canonical(h.home.dir()) / "vault";
  // Ten characters longer than the 280 a preview keeps, so the cut shows in the preview while the
  // embedded text must still hold all 290.
  const std::string long_line(290, 'p');
  write(vault / "alpha.md", "---\ntags: [x]\n---\n# Alpha\nfirst line\nsecond line\n\n## Details\nmore text\n![[pic.webp]]");
  write(vault / "notes/beta.md", long_line);
  write(vault / "gamma.md", "intro\n\n# Second\nline two\n#\nline three");
  std::vector<uint8_t> px(40 * 40 * 3, 90);
  auto webp = images::encode_webp(px, 40, 40, 3, 80);
  ASSERT_TRUE(webp.ok());
  write(vault / "pic.webp", *webp);

  auto vault_index = vault_index::VaultIndex::build(vault);
  vault_index.ensure_full_scan();
  auto snapshot = vault_index.snapshot();
  // Four files were written, but the image is not counted here: the snapshot lists the notes.
  ASSERT_EQ(snapshot.size(), 3u);

  auto loaded = embeddings::load_writable_index(vault);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  embeddings::WriterOptions options;
  options.make_helper = embeddings::default_index_helper;
  // The tiny model is no installed model folder; the helper is running.
  options.disabled_reason = [] { return std::optional<std::string>(); };
  auto index = embeddings::start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
  ASSERT_TRUE(embeddings::sync_snapshot(*index, snapshot));
  // Waits at most 12000 times 10 ms, two minutes of sleep in all. Running out of turns is not an
  // error here; the phase check after the loop reports it.
  for (int i = 0; i < 12000 && std::get<2>(index->progress()) != embeddings::EmbeddingPhase::Finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto [done, total, phase] = index->progress();
  ASSERT_EQ(phase, embeddings::EmbeddingPhase::Finished);
  auto status = index->status();
  // Each recorded issue becomes a failure with its own message, so a wrong count further down
  // comes with its cause.
  for (const auto& issue : status.issues) ADD_FAILURE() << issue.label << ": " << issue.message;
  EXPECT_EQ(done, total);
  EXPECT_EQ(total, 2u + 1u + 3u + 1u);  // chunks of alpha, beta, gamma and one image
  EXPECT_EQ(status.note_chunks_failed, 0u);
  EXPECT_EQ(status.images_failed, 0u);
  // The path must be taken while the index still exists, as the next line lets go of it before the
  // database is opened for reading.
  const fs::path db_path = index->db_path();
  index.reset();

  auto db = sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  (void)db->set_busy_timeout(10000);
  // Rows are paired with the expected table by position, so this order must match the table's:
  // alpha.md, gamma.md, then notes/beta.md.
  auto st = db->prepare(
      "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, vector "
      "FROM note_chunk_embeddings ORDER BY note_path, chunk_index");
  ASSERT_TRUE(st.ok());
  std::vector<Row> rows;
  while (*st->step()) {
    Row r;
    // Notes are stored with their full path; cutting off the vault gives names such as
    // notes/beta.md that do not depend on the temporary folder.
    r.note = fs::path(*st->column_text(0)).lexically_relative(vault).string();
    r.index = st->column_int64(1);
    r.count = st->column_int64(2);
    // A NULL heading stays apart from an empty one, as the table expects no value at all for
    // chunks without a heading.
    r.heading = st->column_is_null(3) ? std::nullopt : st->column_text(3);
    r.line_start = st->column_int64(4);
    r.line_end = st->column_int64(5);
    r.preview = *st->column_text(6);
    r.vector = blob_vector(st->column_blob(7));
    rows.push_back(std::move(r));
  }
  // What one row must hold, plus the text given to the helper for it, which the database query
  // does not return.
  struct Expect {
    std::string note;
    int64_t index, count;
    std::optional<std::string> heading;
    int64_t line_start, line_end;
    std::string preview;
    std::string embedded;  // label, two line feeds, chunk text
  };
  const std::string ellipsis = "\xE2\x80\xA6";
  // The label is the file name without folder and extension, followed by the heading when there is
  // one: notes/beta.md gives "beta", the second chunk of alpha.md gives "alpha › Details".
  const std::vector<Expect> expect = {
      {"alpha.md", 0, 2, "Alpha", 4, 6, "# Alpha\nfirst line\nsecond line",
       "alpha \xE2\x80\xBA Alpha\n\n# Alpha\nfirst line\nsecond line"},
      {"alpha.md", 1, 2, "Details", 8, 10, "## Details\nmore text\n![[pic.webp]]",
       "alpha \xE2\x80\xBA Details\n\n## Details\nmore text\n![[pic.webp]]"},
      {"gamma.md", 0, 3, std::nullopt, 1, 1, "intro", "gamma\n\nintro"},
      {"gamma.md", 1, 3, "Second", 3, 4, "# Second\nline two", "gamma \xE2\x80\xBA Second\n\n# Second\nline two"},
      {"gamma.md", 2, 3, std::nullopt, 5, 6, "#\nline three", "gamma\n\n#\nline three"},
      {"notes/beta.md", 0, 1, std::nullopt, 1, 1, std::string(280, 'p') + ellipsis, "beta\n\n" + long_line},
  };
  // The loop below uses one index for rows, expected entries and the helper's vectors, so a
  // different count must stop the test here.
  ASSERT_EQ(rows.size(), expect.size());
  // The helper's own vectors of the chunks' embedded texts, to hold the stored ones against.
  std::vector<std::string> texts;
  for (const auto& e : expect) texts.push_back(e.embedded);
  auto own = embed_ipc::EmbedClient().embed_texts(embed_ipc::Instruction::Document, texts, embed_ipc::Priority::Index);
  ASSERT_TRUE(own.ok()) << own.error().to_string();
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const Expect& e = expect[i];
    SCOPED_TRACE(e.note + " #" + std::to_string(e.index));
    EXPECT_EQ(r.note, e.note);
    EXPECT_EQ(r.index, e.index);
    EXPECT_EQ(r.count, e.count);
    EXPECT_EQ(r.heading, e.heading);
    EXPECT_EQ(r.line_start, e.line_start);
    EXPECT_EQ(r.line_end, e.line_end);
    EXPECT_EQ(r.preview, e.preview);
    ASSERT_EQ(r.vector.size(), 1024u);
    // Unit length on the stored side lets the product below be read as a cosine, where 0.99 allows
    // an angle of about 8 degrees.
    EXPECT_TRUE(test_support::is_unit_length(r.vector, 1e-5));
    // The stored vector is the helper's vector of this chunk's embedded text.
    EXPECT_GT(dot(r.vector, (*own)[i]), 0.99);
  }

  auto images = db->prepare("SELECT image_path, mime_type, vector FROM image_embeddings");
  ASSERT_TRUE(images.ok());
  ASSERT_TRUE(*images->step());
  EXPECT_EQ(*images->column_text(0), (vault / "pic.webp").string());
  EXPECT_EQ(*images->column_text(1), "image/webp");
  auto image_vector = blob_vector(images->column_blob(2));
  ASSERT_EQ(image_vector.size(), 1024u);
  EXPECT_TRUE(test_support::is_unit_length(image_vector, 1e-5));
  // No second row may follow: the vault holds one image.
  EXPECT_FALSE(*images->step());
}

// The helper client of the index, which swaps the vault's image folder for a link leading out
// at the moment the index hands an image to the helper: what the helper embeds must still be the
// file beneath the vault.
class SwappingHelper : public embeddings::IndexHelper {
 public:
  SwappingHelper(fs::path folder, fs::path outside) : folder_(std::move(folder)), outside_(std::move(outside)) {}
  Status ensure_ready(std::chrono::milliseconds timeout) override { return inner_->ensure_ready(timeout); }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    return inner_->embed_document_texts(texts);
  }
  Result<std::vector<Result<std::vector<float>>>> embed_images(const std::vector<fs::path>& paths) override {
    swap();
    return inner_->embed_images(paths);
  }
  Result<std::vector<Result<std::vector<float>>>> embed_opened_images(const std::vector<fs::path>& paths,
                                                                      const std::vector<int>& opened) override {
    // The swap falls between the index opening the files and the inner helper embedding them.
    // Going by path would now lead to the outside file, while a file opened earlier is still the
    // one in the vault.
    swap();
    return inner_->embed_opened_images(paths, opened);
  }

 private:
  // Moves pics to pics-real, then puts a link named pics in its place, so pics/a.webp leads to
  // outside/a.webp. The rename has to come first to free the name, and a later call finds the link
  // and does nothing.
  void swap() {
    if (fs::is_symlink(folder_)) return;
    fs::rename(folder_, folder_.string() + "-real");
    fs::create_directory_symlink(outside_, folder_);
  }
  fs::path folder_, outside_;
  std::unique_ptr<embeddings::IndexHelper> inner_ = embeddings::default_index_helper();
};

// Both folders hold an a.webp, so the swapped path still opens without error, and only the stored
// vector can tell which of the two files was embedded.
TEST(WorkerEndToEnd, ImagesAreReadBeneathTheVault) {
  Helper h;
  h.socket = h.home.app() / "embed.sock";
  h.start(fake_program());
  ASSERT_EQ(embed_ipc::socket_path(), h.socket);

  const fs::path vault = fs::canonical(h.home.dir()) / "vault";
  const fs::path outside = fs::canonical(h.home.dir()) / "outside";
  write(vault / "alpha.md", "# Alpha\n![[pics/a.webp]]");
  // Two plain images of equal size but different brightness, 90 and 200, so that their vectors can
  // be told apart.
  std::vector<uint8_t> px(40 * 40 * 3, 90), other(40 * 40 * 3, 200);
  auto inside_webp = images::encode_webp(px, 40, 40, 3, 80);
  auto outside_webp = images::encode_webp(other, 40, 40, 3, 80);
  ASSERT_TRUE(inside_webp.ok() && outside_webp.ok());
  write(vault / "pics/a.webp", *inside_webp);
  write(outside / "a.webp", *outside_webp);

  auto vault_index = vault_index::VaultIndex::build(vault);
  vault_index.ensure_full_scan();
  auto loaded = embeddings::load_writable_index(vault);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  embeddings::WriterOptions options;
  options.make_helper = [&]() -> std::unique_ptr<embeddings::IndexHelper> {
    return std::make_unique<SwappingHelper>(vault / "pics", outside);
  };
  options.disabled_reason = [] { return std::optional<std::string>(); };
  auto index = embeddings::start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
  ASSERT_TRUE(embeddings::sync_snapshot(*index, vault_index.snapshot()));
  for (int i = 0; i < 12000 && std::get<2>(index->progress()) != embeddings::EmbeddingPhase::Finished; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(std::get<2>(index->progress()), embeddings::EmbeddingPhase::Finished);
  // Without this check the test could pass with the folder never swapped, proving nothing.
  ASSERT_TRUE(fs::is_symlink(vault / "pics")) << "the image never reached the helper";
  const fs::path db_path = index->db_path();
  index.reset();

  // The helper's vectors of both files where they lie now.
  auto own = embed_ipc::EmbedClient().embed_images({vault / "pics-real/a.webp", outside / "a.webp"},
                                                   embed_ipc::Priority::Index);
  // The call as a whole can fail, and so can each image, so all three results are checked before
  // use.
  ASSERT_TRUE(own.ok() && (*own)[0].ok() && (*own)[1].ok());
  auto db = sqlite::Connection::open(db_path, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(db.ok());
  auto images = db->prepare("SELECT image_path, vector FROM image_embeddings");
  ASSERT_TRUE(images.ok());
  ASSERT_TRUE(*images->step());
  EXPECT_EQ(*images->column_text(0), (vault / "pics/a.webp").string());
  auto stored = blob_vector(images->column_blob(1));
  // Both bounds are needed: the stored vector must match the file now in pics-real and must differ
  // from that of the file outside.
  EXPECT_GT(dot(stored, *(*own)[0]), 0.999);
  EXPECT_LT(dot(stored, *(*own)[1]), 0.999);
}

}  // namespace
}  // namespace quillo::embed_test
