// The query-model export of the full-size random model (about 2.4 GB of F32) beside a plain copy
// of the same input bytes (read/write in 1 MiB pieces) in the same run, and the export's peak
// memory split into the mapped input pages it touched, the program's own files and anonymous
// memory, all taken at one sampled peak so that they add up. The export syncs its files before
// renaming them, so the copy is timed both with a final sync (like for like) and without. Each
// measurement runs in a process of its own so that generating the model never counts in a peak.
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

#include "bench_util.hpp"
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

// The process's resident pages in KiB by kind: anonymous memory, and file pages (the mapped
// inputs as the export touches them, and the program's own files).
struct Resident {
  long anon = 0, file = 0, shmem = 0;
  long total() const { return anon + file + shmem; }
};
Resident resident_kib() {
  Resident r;
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("RssAnon:", 0) == 0) r.anon = std::atol(line.c_str() + 8);
    else if (line.rfind("RssFile:", 0) == 0) r.file = std::atol(line.c_str() + 8);
    else if (line.rfind("RssShmem:", 0) == 0) r.shmem = std::atol(line.c_str() + 9);
  }
  return r;
}

int run_export(const std::string& model, const std::string& out) {
  std::atomic<bool> done{false};
  const Resident before = resident_kib();
  Resident peak = before;  // the sample of the largest total, written by the sampler only
  std::thread sampler([&] {
    while (!done) {
      const Resident now = resident_kib();
      if (now.total() > peak.total()) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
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
  // At the sampled peak: the file pages beyond those the program held before are the mapped
  // inputs'; the rest of the peak is the program's own file pages and anonymous memory.
  const double mib = 1024.0;
  const double inputs = double(std::max(0L, peak.file - before.file)) / mib;
  const double own_files = double(std::min(peak.file, before.file)) / mib;
  // seconds, sampled peak MiB, input pages MiB, own file pages MiB, anonymous MiB, shared MiB,
  // anonymous before MiB, kernel's peak RSS MiB, mapped input size MiB, output bytes
  std::printf("%.4f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.1f %llu\n", t, double(peak.total()) / mib, inputs, own_files,
              double(peak.anon) / mib, double(peak.shmem) / mib, double(before.anon) / mib, u.ru_maxrss / mib,
              mapped / 1048576.0, (unsigned long long)s->weight_bytes);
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

  // Rounds alternate, each in its turn first, so that no side always finds the page cache warmer
  // or the machine quieter; medians of five.
  constexpr int kRounds = 5;
  const std::string load_before = quillo_bench::load_average();
  std::vector<double> exports, copies_sync, copies;
  std::vector<double> e;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      if (which == 2) {
        auto x = run(self + "--export " + q + "'" + out.string() + "'");
        if (x.size() != 10) return std::fprintf(stderr, "an export failed\n"), 1;
        exports.push_back(x[0]);
        if (e.empty() || x[1] > e[1]) e = x;  // the largest sampled peak of the rounds
      } else {
        auto c = run(self + "--copy " + q + "'" + copy.string() + "' " + (which ? "1" : "0"));
        if (c.size() != 1) return std::fprintf(stderr, "a copy failed\n"), 1;
        (which ? copies_sync : copies).push_back(c[0]);
      }
    }
  }
  const double best_export = quillo_bench::median(exports), best_copy_sync = quillo_bench::median(copies_sync),
               best_copy = quillo_bench::median(copies);
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::remove_all(copy, ec);

  const double besides_inputs = e[1] - e[2];
  std::printf("query-model export, medians of %d alternating runs (%s; load %s before):\n", kRounds,
              quillo_bench::machine().c_str(), load_before.c_str());
  std::printf("  export %.2f s (%.0f MB written) | copy of the inputs %.2f s with sync: %.2fx (goal <= 2x copy with sync), "
              "%.2f s without: %.2fx\n",
              best_export, e[9] / 1e6, best_copy_sync, best_export / best_copy_sync, best_copy,
              best_export / best_copy);
  std::printf("  peak RSS %.0f MiB (sampled every 2 ms) = %.0f MiB of mapped input pages (of %.0f MiB mapped) + %.0f MiB "
              "of the program's own files + %.0f MiB anonymous + %.0f MiB shared; besides the inputs %.0f MiB (goal <= "
              "256); anonymous before the export %.0f MiB; the kernel's peak RSS %.0f MiB\n",
              e[1], e[2], e[8], e[3], e[4], e[5], besides_inputs, e[6], e[7]);
  return 0;
}
