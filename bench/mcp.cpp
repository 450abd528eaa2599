// quillo-mcp end to end on the vaults of bench/make_vault.py (10k and 50k notes, seed 1, made in a
// temporary folder): start-up to the initialize answer on every core and on two, beside a plain
// one-thread read of every note; the median latency of each reading tool beside the in-process
// operation it wraps (search_notes on a rare, a common and a very common word beside ripgrep on
// the same vault); write_note beside its floors, with where a 16 MB one goes step by step; a read
// right after a write beside one alone; the work of picking up one changed note; peak memory
// through start-up and a round of every reading tool; and the reference MCP filesystem server
// (npm) where it has an equivalent operation. `--only PARTS` and `--notes SIZES` (comma lists)
// run a part of it.

#include "bench_util.hpp"
#include "quillo/agent_events/agent_events.hpp"
#include "quillo/aux_index/aux_index.hpp"
#include "quillo/base/fs.hpp"
#include "quillo/note_store/note_store.hpp"
#include "quillo/base/line_reader.hpp"
#include "quillo/vault_files/vault_files.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"
#include "quillo/vault_search/vault_search.hpp"
#include "state.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <thread>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One MCP server process on pipes.
class Peer {
 public:
  Peer(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int pin[2], pout[2];
    if (::pipe2(pin, O_CLOEXEC) || ::pipe2(pout, O_CLOEXEC)) std::abort();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    if (posix_spawnp(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) std::abort();
    posix_spawn_file_actions_destroy(&fa);
    ::close(pin[0]);
    ::close(pout[1]);
    in_ = pin[1];
    out_ = pout[0];
    lines_.emplace(quillo::LineReader::for_fd(out_, size_t(1) << 30));
  }
  ~Peer() {
    if (in_ >= 0) finish();
  }
  Json request(const std::string& method, Json params = Json::object()) {
    Json m = {{"jsonrpc", "2.0"}, {"id", next_id_}, {"method", method}, {"params", std::move(params)}};
    int64_t id = next_id_++;
    send(m);
    for (;;) {
      std::string line = read_line();
      if (line.empty()) return Json();
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
  }
  void handshake() {
    request("initialize", {{"protocolVersion", "2025-06-18"},
                           {"capabilities", Json::object()},
                           {"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }
  Json call(const std::string& name, Json args) {
    return request("tools/call", {{"name", name}, {"arguments", std::move(args)}});
  }
  // Closes the input and returns the peak resident size in KiB: the server's own high-water mark,
  // read while it runs. The exit's rusage would not do: a child's maxrss starts from the resident
  // size of the process that started it, and this one holds vault states of its own.
  long finish() {
    long peak = 0;
    {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak = std::atol(line.c_str() + 6);
    }
    ::close(in_);
    in_ = -1;
    int st;
    struct rusage ru {};
    ::wait4(pid_, &st, 0, &ru);
    ::close(out_);
    cpu_ms_ = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    return peak;
  }
  // The processor time of the whole process, its exit included, once finished.
  double cpu_ms() const { return cpu_ms_; }

 private:
  void send(const Json& m) {
    std::string l = m.dump() + "\n";
    const char* p = l.data();
    size_t left = l.size();
    while (left) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) return;
      p += n;
      left -= size_t(n);
    }
  }
  // The next answer line; empty at the end of the output.
  std::string read_line() {
    std::string line;
    auto next = lines_->next(line);
    return next.ok() && *next == quillo::LineReader::Got::Line ? line : std::string();
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int64_t next_id_ = 1;
  double cpu_ms_ = 0;
  std::optional<quillo::LineReader> lines_;
};

void report(const char* what, double ours, const char* anchor_name, double anchor, const char* goal) {
  std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %6.2fx %s\n", what, ours, anchor_name, anchor, ours / anchor, goal);
}

// Runs a command to its end with its output thrown away; false when it fails.
bool run_quiet(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> a = argv;
  std::vector<char*> av;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) <= 1;  // ripgrep exits 1 when nothing matched
}

// The anchor: every note the vault walk admits, read whole, one after the other, on one thread.
double plain_read_ms(const fs::path& vault, size_t& notes, size_t& bytes) {
  auto files = quillo::vault_files::walk_vault_note_files(vault, vault);
  auto read_all = [&] {
    bytes = 0;
    std::vector<char> buf(1 << 16);
    for (const auto& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::string text;
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) text.append(buf.data(), size_t(n));
      bytes += text.size();
      ::close(fd);
    }
  };
  read_all();  // warm the cache
  notes = files.size();
  return quillo_bench::median_ms(5, read_all);
}

// Milliseconds from the start of the process to the initialize answer (the server answers only
// once the vault state is open), and, apart, from closing its input to its exit: the exit is no
// part of the start-up a user waits for, so it stays off the clock of the start-up.
struct Startup {
  double answer_ms = 0, exit_ms = 0, cpu_ms = 0;
};

Startup startup_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs) {
  std::vector<double> answer, exit, cpu;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    Peer p(argv, env);
    p.handshake();
    answer.push_back(ms_since(t));
    t = Clock::now();
    p.finish();
    exit.push_back(ms_since(t));
    cpu.push_back(p.cpu_ms());
  }
  return {median(answer), median(exit), median(cpu)};
}

// The work a tool call does to pick up one note changed on disk, as the server's vault state
// does it (the watcher's 100 ms settling time is waited out first and not counted).
double refresh_ms(const fs::path& vault, const std::string& note) {
  auto index = quillo::vault_index::VaultIndex::build(vault);
  index.ensure_full_scan();
  auto aux = quillo::aux_index::VaultAuxIndex::build(vault);
  std::string text = *quillo::fs::read_text(note);
  int flip = 0;
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    std::ofstream(note, std::ios::binary) << text << (flip++ % 2 ? "\nSee [[Nowhere]] #benchtag\n" : "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    index.poll_for_changes();  // sees the events and starts their settling time
    std::this_thread::sleep_for(std::chrono::milliseconds(110));
    auto t = Clock::now();
    quillo::vault_index::VaultChanges all;
    while (auto c = index.poll_for_changes()) {
      for (auto& p : c->paths) all.paths.push_back(std::move(p));
      for (auto& r : c->renames) all.renames.push_back(std::move(r));
    }
    if (!all.paths.empty() || !all.renames.empty()) aux.apply_changes(all);
    times.push_back(ms_since(t));
    if (all.paths.empty()) std::printf("(refresh: the change was not seen)\n");
  }
  std::ofstream(note, std::ios::binary) << text;
  return median(times);
}

using quillo_bench::load_average;

// A history as users who save often have it: `notes` notes of the vault with `each` snapshots
// apiece, named as snapshots are named, each a short text.
void make_history(const fs::path& vault, size_t notes, int each) {
  auto files = quillo::vault_files::walk_vault_note_files(vault, vault);
  files.resize(std::min(files.size(), notes));
  for (const auto& f : files) {
    const fs::path folder = vault / ".quillo-history" / fs::relative(f, vault);
    fs::create_directories(folder);
    for (int i = 0; i < each; ++i) {
      char name[64];
      std::snprintf(name, sizeof name, "20260101T0000%02d.000000000Z.md", i);
      std::ofstream(folder / name, std::ios::binary) << "an earlier version of the note, number " << i << "\n";
    }
  }
}

// The floor of looking for what a crash left in the history store: one plain listing of every
// folder of the store (opendir and readdir with the kinds the listing gives, no status of any
// file), one thread.
size_t list_store(const fs::path& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  size_t n = 0;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++n;
    if (e->d_type == DT_DIR) n += list_store(folder / e->d_name);
  }
  ::closedir(d);
  return n;
}

