// EmbedClient against scripted helpers on a real socket: every reply shape and every sentence.

#include "quillo/embed_ipc/client.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "quillo/base/json_convert.hpp"
#include "quillo/smart_search_switch/switch.hpp"
#include "quillo/test_support/temp.hpp"
#include "scripted_helper.hpp"

namespace quillo::embed_ipc {
namespace {
namespace fs = std::filesystem;
using testing::ScriptedHelper;
using ojson = nlohmann::ordered_json;

// A private test home; `dir` is its XDG_CONFIG_HOME.
class AppHome {
  ::quillo::test_support::TestHome home_{"qc"};

 public:
  // Smart Search starts switched on, because the client answers with the switched-off sentence
  // otherwise. Tests that need that sentence turn it off themselves.
  AppHome() {
    fs::create_directories(home_.app_folder());
    smart_search(true);
  }
  void smart_search(bool on) { home_.set_smart_search(on); }
  fs::path socket() const { return dir / "h.sock"; }
  // Initialised from home_, so home_ must stay declared above it: members are built in the order
  // of declaration.
  const fs::path dir = home_.config();
};

// Builds a complete status result. The extra text goes in straight after the state, so it must
// begin with its own comma, as in ,"error":"...". With 1024 dimensions the client accepts the
// helper; another number makes it the wrong one. Tests also compare against the fixed pid 4242.
std::string status_json(const std::string& state, uint64_t dims = 1024, const std::string& extra = "") {
  return "{\"state\":\"" + state + "\"" + extra +
         ",\"model\":\"pplx-embed-v2-context-0.6b\",\"dimensions\":" + std::to_string(dims) +
         ",\"device\":\"cpu\",\"dtype\":\"f32\",\"pid\":4242,\"protocol_version\":2,\"queued_query_jobs\":0,"
         "\"queued_index_jobs\":0,\"uptime_secs\":1,\"idle_secs\":1}";
}

// No helper program is given, so this client can talk to a helper that is already there but cannot
// start one.
EmbedClient client(const AppHome& home) { return EmbedClient(home.socket(), home.dir / "model", std::nullopt); }

// A helper that answers every request with `result`, which the test sets before each call.
struct ResultHelper {
  AppHome home;
  // Declared before helper, whose callback reads it: members are destroyed in reverse order, so
  // the callback's data outlives the helper.
  testing::Shared<std::string> result;
  ScriptedHelper helper{home.socket(), [this](const std::string&, const json::Value&) {
                          return "{\"id\":1,\"result\":" + result.get() + "}\n";
                        }};
  // The parameters of the last request it read.
  json::Value last_params() {
    // Needs at least one request to have been received. The recorded line keeps its line feed,
    // which is cut off before parsing.
    const std::string line = helper.lines().back();
    auto sent = read_request(line.substr(0, line.size() - 1));
    EXPECT_TRUE(sent.ok());
    // A line that does not parse has already failed the test above; null parameters let the caller
    // go on without reading an absent value.
    return sent.ok() ? std::move(sent->params) : json::Value();
  }
};

// A full-length vector, 1024 floats or 4096 bytes, that differs from others in its first element
// alone, so a test can tell from one number which vector it got.
std::string vector_text(float first) {
  std::vector<float> v(1024, 0.0f);
  v[0] = first;
  return encode_vector(v);
}

TEST(EmbedClient, NoHelper) {
  AppHome home;
  auto c = client(home);
  auto st = c.status();
  ASSERT_TRUE(st.ok());
  // An absent helper is an ordinary answer for status, a success holding nothing, and shutdown
  // below reports false. Embedding is where absence turns into an error.
  EXPECT_FALSE(st->has_value());
  EXPECT_EQ(*c.shutdown(), false);
  EXPECT_EQ(c.embed_texts(Instruction::Query, {"x"}, Priority::Query).error().to_string(),
            "The embedding helper is not running (nothing answers at " + home.socket().string() +
                "). Start it with ensure_ready and try again.");
  // Nothing to embed: no socket and no settings are needed.
  home.smart_search(false);
  EXPECT_TRUE(c.embed_texts(Instruction::Query, {}, Priority::Query)->empty());
  EXPECT_TRUE(c.embed_images({}, Priority::Index)->empty());
  // The helper is still absent here, yet the sentence is about the switch: the setting is judged
  // before the socket is tried.
  EXPECT_EQ(c.embed_texts(Instruction::Query, {"x"}, Priority::Query).error().to_string(),
            embeddings::kSmartSearchOff);
  EXPECT_EQ(c.ensure_ready(std::chrono::seconds(1)).error().to_string(), embeddings::kSmartSearchOff);
}

TEST(EmbedClient, StaleSocketIsNoHelper) {
  AppHome home;
  // Makes a socket file with nobody behind it. Binding creates the file, and closing the
  // descriptor does not remove it, so a connection attempt is refused rather than finding no file.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the address was zeroed, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, home.socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  auto st = client(home).status();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  // A refused connection counts as no helper, the same as a missing socket file.
  EXPECT_FALSE(st->has_value());
  // With no helper program to start, ensure_ready says how to build one.
  EXPECT_EQ(client(home).ensure_ready(std::chrono::seconds(1)).error().to_string(),
            embeddings::helper_not_built_sentence());
}

// A helper in the moment after a crash: its listener takes connections and resets them with the
// request unread. Resets `resets` connections, then answers a status or stops listening.
class ResettingListener {
 public:
  ResettingListener(const fs::path& path, int resets, bool then_answer) {
    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns.
    fd_ = testing::listen_on(path);
    thread_ = std::thread([this, resets, then_answer] {
      // With one reset and an answer the loop runs twice: round 0 closes the connection unread and
      // round 1, where i equals resets, replies. Without an answer it runs just for the resets.
      for (int i = 0; i < resets + (then_answer ? 1 : 0); ++i) {
        pollfd l{fd_, POLLIN, 0};
        // The five-second limit ends the thread if the client makes fewer connections than
        // expected; without it the join in the destructor would wait for good.
        if (::poll(&l, 1, 5000) <= 0) break;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) break;
        // Waits until the request has arrived. Closing with unread data is what makes the peer see
        // a reset; closing earlier could look like a plain end of stream.
        pollfd p{c, POLLIN, 0};
        ::poll(&p, 1, 5000);
        if (i == resets) {
          char buf[4096];
          (void)::recv(c, buf, sizeof buf, 0);
          std::string out = "{\"id\":1,\"result\":" + status_json("ready") + "}\n";
          (void)::send(c, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(c);  // with the request unread: the peer's read is reset
      }
      ::close(fd_);  // the socket file stays, as a crashed helper leaves it
    });
  }
  // Waits for the script to finish, so leaving the scope also means the listening socket is
  // closed.
  ~ResettingListener() { thread_.join(); }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// One helper crash costs the user nothing: a status exchange reset before any reply byte counts
// as no helper (so that a new one is started), after one more try that may find a helper.
TEST(EmbedClient, StatusResetBeforeTheReplyIsNoHelper) {
  // With one reset and no answer, the second try meets a closed listener. With one reset and an
  // answer, it finds a helper. With two resets, both tries are spent and the result is no helper.
  struct Case {
    int resets;
    bool then_answer;
    bool found;
  } cases[] = {{1, false, false}, {1, true, true}, {2, false, false}};
  for (const Case& k : cases) {
    AppHome home;
    // Declared outside the inner block, so the result is still there once the listener has been
    // joined and destroyed.
    std::optional<Result<std::optional<HelperStatus>>> st;
    {
      ResettingListener crashed(home.socket(), k.resets, k.then_answer);
      st = client(home).status();
    }
    ASSERT_TRUE(st->ok()) << k.resets << " " << st->error().to_string();
    EXPECT_EQ((*st)->has_value(), k.found) << k.resets;
  }
}

TEST(EmbedClient, ReplyShapes) {
  AppHome home;
  testing::Shared<std::string> next;
  ScriptedHelper helper(home.socket(), [&](const std::string&, const json::Value&) { return next.get(); });
  auto c = client(home);
  // An error beats a result sent with it, and a null result without an error counts as neither. A
  // blank line is treated like a connection closed without a reply. Only the first line is read as
  // the reply, and its line feed may be missing. Each reply has the id 5 although each request
  // gets a new id, so the client does not match the two.
  struct Case {
    std::string reply;
    std::string expect;  // "ok: <result>" or the error
  } cases[] = {
      {"{\"id\":5,\"result\":{\"a\":1}}\n", "ok: {\"a\":1}"},
      {"{\"id\":5,\"result\":{\"a\":1}}", "ok: {\"a\":1}"},  // no final line feed
      {"{\"id\":5,\"result\":{\"a\":1}}\n{\"id\":6,\"result\":2}\n", "ok: {\"a\":1}"},
      {"{\"id\":5,\"result\":{},\"error\":\"The helper says no.\"}\n", "The helper says no."},
      {"{\"id\":5,\"result\":null}\n", "The embedding helper sent neither a result nor an error."},
      {"", "The embedding helper closed the connection without answering status."},
      {"  \n", "The embedding helper closed the connection without answering status."},
      {"hello\n", "The embedding helper sent an unreadable reply: "},
      {"{\"result\":1}\n", "The embedding helper sent an unreadable reply: missing field `id`"},
  };
  for (const auto& k : cases) {
    next.set(k.reply);
    auto r = c.call("status", nullptr, 5);
    std::string got = r ? "ok: " + json::to_ordered_json(**r).dump() : r.error().to_string();
    // Compares just the start, because the unreadable-reply sentence goes on with the parser's own
    // message.
    EXPECT_EQ(got.substr(0, k.expect.size()), k.expect) << k.reply;
  }
  // Ids count up from one process-wide counter.
  auto lines = helper.lines();
  ASSERT_GE(lines.size(), 2u);
  auto a = read_request(lines[0].substr(0, lines[0].size() - 1));
  auto b = read_request(lines[1].substr(0, lines[1].size() - 1));
  // The counter is shared by the whole process, so the first id depends on what ran before. The
  // test therefore checks the step between two requests and not a fixed number.
  EXPECT_EQ(b->id, a->id + 1);
  EXPECT_TRUE(a->params.is_null());
}

TEST(EmbedClient, OverLongReplyIsRefused) {
  AppHome home;
  // The string alone is 17 MiB, 17825792 bytes, against a limit of 16777216. The reply is
  // well-formed JSON, so its length is the one reason to refuse it.
  ScriptedHelper helper(home.socket(), [](const std::string&, const json::Value&) {
    return "{\"id\":1,\"result\":\"" + std::string(17u << 20, 'a') + "\"}\n";
  });
  auto r = client(home).call("status", nullptr, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The embedding helper did not answer status: the reply is longer than 16 MiB.");
}

TEST(EmbedClient, TextVectors) {
  ResultHelper h;
  auto c = client(h.home);
  h.result.set("{\"vectors\":[\"" + vector_text(1.0f) + "\",\"" + vector_text(2.0f) + "\"]}");
  auto ok = c.embed_texts(Instruction::Document, {"a", "b"}, Priority::Index);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // The second vector starts with 2, so the results keep the order of the texts.
  EXPECT_EQ((*ok)[1][0], 2.0f);
  EXPECT_EQ(json::to_ordered_json(h.last_params()).dump(),
            "{\"instruction\":\"document\",\"texts\":[\"a\",\"b\"],\"priority\":\"index\"}");
  // The number of vectors is checked first: one for two texts fails. The second row has two
  // entries, so it gets as far as their size, where 1023 floats are 4092 bytes and not 4096. The
  // error names that first entry, although "x" after it is no vector either.
  struct Case {
    std::string result;
    std::string expect;
  } cases[] = {
      {"{\"vectors\":[\"" + vector_text(1.0f) + "\"]}", "The embedding helper returned 1 vectors for 2 texts."},
      {"{\"vectors\":[\"" + encode_vector(std::vector<float>(1023, 1.0f)) + "\",\"x\"]}",
       "The embedding helper sent 4092 bytes of vector, expected 4096 for 1024 dimensions."},
      {"{\"vectors\":3}", "The embedding helper sent unreadable vectors: "},
  };
  for (const auto& k : cases) {
    h.result.set(k.result);
    auto r = c.embed_texts(Instruction::Query, {"a", "b"}, Priority::Query);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().substr(0, k.expect.size()), k.expect);
  }
}

TEST(EmbedClient, ImageSlots) {
  ResultHelper h;
  auto c = client(h.home);
  std::string v = "\"" + vector_text(1.0f) + "\"";
  // One slot for each image, holding the possible pairs. Slots 0 and 1 have a vector, and the
  // error beside the second is ignored. Slot 2 has an error alone, which becomes that image's
  // result. Slot 3 has neither and gets a sentence from the client.
  h.result.set("{\"vectors\":[" + v + "," + v + ",null,null],\"errors\":[null,\"ignored\",\"b failed.\",null]}");
  auto r = c.embed_images({"rel/a.png", "/abs/b.png", "c.png", "d.png"}, Priority::Query);
  // The call as a whole succeeds although two images failed; callers have to look at each slot.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_TRUE((*r)[0].ok());
  EXPECT_TRUE((*r)[1].ok());
  EXPECT_EQ((*r)[2].error().to_string(), "b failed.");
  EXPECT_EQ((*r)[3].error().to_string(), "The embedding helper reported neither a vector nor an error.");
  EmbedImagesParams p;
  ASSERT_TRUE(json::read(h.last_params(), p).ok());
  // A relative path is sent as an absolute one, joined to this process's working directory, so its
  // meaning does not depend on where the helper runs. Absolute paths go unchanged.
  EXPECT_EQ(p.paths[0], (fs::current_path() / "rel/a.png").string());
  EXPECT_EQ(p.paths[1], "/abs/b.png");
  EXPECT_EQ(p.priority, Priority::Query);

  // Lists of unequal length cannot be paired with the images, so the whole call fails instead of
  // single slots: 2 vectors and 3 errors for 3 images.
  h.result.set("{\"vectors\":[" + v + "," + v + "],\"errors\":[null,null,null]}");
  EXPECT_EQ(c.embed_images({"/a", "/b", "/c"}, Priority::Index).error().to_string(),
            "The embedding helper returned 2 vectors and 3 errors for 3 images.");
}

TEST(EmbedClient, EnsureReadyJudgesTheStatus) {
  AppHome home;
  std::string status;
  ScriptedHelper helper(home.socket(), [&](const std::string& method, const json::Value&) {
    if (method == "status") return "{\"id\":1,\"result\":" + status + "}\n";
    // Spelled as a string because both returns of the lambda must have the same type for it to be
    // deduced.
    return std::string("{\"id\":1,\"result\":{}}\n");
  });
  auto c = client(home);
  status = status_json("ready");
  auto ok = c.ensure_ready(std::chrono::seconds(5));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  EXPECT_EQ(ok->pid, 4242u);
  status = status_json("failed");
  // Without an error text in the status the client uses a general sentence; with one, as in the
  // next case, it passes the helper's text on unchanged.
  EXPECT_EQ(c.ensure_ready(std::chrono::seconds(5)).error().to_string(),
            "The embedding helper could not load the model.");
  status = status_json("failed", 1024, ",\"error\":\"Loading /m failed: no.\"");
  EXPECT_EQ(c.ensure_ready(std::chrono::seconds(5)).error().to_string(), "Loading /m failed: no.");
  status = status_json("loading");
  // The time allowed is 1500 ms, but the sentence says 1 s, as the wait is given in whole seconds,
  // rounded down. The clock check below shows that the full 1500 ms were still waited.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ensure_ready(std::chrono::milliseconds(1500)).error().to_string(),
            "The embedding helper is still loading pplx-embed-v2-context-0.6b after 1 s.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  status = "{\"state\":\"ready\"}";
  // A search from the end that may match at position 0 alone is a test for a prefix; the rest of
  // the parser's message is left open.
  EXPECT_EQ(c.ensure_ready(std::chrono::seconds(5)).error().to_string().rfind(
                "The embedding helper sent an unreadable status: missing field `model`", 0),
            0u);
}

TEST(EmbedClient, WrongHelperThatStaysIsReported) {
  AppHome home;
  std::vector<std::string> methods;
  std::mutex m;
  ScriptedHelper helper(home.socket(), [&](const std::string& method, const json::Value& params) {
    std::lock_guard<std::mutex> g(m);
    // Stored as the method name, followed by a space and the parameters when there are some, so
    // that one string shows both.
    methods.push_back(method + (params.is_null() ? "" : " " + json::to_ordered_json(params).dump()));
    // The model name and protocol are the usual ones; the 768 dimensions make this the wrong
    // helper. It answers the shutdown request but keeps serving, so the client waits for an exit
    // that does not come.
    if (method == "status") return "{\"id\":1,\"result\":" + status_json("ready", 768) + "}\n";
    return std::string("{\"id\":1,\"result\":{}}\n");
  });
  auto r = client(home).ensure_ready(std::chrono::seconds(5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "The embedding helper (pid 4242) serves pplx-embed-v2-context-0.6b with protocol 2 and did not exit after "
            "10 s.");
  std::lock_guard<std::mutex> g(m);
  // At least a status, a shutdown and one more request after it, by which the client learns that
  // the helper is still there.
  ASSERT_GE(methods.size(), 3u);
  // The shutdown names the pid taken from the status reply, which ties the request to the helper
  // that was judged wrong.
  EXPECT_EQ(methods[1], "shutdown {\"pid\":4242}");
}

TEST(EmbedClient, SwitchedOffWhileLoading) {
  AppHome home;
  // Counted in the helper's callback and read by the test body, hence atomic.
  std::atomic<int> polls{0}, shutdowns{0};
  ScriptedHelper helper(home.socket(), [&](const std::string& method, const json::Value&) {
    if (method == "shutdown") {
      shutdowns++;
      return std::string("{\"id\":1,\"result\":{}}\n");
    }
    // The first two polls answer loading. The third turns the switch off and then answers ready,
    // so the client gets a usable helper and a switched-off setting in the same step.
    if (++polls < 3) return "{\"id\":1,\"result\":" + status_json("loading") + "}\n";
    home.smart_search(false);  // the user turns Smart Search off while the model loads
    return "{\"id\":1,\"result\":" + status_json("ready") + "}\n";
  });
  // The switch wins over the ready status, so it must be read again after loading, not just at the
  // start.
  EXPECT_EQ(client(home).ensure_ready(std::chrono::seconds(5)).error().to_string(), embeddings::kSmartSearchOff);
  // The client also tells the helper to stop, once, so that no model stays loaded after the switch
  // is off.
  EXPECT_EQ(shutdowns.load(), 1);
}

TEST(EmbedClient, HelperOfAnotherUserIsRefused) {
  // Changing to another user takes root rights, so elsewhere the test is skipped and not failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  AppHome home;
  ::chmod(home.dir.parent_path().c_str(), 0755);  // the test home's own folder
  ::chmod(home.dir.c_str(), 0777);
  // Worked out before the fork, so parent and child use the same path.
  const fs::path sock = home.socket();
  pid_t child = ::fork();
  if (child == 0) {
    // The group is changed first: once the user id is given up, the process may no longer change
    // its group. The exit codes 3, 4 and 5 tell which step failed. The child leaves through _exit
    // throughout, so it runs no destructors and does not clean up the test home its parent still
    // uses.
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bound beside and moved into place once it listens, so the client never meets a refusal.
    const std::string staged = sock.string() + ".new";
    std::strncpy(addr.sun_path, staged.c_str(), sizeof addr.sun_path - 1);
    ::umask(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) ::_exit(4);
    if (::rename(staged.c_str(), sock.c_str()) != 0) ::_exit(5);
    int c = ::accept(fd, nullptr, nullptr);
    // A well-formed reply, so the refusal has to come from who owns the other end and not from
    // what it says.
    const char reply[] = "{\"id\":1,\"result\":{}}\n";
    (void)!::write(c, reply, sizeof reply - 1);
    ::_exit(0);
  }
  // Waits up to 500 times 10 ms, five seconds, for the renamed socket to appear.
  for (int i = 0; i < 500 && !fs::exists(sock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto r = client(home).call("status", nullptr, 5);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child has been killed and reaped, because a fatal failure returns at once
  // and would leave it running.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Could not reach the embedding helper at " + sock.string() + ": the socket is served by another user.");
}

}  // namespace
}  // namespace quillo::embed_ipc
