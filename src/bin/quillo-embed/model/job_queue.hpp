#pragma once
// The helper's model work: one job per embedding request, made by a connection thread and
// answered by the model thread on the job's one-slot reply channel, and the two unbounded job
// queues, from which the model thread takes query jobs first.

#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "helper_model.hpp"
#include "quillo/base/error.hpp"
#include "quillo/base/unique_fd.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"

namespace quillo::serve {

// The replies: one vector per text, or the error whose message is the sentence that fails the
// whole request; per image, its vector or the error whose message fails its slot.
struct Job {
  bool images = false;
  embed_ipc::Instruction instruction = embed_ipc::Instruction::Query;
  std::vector<std::string> items;  // the texts or the image paths
  // The images as the client opened them, one per path, when it handed them over: read in place
  // of the paths.
  std::vector<::quillo::fs::UniqueFd> image_fds;
  std::promise<Result<std::vector<Vector>>> texts_reply;
  std::promise<std::vector<Result<Vector>>> images_reply;
};

class JobQueues {
 public:
  void push(embed_ipc::Priority p, std::unique_ptr<Job> job);
  // The next query job, or nothing when none waits.
  std::unique_ptr<Job> try_query();
  // Waits for a job on either queue; a query job when both have one.
  std::pair<embed_ipc::Priority, std::unique_ptr<Job>> wait_any();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Job>> query_, index_;
};

}  // namespace quillo::serve
