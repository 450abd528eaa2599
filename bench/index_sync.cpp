// The indexing worker's sync run against its anchors, on vaults that bench/make_vault.py writes
// into a temporary folder: full syncs against a helper that answers at once, each into a fresh
// index, beside a bulk load of the rows they wrote into a fresh database of the same schema and
// pragmas ("bulk load"); and syncs with nothing changed (the snapshot kept as the server's watcher
// keeps it) beside a one-thread fstatat walk of the vault ("C walk"). A plain read of every note
// is printed beside the full sync without a goal. Then, each a new process: `quillo-embed index`
// on the unchanged vault beside the sum of its floors, `quillo-embed search` against a running
// helper on the tiny random model beside a copying SELECT, its helper round trips and two plain
// reads of the loaded vectors, and the first cache load beside a copying SELECT whose fresh blocks
// are faulted in ahead as the load's are (measured once, first, and the floor of both commands too). Goals: the full sync at most 1.5x the bulk load, the
// unchanged sync at most 1.5x the C walk and no call to the helper, the fresh commands at most
// 1.5x their floors, the cache load at most 1.3x the copying SELECT. `bench-index_sync COUNT...`
// picks the vault sizes (default 10000 50000).

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.hpp"
#include "cache_load.hpp"
#include "quillo/assets/model_assets.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/search.hpp"
#include "../src/embeddings/index_db.hpp"
#include "../src/embeddings/worker_internal.hpp"
#include "../src/embeddings/chunk_plan.hpp"
#include "quillo/embeddings/status.hpp"
#include "../src/embeddings/writer.hpp"
#include "quillo/test_support/process.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"

extern char** environ;

namespace fs = std::filesystem;
namespace embeddings = quillo::embeddings;
namespace vault_index = quillo::vault_index;
using quillo::Result;
using quillo::Status;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kWorkerGroupRows = quillo::embeddings::kChunkGroupRows;

std::atomic<uint64_t> g_texts{0};
std::atomic<uint64_t> g_calls{0};

// Answers every request at once with a fixed unit vector.
class InstantHelper : public embeddings::IndexHelper {
 public:
  Status ensure_ready(std::chrono::milliseconds) override { return {}; }
  Result<std::vector<std::vector<float>>> embed_document_texts(const std::vector<std::string>& texts) override {
    g_calls += 1;
    g_texts += texts.size();
    std::vector<float> v(embeddings::kDimensions, 0.0f);
    v[0] = 1.0f;
    return std::vector<std::vector<float>>(texts.size(), v);
  }
  Result<std::vector<Result<std::vector<float>>>> embed_images(const std::vector<fs::path>& paths) override {
    g_calls += 1;
    std::vector<float> v(embeddings::kDimensions, 0.0f);
    v[1] = 1.0f;
    return std::vector<Result<std::vector<float>>>(paths.size(), v);
  }
};

double ms_since(Clock::time_point a) { return std::chrono::duration<double, std::milli>(Clock::now() - a).count(); }

double read_every_note(const vault_index::VaultIndexSnapshot& snap) {
  auto a = Clock::now();
  size_t bytes = 0;
  for (const auto& [path, e] : snap.entries()) {
    if (auto text = quillo::fs::read_file(path)) bytes += text->size();
  }
  double t = ms_since(a);
  if (bytes == 0) std::printf("  (no bytes read)\n");
  return t;
}

// Anchor "C walk": one thread, folder by folder from open descriptors, reading each folder and
// fstatat-ing every entry by its name in that folder, so that no full path is ever resolved. Any
// walk that learns the size and time of every note must make at least these calls.
size_t walk_folder(int dir) {
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return 0;
  }
  size_t n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    ++n;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) n += walk_folder(sub);
    }
  }
  ::closedir(d);
  return n;
}

double c_walk(const fs::path& root) {
  auto a = Clock::now();
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  size_t n = dir >= 0 ? walk_folder(dir) : 0;
  double t = ms_since(a);
  if (n == 0) std::printf("  (nothing walked)\n");
  return t;
}

