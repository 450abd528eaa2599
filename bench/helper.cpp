// The embedding helper (`quillo-embed serve`) on a full-size random model on the CPU, as a real
// process on its socket:
//  1. query latency while the helper embeds a batch of 8 long documents (about 350 tokens each,
//     as in bench-embed) at index priority, beside the same query on the idle helper, in the same
//     run: p50 and p95 over N queries each (queries sent at random points of running batches).
//     Goal: busy p95 under 2x the idle p95.
//  2. indexing throughput end to end: document tokens per second of a first sync of a generated
//     vault through the indexing worker, the helper client and the helper (the path of
//     `quillo-embed index`), beside the model's own document tokens per second in this process at
//     the same dtype and device, measured in the same run: bench-embed's batch (8 documents of
//     about 350 tokens) and the sync's own first batches. Goal: at least 80% of bench-embed's figure.
//     Where the rest goes: the same batches sent straight to the helper (socket, JSON, the helper's
//     model thread), the worker's scan and planning before its first batch, and the time between
//     batches. Rows of a batch run packed: its real tokens are what the model computes.
// Token counts are those of the real tokenizer (the full-size model folder carries it).
//
// Usage: bench-helper [--model <folder>] [--dtype f32|bf16|f16] [--queries N] [--notes N]
//                     [--anchor-batches N]
//   (default model: <build>/bench-cache/full-model, generated once; f32; 24 queries, 0 skips the
//   latency part; 200 notes; 12 batches)

#include "bench_util.hpp"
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
#include "../src/embeddings/chunk_plan.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/embeddings/status.hpp"
#include "../src/embeddings/writer.hpp"
#include "quillo/pplx/device.hpp"
#include "quillo/pplx/embedder.hpp"
#include "quillo/pplx/yield_point.hpp"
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
  size_t notes = 200;
  size_t anchor_batches = 12;
};

