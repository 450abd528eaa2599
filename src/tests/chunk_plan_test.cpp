// Planning a run's chunks: unchanged notes are skipped without reading, unchanged chunks keep
// their vectors, identical texts anywhere reuse a stored vector, the rest is pending.

#include "quillo/embeddings/chunk_plan.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../embeddings/note_chunks.hpp"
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

EmbeddingVector vec(float first) {
  std::vector<float> v(kDimensions, 0.0f);
  v[0] = first;
  return make_vector(std::move(v));
}

struct Planner {
  fs::path root;
  ChunkedNotesMap chunked;
  EmbeddingCache working;
  std::map<std::string, EmbeddingVector> stored;  // content hash -> vector
  int lookups = 0;
  bool lookup_fails = false;
  EmbeddingStatusState status;
  NoteChunkPlan plan;
  ChunkPlanCounts counts;

  void run(const std::vector<vault_index::IndexedEntry>& entries) {
    VectorByHash find = [&](const std::string& hash) -> Result<std::optional<EmbeddingVector>> {
      ++lookups;
      if (lookup_fails) return Error("disk I/O error");
      auto it = stored.find(hash);
      if (it == stored.end()) return std::optional<EmbeddingVector>();
      return std::optional<EmbeddingVector>(it->second);
    };
    plan_note_chunks(entries, root, chunked, working, find, status, plan, counts);
  }
};

TEST(ChunkPlan, NewNoteIsPendingWithItsTexts) {
  TestHome home;
  Planner p;
  p.root = home.dir();
  write_file(home.dir() / "sub" / "Trip.md", "intro\n# Day one\nwalked");
  p.run({entry(home.dir() / "sub" / "Trip.md", 5)});
  ASSERT_EQ(p.plan.pending.size(), 2u);
  const auto& second = p.plan.pending[1];
  EXPECT_EQ(second.chunk_index, 1u);
  EXPECT_EQ(second.chunk_count, 2u);
  EXPECT_EQ(second.heading, "Day one");
  EXPECT_EQ(second.line_start, 2u);
  EXPECT_EQ(second.line_end, 3u);
  EXPECT_EQ(second.embedded_text, "Trip \xE2\x80\xBA Day one\n\n# Day one\nwalked");
  EXPECT_EQ(second.content_hash, filesystem::hash(second.embedded_text));
  EXPECT_EQ(second.display_label, "sub/Trip.md \xE2\x80\xBA Day one");
  EXPECT_EQ(second.preview, "# Day one\nwalked");
  EXPECT_EQ(second.note_mtime_ns, 5u);
  EXPECT_EQ(p.plan.pending[0].display_label, "sub/Trip.md");
  EXPECT_EQ(p.plan.chunk_counts, (std::vector<std::pair<std::string, uint64_t>>{{second.note_path, 2}}));
  EXPECT_TRUE(p.plan.waiting_notes.contains(second.note_path));
  EXPECT_TRUE(p.working.notes.empty());
  EXPECT_EQ(p.counts.chunks_total, 2u);
  EXPECT_EQ(p.status.snapshot().notes_chunked, 1u);
  EXPECT_EQ(p.status.snapshot().current_note, "sub/Trip.md");
}

TEST(ChunkPlan, UnchangedNotesAreNotRead) {
  TestHome home;
  Planner p;
  p.root = home.dir();
  // Neither file exists: reading them would record issues.
  std::string a = (home.dir() / "a.md").string(), b = (home.dir() / "b.md").string();
  p.chunked[a] = 7;
  CachedNoteChunkEmbedding c;
  c.note_path = b;
  c.chunk_count = 1;
  c.note_mtime_ns = 9;
  c.vector = vec(1);
  p.working.notes[b] = {c};
  p.working.notes[a] = {c, c};
  p.run({entry(a, 7), entry(b, 9)});
  EXPECT_TRUE(p.status.snapshot().issues.empty());
  EXPECT_TRUE(p.plan.chunk_counts.empty());
  EXPECT_EQ(p.counts.chunks_total, 3u);
  EXPECT_EQ(p.lookups, 0);

  // A stamp that moved, or a cached count that does not match, makes the note planned.
  Planner q;
  q.root = home.dir();
  c.chunk_count = 2;
  q.working.notes[b] = {c};
  q.run({entry(b, 9)});
  ASSERT_EQ(q.status.snapshot().issues.size(), 1u);
  EXPECT_EQ(q.status.snapshot().issues[0].label, b);
  EXPECT_EQ(q.status.snapshot().issues[0].message, "Could not read note for text embedding");
  // The unreadable note keeps its cached chunks and is not in the plan.
  EXPECT_EQ(q.working.notes[b].size(), 1u);
  EXPECT_TRUE(q.plan.chunk_counts.empty());
}