size_t walk_count(const fs::path& root) {
  int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return dir >= 0 ? walk_folder(dir) : 0;
}

// Anchor "plain read of every note": every note file opened, read whole into a buffer its
// thread reuses and closed, the files shared out one at a time over resident threads on every
// core. A run that must read every note cannot read them in less time.
size_t plain_read_notes(const std::vector<std::string>& files, quillo_bench::ResidentThreads& threads) {
  std::atomic<size_t> next{0}, bytes{0};
  threads.run([&](unsigned) {
    thread_local std::vector<char> buffer(1 << 16);
    size_t mine = 0;
    for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < files.size();) {
      int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      for (ssize_t r; (r = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        mine += size_t(r);
        if (size_t(r) == buffer.size()) buffer.resize(buffer.size() * 2);
      }
      ::close(fd);
    }
    bytes += mine;
  });
  return bytes.load();
}

// `--fresh walk|read VAULT` in a new process: the milliseconds of one C walk or one plain read of
// every note, with the entries walked or the notes read.
int fresh_vault_child(const std::string& mode, const fs::path& vault) {
  if (mode == "walk") {
    size_t n = 0;
    const double ms = quillo_bench::time_ms([&] {
      int dir = ::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      n = dir >= 0 ? walk_folder(dir) : 0;
    });
    if (n == 0) return 1;
    std::printf("%.3f %zu\n", ms, n);
    return 0;
  }
  // The notes the command's snapshot holds, listed by the vault index before the clock starts.
  std::vector<std::string> files;
  {
    auto vi = vault_index::VaultIndex::build(vault);
    vi.ensure_full_scan();
    for (const auto& [path, entry] : vi.snapshot().entries()) files.push_back(path);
  }
  quillo_bench::ResidentThreads threads(std::max(1u, std::thread::hardware_concurrency()));
  threads.run([](unsigned) {});  // started before the clock, as a process's pool is
  size_t bytes = 0;
  const double ms = quillo_bench::time_ms([&] { bytes = plain_read_notes(files, threads); });
  if (bytes == 0) return 1;
  std::printf("%.3f %zu\n", ms, files.size());
  return 0;
}

// Wall milliseconds of one run of a program as a new process, its output dropped; the exit
// status in `status` (-1 when it could not start or did not exit).
// Starts `args` (the program first) with this process's environment and its output thrown
// away; -1 when it cannot start.
pid_t spawn_quiet(const std::vector<std::string>& args) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const quillo::fs::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  try {
    return quillo::test_support::spawn_program(args[0], {args.begin() + 1, args.end()}, env, -1, null.get(),
                                               null.get());
  } catch (const std::exception&) {
    return -1;
  }
}

double run_program(const std::vector<std::string>& args, int& status) {
  status = -1;
  const auto a = Clock::now();
  const pid_t pid = spawn_quiet(args);
  if (pid < 0) return -1;
  int st = 0;
  if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) status = WEXITSTATUS(st);
  return ms_since(a);
}

// One request line on a connection of its own to the helper at `socket`, and its reply line.
std::string helper_call(const fs::path& socket, const std::string& line) {
  quillo::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string out = line + "\n";
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += size_t(n);
  }
  std::string got;
  char buf[65536];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) return {};
    got.append(buf, size_t(n));
  }
  return got.substr(0, got.find('\n'));
}

constexpr const char* kBenchQuery = "meeting notes about the release plan";

