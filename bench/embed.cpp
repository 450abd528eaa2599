// Text and image embedding on a full-size random model: query latency, document throughput,
// the time of one image at the largest pixel count and peak memory per dtype, beside limits
// measured in the same run on the same machine:
//  - the GEMM roofline: the measured peak of a product at the dtype's compute type (the faster of
//    the model's own kernel and the libraries' products),
//    divided by the model's FLOPs per token (tokens per second the products alone allow);
//  - the weight-streaming time: the decoder's weight bytes over the measured memory bandwidth
//    of every thread reading at once (the least time one query can take when every weight is
//    read once; measured in turns with the query), and beside it the query's products at the GEMM peak and at the processor's
//    multiply-add peak (the least time its arithmetic can take), also as a multiple of the
//    streaming time: at or above 2 the query's goal is beyond what the processor can compute;
//  - for the image, the GEMM roofline of the vision tower and the decoder together: their FLOPs
//    over the measured peak of a product of the tower's shape.
// The image's peak memory is the high-water mark above the resident size of the loaded model.
//
// Usage: bench-embed [model folder]   (default: <build>/bench-cache/full-model, generated once)
//        bench-embed --one <folder> <dtype> <device> [load|query|docs|image]   (one row, in a process of its
//                    own; with a stage, only that stage in a loop, for profiling)
//        bench-embed --prepare   (only writes the model folder)

#include "bench_util.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "model_folder.hpp"
#include "quillo/pplx/config.hpp"
#include "quillo/pplx/embedder.hpp"
#include "quillo/pplx/safetensors.hpp"
#include "safetensors_internal.hpp"
#include "tensor/probe.hpp"

namespace fs = std::filesystem;
using namespace quillo;
using namespace quillo::pplx;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

template <class F>
double best_of(int n, F&& f) {
  double best = 1e30;
  for (int i = 0; i < n; ++i) {
    const double t0 = now();
    f();
    best = std::min(best, now() - t0);
  }
  return best;
}

double cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Seconds to read a file once with plain reads (run_one reads it once first, so the page cache
// is warm for this and for the load).
double read_file_s(const std::string& path) {
  std::vector<char> buf(size_t(64) << 20);
  const double t0 = now();
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
  }
  std::fclose(f);
  return now() - t0;
}

// Bytes of every weight at the model dtype (the few tensors held in F32 counted at 4 bytes
// would change this by well under a MiB), plus the F32 projection head.
double weight_mib(const std::string& folder, DType dtype) {
  const double width = dtype == DType::F32 ? 4.0 : 2.0;
  double bytes = 0;
  if (auto f = safetensors::MappedFile::open(folder + "/model-00001-of-00001.safetensors"))
    for (const auto& t : f->header().tensors) bytes += double(safetensors::element_count(t)) * width;
  if (auto f = safetensors::MappedFile::open(folder + "/contextual_head.safetensors"))
    for (const auto& t : f->header().tensors) bytes += double(safetensors::element_count(t)) * 4.0;
  return bytes / double(1 << 20);
}

// Matrix weights of the decoder read by every pass (the token table is gathered, not streamed).
struct Counts {
  double matrix_params = 0;  // decoder projections and feed-forward blocks
  double flops_per_token = 0;
};

Counts counts(const TextConfig& c, int64_t padded_len) {
  const double h = double(c.hidden_size), i = double(c.intermediate_size), nh = double(c.num_attention_heads),
               nkv = double(c.num_key_value_heads), hd = double(c.head_dim), lh = double(c.linear_num_value_heads),
               d = double(c.linear_value_head_dim), kd = lh * d, vd = kd, conv = 2 * kd + vd;
  Counts n;
  double extra = 0;  // attention scores, the delta rule's products
  for (auto t : c.layer_types) {
    n.matrix_params += 3 * i * h;
    if (t == LayerType::FullAttention) {
      n.matrix_params += 2 * nh * hd * h + 2 * nkv * hd * h + h * nh * hd;
      extra += 4 * double(padded_len) * nh * hd;  // q k^T and p v per query token
    } else {
      n.matrix_params += conv * h + vd * h + 2 * lh * h + h * vd;
      // Per token and head: k k^T and q k^T in the chunk (2 x 64 x d each), the solve
      // (~2 x 64 x 2d), the state products per chunk (3 of d x d, shared by 64 tokens).
      extra += lh * (2 * 2 * 64 * d + 2 * 64 * 2 * d + 3 * 2 * d * d);
    }
  }
  n.flops_per_token = 2 * n.matrix_params + extra;
  return n;
}