// One plain write of `bytes` into a file of the vault's folder: pwrite from offset 0, then fsync,
// the least a durable save of those bytes costs on this file system.
double plain_write_ms(const fs::path& file, const std::string& bytes) {
  auto t = Clock::now();
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, off_t(at));
    if (n <= 0) std::abort();
    at += size_t(n);
  }
  if (::ftruncate(fd, off_t(bytes.size())) != 0 || ::fsync(fd) != 0) std::abort();
  ::close(fd);
  return ms_since(t);
}

// What a crash-safe save of `bytes` over a note of the same size must do at the least, with plain
// calls: the previous text into a fresh file under a temporary name, synced and renamed into the
// note's history folder (a snapshot appears whole or not at all), both texts into a fresh record
// there (it carries its own checksum, so it needs no rename), synced, that folder synced once for
// both names, the note overwritten and synced, and the record removed (unsynced: a record found
// after a crash is recognised as done).
double save_floor_ms(const fs::path& folder, const std::string& bytes) {
  const fs::path note = folder / "bench-floor-note.bin";
  const fs::path history = folder / "bench-floor-history";
  fs::create_directories(history);
  plain_write_ms(note, bytes);
  auto t = Clock::now();
  auto fresh = [&](const fs::path& f, int copies) {
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    for (int c = 0; c < copies; ++c)
      for (size_t at = 0; at < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0) std::abort();
        at += size_t(n);
      }
    if (::fsync(fd) != 0) std::abort();
    ::close(fd);
  };
  fresh(history / "snapshot.tmp", 1);
  if (::rename((history / "snapshot.tmp").c_str(), (history / "snapshot.bin").c_str()) != 0) std::abort();
  fresh(history / "record.bin", 2);
  int dir = ::open(history.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) std::abort();
  ::close(dir);
  plain_write_ms(note, bytes);
  if (::unlink((history / "record.bin").c_str()) != 0) std::abort();
  const double ms = ms_since(t);
  fs::remove_all(history);
  fs::remove(note);
  return ms;
}