// Document tokens per second of texts in batches of the worker's size, in this process.
double in_process_tokens_per_s(const quillo::pplx::Embedder& e, const std::vector<std::vector<std::string>>& batches,
                               size_t tokens) {
  quillo::pplx::NoYield none;
  const auto t = Clock::now();
  for (const auto& b : batches) (void)e.embed_documents(b, quillo::embeddings::kChunkBatchSize, none);
  return double(tokens) / since(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o;
  o.model = fs::path(QUILLO_BINARY_DIR) / "bench-cache" / "full-model";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--model") o.model = v;
    else if (a == "--dtype") o.dtype = v;
    else if (a == "--queries") o.queries = std::max(0, std::atoi(v.c_str()));
    else if (a == "--anchor-batches") o.anchor_batches = size_t(std::max(1, std::atoi(v.c_str())));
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
  // The model in this process too: the anchor of the throughput, and the token counter.
  auto dtype = quillo::pplx::parse_dtype(o.dtype);
  if (!dtype) {
    std::fprintf(stderr, "unknown dtype %s\n", o.dtype.c_str());
    return 2;
  }
  auto counter = quillo::pplx::Embedder::load(o.model, quillo::pplx::Device::Cpu, *dtype);
  if (!counter) {
    std::fprintf(stderr, "%s\n", counter.error().to_string().c_str());
    return 1;
  }
  std::printf("%ld cores online; load average %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              quillo_bench::load_average().c_str());
  // The documents: about 350 tokens each, as in bench-embed.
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
  // The in-process anchors leave the helper idle for minutes on a busy machine: it must not time out.
  std::vector<std::string> args = {QUILLO_EMBED_PROGRAM, "serve",       "--socket", socket.string(),
                                   "--model-dir",        o.model.string(), "--device", "cpu",
                                   "--dtype",            o.dtype,        "--idle-timeout-secs", "86400"};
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

  // Query latency beside a running index batch.
  auto latency = [&]() -> bool {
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
      return false;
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
        if (s < 0) return false;
        if (index_done) ++straddled;
        else busy.push_back(s);
      }
      index.join();
    }
    for (double s : idle) if (s < 0) return false;
    for (double s : busy) if (s < 0) return false;
    const double idle50 = percentile(idle, 0.5), idle95 = percentile(idle, 0.95);
    const double busy50 = percentile(busy, 0.5), busy95 = percentile(busy, 0.95);
    std::printf("index batch: 8 documents of %zu tokens each, %.2f s alone; %d batches ran during the busy queries\n",
                counter->document_ids(docs[0])->ids.size(), batch_s, batches);
    std::printf("query idle:  p50 %.1f ms  p95 %.1f ms  (%d queries)\n", idle50 * 1e3, idle95 * 1e3, o.queries);
    std::printf("query busy:  p50 %.1f ms  p95 %.1f ms  (%d queries; %d more ended after their batch, not counted)\n",
                busy50 * 1e3, busy95 * 1e3, o.queries, straddled);
    std::printf("busy p95 / idle p95 = %.2f (goal < 2): %s\n", busy95 / idle95, busy95 < 2 * idle95 ? "met" : "NOT met");
    return true;
  };
  if (o.queries > 0 && !latency()) return finish(1);

  // The vault, and the chunks its first sync embeds: planned as the worker plans them (newest
  // notes first), in the worker's batches, counted by the real tokenizer.
  namespace emb = quillo::embeddings;
  const fs::path vault = home / "vault";
  bench::generate_vault(vault, o.notes, 7);
  auto vault_index = quillo::vault_index::VaultIndex::build(vault);
  vault_index.ensure_full_scan();
  auto snapshot = vault_index.snapshot();
  std::vector<quillo::vault_index::IndexedEntry> entries;
  for (const auto& [path, entry] : snapshot.entries()) entries.push_back(entry);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.modified_ns != b.modified_ns) return a.modified_ns > b.modified_ns;
    return a.path < b.path;
  });
  emb::NoteChunkPlan plan;
  {
    emb::EmbeddingCache working;
    emb::EmbeddingStatusState plan_status;
    emb::ChunkPlanCounts counts;
    emb::VectorByHash none_stored = [](const std::string&) -> quillo::Result<std::optional<emb::EmbeddingVector>> {
      return std::optional<emb::EmbeddingVector>();
    };
    emb::plan_note_chunks(entries, vault_index.root(), {}, working, none_stored, plan_status, plan, counts);
  }
  std::vector<std::vector<std::string>> batches;
  std::vector<size_t> batch_tokens;
  size_t total_tokens = 0, padded_tokens = 0;
  const auto t_tokenize = Clock::now();
  for (size_t i = 0; i < plan.pending.size(); i += emb::kChunkBatchSize) {
    std::vector<std::string> b;
    size_t sum = 0, longest = 0;
    for (size_t j = i; j < std::min(plan.pending.size(), i + emb::kChunkBatchSize); ++j) {
      const std::string& text = plan.pending[j].embedded_text;
      auto in = counter->document_ids(text);
      const size_t n = in ? in->ids.size() : 0;
      sum += n;
      longest = std::max(longest, n);
      b.push_back(text);
    }
    padded_tokens += longest * b.size();
    total_tokens += sum;
    batch_tokens.push_back(sum);
    batches.push_back(std::move(b));
  }
  const double tokenize_s = since(t_tokenize);
  if (batches.empty()) {
    std::fprintf(stderr, "the vault has no chunks\n");
    return finish(1);
  }

  // The anchors in this process, with the helper idle: bench-embed's batch (a warm-up, then the
  // best of two) and the sync's first batches.
  quillo::pplx::NoYield no_yield;
  size_t docs_tokens = 0;
  for (const auto& d : docs) docs_tokens += counter->document_ids(d)->ids.size();
  auto bench_embed_figure = [&] {
    (void)counter->embed_documents(docs, emb::kChunkBatchSize, no_yield);
    double best = 1e30;
    for (int i = 0; i < 2; ++i) {
      const auto t = Clock::now();
      (void)counter->embed_documents(docs, emb::kChunkBatchSize, no_yield);
      best = std::min(best, since(t));
    }
    return double(docs_tokens) / best;
  };
  const size_t k = std::min(o.anchor_batches, batches.size());
  const std::vector<std::vector<std::string>> first(batches.begin(), batches.begin() + std::ptrdiff_t(k));
  size_t first_tokens = 0;
  for (size_t i = 0; i < k; ++i) first_tokens += batch_tokens[i];
  const double anchor_before = bench_embed_figure();
  const double same_in_process = in_process_tokens_per_s(*counter, first, first_tokens);

  // The same batches straight to the helper, one request each as the worker sends them.
  if (!answered(call(socket, texts_request(docs, "index", "document")))) {  // warm-up
    std::fprintf(stderr, "the helper did not answer a batch\n");
    return finish(1);
  }
  const auto t_direct = Clock::now();
  for (const auto& b : first)
    if (!answered(call(socket, texts_request(b, "index", "document")))) {
      std::fprintf(stderr, "a batch sent to the helper failed\n");
      return finish(1);
    }
  const double direct = double(first_tokens) / since(t_direct);

  // The sync through the worker and the helper client. The worker names the chunk it sends
  // before its first batch; its progress counts a batch's chunks once it sends the next.
  auto loaded = emb::load_writable_index(vault);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().to_string().c_str());
    return finish(1);
  }
  emb::WriterOptions wo;
  wo.make_helper = emb::default_index_helper;
  wo.disabled_reason = [] { return std::optional<std::string>(); };  // a random model is no installed one
  auto index = emb::start_writer(vault, loaded->first, std::move(loaded->second), std::move(wo));
  const auto t_sync = Clock::now();
  emb::sync_snapshot(*index, snapshot);
  double first_batch_s = -1;
  while (std::get<2>(index->progress()) != emb::EmbeddingPhase::Finished) {
    if (first_batch_s < 0 && index->status().current_note_chunk) first_batch_s = since(t_sync);
    std::this_thread::sleep_for(std::chrono::milliseconds(first_batch_s < 0 ? 2 : 20));
  }
  const double sync_s = since(t_sync);
  if (first_batch_s < 0) first_batch_s = 0;
  auto status = index->status();
  const uint64_t stored = index->note_chunk_count();
  index.reset();
  const double anchor_after = bench_embed_figure();
  const double anchor = (anchor_before + anchor_after) / 2;

  const double sync_tps = double(total_tokens) / sync_s;
  std::printf("sync: %zu notes, %llu chunks stored of %zu planned (%llu failed, %zu issues), %zu tokens "
              "(%.0f a chunk), %zu batches of up to %zu\n",
              snapshot.size(), (unsigned long long)stored, plan.pending.size(),
              (unsigned long long)status.note_chunks_failed, status.issues.size(), total_tokens,
              double(total_tokens) / double(plan.pending.size()), batches.size(), emb::kChunkBatchSize);
  std::printf("sync: %.1f s, %.2f notes/s, %.2f chunks/s, %.0f tokens/s\n", sync_s, double(snapshot.size()) / sync_s,
              double(plan.pending.size()) / sync_s, sync_tps);
  std::printf("in process (%s, cpu): bench-embed's batch (8 x %zu tokens) %.0f tokens/s before the sync, %.0f after; "
              "the sync's first %zu batches %.0f tokens/s\n",
              o.dtype.c_str(), docs_tokens / docs.size(), anchor_before, anchor_after, k, same_in_process);
  std::printf("helper, the same %zu batches sent straight to it: %.0f tokens/s (%.0f%% of in process)\n", k, direct,
              100.0 * direct / same_in_process);
  std::printf("sync / bench-embed = %.0f%% (goal >= 80%%): %s; sync / the same batches in process = %.0f%%\n",
              100.0 * sync_tps / anchor, sync_tps >= 0.8 * anchor ? "met" : "NOT met",
              100.0 * sync_tps / same_in_process);
  // The sync's time split by the rates above: the model at the in-process speed of the first
  // batches (with its tokenizing), what the helper and the socket add to it, the worker before its
  // first batch (scan, hashing, planning), and the rest: the worker between batches (storing,
  // progress), plus the error of taking the first batches' rate for all (negative when the later
  // batches ran faster).
  const double model_s = double(total_tokens) / same_in_process;
  const double helper_s = double(total_tokens) / direct - model_s;
  const double rest_s = sync_s - first_batch_s - model_s - helper_s;
  std::printf("where the sync's %.1f s go: model %.1f s (%.0f%%; tokenizing %.2f s of it; batches %.0f%% real "
              "tokens, which alone the packed decoder computes), helper and socket %.1f s (%.0f%%), before the first "
              "batch %.2f s (%.0f%%), between batches and the estimate's error %.1f s (%.0f%%)\n",
              sync_s, model_s, 100 * model_s / sync_s, tokenize_s, 100.0 * double(total_tokens) / double(padded_tokens),
              helper_s, 100 * helper_s / sync_s, first_batch_s, 100 * first_batch_s / sync_s, rest_s,
              100 * rest_s / sync_s);
  // The split holds only while the cores give the same all along: the anchor before and after
  // the sync shows how much that changed.
  std::printf("load average after the sync: %s\n", quillo_bench::load_average().c_str());
  return finish(0);
}
