// quillo-mcp end to end: start-up to a completed initialize + tools/list, the median latency of
// list_notes, find_notes and search_notes beside the in-process operations they wrap, peak memory
// while serving, and the reference MCP filesystem server (npm) on the same vault where it has an
// equivalent operation.

#include "bench_util.hpp"
#include "vault_generator.hpp"

#include "quillo/vault_index/vault_index.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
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
  // Closes the input and returns the peak resident size in KiB.
  long finish() {
    ::close(in_);
    in_ = -1;
    int st;
    struct rusage ru {};
    ::wait4(pid_, &st, 0, &ru);
    ::close(out_);
    return ru.ru_maxrss;
  }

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
  std::string read_line() {
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[1 << 16];
      ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return {};
      buf_.append(b, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  int64_t next_id_ = 1;
  std::string buf_;
};

std::vector<std::string> environment(const fs::path& home) {
  std::vector<std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string s = *p;
    if (s.rfind("HOME=", 0) && s.rfind("XDG_", 0)) e.push_back(s);
  }
  e.push_back("HOME=" + home.string());
  e.push_back("XDG_CONFIG_HOME=" + (home / "cfg").string());
  e.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
  return e;
}

void report(const char* what, double ours, const char* anchor_name, double anchor, const char* goal) {
  std::printf("%-34s %9.2f ms | %-28s %9.2f ms | ratio %6.2f %s\n", what, ours, anchor_name, anchor, ours / anchor, goal);
}

}  // namespace

int main() {
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path program = QUILLO_MCP_PROGRAM;
  fs::path fs_server = fs::path(QUILLO_SOURCE_DIR) / "bench/mcp-filesystem/node_modules/@modelcontextprotocol/"
                                                      "server-filesystem/dist/index.js";
  bool have_fs = fs::exists(fs_server);
  char tmpl[] = "/tmp/qb-XXXXXX";
  fs::path home = ::mkdtemp(tmpl);
  fs::create_directories(home / "cfg/quillo");
  std::ofstream(home / "cfg/quillo/config.json") << R"({"mcp_enabled":true})";
  auto env = environment(home);
  std::printf("processors: %u\n", std::thread::hardware_concurrency());
  if (!have_fs) std::printf("(the reference server is missing: run `npm ci` in bench/mcp-filesystem)\n");

  for (size_t n : {size_t{10000}, size_t{50000}}) {
    fs::path vault = home / ("vault-" + std::to_string(n));
    bench::generate_vault(vault, n);
    std::printf("== %zu notes\n", n);
    const double startup_goal = n <= 10000 ? 500 : 2500;

    double startup = quillo_bench::median_ms(3, [&] {
      Peer p({program.string(), "--vault", vault.string()}, env);
      p.handshake();
      p.request("tools/list");
    });
    char goal[64];
    std::snprintf(goal, sizeof goal, "(goal: under %.0f ms)", startup_goal);
    std::printf("%-34s %9.2f ms %s ratio to goal %.2f\n", "start-up to initialize + tools/list", startup, goal,
                startup / startup_goal);

    // In-process operations on the same vault, as the tools call them.
    auto index = quillo::vault_index::VaultIndex::build(vault);
    index.ensure_full_scan();
    auto snap = index.snapshot();
    quillo::vault_search::TextSearchOptions opt{snap.size(), 30, 2};
    double in_list = quillo_bench::median_ms(11, [&] {
      std::vector<std::string> v;
      for (auto& [k, e] : snap.entries()) v.push_back(e.relative_path);
      std::sort(v.begin(), v.end());
    });
    double in_find = quillo_bench::median_ms(11, [&] { snap.fuzzy_file_paths("meet", 20); });
    double in_search = quillo_bench::median_ms(11, [&] { snap.search_text("meeting", opt); });

    Peer p({program.string(), "--vault", vault.string()}, env);
    p.handshake();
    double list = quillo_bench::median_ms(11, [&] { p.call("list_notes", Json::object()); });
    double find = quillo_bench::median_ms(11, [&] { p.call("find_notes", {{"query", "meet"}}); });
    double search = quillo_bench::median_ms(11, [&] { p.call("search_notes", {{"query", "meeting"}}); });
    long peak = p.finish();
    report("list_notes (MCP)", list, "in-process listing", in_list, "(goal <= 2)");
    report("find_notes (MCP)", find, "in-process fuzzy_file_paths", in_find, "(goal <= 2)");
    report("search_notes (MCP)", search, "in-process search_text", in_search, "(goal <= 2)");
    std::printf("%-34s %9.1f MiB (goal: under 150 MiB at 50k notes)\n", "peak memory serving", peak / 1024.0);

    if (have_fs) {
      double fs_start = quillo_bench::median_ms(3, [&] {
        Peer f({"node", fs_server.string(), vault.string()}, env);
        f.handshake();
        f.request("tools/list");
      });
      Peer f({"node", fs_server.string(), vault.string()}, env);
      f.handshake();
      int runs = n <= 10000 ? 5 : 3;
      double fs_find = quillo_bench::median_ms(runs, [&] { f.call("search_files", {{"path", vault.string()}, {"pattern", "**/*meet*"}}); });
      double fs_tree = quillo_bench::median_ms(runs, [&] { f.call("directory_tree", {{"path", vault.string()}}); });
      f.finish();
      report("start-up (quillo-mcp)", startup, "server-filesystem start-up", fs_start, "");
      report("find_notes (quillo-mcp)", find, "server-filesystem search_files", fs_find, "");
      report("list_notes (quillo-mcp)", list, "server-filesystem directory_tree", fs_tree, "");
    }
    fs::remove_all(vault);
  }
  fs::remove_all(home);
  return 0;
}
