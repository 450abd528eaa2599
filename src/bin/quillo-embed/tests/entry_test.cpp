// The program entry: help text, dispatch and exit statuses, the shared options and the numbers.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include "options.hpp"
#include "quillo/assets/model_assets.hpp"
#include "client_commands.hpp"
#include "export_query_model_command.hpp"
#include "scripted_helper.hpp"
#include "search_command.hpp"
#include "serve.hpp"
#include "test_process.hpp"

namespace quillo::embed_cli {
namespace {

// The exact text expected on standard output whenever help is shown. ProgramRuns compares it byte
// for byte, so a change to the program's help needs the same change here. Entries carry no line
// feed, empty entries are blank lines, and the dash is written as its UTF-8 bytes.
const std::vector<std::string> kHelpLines = {
    "quillo-embed \xE2\x80\x94 local pplx-embed-v2-context-0.6b embedding runtime",
    "",
    "Usage:",
    "  quillo-embed serve      [options] [--socket <path>] [--idle-timeout-secs <n>]",
    "  quillo-embed status     [--socket <path>]",
    "  quillo-embed shutdown   [--socket <path>]",
    "  quillo-embed embed-text  <text...> [--socket <path>] [--priority query|index]",
    "  quillo-embed embed-image <path...> [--socket <path>] [--priority query|index]",
    "  quillo-embed index  [--vault <path>]",
    "  quillo-embed search [--vault <path>] --query <text> [--limit <n>] [--repeat <n>]",
    "  quillo-embed verify [options] [--reference <path>] [--text-only] [--timings]",
    "  quillo-embed bench  [options] [--images <path,...>] [--max-pixels <n>]",
    "  quillo-embed export-query-model --out <dir>",
    "",
    "Options:",
    "  --model-dir <path>  Model directory. Defaults to Quillo's own folder for the pinned",
    "                      pplx-embed-v2-context-0.6b revision.",
    "  --device <name>     metal (default) or cpu.",
    "  --dtype <name>      f16 (default), bf16 or f32.",
    "  --help, -h          Show this message.",
    "",
    "`serve` keeps the model loaded and answers the app and quillo-mcp over a unix",
    "socket, queries ahead of indexing. It exits by itself once it has been idle",
    "for --idle-timeout-secs (120 by default). The other commands start one when",
    "none is running.",
    "",
    "`index` embeds every note and image of a vault into its Smart Search index;",
    "`search` queries that index. Both default to the vault last opened in Quillo.",
    "",
    "`export-query-model` writes the int8 query model folder for the iPhone app",
    "from the downloaded model.",
};

// Puts a line feed after each entry, the last included, so the expected text ends in exactly one.
std::string help() {
  std::string s;
  for (const auto& l : kHelpLines) s += l + "\n";
  return s;
}

// The commands that need no model start without the tensor library, which only the model
// program loads: a status request to a socket that accepts and never answers holds the program
// while its mappings are read.
TEST(Entry, ClientCommandsLoadNoTensorLibrary) {
  embed_test::TempHome home;
  const std::string socket = (home.dir() / "s.sock").string();
  // The socket has to be listening before the program starts; otherwise status would find no
  // helper and exit before its mappings could be read.
  const int listener = quillo::embed_ipc::testing::listen_on(socket);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto p = embed_test::start(home, {"status", "--socket", socket});
  // Bounds the wait to 30 seconds. A bare accept would block the whole test run if the program
  // never connected.
  pollfd ready{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 30000), 1);
  // Accepting without answering keeps the program waiting for its reply, so the process is still
  // alive while its maps file is read.
  int conn = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  std::ifstream maps("/proc/" + std::to_string(p.pid) + "/maps");
  std::string line, libraries;
  // The maps file has one line per mapped region, so a library can turn up several times; only
  // lines naming a shared object are kept, which also keeps failure output short.
  while (std::getline(maps, line))
    if (line.find(".so") != std::string::npos) libraries += line + "\n";
  ::close(conn);
  ::close(listener);
  // Closing both descriptors ends the wait for a reply. The exit status itself doesn't matter
  // here, only that the program ended within 60 seconds.
  EXPECT_NE(p.wait(60), -1);
  // Guards the next check: if the maps file could not be read, `libraries` would be empty and the
  // search for libtorch would pass without proving anything.
  EXPECT_NE(libraries.find("libc.so"), std::string::npos) << libraries;
  EXPECT_EQ(libraries.find("libtorch"), std::string::npos) << libraries;
}

// serve, verify and bench run in the model program beside quillo-embed; without it they fail
// naming it, and the other commands still run.
TEST(Entry, ModelCommandsNeedTheModelProgram) {
  embed_test::TempHome home;
  // The copy sits in a folder of its own, so no model program lies beside it. copy_file doesn't
  // create parent folders, hence the create_directories call first.
  const std::filesystem::path alone = home.dir() / "bin" / "quillo-embed";
  std::filesystem::create_directories(alone.parent_path());
  std::filesystem::copy_file(QUILLO_PROGRAM, alone);
  for (const char* command : {"serve", "verify", "bench"}) {
    auto p = embed_test::start(home, {command}, {}, alone.string());
    EXPECT_EQ(p.wait(60), 1) << command;
    EXPECT_EQ(p.err(), "quillo-embed: quillo-embed-model is missing beside this program\n") << command;
  }
  // Status also exits with 1 here, just as the model commands do, so only the message shows that
  // it got past the check for the model program and looked for a helper.
  auto status = embed_test::start(home, {"status", "--socket", (home.dir() / "none.sock").string()}, {}, alone.string());
  EXPECT_EQ(status.wait(60), 1);
  EXPECT_NE(status.err().find("no helper is running"), std::string::npos) << status.err();
}

// Runs the program once per row and compares status, standard output and standard error exactly.
// Help wins over everything else on the line: `frobnicate --help` and `serve --device tpu -h` both
// exit 0, while the same words without the flag exit 1. An empty command line prints the same help
// but counts as a failure. With no helper running, shutdown succeeds and reports on standard
// output, whereas status fails and reports on standard error.
TEST(Entry, ProgramRuns) {
  embed_test::TempHome home;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, help(), ""},
      {{"--help"}, 0, help(), ""},
      {{"-h"}, 0, help(), ""},
      {{"frobnicate", "--help"}, 0, help(), ""},
      {{"serve", "--device", "tpu", "-h"}, 0, help(), ""},
      {{"frobnicate"}, 1, "", "quillo-embed: unknown command `frobnicate`\n"},
      {{"Serve"}, 1, "", "quillo-embed: unknown command `Serve`\n"},
      {{"serve", "--device", "tpu"}, 1, "", "quillo-embed: unknown device `tpu`\n"},
      {{"serve", "--idle-timeout-secs", "5s"}, 1, "",
       "quillo-embed: `--idle-timeout-secs` needs a number, got `5s`: invalid digit found in string\n"},
      {{"embed-text"}, 1, "", "quillo-embed: `embed-text` needs some text\n"},
      {{"status", "--socket", "/tmp/nothing-here.sock"}, 1, "",
       "quillo-embed: no helper is running at /tmp/nothing-here.sock\n"},
      {{"shutdown", "--socket", "/tmp/nothing-here.sock"}, 0,
       "quillo-embed: no helper is running at /tmp/nothing-here.sock\n", ""},
      {{"index"}, 1, "", "quillo-embed: no vault configured \xE2\x80\x94 open one in Quillo or pass --vault <path>\n"},
      {{"index", "--vault"}, 1, "", "quillo-embed: `--vault` needs a value\n"},
      {{"index", "--all"}, 1, "", "quillo-embed: unknown option `--all`\n"},
  };
  for (const auto& c : cases) {
    auto o = embed_test::run(home, c.args);
    // Labels a failure with the first argument only, so rows that share a command, such as the
    // `serve` ones, are told apart by the values printed.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.status, c.status) << shown;
    EXPECT_EQ(o.out, c.out) << shown;
    EXPECT_EQ(o.err, c.err) << shown;
  }
}