// Where a write_note of a big note goes: each step the call takes besides the note store's save,
// timed alone in this process on the same texts (medians of 5), set beside the whole call.
void write_note_parts(const fs::path& vault, const fs::path& note, const std::string (&text)[2], double call,
                      double save) {
  const std::string rel = fs::relative(note, vault).string();
  const Json request = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                        {"params", {{"name", "write_note"}, {"arguments", {{"path", rel}, {"content", text[0]}}}}}};
  std::string line;
  // The client's side, inside the call's time: the bench writes the request as JSON.
  const double dump_ms = quillo_bench::median_ms(5, [&] { line = request.dump(); });
  // The request line through a pipe, as the client sends it and the server's reader takes it.
  const double pipe_ms = quillo_bench::median_ms(5, [&] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
    std::thread writer([&] {
      for (size_t at = 0; at < line.size();) {
        ssize_t n = ::write(p[1], line.data() + at, line.size() - at);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(p[1]);
    });
    auto reader = quillo::LineReader::for_fd(p[0], size_t(1) << 30);
    std::string got;
    auto next = reader.next(got);
    if (!next.ok() || *next != quillo::LineReader::Got::Line || got.size() != line.size()) std::abort();
    writer.join();
    ::close(p[0]);
  });
  Json parsed;
  const double parse_ms = quillo_bench::median_ms(5, [&] { parsed = Json::parse(line); });
  // The request's text taken out of the parsed request into the tool's own.
  const double take_ms = quillo_bench::median_ms(5, [&] {
    std::string content = parsed["params"]["arguments"]["content"].get<std::string>();
    if (content.size() != text[0].size()) std::abort();
  });
  auto root = quillo::fs::RootFolder::open(vault);
  if (!root) std::abort();
  std::ofstream(note, std::ios::binary) << text[1];
  const double before_ms = quillo_bench::median_ms(5, [&] { (void)root->read_text(note); });
  // The server's vault state picks the new text up: the index rescans the note, the links and tags
  // are read from the text.
  auto state = quillo::mcp::VaultState::open(vault);
  int flip = 0;
  const double state_ms = quillo_bench::median_ms(5, [&] { state->note_written(note, text[flip++ % 2]); });
  // The agent event carries both texts, escaped into its JSON, into a file of its own.
  const double event_ms = quillo_bench::median_ms(5, [&] {
    auto event = quillo::AgentEditEvent::make(rel, text[1], text[0], "write_note");
    if (!quillo::agent_events::emit(*root, event)) std::printf("(the agent event failed)\n");
  });
  fs::remove_all(vault / ".quillo-history" / ".agent-events");
  const double parts = dump_ms + pipe_ms + parse_ms + take_ms + before_ms + save + state_ms + event_ms;
  std::printf("  where write_note 16 MB goes (each step alone, this process; the call %.2f ms):\n", call);
  const std::pair<const char*, double> steps[] = {
      {"the request written as JSON (client)", dump_ms},
      {"the request line through a pipe", pipe_ms},
      {"its JSON parsed (nlohmann-json)", parse_ms},
      {"the content taken out of it", take_ms},
      {"the note's text before, read", before_ms},
      {"the note store's save", save},
      {"index rescan + links and tags", state_ms},
      {"agent event: both texts as JSON", event_ms},
  };
  for (const auto& [what, ms] : steps) std::printf("    %-36s %9.2f ms  %5.1f%%\n", what, ms, 100 * ms / call);
  std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (no goal: the rest is the server's own, its request "
              "decoded and its fresh pages for 16 MB texts touched in a new process)\n",
              "write_note 16 MB (MCP)", call, "sum of the steps above", parts, call / parts);
}

