#include "search_command.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include "index_command.hpp"
#include "quillo/embed_ipc/client.hpp"
#include "quillo/embeddings/index.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::embed_cli::search {

namespace {

using Clock = std::chrono::steady_clock;

// The command's searches reach the helper through one client. The first asks the helper's status
// as every search does; once it found a helper ready, later searches send their query to that
// same process without asking again: a helper that is ready stays ready until it exits, and its
// model and protocol were checked. Another process at the socket, or none, is asked afresh.
class CommandQueryHelper final : public embeddings::QueryHelper {
 public:
  std::optional<std::string> disabled_reason() override { return embeddings::embedding_disabled_reason(); }

  Status ensure_ready(std::chrono::milliseconds timeout) override {
    timeout_ = timeout;
    // The switch is read again as the query is sent.
    if (ready_pid_) return {};
    return find_ready();
  }

  Result<std::vector<std::vector<float>>> embed_query_texts(const std::vector<std::string>& texts) override {
    if (ready_pid_ && !just_asked_) {
      auto sent = client_.embed_texts_on(*ready_pid_, embed_ipc::Instruction::Query, texts, embed_ipc::Priority::Query);
      if (!sent) return std::move(sent).error();
      if (*sent) return std::move(**sent);
      const uint32_t gone = *ready_pid_;
      if (Status ready = find_ready(); !ready) return std::move(ready).error();
      // A status that names another process than the one at the socket (a helper in another pid
      // namespace) is asked before every search.
      if (ready_pid_ == gone) {
        trusted_ = false;
        ready_pid_.reset();
      }
    }
    just_asked_ = false;
    return client_.embed_texts(embed_ipc::Instruction::Query, texts, embed_ipc::Priority::Query);
  }

 private:
  Status find_ready() {
    auto status = client_.ensure_ready(timeout_);
    if (!status) return std::move(status).error();
    if (trusted_) ready_pid_ = status->pid;
    just_asked_ = true;
    return {};
  }

  embed_ipc::EmbedClient client_;
  std::chrono::milliseconds timeout_{0};
  std::optional<uint32_t> ready_pid_;
  bool just_asked_ = false;  // this search asked the status: its query goes as the status came
  bool trusted_ = true;
};

}  // namespace

Result<uint64_t> parse_count(std::string_view text, std::string_view option) {
  auto n = parse_number_option(option, text);
  // The option's sentence alone, without the parser's reason beneath it.
  if (!n) return Error(n.error().message());
  if (*n == 0) return Error("`" + std::string(option) + "` needs a number above zero");
  return *n;
}

double milliseconds(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (double(secs.count()) + double(nanos.count()) / 1e9) * 1000.0;
}

std::string format_results(const embeddings::SmartSearchResults& results) {
  std::string out = "notes:\n";
  for (const auto& hit : results.notes) {
    out += "  " + fixed(hit.score, 4) + "  " + hit.note_path + ":" + std::to_string(hit.line_start) + "  " +
           (hit.heading ? *hit.heading : std::string("-")) + "\n";
  }
  out += "images:\n";
  for (const auto& hit : results.images) {
    const size_t others = hit.note_paths.empty() ? 0 : hit.note_paths.size() - 1;
    out += "  " + fixed(hit.score, 4) + "  " + hit.image_path + "  \xE2\x86\x90 " +
           (hit.note_path.empty() ? std::string("no note") : hit.note_path) + " (+" + std::to_string(others) + ")\n";
  }
  return out;
}

std::string percentile_line(std::vector<std::chrono::nanoseconds> durations) {
  std::sort(durations.begin(), durations.end());
  const size_t n = durations.size();
  auto at = [&](double q) {
    size_t i = size_t(std::round(double(n - 1) * q));
    return durations[std::min(i, n - 1)];
  };
  return "search p50 " + fixed(milliseconds(at(0.5)), 1) + " ms / p95 " + fixed(milliseconds(at(0.95)), 1) +
         " ms over " + std::to_string(n) + " run(s) (query embedding + scan)\n";
}

Result<bool> run(const Args& args) {
  std::optional<std::string> vault_arg, query;
  uint64_t limit = 10, repeat = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a != "--vault" && a != "--query" && a != "--limit" && a != "--repeat")
      return Error("unknown option `" + a + "`");
    auto v = option_value(args, i);
    if (!v) return std::move(v).error();
    if (a == "--vault") {
      vault_arg = std::move(*v);
    } else if (a == "--query") {
      query = std::move(*v);
    } else {
      auto n = parse_count(*v, a);
      if (!n) return std::move(n).error();
      (a == "--limit" ? limit : repeat) = *n;
    }
  }
  if (!query) return Error("`search` needs --query <text>");

  auto vault = index::resolve_vault(vault_arg);
  if (!vault) return std::move(vault).error();
  embeddings::EmbeddingIndexCache holder;
  auto opened = holder.open_existing(*vault);
  if (!opened) return std::move(opened).error();
  std::shared_ptr<embeddings::VaultEmbeddingIndex> index = std::move(*opened);
  if (!index)
    return Error("no Smart Search index for " + vault->string() + " \xE2\x80\x94 build one with `quillo-embed index --vault " +
                 vault->string() + "`");

  // The first search may start the helper and load the model, so it stays out of the statistics.
  CommandQueryHelper helper;
  auto started = Clock::now();
  auto first = index->search(*query, limit, limit, helper);
  if (!first) return std::move(first).error();
  std::fprintf(stderr, "quillo-embed: first search %s ms\n", fixed(milliseconds(Clock::now() - started), 1).c_str());

  // Each timed run embeds the query afresh: a cached query vector would time only the scan.
  std::vector<std::chrono::nanoseconds> durations;
  durations.reserve(size_t(std::min<uint64_t>(repeat, 1u << 16)));
  embeddings::SmartSearchResults last;
  for (uint64_t r = 0; r < repeat; ++r) {
    index->clear_query_cache();
    started = Clock::now();
    auto results = index->search(*query, limit, limit, helper);
    durations.push_back(Clock::now() - started);
    if (!results) return std::move(results).error();
    last = std::move(*results);
  }
  std::fputs(format_results(last).c_str(), stdout);
  std::fputs(percentile_line(std::move(durations)).c_str(), stdout);
  // The process ends right after this, and its exit hands the index's memory back at once:
  // freeing its blocks, maps and records one by one first would add milliseconds to every run.
  // Held from a static, it stays reachable: no leak to a leak checker.
  static const auto* const kept = new std::pair(std::move(holder), std::move(index));
  (void)kept;
  return true;
}

}  // namespace quillo::embed_cli::search