// A helper (`quillo-embed serve`) on the installed model, for the search command; stopped when
// this ends.
class RunningHelper {
 public:
  explicit RunningHelper(const fs::path& socket) : socket_(socket) {
    std::vector<std::string> args = {QUILLO_EMBED_PROGRAM, "serve", "--socket", socket.string(), "--device", "cpu",
                                     "--idle-timeout-secs", "86400"};
    pid_ = spawn_quiet(args);
    for (int i = 0; pid_ > 0 && i < 1200; ++i) {
      const std::string reply = helper_call(socket_, R"({"id":1,"method":"status"})");
      if (reply.find("\"ready\"") != std::string::npos) {
        ready_ = true;
        break;
      }
      if (reply.find("\"failed\"") != std::string::npos) break;
      ::usleep(100000);
    }
  }
  RunningHelper(const RunningHelper&) = delete;
  RunningHelper& operator=(const RunningHelper&) = delete;
  ~RunningHelper() {
    if (pid_ <= 0) return;
    (void)helper_call(socket_, R"({"id":1,"method":"shutdown"})");
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  bool ready() const { return ready_; }
  // Anchor "helper query round trip": one query line to the running helper and its vector back,
  // on a connection of its own, as every search's client sends it; the least a search that
  // embeds its query can wait.
  double query_round_trip() const {
    std::string line = R"({"id":2,"method":"embed_texts","params":{"instruction":"query","texts":[")";
    line += kBenchQuery;
    line += R"("],"priority":"query"}})";
    std::string reply;
    const double ms = quillo_bench::time_ms([&] { reply = helper_call(socket_, line); });
    return reply.find("\"result\"") != std::string::npos ? ms : -1;
  }

 private:
  fs::path socket_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Anchor "plain read of the loaded vectors": every chunk vector of the index, copied once into one