// Flattens the parsed options into one string, model folder, device/dtype, socket and idle
// timeout, so a row can check all of them at once. `--idle-timeout-secs 0`, for example, ends the
// string in " 0". A refusal becomes "error: " and its message.
std::string parse_serve(const Args& args) {
  auto o = serve::parse_serve_options(args);
  if (!o) return "error: " + o.error().to_string();
  return o->common.model_dir.string() + " " + o->common.device_name + "/" + o->common.dtype_name + " " +
         o->socket.string() + " " + std::to_string(o->idle_timeout_secs);
}

// Pins the parsing rules. A repeated option keeps its last value, so f32 followed by bf16 gives
// bf16. An option takes the next word whatever it looks like, so `--model-dir --socket` sets the
// model folder to "--socket" and leaves the socket at its default. Parsing stops at the first bad
// value: `gpu` is reported and `f64` is not. The largest timeout row is 2^64, one more than 64
// bits can hold.
TEST(Entry, ServeOptionsTable) {
  test_support::TestHome home;
  const std::string app = home.app_folder().string();
  const std::string model = app + "/models/pplx-embed-v2-context-0.6b/" + std::string(assets::kModelRevision);
  const std::string sock = app + "/embed.sock";
  struct Case {
    Args args;
    std::string expect;
  } cases[] = {
      {{}, model + " metal/f16 " + sock + " 120"},
      {{"--device", "cpu", "--dtype", "bf16"}, model + " cpu/bf16 " + sock + " 120"},
      {{"--dtype", "f32", "--dtype", "bf16"}, model + " metal/bf16 " + sock + " 120"},
      {{"--model-dir", "--socket"}, "--socket metal/f16 " + sock + " 120"},
      {{"--socket", "/tmp/s.sock", "--idle-timeout-secs", "+5"}, model + " metal/f16 /tmp/s.sock 5"},
      {{"--idle-timeout-secs", "0"}, model + " metal/f16 " + sock + " 0"},
      {{"--dtype", "F16"}, "error: unknown dtype `F16`"},
      {{"--device", "gpu", "--dtype", "f64"}, "error: unknown device `gpu`"},
      {{"--device"}, "error: `--device` needs a value"},
      {{"--socket"}, "error: `--socket` needs a value"},
      {{"--priority", "query"}, "error: unknown option `--priority`"},
      {{"word"}, "error: unknown option `word`"},
      {{"--idle-timeout-secs", "-5"}, "error: `--idle-timeout-secs` needs a number, got `-5`: invalid digit found in string"},
      {{"--idle-timeout-secs", ""}, "error: `--idle-timeout-secs` needs a number, got ``: cannot parse integer from empty string"},
      {{"--idle-timeout-secs", "18446744073709551616"},
       "error: `--idle-timeout-secs` needs a number, got `18446744073709551616`: number too large to fit in target type"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_serve(c.args), c.expect);
}

// Parses as a client command would. Without `items` the hook stays empty and loose words are
// refused; with it, parse_client_arg gathers words and the priority into `state`. The index is
// passed by reference so that the hook can step over a value it consumes. Items are printed in
// brackets so that an empty one still shows, as "[]".
std::string parse_client(const Args& args, bool items) {
  serve::ClientArgs state;
  embed_cli::OptionHook hook;
  if (items) hook = [&](const Args& a, size_t& i) { return serve::parse_client_arg(state, a, i); };
  auto c = serve::client_from(args, hook);
  if (!c) return "error: " + c.error().to_string();
  std::string out = c->socket_path().string() + " " + std::string(embed_ipc::name(state.priority));
  for (const auto& item : state.items) out += " [" + item + "]";
  return out;
}

// With items allowed, a word with a single dash such as `-x` and an empty word both count as
// items, in the order given, but an unknown word with two dashes is refused. Priority names are
// case-sensitive and default to query.
TEST(Entry, ClientOptionsTable) {
  test_support::TestHome home;
  const std::string sock = (home.app_folder() / "embed.sock").string();
  struct Case {
    Args args;
    bool items;
    std::string expect;
  } cases[] = {
      {{}, false, sock + " query"},
      {{"--socket", "/tmp/o.sock"}, false, "/tmp/o.sock query"},
      {{"--device", "cpu"}, false, "error: unknown option `--device`"},
      {{"hello"}, false, "error: unknown option `hello`"},
      {{"hello", "-x", "", "world", "--priority", "index"}, true, sock + " index [hello] [-x] [] [world]"},
      {{"hello", "--socket"}, true, "error: `--socket` needs a value"},
      {{"hello", "--priority"}, true, "error: `--priority` needs a value"},
      {{"hello", "--priority", "Query"}, true, "error: unknown priority `Query`"},
      {{"hello", "--verbose"}, true, "error: unknown option `--verbose`"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_client(c.args, c.items), c.expect);
}

// Refusals that come before any file or helper is touched, run in this process.
TEST(Entry, CommandRefusals) {
  // This home has no vault configured, so the `--limit 0` and `--repeat -2` rows also show that
  // numbers are checked before a vault is looked for. Likewise, search refuses `--device` before
  // it notices that the query is missing.
  test_support::TestHome home;
  struct Case {
    Command command;
    Args args;
    std::string expect;
  } cases[] = {
      {serve::embed_image, {"--priority", "query"}, "`embed-image` needs an image path"},
      {search::run, {}, "`search` needs --query <text>"},
      {search::run, {"--query"}, "`--query` needs a value"},
      {search::run, {"--query", "x", "--limit", "0"}, "`--limit` needs a number above zero"},
      {search::run, {"--query", "x", "--repeat", "-2"}, "`--repeat` needs a number, got `-2`"},
      {search::run, {"--device", "cpu"}, "unknown option `--device`"},
      {search::run, {"--query", "x"}, "no vault configured \xE2\x80\x94 open one in Quillo or pass --vault <path>"},
      {search::run, {"--query", "x", "--vault", "/nonexistent-vault"},
       "vault /nonexistent-vault is unusable: No such file or directory (os error 2)"},
      {export_query_model::run, {}, "`export-query-model` needs --out <dir>"},
      {export_query_model::run, {"--out"}, "`--out` needs a value"},
      {export_query_model::run, {"--model-dir", "/m", "--out", "/o"}, "unknown option `--model-dir`"},
  };
  for (const auto& c : cases) {
    auto r = c.command(c.args);
    // A command that succeeds yields "ran", which matches no row, so an unexpected success fails
    // the comparison instead of asking a good result for its error.
    EXPECT_EQ(r ? std::string("ran") : r.error().to_string(), c.expect);
  }
}

// One leading plus is accepted and the range reaches 2^64 - 1. A plus with no digits, a second
// plus or a leading space is refused.
TEST(Entry, Numbers) {
  EXPECT_EQ(*parse_u64("+5"), 5u);
  EXPECT_EQ(*parse_u64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(parse_u64("+").ok());
  EXPECT_FALSE(parse_u64("++5").ok());
  EXPECT_FALSE(parse_u64(" 5").ok());
}

// For {1, 2} and {2, 4} the dot product is 10 and the norms are the roots of 5 and 20, whose
// product is 10, giving 1; the tolerance absorbs rounding in the roots. Empty vectors have equal
// lengths but zero norms, so they get an error instead of 0 divided by 0, and an infinite norm is
// refused too.
TEST(Entry, Cosine) {
  EXPECT_EQ(*cosine({1, 0}, {0, 1}), 0.0f);
  EXPECT_NEAR(*cosine({1, 2}, {2, 4}), 1.0f, 1e-6);
  EXPECT_EQ(cosine({}, {}).error().to_string(), "cosine needs finite non-zero norms, got 0 and 0");
  EXPECT_EQ(cosine({1}, {1, 2}).error().to_string(), "cosine needs equal lengths, got 1 and 2");
  float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(cosine({inf}, {1}).error().to_string(), "cosine needs finite non-zero norms, got inf and 1");
}

}  // namespace
}  // namespace quillo::embed_cli