// FLOP/s of a product of the shape the model's linear layers run, (rows x k) by (k x cols), at the
// dtype's compute type: the faster of the model's own kernel and the other libraries' products.
double gemm_peak(DType dtype, int64_t rows, int64_t k, int64_t cols) {
  ProductProbe product(rows, cols, k, dtype);
  product.run();
  product.run_library();
  const double ours_s = best_of(5, [&] { product.run(); });
  const double library_s = best_of(5, [&] { product.run_library(); });
  return product.flops() / std::min(ours_s, library_s);  // the machine's best, whoever reaches it
}

// The resident and high-water sizes from /proc/self/status, in MiB.
double status_mib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  const std::string k = std::string(key) + ":";
  while (std::getline(f, line))
    if (line.rfind(k, 0) == 0) return std::stod(line.substr(k.size())) / 1024.0;  // kB
  return 0;
}

// Starts a new high-water mark at the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// FLOPs of one image of n patches: the tower (patch products, blocks with full attention over
// every patch, merger) and the decoder over the prompt.
double image_flops(const Config& cfg, int64_t patches, int64_t prompt_tokens) {
  const auto& v = cfg.vision_config;
  const double d = double(v.hidden_size), i = double(v.intermediate_size), n = double(patches),
               m2 = double(v.spatial_merge_size * v.spatial_merge_size), o = double(v.out_hidden_size),
               flat = double(v.in_channels * v.temporal_patch_size * v.patch_size * v.patch_size);
  const double block = 2 * n * (3 * d * d + d * d + 2 * d * i) + 4 * n * n * d;
  const double tower = 2 * n * flat * d + double(v.depth) * block +
                       2 * (n / m2) * (d * m2 * d * m2 + d * m2 * o);
  const int64_t padded = (prompt_tokens + 63) / 64 * 64;
  return tower + counts(cfg.text_config, padded).flops_per_token * double(padded);
}

// One image of the largest pixel count (1280 x 1024, already on the patch grid).
void run_image(const Embedder& e, DType dtype, Device device, double loaded_mib) {
  RgbImage img{1280, 1024, {}};
  img.pixels.resize(size_t(img.width) * img.height * 3);
  uint64_t x = 88172645463325252ull;
  for (auto& p : img.pixels) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    p = uint8_t(x);
  }
  NoYield none;
  reset_peak();
  const double t0 = now();
  auto prepared = e.prepare_rgb(img);
  const double prepare_s = now() - t0;
  if (!prepared) {
    std::fprintf(stderr, "%s\n", prepared.error().to_string().c_str());
    return;
  }
  const double image_s = best_of(2, [&] {
    auto v = e.project_prepared_image(*prepared, none);
    if (!v) std::fprintf(stderr, "%s\n", v.error().to_string().c_str());
  });
  const double peak_above = status_mib("VmHWM") - loaded_mib;
  const int64_t patches = int64_t(prepared->grid_h) * prepared->grid_w;
  const double flops = image_flops(e.config(), patches, int64_t(prepared->prompt.sequence.size()));

  // The peak of a product of the tower's shape (patches x width by width x MLP width).
  const auto& v = e.config().vision_config;
  const double gemm_flops = gemm_peak(dtype, patches, int64_t(v.hidden_size), int64_t(v.intermediate_size));
  const double roofline_s = flops / gemm_flops;
  std::printf("%-5s %-5s | image %ux%u, %lld patches, %zu tokens | prepare %5.0f ms | image %6.2f s (roofline "
              "%5.2f s, %3.0f%%, goal >= 50%%) | peak above the model %5.0f MiB (goal < 1024) | GEMM %.0f GFLOP/s\n",
              std::string(dtype_name(dtype)).c_str(), std::string(device_name(device)).c_str(), prepared->width,
              prepared->height, (long long)patches, prepared->prompt.sequence.size(), prepare_s * 1e3, image_s,
              roofline_s, 100.0 * roofline_s / image_s, peak_above, gemm_flops / 1e9);
  std::fflush(stdout);
}

