#include "helper.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "quillo/base/fs.hpp"

namespace quillo::serve {

std::optional<std::string> Helper::load_failure() {
  std::lock_guard<std::mutex> g(model_mutex);
  if (model_state == ModelState::Failed) return failure;
  return std::nullopt;
}

ModelState Helper::state() {
  std::lock_guard<std::mutex> g(model_mutex);
  return model_state;
}

void Helper::touch() {
  std::lock_guard<std::mutex> g(activity_mutex);
  last_activity = Clock::now();
}

uint64_t Helper::idle_secs() {
  std::lock_guard<std::mutex> g(activity_mutex);
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_activity).count());
}

// On the way out: a file that is no socket, or that cannot be removed, is left where it is.
void Helper::remove_socket() { static_cast<void>(remove_socket_file(socket_path)); }

void say(const std::string& line) {
  std::string out = "quillo-embed: " + line + "\n";
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
}

void exit_now() {
  std::fflush(nullptr);
  ::_exit(0);
}

Status remove_socket_file(const std::filesystem::path& p) {
  // Looked at and removed from its folder's descriptor, the entry itself (never what a link
  // there names), so that both calls see the same folder whatever its path leads to meanwhile.
  auto folder = quillo::fs::Folder::open_path(p.parent_path());
  if (!folder) {
    if (folder.error().code() == ENOENT) return {};
    return std::move(folder).error();
  }
  const std::string name = p.filename().string();
  auto st = folder->stat(name, /*follow=*/false);
  if (!st) {
    if (st.error().code() == ENOENT) return {};
    return std::move(st).error();
  }
  if (!S_ISSOCK(st->st_mode)) return Error("it is not a socket, so it is left alone");
  if (Status removed = folder->unlink(name); !removed && removed.error().code() != ENOENT) return removed;
  return {};
}

}  // namespace quillo::serve