TEST(ChunkPlan, ReuseBySamePositionThenByHash) {
  TestHome home;
  fs::path note = home.dir() / "n.md";
  write_file(note, "# A\none\n# B\ntwo");
  Planner first;
  first.root = home.dir();
  first.run({entry(note, 1)});
  ASSERT_EQ(first.plan.pending.size(), 2u);
  std::string hash_a = first.plan.pending[0].content_hash;
  std::string hash_b = first.plan.pending[1].content_hash;

  // Chunk 0 cached with its hash keeps its vector without a lookup; chunk 1 cached with another
  // text is dropped and found by hash in the database.
  Planner p;
  p.root = home.dir();
  CachedNoteChunkEmbedding c0;
  c0.note_path = note.string();
  c0.chunk_index = 0;
  c0.chunk_count = 2;
  c0.content_hash = hash_a;
  c0.vector = vec(1);
  CachedNoteChunkEmbedding c1 = c0;
  c1.chunk_index = 1;
  c1.content_hash = "old";
  c1.vector = vec(2);
  p.working.notes[note.string()] = {c0, c1};
  p.stored[hash_b] = vec(3);
  p.run({entry(note, 2)});
  EXPECT_EQ(p.lookups, 1);
  EXPECT_TRUE(p.plan.pending.empty());
  ASSERT_EQ(p.plan.reused.size(), 2u);
  EXPECT_EQ(p.plan.reused[0].vector, c0.vector);  // shared, not copied
  EXPECT_EQ(p.plan.reused[1].vector, p.stored[hash_b]);
  EXPECT_EQ(p.plan.reused[1].line_start, 3u);
  EXPECT_EQ(p.plan.reused[1].note_mtime_ns, 2u);
  EXPECT_TRUE(p.plan.complete_notes.contains(note.string()));
  ASSERT_EQ(p.working.notes[note.string()].size(), 2u);
  EXPECT_EQ(p.working.notes[note.string()][1].heading, "B");
}

TEST(ChunkPlan, RenamedNoteReusesByHash) {
  TestHome home;
  write_file(home.dir() / "x" / "Same.md", "text");
  Planner before;
  before.root = home.dir();
  before.run({entry(home.dir() / "x" / "Same.md", 1)});
  ASSERT_EQ(before.plan.pending.size(), 1u);
  // Moved to another folder: same title, same text, so the same hash.
  fs::rename(home.dir() / "x", home.dir() / "y");
  Planner after;
  after.root = home.dir();
  after.stored[before.plan.pending[0].content_hash] = vec(1);
  after.run({entry(home.dir() / "y" / "Same.md", 1)});
  EXPECT_TRUE(after.plan.pending.empty());
  ASSERT_EQ(after.plan.reused.size(), 1u);
  EXPECT_EQ(after.plan.reused[0].note_path, (home.dir() / "y" / "Same.md").string());
}

TEST(ChunkPlan, LookupErrorMakesTheChunkPending) {
  TestHome home;
  write_file(home.dir() / "n.md", "text");
  Planner p;
  p.root = home.dir();
  p.lookup_fails = true;
  p.run({entry(home.dir() / "n.md", 1)});
  EXPECT_EQ(p.plan.pending.size(), 1u);
  auto issues = p.status.snapshot().issues;
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].message, "Could not read note chunk cache: disk I/O error");
}

TEST(ChunkPlan, NoteWithoutChunksIsCompleteWithCountZero) {
  TestHome home;
  write_file(home.dir() / "fm.md", "---\na: 1\n---\n");
  Planner p;
  p.root = home.dir();
  CachedNoteChunkEmbedding old;
  old.note_path = (home.dir() / "fm.md").string();
  old.chunk_count = 1;
  old.vector = vec(1);
  p.working.notes[old.note_path] = {old};
  p.run({entry(home.dir() / "fm.md", 3)});
  EXPECT_EQ(p.plan.chunk_counts, (std::vector<std::pair<std::string, uint64_t>>{{old.note_path, 0}}));
  EXPECT_TRUE(p.plan.complete_notes.contains(old.note_path));
  EXPECT_FALSE(p.working.notes.contains(old.note_path));
}

}  // namespace
}  // namespace quillo::embeddings
