#include "serve.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "connections.hpp"
#include "helper.hpp"
#include "quillo/base/fs.hpp"
#include "instance.hpp"
#include "quillo/base/thread_name.hpp"
#include "quillo/base/utf8.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "quillo/smart_search_switch/switch.hpp"

namespace quillo::serve {
namespace {

namespace fs = std::filesystem;
using embed_ipc::Instruction;
using embed_ipc::Priority;

constexpr size_t kBatchSize = 8;
constexpr auto kIdleCheck = std::chrono::seconds(15);
constexpr uint64_t kFailedIdleSecs = 60;

// ---- the model thread ------------------------------------------------------------------------

void run_job_guarded(EmbedModel& model, Job& job, pplx::YieldPoint& yield);

// Inside an index job: every 4th call syncs the device and runs the query jobs waiting then.
class IndexYield final : public pplx::YieldPoint {
 public:
  IndexYield(Helper& h, EmbedModel& m) : h_(h), m_(m) {}
  void yield_now() override {
    if (++calls_ % 4 != 0) return;
    m_.synchronize();
    while (auto job = h_.jobs.try_query()) {
      h_.queued_query_jobs--;
      pplx::NoYield none;
      run_job_guarded(m_, *job, none);
    }
  }

 private:
  Helper& h_;
  EmbedModel& m_;
  uint64_t calls_ = 0;
};

std::string join_chain(const Error& e) { return e.to_string(); }

// What an exception that escaped the model says about itself.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "an unknown exception";
  }
}

// `fd`: the image as the client opened it (beneath its vault), or -1 to open the path.
Result<Vector> embed_one_image(EmbedModel& model, const std::string& path, int fd, pplx::YieldPoint& yield) {
  // The system would read the name only up to the NUL, which is another file.
  if (path.find('\0') != std::string::npos) return Error("Could not read " + path + ": the path holds a NUL byte.");
  // Only the status here: the model's read opens the file without waiting and reads it only when
  // that descriptor shows a regular file within the image bound.
  struct stat opened {};
  auto st = fd >= 0 ? (::fstat(fd, &opened) == 0 ? Result<struct stat>(opened) : Result<struct stat>(os_error(errno)))
                    : quillo::fs::stat_path(path);
  if (!st) {
    const int err = st.error().code();
    return Error("Could not read " + path + ": " + os_error_text(err) + ".", err);
  }
  if (!S_ISREG(st->st_mode)) return Error(path + " is not a regular file.");
  // An image the model cannot take (out of memory on a huge one) fails only its own slot.
  try {
    auto v = fd >= 0 ? model.embed_image_pooled(fd, path, yield) : model.embed_image_pooled(path, yield);
    if (!v) return Error("Embedding " + path + " failed: " + join_chain(v.error()) + ".", v.error().code());
    return std::move(*v);
  } catch (...) {
    return Error("Embedding " + path + " failed: " + exception_text(std::current_exception()) + ".");
  }
}

void run_job(EmbedModel& model, Job& job, pplx::YieldPoint& yield) {
  if (job.images) {
    std::vector<Result<Vector>> out;
    for (size_t i = 0; i < job.items.size(); ++i)
      out.push_back(embed_one_image(model, job.items[i], i < job.image_fds.size() ? job.image_fds[i].get() : -1, yield));
    job.images_reply.set_value(std::move(out));
    return;
  }
  const std::string failed = "Embedding " + std::to_string(job.items.size()) + " texts failed: ";
  Result<std::vector<Vector>> outcome = Error(failed);
  try {
    auto r = job.instruction == Instruction::Document ? model.embed_documents(job.items, kBatchSize, yield)
                                                       : model.embed_queries(job.items, kBatchSize, yield);
    if (r) outcome = std::move(*r);
    else outcome = Error(failed + join_chain(r.error()) + ".", r.error().code());
  } catch (...) {
    outcome = Error(failed + exception_text(std::current_exception()) + ".");
  }
  job.texts_reply.set_value(std::move(outcome));
}

// Runs one job so that nothing it throws ends the model thread (and with it every queued
// request): a job that throws past the model's own guards is answered with what it threw.
void run_job_guarded(EmbedModel& model, Job& job, pplx::YieldPoint& yield) {
  try {
    run_job(model, job, yield);
  } catch (...) {
    try {
      const std::string why = exception_text(std::current_exception());
      if (job.images) {
        std::vector<Result<Vector>> out;
        for (const auto& p : job.items) out.emplace_back(Error("Embedding " + p + " failed: " + why + "."));
        job.images_reply.set_value(std::move(out));
      } else {
        job.texts_reply.set_value(Error("Embedding " + std::to_string(job.items.size()) + " texts failed: " + why + "."));
      }
    } catch (...) {
      // Already answered, or no memory even for the answer: the connection hears of it when the
      // job is dropped.
    }
  }
}

void answer_without_model(Helper& h, Job& job) {
  std::string why = h.load_failure().value_or(stopped_message());
  if (job.images) job.images_reply.set_value(std::vector<Result<Vector>>(job.items.size(), Error(why)));
  else job.texts_reply.set_value(Error(why));
}

