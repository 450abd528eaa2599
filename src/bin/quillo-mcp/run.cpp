#include "run.hpp"

#include "access.hpp"
#include "cli.hpp"
#include "rpc/engine.hpp"
#include "server.hpp"
#include "settings.hpp"
#include "state.hpp"

#include <quillo/config/config.hpp>
#include <quillo/note_store/note_store.hpp>

#include <cstdio>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace quillo::mcp {
namespace {

// The sink the libraries are handed: each line to standard error as it comes, as it is.
void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void say(const std::string& message) { print_line("quillo-mcp: " + message); }

// One switch monitor on a thread of its own; reports to `events` when it closes the gate. The
// thread is never joined: a monitor that waits for a long call must not hold up the exit.
std::stop_source start_monitor(const Access& access, std::shared_ptr<rpc::EngineEvents> events) {
  std::stop_source stop;
  std::thread([access, events, token = stop.get_token()] {
    if (access.wait_until_disabled(token)) events->set([](rpc::EngineEvents& e) { e.monitor_fired = true; });
  }).detach();
  return stop;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  config::report_to(print_line);
  ParsedArgs parsed = parse_args(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::fputs(kHelpText, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (auto* e = std::get_if<ArgsError>(&parsed)) {
    say(e->message);
    return 1;
  }
  const auto root = std::get<std::filesystem::path>(parsed);
  if (!mcp_switch_on()) {
    say(kMcpOffMessage);
    return 1;
  }
  Access access;
  say("serving vault " + root.string());
  const note_store::StoreEnv store_env{print_line, {}};
  // Rewrites that a crash stopped are finished before anything reads the notes; one that cannot
  // be finished now is finished when its note is next read or written.
  if (Status done = note_store::recover_pending_writes({root, store_env}); !done.ok())
    say("could not finish an interrupted rewrite in " + root.string() + ": " + done.error().message());
  // A move or deletion that a crash split is finished or found never begun, its note, history
  // and starred entry together. One that cannot be finished now is tried again at the next move
  // or deletion.
  if (Status done = note_store::recover_pending_change({root, store_env}); !done.ok())
    say("could not finish an interrupted move or deletion in " + root.string() + ": " + done.error().message());
  auto state = VaultState::open(root, print_line);
  auto server = std::make_shared<QuilloMcp>(std::move(state), access);

  auto events = std::make_shared<rpc::EngineEvents>();
  rpc::StdioEngine engine(server, STDIN_FILENO, STDOUT_FILENO, events);
  engine.start();

  // First race: the handshake against a monitor.
  {
    std::stop_source monitor = start_monitor(access, events);
    std::unique_lock l(events->m);
    events->cv.wait(l, [&] { return events->handshake_done || events->handshake_failed || events->monitor_fired; });
    if (events->handshake_failed) {
      std::string why = *events->handshake_failed;
      l.unlock();
      say("failed to start the stdio server: " + why);
      return 1;
    }
    if (!events->handshake_done) return 0;  // MCP turned off before the handshake finished
    l.unlock();
    monitor.request_stop();
  }
  // A first monitor that fired all the same has closed the gate; the race below sees it.

  // Second race: the service against a fresh monitor.
  std::stop_source monitor = start_monitor(access, events);
  std::unique_lock l(events->m);
  events->cv.wait(l, [&] { return events->service_ended || events->service_failed || events->monitor_fired; });
  if (!events->service_ended && !events->service_failed && events->monitor_fired) {
    l.unlock();
    say("MCP was turned off; stopping.");
    engine.cancel();
    l.lock();
    events->cv.wait(l, [&] { return events->service_ended || events->service_failed; });
  }
  if (events->service_failed) {
    std::string why = *events->service_failed;
    l.unlock();
    say("server stopped: " + why);
    return 1;
  }
  l.unlock();
  monitor.request_stop();
  return 0;
}

}  // namespace quillo::mcp