// write_note of a note of `size` bytes through the server (each run changes the note, so each is a
// whole save: snapshot, write-ahead record, rewrite), beside a plain write of the same bytes.
void write_note_figures(const std::vector<std::string>& serve, const std::vector<std::string>& env,
                        const fs::path& vault) {
  struct Size {
    const char* what;
    const char* store_what;
    size_t bytes;
    int runs;
    double goal, store_goal;
  };
  // The goals, the small note's (a big one's time goes to the protocol and the agent event): a save
  // syncs four times where the plain write syncs once (the snapshot, the record and its folder, the
  // note) and writes the text four times (snapshot, the record's two texts, the note), besides the
  // round trip and the journal-free bookkeeping.
  // This VM's syncs vary several-fold from one minute to the next, so each figure is the median of
  // many turns, each save right beside its floor.
  for (const Size& z : {Size{"write_note 4 KB (MCP)", "note store save 4 KB", 4096, 31, 12.0, 1.5},
                        Size{"write_note 16 MB (MCP)", "note store save 16 MB", size_t(16) << 20, 11, 0.0, 1.5}}) {
    const fs::path note = vault / "bench-write.md";
    const fs::path plain_file = vault / "bench-plain-write.bin";
    std::string text[2];
    for (int k = 0; k < 2; ++k) {
      std::string line = "line of text " + std::string(1, char('a' + k)) + " for the save\n";
      while (text[k].size() < z.bytes) text[k] += line;
      text[k].resize(z.bytes);
    }
    std::ofstream(note, std::ios::binary) << text[1];
    Peer p(serve, env);
    p.handshake();
    std::vector<double> ours, store, plain, floor, paused;
    for (int i = 0; i < z.runs; ++i) {
      // The settling of the vault index after the previous save is no part of this one: a cheap
      // call takes it first.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      p.call("vault_info", Json::object());
      auto t = Clock::now();
      Json r = p.call("write_note", {{"path", "bench-write.md"}, {"content", text[i % 2]}});
      ours.push_back(ms_since(t));
      if (r.value("result", Json::object()).value("isError", false)) std::printf("(write_note failed: %s)\n", r.dump().c_str());
      plain.push_back(plain_write_ms(plain_file, text[i % 2]));
      // The same write after the pause the write_note follows: on this VM the first sync after an
      // idle spell costs several times one right after another.
      if (z.goal > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        paused.push_back(plain_write_ms(plain_file, text[(i + 1) % 2]));
      }
    }
    p.finish();
    // The note store's own save of the same texts, in this process: what write_note pays for its
    // crash safety, without the protocol, the vault index and the agent event.
    // Each turn the other goes first: a sync right after another's costs differently on this VM.
    for (int i = 0; i < z.runs; ++i) {
      if (i % 2) floor.push_back(save_floor_ms(vault, text[i % 2]));
      auto t = Clock::now();
      auto saved = quillo::note_store::save_note_if_unchanged(note, text[i % 2], text[(i + 1) % 2], vault);
      store.push_back(ms_since(t));
      if (!saved.ok()) std::printf("(save failed: %s)\n", saved.error().message().c_str());
      if (i % 2 == 0) floor.push_back(save_floor_ms(vault, text[i % 2]));
    }
    const double o = median(ours), s = median(store), a = median(plain), f = median(floor);
    // The goal is set against the plain write timed as the write_note is, after the same idle pause:
    // on this VM the first sync after an idle spell costs several times one right after another, so
    // the back-to-back plain write is printed beside it without a goal.
    if (z.goal > 0) {
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (goal <= %gx the plain write after the same pause)\n",
                  z.what, o, "plain write after the pause", median(paused), o / median(paused), z.goal);
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (no goal: the plain write right after the last)\n",
                  z.what, o, "plain write: pwrite + fsync", a, o / a);
    } else {  // Beyond the save, a big note pays the JSON reader's pass over the request and the agent event.
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (no goal: the request's JSON is read by nlohmann-json "
                  "and the agent event writes both texts again)\n",
                  z.what, o, "plain write: pwrite + fsync", a, o / a);
    }
    std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (no goal: four syncs and four times the bytes)\n",
                z.store_what, s, "plain write: pwrite + fsync", a, s / a);
    if (z.goal == 0) write_note_parts(vault, note, text, o, s);
    std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (goal <= %gx the save floor)\n", z.store_what, s,
                "save floor: snapshot, record, note, removal", f, s / f, z.store_goal);
    fs::remove(note);
    fs::remove(plain_file);
    fs::remove_all(vault / ".quillo-history" / "bench-write.md");
  }
}

unsigned affinity_cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return std::thread::hardware_concurrency();
  return unsigned(CPU_COUNT(&set));
}

}  // namespace