void run_model(std::shared_ptr<Helper> h, ServeOptions opts, ModelLoader loader) {
  name_this_thread("quillo-embed-model");
  const auto start = Clock::now();
  Result<std::unique_ptr<EmbedModel>> loaded = embeddings::smart_search_enabled()
                                                   ? loader(opts.common.model_dir, opts.common.device, opts.common.dtype)
                                                   : Result<std::unique_ptr<EmbedModel>>(Error(embeddings::kSmartSearchOff));
  std::unique_ptr<EmbedModel> model;
  if (loaded) {
    if (!embeddings::smart_search_enabled()) {
      say(embeddings::kSmartSearchOff);
      h->lifecycle.lock();  // held until the exit
      h->remove_socket();
      exit_now();
    }
    model = std::move(*loaded);
    h->dimensions = model->dimensions();
    h->touch();
    {
      std::lock_guard<std::mutex> g(h->model_mutex);
      h->model_state = ModelState::Ready;
    }
    char line[256];
    std::snprintf(line, sizeof line, "model loaded in %.1fs (%s, %s, %zu dimensions)",
                  std::chrono::duration<double>(Clock::now() - start).count(), h->device_name.c_str(),
                  h->dtype_name.c_str(), model->dimensions());
    say(line);
  } else {
    // Replies are UTF-8 JSON: a folder name that is not UTF-8 is shown with replacement characters.
    std::string sentence =
        utf8::lossy("Loading " + opts.common.model_dir.string() + " failed: " + join_chain(loaded.error()) + ".");
    say(sentence);
    std::lock_guard<std::mutex> g(h->model_mutex);
    h->model_state = ModelState::Failed;
    h->failure = sentence;
  }
  for (;;) {
    auto [priority, job] = h->jobs.wait_any();
    h->counter(priority)--;
    if (!model) {
      answer_without_model(*h, *job);
    } else if (priority == Priority::Query) {
      pplx::NoYield none;
      run_job_guarded(*model, *job, none);
    } else {
      IndexYield yield(*h, *model);
      run_job_guarded(*model, *job, yield);
    }
  }
}

// ---- the idle thread -------------------------------------------------------------------------

void watch_idle(std::shared_ptr<Helper> h) {
  name_this_thread("quillo-embed-idle");
  for (;;) {
    std::this_thread::sleep_for(kIdleCheck);
    if (h->stopping.load(std::memory_order_acquire)) return;
    std::unique_lock<std::mutex> life(h->lifecycle);
    if (h->active_connections.load() != 0) continue;
    uint64_t limit = h->state() == ModelState::Failed ? kFailedIdleSecs : h->idle_timeout_secs;
    uint64_t idle = h->idle_secs();
    if (idle >= limit) {
      say("exiting after " + std::to_string(idle) + "s idle");
      h->remove_socket();
      exit_now();  // still holding lifecycle
    }
  }
}

}  // namespace

const char* stopped_message() { return "The embedding helper stopped before answering."; }

Result<ServeOptions> parse_serve_options(const embed_cli::Args& args) {
  ServeOptions o;
  o.socket = embed_ipc::socket_path();
  auto common = embed_cli::parse_common(args, [&](const embed_cli::Args& a, size_t& i) -> Result<bool> {
    if (a[i] == "--socket") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      o.socket = *v;
      return true;
    }
    if (a[i] == "--idle-timeout-secs") {
      auto v = embed_cli::option_value(a, i);
      if (!v) return std::move(v).error();
      auto n = embed_cli::parse_number_option("--idle-timeout-secs", *v);
      if (!n) return std::move(n).error();
      o.idle_timeout_secs = *n;
      return true;
    }
    return false;
  });
  if (!common) return std::move(common).error();
  o.common = std::move(*common);
  return o;
}

Result<bool> run(const embed_cli::Args& args) { return run_with(args, load_embedder); }

Result<bool> run_with(const embed_cli::Args& args, const ModelLoader& loader) {
  auto parsed = parse_serve_options(args);
  if (!parsed) return std::move(parsed).error();
  ServeOptions opts = std::move(*parsed);
  const fs::path socket = opts.socket;
  const std::string shown = socket.string();

  if (!embeddings::smart_search_enabled()) {
    say(embeddings::kSmartSearchOff);
    return true;
  }
  auto claimed = claim_instance(socket);
  if (!claimed) return std::move(claimed).error();
  if (!*claimed) return true;
  say("serving " + shown);

  auto h = std::make_shared<Helper>();
  h->socket_path = socket;
  h->idle_timeout_secs = opts.idle_timeout_secs;
  h->device_name = std::string(pplx::device_name(opts.common.device));
  h->dtype_name = std::string(pplx::dtype_name(opts.common.dtype));
  h->lock_file = std::move((*claimed)->lock_file);
  try {
    std::thread(run_model, h, opts, loader).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("starting the model thread");
  }
  try {
    std::thread(watch_idle, h).detach();
  } catch (const std::system_error& e) {
    return Error(e.what()).context("starting the idle thread");
  }
  accept_loop(h, std::move((*claimed)->listener));
}

}  // namespace quillo::serve
