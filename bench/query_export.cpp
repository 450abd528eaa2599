// The query-model export of the full-size random model (about 2.4 GB of F32) beside a plain copy
// of the same input bytes (read/write in 1 MiB pieces) in the same run, and the export's peak
// memory above its mapped inputs. The export syncs its files before renaming them, so the copy is
// timed both with a final sync (like for like) and without. Each measurement runs in a process of
// its own so that generating the model never counts in a peak.
//
// Usage: bench-query_export [model folder]   (default: <build>/bench-cache/full-model)
//        bench-query_export --export <model> <out> | --copy <model> <out> <sync 0|1>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "model_folder.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/pplx/query_export.hpp"

namespace fs = std::filesystem;
namespace pplx = quillo::pplx;

namespace {

const char* const kInputs[] = {"model-00001-of-00001.safetensors", "contextual_head.safetensors", "config.json",
                               "tokenizer.json"};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Resident anonymous memory in KiB (the mapped inputs are file pages and never count here).
long rss_anon_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
  return 0;
}

int run_export(const std::string& model, const std::string& out) {
  std::atomic<bool> done{false};
  std::atomic<long> anon_peak{rss_anon_kib()};
  const long anon_before = anon_peak;
  std::thread sampler([&] {
    while (!done) {
      anon_peak = std::max(anon_peak.load(), rss_anon_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const double t0 = now();
  auto s = pplx::export_query_model(model, out, "0000000000000000000000000000000000000000");
  const double t = now() - t0;
  done = true;
  sampler.join();
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
    return 1;
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const double mapped = double(fs::file_size(fs::path(model) / kInputs[0]) + fs::file_size(fs::path(model) / kInputs[1]));
  // seconds, peak RSS MiB, RSS MiB before, mapped MiB, anonymous peak growth MiB, output bytes
  std::printf("%.4f %.1f %.1f %.1f %.1f %llu\n", t, u.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0, mapped / 1048576.0,
              (anon_peak - anon_before) / 1024.0, (unsigned long long)s->weight_bytes);
  return 0;
}

int run_copy(const std::string& model, const std::string& out, bool sync) {
  fs::create_directories(out);
  std::vector<char> buf(1u << 20);
  const double t0 = now();
  for (const char* name : kInputs) {
    const quillo::fs::UniqueFd in(::open((fs::path(model) / name).c_str(), O_RDONLY | O_CLOEXEC));
    const quillo::fs::UniqueFd to(
        ::open((fs::path(out) / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in.valid() || !to.valid()) return 1;
    for (ssize_t r; (r = ::read(in.get(), buf.data(), buf.size())) > 0;)
      if (::write(to.get(), buf.data(), size_t(r)) != r) return 1;
    if (sync && ::fsync(to.get()) != 0) return 1;
  }
  std::printf("%.4f\n", now() - t0);
  return 0;
}

std::vector<double> run(const std::string& cmd) {
  std::vector<double> v;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return v;
  double x;
  while (std::fscanf(p, "%lf", &x) == 1) v.push_back(x);
  if (::pclose(p) != 0) v.clear();
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--export") return run_export(argv[2], argv[3]);
  if (argc == 5 && std::string(argv[1]) == "--copy") return run_copy(argv[2], argv[3], std::string(argv[4]) == "1");
  const fs::path cache = fs::path(argv[0]).parent_path().parent_path() / "bench-cache";
  std::string folder = argc > 1 ? argv[1] : (cache / "full-model").string();
  if (argc <= 1) {
    if (auto s = pplx::testing::ensure_full_size_model(folder); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
      return 1;
    }
  }
  const fs::path out = cache / "query-export-out", copy = cache / "query-export-copy";
  const std::string self = "'" + std::string(argv[0]) + "' ";
  const std::string q = "'" + folder + "' ";

  // Rounds alternate so that neither side always finds the page cache warmer; best of three.
  double best_export = 1e30, best_copy_sync = 1e30, best_copy = 1e30;
  std::vector<double> e;
  for (int round = 0; round < 3; ++round) {
    auto c0 = run(self + "--copy " + q + "'" + copy.string() + "' 0");
    auto c1 = run(self + "--copy " + q + "'" + copy.string() + "' 1");
    auto x = run(self + "--export " + q + "'" + out.string() + "'");
    if (c0.size() != 1 || c1.size() != 1 || x.size() != 6) {
      std::fprintf(stderr, "a measurement failed\n");
      return 1;
    }
    best_copy = std::min(best_copy, c0[0]);
    best_copy_sync = std::min(best_copy_sync, c1[0]);
    if (x[0] < best_export) best_export = x[0];
    if (e.empty() || x[1] > e[1]) e = x;  // the largest peak of the rounds
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::remove_all(copy, ec);

  const double above = e[1] - e[3];
  std::printf("export %.2f s (%.0f MB written) | copy of the inputs %.2f s with sync (x%.2f, goal <= 2), "
              "%.2f s without (x%.2f) | peak RSS %.0f MiB = %.0f MiB mapped inputs + %.0f MiB "
              "(goal <= 256; before the export %.0f MiB, anonymous growth %.0f MiB)\n",
              best_export, e[5] / 1e6, best_copy_sync, best_export / best_copy_sync, best_copy,
              best_export / best_copy, e[1], e[3], above, e[2], e[4]);
  return 0;
}