// read_note right after each write_note, beside read_note alone (after the previous write has
// settled): what the wait for the watcher's events after the server's own write costs the next call.
void read_after_write_figure(const std::vector<std::string>& serve, const std::vector<std::string>& env,
                             const fs::path& vault) {
  const fs::path note = vault / "bench-read-after-write.md";
  std::string text[2] = {std::string(4096, 'a') + "\n", std::string(4096, 'b') + "\n"};
  std::ofstream(note, std::ios::binary) << text[1];
  Peer p(serve, env);
  p.handshake();
  std::vector<double> after, alone;
  const Json read = {{"path", "bench-read-after-write.md"}};
  for (int i = 0; i < 11; ++i) {
    p.call("write_note", {{"path", "bench-read-after-write.md"}, {"content", text[i % 2]}});
    auto t = Clock::now();
    Json r = p.call("read_note", read);
    after.push_back(ms_since(t));
    if (r.value("result", Json::object()).value("isError", false)) std::printf("(read_note failed: %s)\n", r.dump().c_str());
    // Alone: long after the write, every event of it long seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.call("vault_info", Json::object());
    t = Clock::now();
    p.call("read_note", read);
    alone.push_back(ms_since(t));
  }
  p.finish();
  fs::remove(note);
  fs::remove_all(vault / ".quillo-history" / "bench-read-after-write.md");
  report("read_note right after write_note (MCP)", median(after), "read_note alone (MCP)", median(alone),
         "(goal <= 2x read_note alone)");
  std::printf("  (the watcher's events of the server's own write are told apart from others' and do not wait out the "
              "100 ms settling)\n");
}

// The notes whose text holds `word` (ASCII case folded), for the line beside the search figures.
size_t notes_holding(const quillo::vault_index::VaultIndexSnapshot& snap, const std::string& word) {
  size_t n = 0;
  for (const auto& [key, e] : snap.entries()) {
    auto text = quillo::fs::read_text(key);
    if (!text) continue;
    std::string folded = *text;
    for (char& c : folded)
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    n += folded.find(word) != std::string::npos;
  }
  return n;
}

