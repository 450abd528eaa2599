// Planning a run's chunks: unchanged notes are skipped without reading, unchanged chunks keep
// their vectors, identical texts anywhere reuse a stored vector, the rest is pending.

#include "../embeddings/chunk_plan.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "../embeddings/note_chunks.hpp"
#include "../embeddings/read_in_order.hpp"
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
  std::set<std::string> failing;         // hashes whose lookup fails
  std::vector<std::string> looked_up;    // hashes in lookup order
  bool looked_up_elsewhere = false;      // a lookup ran on another thread than the run's
  EmbeddingStatusState status;
  NoteChunkPlan plan;
  ChunkPlanCounts counts;

  void run(const std::vector<vault_index::IndexedEntry>& entries) {
    const auto caller = std::this_thread::get_id();
    VectorByHash find = [&](const std::string& hash) -> Result<std::optional<EmbeddingVector>> {
      ++lookups;
      looked_up.push_back(hash);
      if (std::this_thread::get_id() != caller) looked_up_elsewhere = true;
      if (lookup_fails || failing.contains(hash)) return Error("disk I/O error");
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
  p.working.notes[old.note_path.str()] = {old};
  p.run({entry(home.dir() / "fm.md", 3)});
  EXPECT_EQ(p.plan.chunk_counts, (std::vector<std::pair<std::string, uint64_t>>{{old.note_path.str(), 0}}));
  EXPECT_TRUE(p.plan.complete_notes.contains(old.note_path.str()));
  EXPECT_FALSE(p.working.notes.contains(old.note_path.str()));
}

// Everything a run leaves, in order: the plan, the counts, the working cache, the status and the
// lookups. Vectors are named by identity: a reused one is shared, never copied.
std::string outcome(Planner& p) {
  std::ostringstream o;
  auto chunk = [&](const auto& c) {
    o << c.note_path << ' ' << c.chunk_index << '/' << c.chunk_count << ' ' << c.line_start << '-' << c.line_end
      << ' ' << c.heading.value_or("-") << ' ' << static_cast<uint64_t>(c.note_mtime_ns) << ' ' << c.content_hash
      << " [" << c.preview << "]";
  };
  for (const auto& c : p.plan.pending) {
    o << "pending ";
    chunk(c);
    o << " [" << c.embedded_text << "] " << c.display_label << '\n';
  }
  for (const auto& c : p.plan.reused) {
    o << "reused ";
    chunk(c);
    o << ' ' << c.vector.get() << '\n';
  }
  for (const auto& [path, n] : p.plan.chunk_counts) o << "count " << path << ' ' << n << '\n';
  for (const auto& [path, stamp] : p.plan.complete_notes) o << "complete " << path << ' ' << uint64_t(stamp) << '\n';
  for (const auto& [path, stamp] : p.plan.waiting_notes) o << "waiting " << path << ' ' << uint64_t(stamp) << '\n';
  o << "total " << p.counts.chunks_total << '\n';
  const std::map<std::string, NoteChunks> working(p.working.notes.begin(),
                                                                             p.working.notes.end());
  for (const auto& [path, chunks] : working)
    for (const auto& c : chunks) {
      o << "working " << path << ' ';
      chunk(c);
      o << ' ' << c.vector.get() << '\n';
    }
  const auto s = p.status.snapshot();
  for (const auto& i : s.issues) o << "issue " << i.label << ": " << i.message << '\n';
  o << "chunked " << s.notes_chunked << " current " << s.current_note.value_or("-") << '\n';
  for (const auto& h : p.looked_up) o << "lookup " << h << '\n';
  return o.str();
}

// A vault of a few hundred notes, planned at once (read and cut on the workers), leaves what
// planning one note after the other leaves: skipped notes interleaved with planned ones, reuse
// by position and by hash, unreadable notes and failed lookups.
TEST(ChunkPlan, ManyNotesPlanAsOneAfterTheOther) {
  TestHome home;
  const fs::path v = home.dir() / "vault";
  constexpr size_t kNotes = 300;
  const bool root = ::geteuid() == 0;  // root reads a file of mode 000
  auto path = [&](size_t i) { return v / ("d" + std::to_string(i % 5)) / ("n" + std::to_string(i) + ".md"); };
  std::vector<vault_index::IndexedEntry> entries;
  for (size_t k = 0; k < kNotes; ++k) {
    const size_t i = k * 37 % kNotes;  // run order is not path order
    vault_index::IndexedEntry e = entry(path(i), 100 + i);
    if (i % 6 == 0) e.title = "Shared";  // same title and text: same hashes across notes
    entries.push_back(e);
    if (i == 13) continue;  // missing
    if (i == 163) {
      fs::create_directories(path(i));
      continue;
    }
    std::string text = i % 6 == 0 ? "# Common\nsame words" : "# N" + std::to_string(i) + "\nbody " + std::to_string(i);
    if (i % 7 == 0) text += "\n## Later\n" + std::string(1400, 'x') + "\n# End\nlast";
    if (i % 11 == 0) text = "---\na: 1\n---\n";
    write_file(path(i), text);
    if (i == 113 && !root) ::chmod(path(i).c_str(), 0);
  }

  // Each note's chunks from a run with nothing cached.
  Planner fresh;
  fresh.root = v;
  fresh.run(entries);
  std::map<std::string, std::vector<PendingNoteChunk>> cut;
  std::map<std::string, EmbeddingVector> vectors;  // one per note, shared by both runs
  for (const auto& c : fresh.plan.pending) {
    cut[c.note_path].push_back(c);
    vectors.try_emplace(c.note_path, vec(float(vectors.size())));
  }

  // The same cache, database and chunked notes for both runs.
  auto prepare = [&](Planner& p) {
    p.root = v;
    for (size_t i = 0; i < kNotes; ++i) {
      const std::string n = path(i).string();
      const uint128 stamp = 100 + i;
      auto it = cut.find(n);
      if (it == cut.end()) continue;
      const auto& chunks = it->second;
      if (i % 9 == 4) p.chunked[n] = stamp;
      auto& cached = p.working.notes[n];
      for (const auto& c : chunks) cached.push_back(stored_chunk(c, vectors.at(n)));
      if (i % 9 == 7) continue;  // all current: skipped
      if (i % 9 == 1) {
        // Chunk 0 kept by position, the others changed; one stale stamp makes the note planned.
        cached[0].note_mtime_ns = stamp - 1;
        for (size_t c = 1; c < cached.size(); ++c) cached[c].content_hash = "old";
      } else if (i % 9 != 4) {
        p.working.notes.erase(n);
      }
      if (i % 8 == 2) p.stored[chunks.back().content_hash] = vectors.at(n);
      if (i == 14) p.failing = {chunks[0].content_hash, chunks[1].content_hash};
    }
  };
  Planner at_once, one_by_one;
  prepare(at_once);
  prepare(one_by_one);
  at_once.run(entries);
  for (const auto& e : entries) one_by_one.run({e});
  EXPECT_EQ(outcome(at_once), outcome(one_by_one));
  EXPECT_FALSE(at_once.looked_up_elsewhere);
  // Every issue kept: the missing note, the folder, the mode-000 note, the two failed lookups.
  EXPECT_EQ(one_by_one.status.snapshot().issues.size(), root ? 4u : 5u);
  EXPECT_FALSE(at_once.plan.reused.empty());
  EXPECT_FALSE(at_once.plan.pending.empty());
}

// Every entry visited once in order, the picked ones with their own result across windows; a
// handful picked are left to the visit, on this thread.
TEST(EntriesInOrder, EveryEntryOnceInOrderAcrossWindows) {
  constexpr size_t kEntries = 1000, kWindow = 64;
  for (size_t every : {1, 2, 3, 100, 2000}) {  // 100: ten picked; 2000: one
    std::vector<size_t> picked;
    for (size_t i = 0; i < kEntries; i += every) picked.push_back(i);
    const bool ahead = picked.size() > 16;
    std::vector<std::pair<size_t, long>> visits, want;
    for (size_t i = 0; i < kEntries; ++i) want.emplace_back(i, ahead && i % every == 0 ? long(i) * 3 : -1);
    const auto caller = std::this_thread::get_id();
    visit_entries_in_order<long>(
        kEntries, picked, [](size_t i) { return long(i) * 3; },
        [&](size_t i, long* made) {
          EXPECT_EQ(std::this_thread::get_id(), caller);
          visits.emplace_back(i, made ? *made : -1);
        },
        kWindow);
    EXPECT_EQ(visits, want) << "every " << every;
  }
}

// A note is read as the walk reaches it: through a folder that leads out of the vault, as a
// link, or as a FIFO in its place, nothing is read (and nothing waits); each is an unreadable
// note, and the others are planned.
TEST(ChunkPlan, ReadsNoNoteThroughALinkNorFromAFifo) {
  TestHome home;
  Planner p;
  p.root = home.dir() / "vault";
  write_file(p.root / "a.md", "inside");
  write_file(home.dir() / "outside" / "secret.md", "outside text");
  fs::create_directory_symlink(home.dir() / "outside", p.root / "sw");
  fs::create_symlink(home.dir() / "outside" / "secret.md", p.root / "linked.md");
  ASSERT_EQ(::mkfifo((p.root / "pipe.md").c_str(), 0600), 0);
  const std::vector<fs::path> unread = {p.root / "sw" / "secret.md", p.root / "linked.md", p.root / "pipe.md"};
  std::vector<vault_index::IndexedEntry> entries;
  for (const auto& u : unread) entries.push_back(entry(u, 5));
  entries.push_back(entry(p.root / "a.md", 5));
  p.run(entries);
  ASSERT_EQ(p.plan.pending.size(), 1u);
  EXPECT_EQ(p.plan.pending[0].note_path, (p.root / "a.md").string());
  const auto issues = p.status.snapshot().issues;
  ASSERT_EQ(issues.size(), unread.size());
  for (size_t k = 0; k < unread.size(); ++k) {
    EXPECT_EQ(issues[k].label, unread[k].string());
    EXPECT_EQ(issues[k].message, "Could not read note for text embedding");
  }
}

}  // namespace
}  // namespace quillo::embeddings