int run_one(const std::string& folder, DType dtype, Device device, const std::string& only) {
  const std::string weights_file = folder + "/model-00001-of-00001.safetensors";
  read_file_s(weights_file);  // both figures with the file in the page cache
  const double t0 = now();
  auto e = Embedder::load(folder, device, dtype);
  if (!e) {
    std::fprintf(stderr, "%s\n", e.error().to_string().c_str());
    return 1;
  }
  const double load_s = now() - t0;
  const double loaded_mib = status_mib("VmRSS");
  NoYield none;
  // The longest query of the goal: 16 ids with the prefix.
  std::vector<std::string> query = {""};
  for (const char* word : {"how", " did", " the", " search", " notes", " of", " last", " week", " turn", " out", " for",
                           " the", " team", " in", " the", " end"}) {
    auto longer = query[0] + word;
    if (e->query_ids(longer)->size() <= 16) query[0] = longer;
  }
  std::string doc;
  while (e->document_ids(doc)->ids.size() < 350)
    doc += "The notes of the meeting on search and indexing, with the open items and a plan for it. ";
  std::vector<std::string> docs;
  for (int k = 0; k < 8; ++k) docs.push_back(std::to_string(k) + " " + doc);
  size_t doc_tokens = 0;
  for (const auto& d : docs) doc_tokens += e->document_ids(d)->ids.size();

  if (only == "load") {
    const double file_s = read_file_s(weights_file);
    std::printf("load %.2f s, read %.2f s (x%.1f), peak %.0f MiB, weights %.0f MiB\n", load_s, file_s, load_s / file_s,
                peak_rss_mib(), weight_mib(folder, dtype));
    return 0;
  }
  if (only == "query") {
    std::printf("load %.1f s, query of %zu ids\n", load_s, e->query_ids(query[0])->size());
    std::vector<double> wall, cpu;
    for (int i = 0; i < 100; ++i) {
      const double q0 = now(), c0 = cpu_s();
      (void)e->embed_queries(query, 8, none);
      wall.push_back((now() - q0) * 1e3);
      cpu.push_back((cpu_s() - c0) * 1e3);
    }
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("query ms: best %.1f, median %.1f; cpu ms: best %.0f, median %.0f\n", wall[0], wall[50], cpu[0], cpu[50]);
    return 0;
  }
  if (only == "docs") {
    for (int i = 0; i < 6; ++i) {
      const double d0 = now();
      (void)e->embed_documents(docs, 8, none);
      std::printf("docs %.0f tok/s\n", double(doc_tokens) / (now() - d0));
    }
    return 0;
  }
  if (only == "image") {
    run_image(*e, dtype, device, loaded_mib);
    return 0;
  }
  (void)e->embed_queries(query, 8, none);  // warm-up
  const double docs_s = best_of(2, [&] { (void)e->embed_documents(docs, 8, none); });
  const double tokens_per_s = double(doc_tokens) / docs_s;
  const double peak_mib = peak_rss_mib();  // before the limits allocate their own buffers

  // The query and the weight-streaming read in turns, the best of each: what the cores can give
  // changes from one second to the next on a shared host, and both figures see the same seconds.
  auto big = std::make_unique<ReadProbe>(int64_t(1) << 28);  // 1 GiB
  big->run();
  double query_s = 1e30, read_s = 1e30;
  for (int i = 0; i < 20; ++i) {
    query_s = std::min(query_s, best_of(1, [&] { (void)e->embed_queries(query, 8, none); }));
    read_s = std::min(read_s, best_of(1, [&] { big->run(); }));
  }
  const double bandwidth = big->bytes() / read_s;
  big.reset();

  // The limits, measured here.
  const auto& tc = e->config().text_config;
  const int64_t padded = (int64_t(doc_tokens / 8) + 63) / 64 * 64;
  const Counts n = counts(tc, padded);
  const double gemm_flops =
      gemm_peak(dtype, int64_t(doc_tokens), int64_t(tc.hidden_size), int64_t(tc.intermediate_size));
  const double roofline = gemm_flops / n.flops_per_token;

  const double bytes = n.matrix_params * (dtype == DType::F32 ? 4.0 : 2.0) + 1024.0 * double(tc.hidden_size) * 4.0;
  const double stream_s = bytes / bandwidth;
  // The other floor of a query: its products at the dtype's GEMM peak (a query's few rows reach
  // less of that peak than the documents' many).
  const double query_ids = double(e->query_ids(query[0])->size());
  const double compute_s = 2.0 * n.matrix_params * query_ids / gemm_flops;
  // And at the processor's multiply-add peak, which no kernel passes.
  const double peak_flops = multiply_add_peak(dtype);
  const double peak_s = 2.0 * n.matrix_params * query_ids / peak_flops;

  const double file_s = read_file_s(weights_file);
  const double weights = weight_mib(folder, dtype);
  std::printf("%-5s %-5s | load %5.1f s (read %4.1f s, x%.1f, goal <= 2) | query %zu ids %7.1f ms (stream %6.1f ms, "
              "x%.2f, goal <= 2; products at the GEMM peak %.1f ms, at the multiply-add peak %.1f ms = x%.2f) | docs %7.0f tok/s (roofline %7.0f, %3.0f%%, goal >= 60%%) | peak %6.0f MiB (weights "
              "%5.0f + 1024, goal <=) | GEMM %.0f GFLOP/s, multiply-add peak %.0f GFLOP/s, %.1f GB/s\n",
              std::string(dtype_name(dtype)).c_str(), std::string(device_name(device)).c_str(), load_s, file_s,
              load_s / file_s, e->query_ids(query[0])->size(), query_s * 1e3, stream_s * 1e3, query_s / stream_s, compute_s * 1e3,
              peak_s * 1e3, peak_s / stream_s,
              tokens_per_s, roofline, 100.0 * tokens_per_s / roofline, peak_mib, weights, gemm_flops / 1e9,
              peak_flops / 1e9, bandwidth / 1e9);
  std::fflush(stdout);
  if (dtype != DType::F16 && device == Device::Cpu) run_image(*e, dtype, device, loaded_mib);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--one") {
    auto dtype = parse_dtype(argv[3]);
    auto device = parse_device(argv[4]);
    if (!dtype || !device) return 2;
    return run_one(argv[2], *dtype, *device, argc == 6 ? argv[5] : "");
  }
  const bool prepare_only = argc > 1 && std::string(argv[1]) == "--prepare";
  std::string folder = argc > 1 && !prepare_only ? argv[1] : "";
  if (folder.empty()) {
    folder = (fs::path(argv[0]).parent_path().parent_path() / "bench-cache" / "full-model").string();
    if (auto s = pplx::testing::ensure_full_size_model(folder); !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().to_string().c_str());
      return 1;
    }
  }
  if (prepare_only) return 0;
  std::printf("%ld cores online; load average %s\n", sysconf(_SC_NPROCESSORS_ONLN),
              quillo_bench::load_average().c_str());
  std::fflush(stdout);
  int rc = 0;
  for (const char* dtype : {"f32", "bf16", "f16"})
    for (const char* device : {"cpu", "metal"}) {
      const std::string cmd = "'" + std::string(argv[0]) + "' --one '" + folder + "' " + dtype + " " + device;
      rc |= std::system(cmd.c_str());
    }
  return rc == 0 ? 0 : 1;
}