int main(int argc, char** argv) {
  // `--only startup,history,write,tools,search,refresh,reference` runs those parts alone;
  // `--notes 10000,50000` picks the vault sizes.
  std::string only, sizes = "10000,50000";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
    else if (std::string(argv[i]) == "--notes") sizes = argv[i + 1];
  }
  auto want = [&](const char* part) { return only.empty() || ("," + only + ",").find("," + std::string(part) + ",") != std::string::npos; };
  std::vector<size_t> counts;
  for (size_t at = 0; at < sizes.size();) {
    size_t comma = sizes.find(',', at);
    if (comma == std::string::npos) comma = sizes.size();
    counts.push_back(std::stoul(sizes.substr(at, comma - at)));
    at = comma + 1;
  }
  fs::path program = QUILLO_MCP_PROGRAM;
  const fs::path source = QUILLO_SOURCE_DIR;
  fs::path fs_server = source / "bench/mcp-filesystem/node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
  bool have_fs = fs::exists(fs_server);
  const quillo::test_support::TestHome test_home("qb");
  const fs::path& home = test_home.dir();
  test_home.write_config(R"({"mcp_enabled":true})");
  auto env = test_home.child_env();
  const unsigned cores = affinity_cores();
  std::printf("processors: %u (this run may use %u); two-core runs: taskset -c 0,1\n",
              std::thread::hardware_concurrency(), cores);
  if (!have_fs) std::printf("(the reference server is missing: run `npm ci` in bench/mcp-filesystem)\n");
  const bool have_rg = run_quiet({"rg", "--version"});
  const bool have_taskset = run_quiet({"taskset", "-c", "0", "true"});

  for (size_t n : counts) {
    fs::path vault = home / ("vault-" + std::to_string(n));
    if (!run_quiet({"/usr/bin/python3", (source / "bench/make_vault.py").string(), vault.string(), std::to_string(n), "1"})) {
      std::printf("make_vault.py failed for %zu notes\n", n);
      return 1;
    }
    vault = fs::canonical(vault);
    size_t notes = 0, bytes = 0;
    const double plain = plain_read_ms(vault, notes, bytes);
    std::printf("== make_vault.py %zu 1: %zu notes admitted, %.1f MB; load average %s\n", n, notes, bytes / 1e6,
                load_average().c_str());
    std::printf("%-38s %9.2f ms\n", "plain read of every note, one thread", plain);

    const std::vector<std::string> serve = {program.string(), "--vault", vault.string()};
    const int runs = n <= 10000 ? 9 : 5;
    // The start-up without history is measured once: its own figure and the history's floor.
    Startup all;
    if (want("startup") || (n <= 10000 && want("history"))) all = startup_ms(serve, env, runs);
    if (want("startup")) {
    char label[96];
    std::snprintf(label, sizeof label, "start-up to initialize (%u cores)", cores);
    report(label, all.answer_ms, "plain read, one thread", plain, "(goal <= 1x plain read)");
    if (have_taskset) {
      std::vector<std::string> two = {"taskset", "-c", "0,1"};
      two.insert(two.end(), serve.begin(), serve.end());
      const Startup on_two = startup_ms(two, env, runs);
      report("start-up to initialize (2 cores)", on_two.answer_ms, "plain read, one thread", plain,
             "(goal <= 2.5x plain read)");
      // The floor two cores allow: the processor time the start-up takes, shared by both.
      std::printf("  (its processor time on two cores, the exit included, %.1f ms: shared by two, %.1f ms = %.2fx the "
                  "plain read at the least)\n",
                  on_two.cpu_ms, on_two.cpu_ms / 2, on_two.cpu_ms / 2 / plain);
    }
    std::printf("%-38s %9.2f ms (not in the start-up)\n", "exit after the input closes", all.exit_ms);
    std::printf("  (the plain read is one thread and warm; the server walks, reads and indexes every note on all cores)\n");
    }
    if (n <= 10000 && want("history")) {
      // Start-up as users with history pay it: the server looks for rewrites a crash stopped.
      make_history(vault, 5000, 20);
      const Startup hist = startup_ms(serve, env, runs);
      const double find = quillo_bench::median_ms(5, [&] { (void)quillo::note_store::recover_pending_writes(vault); });
      const double listing = quillo_bench::median_ms(5, [&] { list_store(vault / ".quillo-history"); });
      // The floor with history: the start-up without it plus one listing of the history store,
      // which finding the records and the temporary files a kill left needs.
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (goal <= 1.5x start-up without history + plain listing)\n",
                  "start-up, 5,000 notes x 20 snapshots", hist.answer_ms, "start-up without history + listing",
                  all.answer_ms + listing, hist.answer_ms / (all.answer_ms + listing));
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (no goal: a plain read of the notes lists no history)\n",
                  "start-up, 5,000 notes x 20 snapshots", hist.answer_ms, "plain read, one thread", plain,
                  hist.answer_ms / plain);
      std::printf("%-38s %9.2f ms | %-30s %9.2f ms | %.2fx (goal <= 1.5x the plain listing)\n",
                  "search for rewrites a crash left", find, "plain listing of the store", listing, find / listing);
      fs::remove_all(vault / ".quillo-history");
    }
    if (n <= 10000 && want("write")) {
      write_note_figures(serve, env, vault);
      read_after_write_figure(serve, env, vault);
    }
    if (!want("tools") && !want("search") && !want("refresh") && !want("reference")) {
      fs::remove_all(vault);
      continue;
    }

    // In-process operations on the same vault, as the tools call them, on the vault state the
    // server opens (its own open, so that its entries lie in memory as the server's do: an index
    // filled another way, on the ordinary heap, walks its entries up to twice as slowly).
    auto state = quillo::mcp::VaultState::open(vault);
    const auto snap = state->snapshot();
    quillo::vault_search::TextSearchOptions opt{snap.size(), 30, 2};
    // The floor of list_notes: copy the first 500 relative paths in index order, read the count off
    // the map, and write the answer's text as the tool's format has it (its JSON, indented by 2)
    // with the library the server uses.
    size_t listed = 0;
    double in_list = quillo_bench::median_ms(11, [&] {
      std::vector<std::string> v;
      v.reserve(500);
      for (auto it = snap.entries().begin(); it != snap.entries().end() && v.size() < 500; ++it)
        v.push_back(it->second.relative_path);
      listed = v.size() + snap.size();
      const size_t returned = v.size();
      Json r = {{"notes", std::move(v)}, {"returned", returned}, {"total", snap.size()},
                {"truncated", returned < snap.size()}};
      if (r.dump(2).empty()) std::abort();
    });
    // find_notes is fuzzy_file_paths, the relative text of its 20 keys and the answer's text
    // written the same way: the search is most of that floor.
    const size_t root_length = vault.native().size() + 1;
    double in_find = quillo_bench::median_ms(11, [&] {
      Json notes = Json::array();
      for (const auto& key : quillo::vault_search::fuzzy_file_paths(snap, "meet", 20))
        notes.push_back(key.substr(root_length));
      if (Json{{"notes", std::move(notes)}}.dump(2).empty()) std::abort();
    });
    double in_search = quillo_bench::median_ms(11, [&] { quillo::vault_search::search_text(snap, "zeppelin", opt); });

    // The note with the most backlinks and a common tag, picked from the index itself.
    std::string hub, hub_rel, tag;
    double in_tags = 0, in_tag_notes = 0, in_links = 0;
    {
      auto& aux = state->aux;
      size_t most = 0;
      for (const auto& key : aux.links().note_paths()) {
        size_t b = aux.links().backlink_matches_for_note(key).size();
        if (b > most || (b == most && key < hub)) most = b, hub = key;
      }
      hub_rel = hub.substr(vault.string().size() + 1);
      size_t best = 0;
      for (const auto& [t, c] : aux.tags().all_tags())
        if (c > best) best = c, tag = t;
      in_tags = quillo_bench::median_ms(11, [&] { aux.tags().all_tags(); });
      in_tag_notes = quillo_bench::median_ms(11, [&] { aux.tags().note_paths_for_scope(tag); });
      in_links = quillo_bench::median_ms(11, [&] {
        for (const auto& l : aux.links().outbound_links_for_note(hub)) aux.links().resolve_link_path(hub, l.target);
        aux.links().backlink_matches_for_note(hub);
      });
    }

    Peer p(serve, env);
    p.handshake();
    // A round of every reading tool first, for the memory figure.
    for (auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"vault_info", Json::object()},
             {"list_notes", Json::object()},
             {"find_notes", {{"query", "meet"}}},
             {"search_notes", {{"query", "zeppelin"}}},
             {"read_note", {{"path", hub_rel}}},
             {"list_tags", Json::object()},
             {"get_tag_notes", {{"tag", tag}}},
             {"get_links", {{"path", hub_rel}}},
             {"resolve_link", {{"target", fs::path(hub_rel).stem().string()}}},
             {"list_note_history", {{"path", hub_rel}}},
         })
      p.call(name, args);
    // The protocol's floor, in the same server just before the two tools: a ping, which the reader
    // thread answers without any tool work.
    double ping = quillo_bench::median_ms(11, [&] {
      if (p.request("ping")["result"] != Json::object()) std::printf("(ping got no empty result)\n");
    });
    Json list_answer, find_answer;
    double list = quillo_bench::median_ms(11, [&] { list_answer = p.call("list_notes", Json::object()); });
    double find = quillo_bench::median_ms(11, [&] { find_answer = p.call("find_notes", {{"query", "meet"}}); });
    // The answer's own JSON, which any server must write and the client read whatever the tool
    // does: the same answer dumped and parsed again with nlohmann-json, the library both sides use.
    auto codec_ms = [](const Json& answer) {
      return quillo_bench::median_ms(11, [&] {
        if (Json::parse(answer.dump()) != answer) std::printf("(an answer did not read back)\n");
      });
    };
    const double list_codec = codec_ms(list_answer), find_codec = codec_ms(find_answer);
    double search = quillo_bench::median_ms(11, [&] { p.call("search_notes", {{"query", "zeppelin"}}); });
    // search_notes on a rare, a common and a very common word, each run beside ripgrep's same
    // search (case folded, fixed string, line numbers, at most 2 matches a note, notes only),
    // taking turns.
    struct Word {
      const char* what;
      const char* word;
      double ours = 0, rg = 0;
      size_t holding = 0;
    } words[] = {{"rare", "zeppelin"}, {"common", "kitchen"}, {"very common", "meeting"}};
    if (want("search") && have_rg)
      for (Word& w : words) {
        std::vector<double> ours, theirs;
        for (int i = 0; i < 11; ++i) {
          auto t = Clock::now();
          p.call("search_notes", {{"query", w.word}});
          ours.push_back(ms_since(t));
          t = Clock::now();
          run_quiet({"rg", "--no-require-git", "-i", "-F", "-n", "-m", "2", "-g", "*.md", w.word, vault.string()});
          theirs.push_back(ms_since(t));
        }
        w.ours = median(ours);
        w.rg = median(theirs);
        w.holding = notes_holding(snap, w.word);
      }
    double tags = quillo_bench::median_ms(11, [&] { p.call("list_tags", Json::object()); });
    Json tag_answer, links_answer;
    double tag_notes = quillo_bench::median_ms(11, [&] { tag_answer = p.call("get_tag_notes", {{"tag", tag}}); });
    double links = quillo_bench::median_ms(11, [&] { links_answer = p.call("get_links", {{"path", hub_rel}}); });
    const double tag_codec = codec_ms(tag_answer), links_codec = codec_ms(links_answer);
    long peak = p.finish();
    std::printf("%-38s %9.2f ms\n", "ping round trip (MCP)", ping);
    report("list_notes (MCP)", list, "in-process listing + its text", in_list, "(no goal: in-process alone)");
    std::printf("%-38s %9.2f ms (%zu bytes)\n", "list_notes answer's JSON, dump + parse", list_codec,
                list_answer.dump().size());
    report("list_notes (MCP)", list, "listing + ping + answer JSON", in_list + ping + list_codec,
           "(goal <= 2x in-process + round trip + answer JSON)");
    report("find_notes (MCP)", find, "in-process fuzzy_file_paths", in_find, "(no goal: in-process alone)");
    std::printf("  (the anchor runs on the vault state the server opens, opened in this process; the call adds the "
                "round trip and the answer)\n");
    report("find_notes (MCP)", find, "fuzzy_file_paths + ping + JSON", in_find + ping + find_codec,
           "(goal <= 2x in-process + round trip + answer JSON)");
    if (listed == 0) std::printf("(the in-process listing found no notes)\n");
    report("search_notes zeppelin (MCP)", search, "in-process search_text", in_search, "(goal <= 2x in-process)");
    if (want("search") && have_rg) {
      for (const Word& w : words) {
        char what[64];
        std::snprintf(what, sizeof what, "search_notes %s (MCP)", w.word);
        report(what, w.ours, "ripgrep, same search", w.rg, "(goal <= 1x ripgrep)");
        std::printf("  (%s word: %zu of the %zu notes hold it; ripgrep is a new process, its start counted)\n", w.what,
                    w.holding, snap.size());
      }
    }
    report("list_tags (MCP)", tags, "in-process all_tags", in_tags, "(goal: no slower than before)");
    std::printf("  (all_tags answers from counts the tag index keeps: the call is its round trip and its answer's JSON)\n");
    report("get_tag_notes (MCP)", tag_notes, "in-process note_paths_for_scope", in_tag_notes,
           "(goal: no slower than before)");
    report("get_links (MCP)", links, "in-process links of the note", in_links, "(goal: no slower than before)");
    // Beside the two, what their answers' JSON costs alone: the in-process anchors write none.
    std::printf("  (their answers' JSON, dump + parse: get_tag_notes %.2f ms for %zu bytes, get_links %.2f ms for %zu "
                "bytes; the anchors write none)\n",
                tag_codec, tag_answer.dump().size(), links_codec, links_answer.dump().size());
    std::printf("  (tag %s, note %s)\n", tag.c_str(), hub_rel.c_str());
    std::printf("%-38s %9.1f MiB (goal: at most 150 MB at 50k notes)\n", "peak memory, start-up + every reader",
                peak / 1024.0);
    if (want("refresh"))
      std::printf("%-38s %9.2f ms (goal: at most 5 ms at 50k notes)\n", "pick up one changed note",
                  refresh_ms(vault, hub));

    if (have_fs && want("reference")) {
      double fs_start = quillo_bench::median_ms(3, [&] {
        Peer f({"node", fs_server.string(), vault.string()}, env);
        f.handshake();
        f.request("tools/list");
      });
      double ours = quillo_bench::median_ms(3, [&] {
        Peer q(serve, env);
        q.handshake();
        q.request("tools/list");
      });
      Peer f({"node", fs_server.string(), vault.string()}, env);
      f.handshake();
      int fruns = n <= 10000 ? 5 : 3;
      double fs_find = quillo_bench::median_ms(fruns, [&] { f.call("search_files", {{"path", vault.string()}, {"pattern", "**/*meet*"}}); });
      double fs_tree = quillo_bench::median_ms(fruns, [&] { f.call("directory_tree", {{"path", vault.string()}}); });
      f.finish();
      report("start-up + tools/list (quillo-mcp)", ours, "server-filesystem start-up", fs_start, "");
      report("find_notes (quillo-mcp)", find, "server-filesystem search_files", fs_find, "");
      report("list_notes (quillo-mcp)", list, "server-filesystem directory_tree", fs_tree, "");
    }
    std::printf("load average at the end: %s\n", load_average().c_str());
    fs::remove_all(vault);
  }
  return 0;
}
