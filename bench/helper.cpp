// The embedding helper (`quillo-embed serve`) on a full-size random model on the CPU, as a real
// process on its socket:
//  1. query latency while the helper embeds a batch of 8 long documents (about 350 tokens each,
//     as in bench-embed) at index priority, beside the same query on the idle helper, in the same
//     run: p50 and p95 over N queries each (queries sent at random points of running batches).
//     Goal: busy p95 under 2x the idle p95.
//  2. documents per second of a sync of a small generated vault through the indexing worker and
//     the helper client against that helper.
//
// Usage: bench-helper [--model <folder>] [--dtype f32|bf16|f16] [--queries N] [--notes N]
//   (default model: <build>/bench-cache/full-model, generated once; f32; 24 queries; 8 notes)

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_folder.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/worker.hpp"
#include "quillo/pplx/embedder.hpp"
#include "quillo/test_support/temp.hpp"
#include "quillo/vault_index/vault_index.hpp"
#include "vault_generator.hpp"

extern char** environ;

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sends one request line on a connection of its own (as every client does); none on failure.
quillo::fs::UniqueFd send_request(const fs::path& socket, const json& request) {
  quillo::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  std::string line = request.dump() + "\n";
  for (size_t sent = 0; sent < line.size();) {
    ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  return fd;
}

// The reply line of a sent request; closes the connection.
std::optional<json> read_reply(quillo::fs::UniqueFd fd) {
  if (!fd.valid()) return std::nullopt;
  std::string got;
  char buf[65536];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  fd.reset();
  if (got.find('\n') == std::string::npos) return std::nullopt;
  return json::parse(got.substr(0, got.find('\n')), nullptr, false);
}

std::optional<json> call(const fs::path& socket, const json& request) {
  return read_reply(send_request(socket, request));
}

json texts_request(const std::vector<std::string>& texts, const char* priority, const char* instruction) {
  static uint64_t id = 1;
  return {{"id", id++},
          {"method", "embed_texts"},
          {"params", {{"instruction", instruction}, {"texts", texts}, {"priority", priority}}}};
}

bool answered(const std::optional<json>& reply) { return reply && reply->is_object() && reply->contains("result"); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = size_t(p * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Options {
  fs::path model;
  std::string dtype = "f32";
  int queries = 24;
  size_t notes = 8;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  o.model = fs::path(QUILLO_BINARY_DIR) / "bench-cache" / "full-model";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--model") o.model = v;
    else if (a == "--dtype") o.dtype = v;
    else if (a == "--queries") o.queries = std::max(1, std::atoi(v.c_str()));
    else if (a == "--notes") o.notes = size_t(std::max(1, std::atoi(v.c_str())));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (auto st = quillo::pplx::testing::ensure_full_size_model(o.model.string()); !st) {
    std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
    return 1;
  }

  // The helper runs in a home of its own (this process's, which it inherits).
  const quillo::test_support::TestHome test_home("qhb");
  const fs::path& home = test_home.dir();
  // The documents: about 350 tokens each by the model's own tokenizer, which the tiny random
  // model shares (loading it costs nothing next to the full-size one).
  const fs::path tiny = home / "tiny";
  if (auto st = quillo::pplx::testing::write_model_folder(tiny.string(), quillo::pplx::testing::ModelDims::tiny()); !st)
    return 1;
  auto counter = quillo::pplx::Embedder::load(tiny, quillo::pplx::Device::Cpu, quillo::pplx::DType::F32);
  if (!counter) {
    std::fprintf(stderr, "%s\n", counter.error().to_string().c_str());
    return 1;
  }
  std::string doc;
  while (counter->document_ids(doc)->ids.size() < 350)
    doc += "The notes of the meeting on search and indexing, with the open items and a plan for it. ";
  std::vector<std::string> docs;
  for (int k = 0; k < 8; ++k) docs.push_back(std::to_string(k) + " " + doc);
  const std::string query = "how did the search notes of last week turn out";

  // Smart Search on for the helper.
  test_home.write_config("{\"smart_search_enabled\": true}");
  const fs::path socket = test_home.app_folder() / "embed.sock";  // the app's socket: the worker's client finds it
  const fs::path log = home / "helper.log";
  std::vector<std::string> args = {QUILLO_EMBED_PROGRAM, "serve",   "--socket", socket.string(), "--model-dir",
                                   o.model.string(),      "--device", "cpu",      "--dtype",       o.dtype};
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), environ) != 0) {
    std::fprintf(stderr, "could not start %s\n", argp[0]);
    return 1;
  }
  auto finish = [&](int code) {
    (void)call(socket, {{"id", 1}, {"method", "shutdown"}});
    int st = 0;
    ::waitpid(pid, &st, 0);
    return code;
  };
  const auto load_start = Clock::now();
  for (;;) {
    auto st = call(socket, {{"id", 1}, {"method", "status"}});
    if (st && st->contains("result") && (*st)["result"]["state"] != "loading") {
      if ((*st)["result"]["state"] != "ready") {
        std::fprintf(stderr, "the helper did not load: %s\n", st->dump().c_str());
        return finish(1);
      }
      break;
    }
    if (since(load_start) > 600) {
      std::fprintf(stderr, "the helper did not answer\n");
      return finish(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf("helper: %s on cpu (%s), loaded in %.1f s\n", o.model.c_str(), o.dtype.c_str(), since(load_start));

  auto timed_query = [&] {
    const auto t = Clock::now();
    auto r = call(socket, texts_request({query}, "query", "query"));
    double s = since(t);
    return answered(r) ? s : -1.0;
  };
  for (int i = 0; i < 3; ++i) timed_query();  // warm-up

  std::vector<double> idle;
  for (int i = 0; i < o.queries; ++i) idle.push_back(timed_query());

  // One index batch alone, for its time. Then batches again, with queries sent one after another
  // while each runs, every one after a random pause of up to four decoder layers' time, so that
  // they meet the batch at every point between two of its query-running yields. Only queries
  // answered before their batch ended count.
  int layers = 24;
  {
    std::ifstream in(o.model / "config.json");
    auto cfg = json::parse(in, nullptr, false);
    if (cfg.is_object() && cfg.contains("text_config")) layers = cfg["text_config"].value("num_hidden_layers", 24);
  }
  const auto t_batch = Clock::now();
  auto r = call(socket, texts_request(docs, "index", "document"));
  const double batch_s = since(t_batch);
  if (!answered(r)) {
    std::fprintf(stderr, "the index batch failed: %s\n", r ? r->dump().c_str() : "no reply");
    return finish(1);
  }
  std::printf("index batch alone: %.2f s\n", batch_s);
  const double window = batch_s * 4.0 / double(layers);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> pause(0.0, window);
  std::vector<double> busy;
  int batches = 0, straddled = 0;
  while (int(busy.size()) < o.queries) {
    ++batches;
    std::atomic<bool> index_done{false};
    quillo::fs::UniqueFd index_fd = send_request(socket, texts_request(docs, "index", "document"));
    std::thread index([&] {
      (void)read_reply(std::move(index_fd));
      index_done = true;
    });
    // Wait until the model thread has taken the batch (it is queued within a moment of its
    // arrival).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (;;) {
      auto st = call(socket, {{"id", 1}, {"method", "status"}});
      if (st && (*st)["result"]["queued_index_jobs"] == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (!index_done && int(busy.size()) < o.queries) {
      std::this_thread::sleep_for(std::chrono::duration<double>(pause(rng)));
      if (index_done) break;
      double s = timed_query();
      if (s < 0) return finish(1);
      if (index_done) ++straddled;
      else busy.push_back(s);
    }
    index.join();
  }
  for (double s : idle) if (s < 0) return finish(1);
  for (double s : busy) if (s < 0) return finish(1);
  const double idle50 = percentile(idle, 0.5), idle95 = percentile(idle, 0.95);
  const double busy50 = percentile(busy, 0.5), busy95 = percentile(busy, 0.95);
  std::printf("index batch: 8 documents of %zu tokens each, %.2f s alone; %d batches ran during the busy queries\n",
              counter->document_ids(docs[0])->ids.size(), batch_s, batches);
  std::printf("query idle:  p50 %.1f ms  p95 %.1f ms  (%d queries)\n", idle50 * 1e3, idle95 * 1e3, o.queries);
  std::printf("query busy:  p50 %.1f ms  p95 %.1f ms  (%d queries; %d more ended after their batch, not counted)\n",
              busy50 * 1e3, busy95 * 1e3, o.queries, straddled);
  std::printf("busy p95 / idle p95 = %.2f (goal < 2): %s\n", busy95 / idle95, busy95 < 2 * idle95 ? "met" : "NOT met");

  // A sync of a small vault through the worker and the helper client.
  const fs::path vault = home / "vault";
  bench::generate_vault(vault, o.notes, 7);
  auto vault_index = quillo::vault_index::VaultIndex::build(vault);
  vault_index.ensure_full_scan();
  auto snapshot = vault_index.snapshot();
  auto loaded = quillo::embeddings::load_writable_index(vault);
  if (!loaded) return finish(1);
  quillo::embeddings::WriterOptions wo;
  wo.make_helper = quillo::embeddings::default_index_helper;
  wo.disabled_reason = [] { return std::optional<std::string>(); };  // a random model is no installed one
  auto index = quillo::embeddings::start_writer(vault, loaded->first, std::move(loaded->second), std::move(wo));
  const auto t_sync = Clock::now();
  quillo::embeddings::sync_snapshot(*index, snapshot);
  while (std::get<2>(index->progress()) != quillo::embeddings::EmbeddingPhase::Finished)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double sync_s = since(t_sync);
  auto status = index->status();
  std::printf("sync: %zu notes, %llu chunks (%llu failed, %zu issues) in %.1f s: %.2f notes/s, %.2f chunks/s\n",
              snapshot.size(), (unsigned long long)index->note_chunk_count(),
              (unsigned long long)status.note_chunks_failed, status.issues.size(), sync_s,
              double(snapshot.size()) / sync_s, double(index->note_chunk_count()) / sync_s);
  index.reset();
  return finish(0);
}