// array before the clock, read by as many resident threads as the search's scan uses, each summing
// its own contiguous share of the bytes. A search scores every cached vector, so no search reads
// fewer bytes.
class LoadedVectors {
 public:
  explicit LoadedVectors(const fs::path& db) {
    sqlite3* h = nullptr;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(h, "SELECT vector FROM note_chunk_embeddings WHERE provider = ?1 AND model = ?2 AND dimensions = ?3",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(st, 1, embeddings::kProvider, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_text(st, 2, embeddings::kModel, -1, SQLITE_STATIC) == SQLITE_OK &&
        sqlite3_bind_int64(st, 3, int64_t(embeddings::kDimensions)) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(st, 0));
        const size_t size = size_t(sqlite3_column_bytes(st, 0));
        if (!blob || size != embeddings::kDimensions * 4) continue;
        words_.resize(words_.size() + size / 8);
        std::memcpy(words_.data() + words_.size() - size / 8, blob, size);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
  }
  size_t vectors() const { return words_.size() * 8 / (embeddings::kDimensions * 4); }
  // Milliseconds of one read of every vector; negative when there are none.
  double read_ms(quillo_bench::ResidentThreads& threads) const {
    if (words_.empty()) return -1;
    const size_t n = threads.size(), per = (words_.size() / 4 + n - 1) / n * 4;
    std::vector<uint64_t> sums(n, 0);
    const double ms = quillo_bench::time_ms([&] {
      threads.run([&](unsigned t) {
        const uint64_t* p = words_.data();
        const size_t b = std::min(words_.size(), per * t), e = std::min(words_.size(), per * (t + 1));
        uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
        for (size_t i = b; i + 4 <= e; i += 4) a0 += p[i], a1 += p[i + 1], a2 += p[i + 2], a3 += p[i + 3];
        sums[t] = a0 + a1 + a2 + a3;
      });
    });
    uint64_t all = 0;
    for (uint64_t x : sums) all ^= x;
    sink_ ^= all;
    return ms;
  }

 private:
  std::vector<uint64_t> words_;
  mutable uint64_t sink_ = 0;
};

// `quillo-embed index` and `quillo-embed search` on the unchanged vault, each a new process as a
// user starts it, beside the floors of what it must do, each in a new process of this bench:
// each starts and ends a process (a new `quillo-embed` that stops at its first option); the
// index command walks the vault, loads the index (the copying SELECT, faulted ahead as the
// load is: `select`, measured once for the whole run by the cache load figure), has every note
// read (image discovery starts with an empty scan map in a new process, so the worker reads every
// note) while it waits out its 500 ms progress interval, so the longer of the two counts; the
// search command loads the index, then embeds its query through the running helper and scores
// every loaded vector twice (its first search and one timed run).
void command_figures(const fs::path& vault, size_t notes_in_snapshot, const fs::path& socket, const fs::path& db,
                     double select, int runs) {
  const size_t walked = walk_count(vault), notes = notes_in_snapshot;
  constexpr double kPollMs = 500;  // the index command's own progress interval
  if (select < 0) return (void)std::printf("  fresh commands: the copying SELECT failed, not measured\n");
  std::vector<double> indexes, searches, walks, reads, starts, trips, scans;
  const LoadedVectors vectors(db);
  // As many readers as the search's scan itself uses for this many vectors.
  quillo_bench::ResidentThreads readers(std::max(1u, embeddings::scan_threads(vectors.vectors())));
  readers.run([](unsigned) {});  // started before the clock, as a process's pool is
  int index_status = 0, search_status = 0, start_status = 0;
  RunningHelper helper(socket);
  if (!helper.ready()) {
    std::printf("  fresh commands: the helper did not get ready, not measured\n");
    return;
  }
  for (int i = 0; i < runs; ++i) {
    int st = 0;
    quillo_bench::settle_memory();
    indexes.push_back(run_program({QUILLO_EMBED_PROGRAM, "index", "--vault", vault.string()}, st));
    if (st != 0) index_status = st;
    walks.push_back(quillo_bench::spawn_fresh("walk", vault, walked));
    reads.push_back(quillo_bench::spawn_fresh("read", vault, notes));
    quillo_bench::settle_memory();
    searches.push_back(
        run_program({QUILLO_EMBED_PROGRAM, "search", "--vault", vault.string(), "--query", kBenchQuery}, st));
    if (st != 0) search_status = st;
    trips.push_back(helper.query_round_trip());
    scans.push_back(vectors.read_ms(readers));
    // The program's own start: a new process that fails on its first option at once.
    starts.push_back(run_program({QUILLO_EMBED_PROGRAM, "index", "--no-such-option"}, st));
    if (st != 1) start_status = st;
  }
  for (const auto* v : {&walks, &reads, &trips, &scans})
    for (double t : *v)
      if (t < 0) return (void)std::printf("  fresh commands: an anchor failed, not measured\n");
  const double index = quillo_bench::median(indexes), search = quillo_bench::median(searches);
  const double walk = quillo_bench::median(walks), read = quillo_bench::median(reads),
               trip = quillo_bench::median(trips), start = quillo_bench::median(starts),
               scan = quillo_bench::median(scans);
  // Both commands are new processes: the program's own start and exit is in each floor.
  const double index_floor = start + walk + select + std::max(read, kPollMs),
               search_floor = start + select + 2 * trip + 2 * scan;
  std::printf("fresh processes on the unchanged vault (medians of %d alternating runs, each after a 2.5 s pause; %s):\n", runs,
              quillo_bench::machine().c_str());
  std::printf("  quillo-embed index  %8.1f ms   floor sum %8.1f ms   %.2fx (goal <= 1.5x fresh process floor)%s\n", index,
              index_floor, index / index_floor, index_status ? "   (the command failed)" : "");
  std::printf("    floor: the program's start and exit %.1f ms + C walk %.1f ms + copying SELECT faulted ahead %.1f ms (the cache load's anchor above, the "
              "same value) + the longer of the plain read of every note %.1f ms (%zu notes; discovery reads them all "
              "in a new process, on the worker, while the command waits) and the progress interval %.0f ms\n",
              start, walk, select, read, notes, kPollMs);
  std::printf("  quillo-embed search %8.1f ms   floor sum %8.1f ms   %.2fx (goal <= 1.5x fresh process floor)%s\n", search,
              search_floor, search / search_floor, search_status ? "   (the command failed)" : "");
  std::printf("    floor: the program's start and exit %.1f ms + copying SELECT faulted ahead %.1f ms + 2 helper query "
              "round trips of %.2f ms + 2 plain reads of the %zu loaded vectors of %.2f ms on %u threads (its first "
              "search and one timed run each embed the query and score every vector: no scan reads fewer bytes)\n",
              start, select, trip, vectors.vectors(), scan, readers.size());
  std::printf("    (the start and exit: a new quillo-embed process that stops at its first option%s; the floor leaves "
              "out the status call to the helper before each of the two searches and the layout its first search builds)\n",
              start_status ? ", which did not fail as expected" : "");
}

// Anchor "bulk load": the rows of the index, inserted afresh into an empty database of the same
// schema and pragmas with one prepared statement in one transaction (or one per `group` rows, as
// the worker commits), the rows in the order the sync wrote them, every value bound without a
// copy. Storing those rows can take no less.
double bulk_load(const fs::path& index_db, const fs::path& scratch, size_t group = 0) {
  auto failed = [](const char* step, const quillo::Error& e) {
    std::printf("  bulk load: %s failed: %s\n", step, e.to_string().c_str());
    return 0.0;
  };
  struct Row {
    std::string path, heading, preview, hash, vector;
    bool has_heading;
    int64_t index, count, start, end, mtime;
  };
  std::vector<Row> rows;
  {
    auto db = embeddings::open_read_only(index_db);
    if (!db) return failed("open", db.error());
    (void)db->set_busy_timeout(10000);  // the worker may be checkpointing
    auto st = db->prepare(
        "SELECT note_path, chunk_index, chunk_count, heading, line_start, line_end, preview, note_mtime_ns, "
        "content_hash, vector FROM note_chunk_embeddings ORDER BY rowid");
    if (!st) return failed("select", st.error());
    for (;;) {
      auto more = st->step();
      if (!more) return failed("read", more.error());
      if (!*more) break;
      rows.push_back({std::string(st->column_blob(0)), std::string(st->column_blob(3)), std::string(st->column_blob(6)),
                      std::string(st->column_blob(8)), std::string(st->column_blob(9)), !st->column_is_null(3),
                      st->column_int64(1), st->column_int64(2), st->column_int64(4), st->column_int64(5),
                      st->column_int64(7)});
    }
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  auto a = Clock::now();
  {
    auto out = embeddings::open_connection(scratch / "bulk.sqlite3");
    if (!out) return failed("open", out.error());
    (void)out->set_busy_timeout(10000);
    if (auto b = out->exec("BEGIN"); !b) return failed("begin", b.error());
    auto st = out->prepare(
        "INSERT INTO note_chunk_embeddings (note_path, chunk_index, chunk_count, heading, line_start, line_end, "
        "preview, note_mtime_ns, content_hash, provider, model, dimensions, vector, embedded_at_ns) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    if (!st) return failed("prepare", st.error());
    size_t in_group = 0;
    for (const Row& r : rows) {
      if (group && in_group == group) {
        if (auto c = out->exec("COMMIT"); !c) return failed("commit", c.error());
        if (auto b = out->exec("BEGIN"); !b) return failed("begin", b.error());
        in_group = 0;
      }
      ++in_group;
      // Every value is bound in place (SQLITE_STATIC): the rows outlive the statement's step.
      sqlite3_stmt* h = st->handle();
      const size_t n_provider = std::strlen(embeddings::kProvider), n_model = std::strlen(embeddings::kModel);
      bool ok = sqlite3_bind_text(h, 1, r.path.data(), int(r.path.size()), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_int64(h, 2, r.index) == SQLITE_OK && sqlite3_bind_int64(h, 3, r.count) == SQLITE_OK &&
                (r.has_heading ? sqlite3_bind_text(h, 4, r.heading.data(), int(r.heading.size()), SQLITE_STATIC)
                               : sqlite3_bind_null(h, 4)) == SQLITE_OK &&
                sqlite3_bind_int64(h, 5, r.start) == SQLITE_OK && sqlite3_bind_int64(h, 6, r.end) == SQLITE_OK &&
                sqlite3_bind_text(h, 7, r.preview.data(), int(r.preview.size()), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_int64(h, 8, r.mtime) == SQLITE_OK &&
                sqlite3_bind_text(h, 9, r.hash.data(), int(r.hash.size()), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_text(h, 10, embeddings::kProvider, int(n_provider), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_text(h, 11, embeddings::kModel, int(n_model), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_int64(h, 12, int64_t(embeddings::kDimensions)) == SQLITE_OK &&
                sqlite3_bind_blob(h, 13, r.vector.data(), int(r.vector.size()), SQLITE_STATIC) == SQLITE_OK &&
                sqlite3_bind_int64(h, 14, 1) == SQLITE_OK;
      int rc = ok ? sqlite3_step(h) : SQLITE_MISUSE;
      sqlite3_reset(h);
      if (rc != SQLITE_DONE) return failed("insert", quillo::Error(sqlite3_errmsg(out->handle())));
    }
    if (auto c = out->exec("COMMIT"); !c) return failed("commit", c.error());
  }
  double t = ms_since(a);
  fs::remove_all(scratch, ec);
  return t;
}

// What a first sync must do besides storing its rows, each step alone on the same vault: plan every
// note (read, cut, hash, previews) against an empty index, find the images the notes show, and
// make the fresh vectors that the index keeps.
struct SyncSteps {
  double plan = 0, images = 0, vectors = 0;
};
SyncSteps sync_steps(const fs::path& vault, const vault_index::VaultIndexSnapshot& snap) {
  std::vector<vault_index::IndexedEntry> entries;
  for (const auto& [path, entry] : snap.entries()) entries.push_back(entry);
  SyncSteps out;
  embeddings::EmbeddingStatusState status;
  embeddings::EmbeddingCache working;
  embeddings::NoteChunkPlan plan;
  embeddings::ChunkPlanCounts counts;
  auto none = [](const std::string&) { return quillo::Result<std::optional<embeddings::EmbeddingVector>>(std::nullopt); };
  auto a = Clock::now();
  embeddings::plan_note_chunks(entries, vault, {}, working, none, status, plan, counts);
  out.plan = ms_since(a);
  embeddings::NoteScanMap scans;
  a = Clock::now();
  auto candidates = embeddings::collect_image_candidates(entries, vault, scans, status);
  out.images = ms_since(a);
  std::vector<embeddings::EmbeddingVector> kept;
  kept.reserve(plan.pending.size());
  a = Clock::now();
  for (size_t i = 0; i < plan.pending.size(); ++i)
    kept.push_back(embeddings::make_vector(std::vector<float>(embeddings::kDimensions, 1.0f / 32)));
  out.vectors = ms_since(a);
  return out;
}

double timed_sync(embeddings::VaultEmbeddingIndex& index, const vault_index::VaultIndexSnapshot& snap) {
  index.progress_state()->phase.store(0);
  auto a = Clock::now();
  if (!embeddings::sync_snapshot(index, snap)) {
    std::printf("  sync job not sent\n");
    return 0;
  }
  while (std::get<2>(index.progress()) != embeddings::EmbeddingPhase::Finished) ::usleep(1000);
  return ms_since(a);
}

void run(const fs::path& tmp, const fs::path& socket, int notes) {
  fs::path vault = tmp / ("v" + std::to_string(notes));
  std::string cmd = "/usr/bin/python3 " QUILLO_SOURCE_DIR "/bench/make_vault.py " + vault.string() + " " +
                    std::to_string(notes) + " 1 > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    std::printf("  could not generate the vault\n");
    return;
  }
  auto vi = vault_index::VaultIndex::build(vault);
  vi.ensure_full_scan();
  auto snap = vi.snapshot();

  // Full syncs, each into a fresh index by a fresh worker, alternating with the bulk load of the
  // rows the sync wrote; the last worker stays for the unchanged syncs.
  constexpr int kRuns = 5;
  std::vector<double> fulls, bulks;
  std::shared_ptr<embeddings::VaultEmbeddingIndex> index;
  fs::path db_path;
  uint64_t texts = 0;
  for (int i = 0; i < kRuns; ++i) {
    index.reset();  // its worker ends
    if (!db_path.empty()) {
      std::error_code ec;
      for (const char* end : {"", "-wal", "-shm"}) fs::remove(db_path.string() + end, ec);
    }
    auto loaded = embeddings::load_writable_index(vault);
    if (!loaded) {
      std::printf("  %s\n", loaded.error().to_string().c_str());
      return;
    }
    db_path = loaded->first;
    embeddings::WriterOptions options;
    options.make_helper = [] { return std::make_unique<InstantHelper>(); };
    options.disabled_reason = [] { return std::optional<std::string>(); };
    index = embeddings::start_writer(vault, loaded->first, std::move(loaded->second), std::move(options));
    const uint64_t texts_before = g_texts.load();
    fulls.push_back(timed_sync(*index, snap));
    texts = g_texts.load() - texts_before;
    bulks.push_back(bulk_load(db_path, tmp / "bulk"));
  }
  const double read = read_every_note(snap);
  uint64_t chunks = index->note_chunk_count();
  auto s = index->status();
  uint64_t calls_before = g_calls.load();
  // Alternating, so that both see the same minute of the machine.
  std::vector<double> walks, agains;
  for (int i = 0; i < kRuns; ++i) {
    walks.push_back(c_walk(vault));
    agains.push_back(timed_sync(*index, snap));
  }
  const double walk = quillo_bench::median(walks), again = quillo_bench::median(agains);
  const double full = quillo_bench::median(fulls), bulk = quillo_bench::median(bulks);
  uint64_t calls_after = g_calls.load();
  double grouped = bulk_load(db_path, tmp / "bulk", kWorkerGroupRows);
  SyncSteps steps = sync_steps(vault, snap);
  const double sum = grouped + steps.plan + steps.images + steps.vectors;

  std::printf("%d notes (%zu in the snapshot, %llu chunks, %llu texts sent, %llu issues; medians of %d alternating "
              "runs; %s):\n",
              notes, snap.size(), (unsigned long long)chunks, (unsigned long long)texts,
              (unsigned long long)s.issues.size(), kRuns, quillo_bench::machine().c_str());
  std::printf("  full sync        %9.1f ms   bulk load of its rows    %8.1f ms   %.2fx (goal <= 1.5x bulk load)\n", full,
              bulk, full / bulk);
  std::printf("  unchanged sync   %9.1f ms   C walk (fstatat)         %8.1f ms   %.2fx (goal <= 1.5x C walk)\n", again,
              walk, again / walk);
  std::printf("  helper calls in the unchanged syncs: %llu (goal 0)\n", (unsigned long long)(calls_after - calls_before));
  std::printf("  extras, no goal: full sync / plain read of every note (%.1f ms, once) %.2fx (the sync writes several "
              "times what it reads); the sync's own steps, each alone: bulk load in the worker's groups of %zu rows "
              "%.1f ms, planning every note %.1f ms, finding the images %.1f ms, the fresh vectors %.1f ms: their sum "
              "%.1f ms = %.2fx the bulk load; full sync / this sum %.2fx\n",
              read, full / read, kWorkerGroupRows, grouped, steps.plan, steps.images, steps.vectors, sum, sum / bulk,
              full / sum);
  index.reset();  // its worker ends: the new processes below have the index to themselves
  // The fresh SELECT is measured once, by the cache load figure, and is the floor of both.
  const auto selects =
      quillo_bench::print_cache_load(db_path, chunks, "the " + std::to_string(notes) + "-note vault's rows", kRuns);
  command_figures(vault, snap.size(), socket, db_path, selects.faulted_ahead, kRuns);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 4 && std::string(argv[1]) == "--fresh") {
    const std::string mode = argv[2];
    if (mode == "walk" || mode == "read") return fresh_vault_child(mode, argv[3]);
    return quillo_bench::fresh_child(mode, argv[3]);
  }
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10000, 50000};
  // Our own settings and caches, with Smart Search on.
  const quillo::test_support::TestHome home("quillo-bench-sync");
  home.write_config(R"({"smart_search_enabled": true})");
  // The tiny random model, installed as the app installs its model, so that the new `quillo-embed`
  // processes find Smart Search usable (an unchanged vault asks it for nothing but the query).
  int installed = 0;
  (void)run_program({QUILLO_DEMO_MODEL_PROGRAM}, installed);
  if (installed != 0) std::printf("could not install the tiny model: the fresh commands will fail\n");
  for (int n : sizes) run(home.dir(), home.app_folder() / "embed.sock", n);
  return 0;
}
