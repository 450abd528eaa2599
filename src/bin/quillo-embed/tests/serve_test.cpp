// The helper service as a real process on a real socket, with the fake model (fast and
// deterministic) and with the real tiny random model: the cases that reach the model run with
// both.

#include <gtest/gtest.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "fake_model.hpp"
#include "quillo/test_support/vectors.hpp"
#include "quillo/test_support/temp.hpp"
#include "helper_fixture.hpp"
#include "quillo/embed_ipc/client.hpp"
#include "quillo/embed_ipc/embed_ipc.hpp"
#include "quillo/images/webp.hpp"

namespace quillo::embed_test {
namespace {
namespace fake = serve::fake;
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

std::string error_of(const ojson& reply) { return reply.value("error", std::string("(no error)")); }

// The cases that involve the model run with the fake and with the real program on the tiny
// random model.
enum class Model { Fake, Tiny };

class ServeModel : public ::testing::TestWithParam<Model> {
 protected:
  bool fake() const { return GetParam() == Model::Fake; }
  // Starts the helper of this case; the tiny model runs on the CPU unless `extra` names a device.
  void start(Helper& h, std::vector<std::string> extra = {}) {
    if (fake()) return h.start(fake_program(), extra);
    h.model = tiny_model();
    if (extra.empty()) extra = {"--device", "cpu", "--dtype", "f32"};
    h.start(real_program(), extra);
  }
};

INSTANTIATE_TEST_SUITE_P(Models, ServeModel, ::testing::Values(Model::Fake, Model::Tiny),
                         [](const auto& info) { return info.param == Model::Fake ? "Fake" : "Tiny"; });

// A small real image that both the fake and the vision tower take.
void write_webp(const fs::path& p) {
  std::vector<uint8_t> px(48 * 40 * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 % 251);
  auto bytes = images::encode_webp(px, 48, 40, 3, 80);
  ASSERT_TRUE(bytes.ok());
  test_support::write_file(p, *bytes);
}

TEST_P(ServeModel, StatusRecordInKeyOrder) {
  Helper h;
  start(h);
  const std::string device = fake() ? "metal" : "cpu", dtype = fake() ? "f16" : "f32";
  Conn c(h.socket);
  c.send("{\"id\":77,\"method\":\"status\"}\n");
  auto line = c.read_line();
  ASSERT_TRUE(line);
  std::regex expect(
      "\\{\"id\":77,\"result\":\\{\"state\":\"ready\",\"model\":\"pplx-embed-v2-context-0\\.6b\",\"dimensions\":1024,"
      "\"device\":\"" + device + "\",\"dtype\":\"" + dtype + "\",\"pid\":" +
      std::to_string(h.process.pid) +
      ",\"protocol_version\":2,\"queued_query_jobs\":0,\"queued_index_jobs\":0,\"uptime_secs\":[0-9]+,"
      "\"idle_secs\":[0-9]+\\}\\}");
  EXPECT_TRUE(std::regex_match(*line, expect)) << *line;
  EXPECT_NE(h.process.err().find("quillo-embed: serving " + h.socket.string() + "\n"), std::string::npos);
}

TEST_P(ServeModel, RequestsOnOneConnection) {
  Helper h;
  start(h, {"--device", "cpu", "--dtype", "bf16"});
  Conn c(h.socket);
  std::vector<std::string> many(64);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "text " + std::to_string(i);
  expect_unit_vectors(c.request(1, "embed_texts", texts_params({"one"})), 1);
  expect_unit_vectors(c.request(2, "embed_texts", texts_params(many, "index", "document")), 64);
  many.push_back("one more");
  EXPECT_EQ(error_of(c.request(3, "embed_texts", texts_params(many))),
            "`texts` holds 65 items; the helper takes at most 64 per request.");
  EXPECT_EQ(error_of(c.request(4, "embed_texts", texts_params({}))), "`texts` must not be empty.");
  EXPECT_EQ(error_of(c.request(5, "embed_texts", nullptr)).rfind("Invalid parameters: invalid type: null", 0), 0u);
  EXPECT_EQ(error_of(c.request(6, "embed_images", {{"paths", ojson::array()}, {"priority", "index"}})),
            "`paths` must not be empty.");
  EXPECT_EQ(error_of(c.request(7, "frobnicate")),
            "Unknown method `frobnicate`. The helper answers: status, embed_texts, embed_images, shutdown, "
            "shutdown_if_idle.");
  if (fake()) {
    EXPECT_EQ(error_of(c.request(8, "embed_texts", texts_params({"fail:x"}))),
              "Embedding 1 texts failed: the fake model refuses `fail:x`.");
  }
  // A blank line gets no reply; the next request is answered.
  c.send("  \t\n");
  auto st = c.request(9, "status");
  EXPECT_EQ(st["id"], 9);
  EXPECT_EQ(st["result"]["device"], "cpu");
  EXPECT_EQ(st["result"]["dtype"], "bf16");
  // Lines that are no request are answered with id 0 and the connection stays.
  c.send("{\"method\":\"status\"}\n");
  auto bad = ojson::parse(*c.read_line());
  EXPECT_EQ(bad["id"], 0);
  EXPECT_EQ(error_of(bad).rfind("Malformed request: missing field `id`", 0), 0u);
  c.send("[1,2\n");
  EXPECT_EQ(error_of(ojson::parse(*c.read_line())).rfind("Malformed request: ", 0), 0u);
  EXPECT_EQ(c.request(10, "status")["id"], 10);
}

TEST_P(ServeModel, ImagesSlotBySlot) {
  Helper h;
  start(h);
  fs::path png = h.home.dir() / "a.webp", bad = h.home.dir() / "b.png";
  write_webp(png);
  test_support::write_file(bad, "not an image");
  Conn c(h.socket);
  auto r = c.request(1, "embed_images",
                     {{"paths", {png.string(), h.home.dir().string(), bad.string(), "/nonexistent/x.png"}},
                      {"priority", "index"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  auto& v = r["result"]["vectors"];
  auto& e = r["result"]["errors"];
  ASSERT_EQ(v.size(), 4u);
  EXPECT_TRUE(v[0].is_string());
  EXPECT_TRUE(e[0].is_null());
  EXPECT_TRUE(v[1].is_null());
  EXPECT_EQ(e[1], h.home.dir().string() + " is not a regular file.");
  if (fake()) {
    EXPECT_EQ(e[2], "Embedding " + bad.string() + " failed: unsupported image format.");
  }
  const std::string failed = e[2].is_string() ? e[2].get<std::string>() : "";
  EXPECT_EQ(failed.rfind("Embedding " + bad.string() + " failed: ", 0), 0u) << failed;
  EXPECT_EQ(failed.back(), '.');
  auto v0 = embed_ipc::decode_vector(v[0].get<std::string>(), 1024);
  ASSERT_TRUE(v0.ok());
  EXPECT_TRUE(test_support::is_unit_length(*v0));
  EXPECT_EQ(e[3].get<std::string>().rfind("Could not read /nonexistent/x.png: ", 0), 0u);
}

// Files handed over with the request are read in place of the paths they came with: a path
// through a link leading elsewhere, or to another file, does not change what is embedded.
TEST_P(ServeModel, ImagesHandedOverAreReadInPlaceOfTheirPaths) {
  Helper h;
  start(h);
  const fs::path mine = h.home.dir() / "mine.webp", other = h.home.dir() / "other.webp", fifo = h.home.dir() / "f";
  write_webp(mine);
  std::vector<uint8_t> px(40 * 48 * 3, 17);
  auto bytes = images::encode_webp(px, 40, 48, 3, 80);
  ASSERT_TRUE(bytes.ok());
  test_support::write_file(other, *bytes);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const embed_ipc::EmbedClient client(h.socket, h.model, std::nullopt);
  auto by_path = client.embed_images({mine, other}, embed_ipc::Priority::Index);
  ASSERT_TRUE(by_path.ok() && (*by_path)[0].ok() && (*by_path)[1].ok());
  ASSERT_NE(*(*by_path)[0], *(*by_path)[1]);

  const int opened_mine = ::open(mine.c_str(), O_RDONLY | O_CLOEXEC);
  const int opened_fifo = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(opened_mine, 0);
  ASSERT_GE(opened_fifo, 0);
  auto handed = client.embed_images({other, mine}, embed_ipc::Priority::Index, {opened_mine, opened_fifo});
  ::close(opened_mine);
  ::close(opened_fifo);
  ASSERT_TRUE(handed.ok()) << handed.error().to_string();
  ASSERT_EQ(handed->size(), 2u);
  ASSERT_TRUE((*handed)[0].ok()) << (*handed)[0].error().to_string();
  EXPECT_EQ(*(*handed)[0], *(*by_path)[0]);
  ASSERT_FALSE((*handed)[1].ok());
  EXPECT_EQ((*handed)[1].error().to_string(), mine.string() + " is not a regular file.");
  // One open file for two paths is no request.
  EXPECT_FALSE(client.embed_images({mine, other}, embed_ipc::Priority::Index, {0}).ok());
}

const std::string kOversizeReply = "{\"id\":0,\"error\":\"Malformed request: the request exceeds 4 MiB.\"}";

// A status request padded with spaces to `size` bytes, line feed included.
std::string status_line_of_size(size_t size) {
  std::string line = "{\"id\":3,\"method\":\"status\"}";
  line.append(size - 1 - line.size(), ' ');
  line.push_back('\n');
  return line;
}

// The over-size answer, after which the helper ends the connection.
void expect_oversize_reply(Conn& c) {
  auto reply = c.read_line();
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, kOversizeReply);
  EXPECT_FALSE(c.read_line(5));
}

TEST(Serve, OverLongLines) {
  Helper h;
  h.start(fake_program());
  {
    // Exactly 4 MiB with the line feed is read.
    Conn c(h.socket);
    ASSERT_TRUE(c.send(status_line_of_size(4u << 20)));
    auto reply = c.read_line();
    ASSERT_TRUE(reply);
    EXPECT_EQ(ojson::parse(*reply)["id"], 3);
  }
  {
    // One byte more is refused and ends the connection; the send may meet a reset.
    Conn c(h.socket);
    c.send(status_line_of_size((4u << 20) + 1));
    expect_oversize_reply(c);
  }
}

// A last request without its line feed gets the over-size answer too, unless its bytes are not
// UTF-8: those end the connection without a reply, with or without a line feed.
TEST(Serve, UnterminatedLastRequest) {
  Helper h;
  h.start(fake_program());
  struct Case {
    std::string bytes, reply;
  } cases[] = {
      {"{\"id\":3,\"method\":\"status\"}", kOversizeReply + "\n"},
      {"{\"id\":3,\"method\":\"st\xff\"}", ""},
      {"{\"id\":3,\"method\":\"st\xff\"}\n", ""},
  };
  for (const Case& c : cases) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, h.socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
    ::shutdown(fd, SHUT_WR);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, size_t(n));
    ::close(fd);
    EXPECT_EQ(got, c.reply) << c.bytes;
  }
}

// The answer to an over-long request reaches a client that is still writing it.
TEST(Serve, OverLongRequestAnsweredWhileStillSent) {
  Helper h;
  h.start(fake_program());
  Conn c(h.socket);
  std::string line = "{\"id\":3,\"method\":\"status\",\"params\":\"";
  line.append(5u << 20, 'x');
  line += "\"}\n";
  EXPECT_TRUE(c.send(line));
  expect_oversize_reply(c);
}

// The helper's peak resident memory, from its own status file.
size_t peak_resident_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// Lines of a few bytes a value within the 4 MiB bound: each is refused before any tree of its
// values is built, so that a line costs the helper a small multiple of its bytes (a tree node
// per "0," was well over a hundred times the line), and the connection goes on.
TEST(Serve, LinesOfManySmallValuesAreRefusedBeforeTheyAreRead) {
  Helper h;
  h.start(fake_program());
  std::string zeros = "{\"id\":3,\"method\":\"status\",\"params\":[0";
  while (zeros.size() < (4u << 20) - 8) zeros += ",0";
  zeros += "]}\n";
  const std::string refused = "{\"id\":0,\"error\":\"Malformed request: the request holds more than 1024 values.\"}";
  const size_t before = peak_resident_kib(h.process.pid);
  std::vector<Conn> conns;
  for (int i = 0; i < 4; ++i) conns.emplace_back(h.socket);
  for (auto& c : conns) ASSERT_TRUE(c.send(zeros));
  for (auto& c : conns) {
    auto reply = c.read_line(60);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, refused);
    ASSERT_TRUE(c.send("{\"id\":4,\"method\":\"status\"}\n"));
    auto status = c.read_line(60);
    ASSERT_TRUE(status);
    EXPECT_EQ(ojson::parse(*status)["id"], 4);
  }
  // Four lines of 4 MiB in flight: their buffers and copies, far below a tree of their values
  // (over 500 MiB for one such line).
  const size_t after = peak_resident_kib(h.process.pid);
  EXPECT_LT(after - std::min(after, before), 128u * 1024) << before << " KiB at the start, " << after << " KiB at the peak";
}

// A request that makes the model throw (out of memory on a huge image) fails alone: its own
// reply or slot carries the error, and the helper goes on with the requests queued behind it.
TEST(Serve, AThrowingRequestFailsOnlyItself) {
  Helper h;
  h.start(fake_program());
  fs::path good = h.home.dir() / "a.webp", huge = h.home.dir() / "huge.png";
  write_webp(good);
  test_support::write_file(huge, "throw");
  Conn a(h.socket), b(h.socket), c(h.socket);
  const ojson images = {{"paths", {good.string(), huge.string(), good.string()}}, {"priority", "index"}};
  ASSERT_TRUE(a.send(ojson({{"id", 1}, {"method", "embed_images"}, {"params", images}}).dump() + "\n"));
  ASSERT_TRUE(b.send(ojson({{"id", 2}, {"method", "embed_texts"}, {"params", texts_params({"throw:x"})}}).dump() + "\n"));
  ASSERT_TRUE(c.send(ojson({{"id", 3}, {"method", "embed_texts"}, {"params", texts_params({"after"})}}).dump() + "\n"));

  auto slots = a.read_line(60);
  ASSERT_TRUE(slots);
  auto r = ojson::parse(*slots)["result"];
  EXPECT_TRUE(r["vectors"][0].is_string());
  EXPECT_TRUE(r["vectors"][1].is_null());
  EXPECT_EQ(r["errors"][1], "Embedding " + huge.string() + " failed: std::bad_alloc.");
  EXPECT_TRUE(r["vectors"][2].is_string());
  auto texts = b.read_line(60);
  ASSERT_TRUE(texts);
  EXPECT_EQ(error_of(ojson::parse(*texts)), "Embedding 1 texts failed: std::bad_alloc.");
  auto after = c.read_line(60);
  ASSERT_TRUE(after);
  expect_unit_vectors(ojson::parse(*after), 1);
  EXPECT_EQ(Conn(h.socket).request(4, "status")["result"]["state"], "ready");
}

TEST(Serve, TheThirtyThirdConnectionIsBusy) {
  Helper h;
  h.start(fake_program());
  std::vector<Conn> open;
  ASSERT_NO_FATAL_FAILURE(take_every_connection(h, open));
  Conn extra(h.socket);
  auto line = extra.read_line();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "{\"id\":0,\"error\":\"The embedding helper is busy with too many connections.\"}");
  EXPECT_FALSE(extra.read_line(5));
  open.pop_back();
  // With one connection gone there is room again.
  for (int tries = 0; tries < 100; ++tries) {
    Conn again(h.socket);
    auto r = again.request(99, "status");
    if (r.is_object() && r["id"] == 99) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "no room after a connection closed";
}

TEST(Serve, SingleInstanceAndSocketFiles) {
  Helper h;
  h.start(fake_program());
  struct stat st {};
  ASSERT_EQ(::lstat(h.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(h.socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ino_t inode = st.st_ino;

  auto second = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.err, "quillo-embed: another helper already serves " + h.socket.string() + "\n");
  ASSERT_EQ(::stat(h.socket.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(Conn(h.socket).request(2, "status")["id"], 2);
}

// The lock is the owner's alone, whatever the umask: made so, or closed to others when an earlier
// helper left it open to them.
TEST(Serve, TheLockIsOwnerOnly) {
  for (bool left_open : {false, true}) {
    Helper h;
    const fs::path lock = h.socket.string() + ".lock";
    ino_t before = 0;
    if (left_open) {
      fs::create_directories(h.socket.parent_path());
      test_support::write_file(lock, "");
      fs::permissions(lock, fs::perms(0644));
      struct stat st {};
      ASSERT_EQ(::stat(lock.c_str(), &st), 0);
      before = st.st_ino;
    }
    const mode_t old_mask = ::umask(022);
    h.start(fake_program());
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << left_open;
    if (left_open) {
      EXPECT_EQ(st.st_ino, before);
    }
  }
}

// Only a lock that was once open to others can be held by another user; such a lock, or a lock
// file that another user owns, is no helper of this user's: it is replaced, said so in one line,
// and the helper serves.
TEST(Serve, ALockOfAnotherUserIsReplaced) {
  auto other = other_local_user();
  if (!other) GTEST_SKIP() << other.error().to_string();
  for (bool held : {true, false}) {
    Helper h;
    const fs::path lock = h.socket.string() + ".lock";
    // As an earlier helper left them under the umask 022.
    fs::create_directories(h.socket.parent_path());
    fs::permissions(h.home.dir(), fs::perms(0755));
    fs::permissions(h.socket.parent_path(), fs::perms(0755));
    test_support::write_file(lock, "");
    fs::permissions(lock, fs::perms(0644));
    if (!held) {
      ASSERT_EQ(::chown(lock.c_str(), other->uid, other->gid), 0);
    }
    struct stat old {};
    ASSERT_EQ(::stat(lock.c_str(), &old), 0);

    pid_t holder = -1;
    if (held) {
      holder = hold_lock_as(*other, lock);
      ASSERT_GT(holder, 0) << "the other user could not hold the lock";
    }

    h.start(fake_program());
    const std::string said =
        held ? "quillo-embed: a process of another user (pid " + std::to_string(holder) + ") holds " + lock.string() +
                   "; it is replaced by a new lock file of this user's own\n"
             : "quillo-embed: " + lock.string() + " belongs to another user; it is replaced by a new lock file of this "
                                                   "user's own\n";
    EXPECT_NE(h.process.err().find(said), std::string::npos) << h.process.err();
    struct stat now {};
    ASSERT_EQ(::stat(lock.c_str(), &now), 0);
    // A file removed while nobody holds it may give its inode number to the new one.
    if (held) {
      EXPECT_NE(now.st_ino, old.st_ino);
    }
    EXPECT_EQ(now.st_uid, ::geteuid());
    EXPECT_EQ(now.st_mode & 0777, 0600u);
    EXPECT_EQ(Conn(h.socket).request(2, "status")["id"], 2);
    // The new lock is this user's helper's: a second one leaves it serving.
    auto second = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
    EXPECT_EQ(second.err, "quillo-embed: another helper already serves " + h.socket.string() + "\n");
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
  }
}

// Linux takes thread names of at most 15 bytes: the helper's threads drop their "quillo-".
TEST(Serve, ThreadNames) {
  Helper h;
  h.start(fake_program());
  Conn c(h.socket);
  ASSERT_EQ(c.request(1, "status")["id"], 1);
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(h.process.pid) + "/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.insert(name.rfind("embed-conn-", 0) == 0 ? "embed-conn-" : name);
  }
  EXPECT_EQ(names.count("embed-model"), 1u);
  EXPECT_EQ(names.count("embed-idle"), 1u);
  EXPECT_EQ(names.count("embed-conn-"), 1u);
}

// A socket file that nothing listens on, as a crashed helper leaves it.
void stale_socket(const fs::path& p) {
  fs::create_directories(p.parent_path());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

TEST(Serve, StaleSocketReplacedOtherFilesLeftAlone) {
  {
    Helper h;
    stale_socket(h.socket);
    h.start(fake_program());
    EXPECT_EQ(Conn(h.socket).request(2, "status")["id"], 2);
  }
  {
    Helper h;
    fs::create_directories(h.socket.parent_path());
    test_support::write_file(h.socket, "my note");
    auto o = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quillo-embed: removing " + h.socket.string() + ": it is not a socket, so it is left alone\n");
    std::ifstream in(h.socket);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "my note");
  }
}

// A FIFO where the lock file goes cannot hold the start (it held an open for writing until a
// reader came), and a link where the socket goes is left as it is, with what it names.
TEST(Serve, AFifoAtTheLockOrALinkAtTheSocketIsLeftAlone) {
  {
    Helper h;
    fs::create_directories(h.socket.parent_path());
    const fs::path lock = h.socket.string() + ".lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    auto o = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("opening " + lock.string()), std::string::npos) << o.err;
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
  {
    Helper h;
    fs::create_directories(h.socket.parent_path());
    const fs::path elsewhere = h.socket.parent_path() / "other.sock";
    stale_socket(elsewhere);
    fs::create_symlink(elsewhere, h.socket);
    auto o = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "quillo-embed: removing " + h.socket.string() + ": it is not a socket, so it is left alone\n");
    EXPECT_TRUE(fs::is_symlink(h.socket));
    struct stat st {};
    ASSERT_EQ(::lstat(elsewhere.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
}

TEST(Serve, SmartSearchOffAtStart) {
  Helper h;
  h.home.set_smart_search(false);
  auto o = run(h.home, {"serve", "--socket", h.socket.string(), "--model-dir", h.model.string()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "quillo-embed: Smart Search is off. Turn it on in Quillo's settings (cmd-,).\n");
  EXPECT_FALSE(fs::exists(h.socket.parent_path()));
}

TEST(Serve, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  Helper h;
  h.start(fake_program());
  // Open the way on purpose, so that only the helper's own check stands in between.
  ::chmod(h.socket.parent_path().c_str(), 0755);
  ::chmod(h.home.dir().c_str(), 0755);
  ::chmod(h.socket.c_str(), 0666);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(3);
    Conn c(h.socket);
    if (!c.ok()) ::_exit(4);
    c.send("{\"id\":1,\"method\":\"status\",\"params\":null}\n");
    ::_exit(c.read_line(10) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: could not become nobody, 4: could not connect";
  EXPECT_NE(h.process.err().find("quillo-embed: refused a connection from another user"), std::string::npos);
  EXPECT_EQ(Conn(h.socket).request(2, "status")["id"], 2);
}

TEST(Serve, Shutdown) {
  Helper h;
  h.start(fake_program());
  Conn c(h.socket);
  auto refused = c.request(1, "shutdown", {{"pid", h.process.pid + 100000}});
  EXPECT_EQ(error_of(refused), "This helper is pid " + std::to_string(h.process.pid) + ", not " +
                                   std::to_string(h.process.pid + 100000) + ".");
  EXPECT_EQ(c.request(2, "status")["id"], 2);
  auto done = c.request(3, "shutdown");
  EXPECT_EQ(done.dump(), "{\"id\":3,\"result\":{}}");
  EXPECT_EQ(h.process.wait(10), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.socket)));
  EXPECT_NE(h.process.err().find("quillo-embed: shutting down\n"), std::string::npos);
}

TEST(Serve, ShutdownWithOwnPid) {
  Helper h;
  h.start(fake_program());
  EXPECT_EQ(Conn(h.socket).request(3, "shutdown", {{"pid", h.process.pid}}).dump(), "{\"id\":3,\"result\":{}}");
  EXPECT_EQ(h.process.wait(10), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.socket)));
}

TEST(Serve, ShutdownIfIdle) {
  Helper h;
  // Still loading: it stays.
  h.start(fake_program(), {}, {"QUILLO_FAKE_LOAD_MS=3000"}, false);
  {
    Conn c(h.socket);
    EXPECT_EQ(c.request(1, "shutdown_if_idle").dump(), "{\"id\":1,\"result\":{}}");
    EXPECT_EQ(c.request(2, "status")["result"]["state"], "loading");
  }
  h.wait_loaded();
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  {
    // Another connection open: it stays.
    Conn a(h.socket), b(h.socket);
    EXPECT_EQ(b.request(1, "status")["id"], 1);
    EXPECT_EQ(a.request(2, "shutdown_if_idle").dump(), "{\"id\":2,\"result\":{}}");
    EXPECT_EQ(a.request(3, "status")["id"], 3);
  }
  {
    // Within 2 s of embedding work: it stays.
    Conn c(h.socket);
    expect_unit_vectors(c.request(1, "embed_texts", texts_params({"x"})), 1);
    EXPECT_EQ(c.request(2, "shutdown_if_idle").dump(), "{\"id\":2,\"result\":{}}");
    EXPECT_EQ(c.request(3, "status")["id"], 3);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  {
    Conn c(h.socket);
    EXPECT_EQ(c.request(4, "shutdown_if_idle").dump(), "{\"id\":4,\"result\":{}}");
  }
  EXPECT_EQ(h.process.wait(10), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.socket)));
}

TEST(Serve, IdleExit) {
  Helper h;
  h.start(fake_program(), {"--idle-timeout-secs", "0"});
  EXPECT_EQ(h.process.wait(40), 0);
  EXPECT_TRUE(std::regex_search(h.process.err(), std::regex("quillo-embed: exiting after [0-9]+s idle\n")))
      << h.process.err();
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.socket)));
}

TEST(Serve, QueryRunsInsideARunningIndexJob) {
  // The index job cannot finish until a query has run inside it, at one of its yield points.
  Helper h;
  h.start(fake_program());
  Conn index(h.socket), query(h.socket);
  ASSERT_TRUE(index.send(ojson({{"id", 1}, {"method", "embed_texts"},
                                {"params", texts_params({"layers:4", "wait-for-query"}, "index", "document")}})
                             .dump() +
                         "\n"));
  // Queries keep being answered while the index job runs; it can only succeed once one of them
  // has run inside it.
  std::optional<std::string> line;
  for (int i = 0; i < 200 && !line; ++i) {
    expect_unit_vectors(query.request(uint64_t(10 + i), "embed_texts", texts_params({"quick question"})), 1);
    line = index.read_line(0.05);
  }
  if (!line) line = index.read_line(90);
  ASSERT_TRUE(line);
  expect_unit_vectors(ojson::parse(*line), 2);
}

TEST(Serve, RealTinyModel) {
  Helper h;
  h.model = tiny_model();
  h.start(real_program(), {"--device", "cpu", "--dtype", "f32"});
  Conn c(h.socket);
  auto st = c.request(1, "status");
  EXPECT_EQ(st["result"]["state"], "ready") << st.dump();
  std::vector<std::string> many(64);
  for (size_t i = 0; i < many.size(); ++i) many[i] = "n" + std::to_string(i);
  expect_unit_vectors(c.request(2, "embed_texts", texts_params({"hello world"})), 1);
  expect_unit_vectors(c.request(3, "embed_texts", texts_params(many, "index", "document")), 64);
  EXPECT_NE(h.process.err().find("quillo-embed: model loaded in "), std::string::npos);
  EXPECT_NE(h.process.err().find("(cpu, f32, 1024 dimensions)"), std::string::npos);
}

// A FIFO named like an image is refused at once, also when it takes the image's name between
// the helper's look at the name and its open: a flipper swaps the name between a real image and
// a FIFO that nothing ever writes to. Every slot is a vector or a refusal, no request waits, and
// the helper still answers a query afterwards.
TEST(Serve, AFifoUnderAnImageNameNeverHoldsTheModelThread) {
  Helper h;
  h.model = tiny_model();
  h.start(real_program(), {"--device", "cpu", "--dtype", "f32"});
  const fs::path dir = h.home.dir(), name = dir / "pic.png", image = dir / "image.webp", fifo = dir / "fifo";
  write_webp(image);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string refused = name.string() + " is not a regular file.";
  const std::string refused_open =
      "Embedding " + name.string() + " failed: opening " + name.string() + ": not a regular file.";
  Conn c(h.socket);
  ASSERT_EQ(::link(fifo.c_str(), name.c_str()), 0);
  auto plain = c.request(1, "embed_images", {{"paths", {name.string()}}, {"priority", "index"}});
  EXPECT_EQ(plain["result"]["errors"][0], refused) << plain.dump();

  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const fs::path staged = dir / "staged";
    for (bool to_fifo = false; !stop.load(); to_fifo = !to_fifo) {
      if (::link((to_fifo ? fifo : image).c_str(), staged.c_str()) != 0) continue;
      if (::rename(staged.c_str(), name.c_str()) != 0) ::unlink(staged.c_str());
    }
  });
  const std::vector<std::string> paths(64, name.string());
  bool answered = true;
  size_t caught_on_open = 0;
  // Until the swap has come between the look and the open a few times (at most 20 requests).
  for (uint64_t id = 2; id < 22 && caught_on_open < 3 && answered; ++id) {
    const ojson params = {{"paths", paths}, {"priority", "index"}};
    ASSERT_TRUE(c.send(ojson({{"id", id}, {"method", "embed_images"}, {"params", params}}).dump() + "\n"));
    auto line = c.read_line(30);
    answered = line.has_value();
    if (!answered) break;
    auto r = ojson::parse(*line)["result"];
    ASSERT_EQ(r["vectors"].size(), 64u) << *line;
    for (size_t i = 0; i < 64; ++i) {
      if (r["vectors"][i].is_string()) continue;
      const std::string e = r["errors"][i].is_string() ? r["errors"][i].get<std::string>() : "";
      if (e == refused_open) ++caught_on_open;
      else EXPECT_EQ(e, refused) << i;
    }
  }
  stop = true;
  flipper.join();
  ASSERT_TRUE(answered) << "an images request was not answered within 30 s";
  Conn q(h.socket);
  ASSERT_TRUE(q.send(ojson({{"id", 30}, {"method", "embed_texts"}, {"params", texts_params({"after the swaps"})}}).dump() +
                     "\n"));
  auto after = q.read_line(30);
  ASSERT_TRUE(after) << "the query after the swaps was not answered";
  expect_unit_vectors(ojson::parse(*after), 1);
  EXPECT_EQ(q.request(31, "status")["result"]["state"], "ready");
}

TEST(Serve, ClientCommands) {
  Helper h;
  h.start(fake_program());
  const std::string sock = h.socket.string();
  auto st = run(h.home, {"status", "--socket", sock});
  EXPECT_EQ(st.status, 0) << st.err;
  auto status = ojson::parse(st.out);
  EXPECT_EQ(status["pid"], h.process.pid);
  EXPECT_EQ(st.out.rfind("{\n  \"state\": \"ready\",\n  \"model\"", 0), 0u) << st.out;

  auto text = run(h.home, {"embed-text", "hello", "-x", "world", "--socket", sock});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "quillo-embed: helper pid " + std::to_string(h.process.pid) + " on metal (f16)\n");
  auto v = fake::text_vector("hello -x world", true);
  char first[64];
  std::snprintf(first, sizeof first, "%.5f", double(v[0]));
  EXPECT_EQ(text.out.rfind("dimensions: 1024\nfirst 8: [" + std::string(first) + ", ", 0), 0u) << text.out;
  EXPECT_NE(text.out.find("]\nnorm: 1.00000\n"), std::string::npos) << text.out;

  fs::path png = h.home.dir() / "a.png";
  test_support::write_file(png, "pixels");
  auto images = run(h.home, {"embed-image", png.string(), "/nonexistent.png", "--socket", sock});
  EXPECT_EQ(images.status, 1);
  EXPECT_EQ(images.out.rfind(png.string() + "\ndimensions: 1024\n", 0), 0u) << images.out;
  EXPECT_NE(images.err.find("quillo-embed: Could not read /nonexistent.png: "), std::string::npos) << images.err;

  auto down = run(h.home, {"shutdown", "--socket", sock});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "quillo-embed: asked the helper at " + sock + " to exit\n");
  EXPECT_EQ(h.process.wait(10), 0);
}

// A helper on a folder that holds no model: status says "failed" with the load sentence, which
// answers every embedding request. Returns the sentence.
std::string expect_failed_load(Helper& h, const fs::path& missing) {
  Conn c(h.socket);
  auto st = c.request(1, "status");
  EXPECT_EQ(st["result"]["state"], "failed") << st.dump();
  std::string sentence = st["result"].value("error", std::string());
  EXPECT_EQ(sentence.rfind("Loading " + missing.string() + " failed: ", 0), 0u) << sentence;
  EXPECT_EQ(sentence.back(), '.');
  EXPECT_EQ(error_of(c.request(2, "embed_texts", texts_params({"x"}))), sentence);
  EXPECT_EQ(error_of(c.request(3, "embed_images", {{"paths", {"/x.png"}}, {"priority", "index"}})), sentence);
  EXPECT_NE(h.process.err().find("quillo-embed: " + sentence + "\n"), std::string::npos);
  return sentence;
}

TEST_P(ServeModel, FailedLoadAnswersWithItsSentence) {
  Helper h;
  h.model = h.home.dir() / "no-model";
  h.start(fake() ? fake_program() : real_program());
  expect_failed_load(h, h.model);
}

// A model folder whose name is not UTF-8 fails to load like any other; its sentence is shown
// with replacement characters, and every request still gets its one reply.
TEST_P(ServeModel, ModelFolderNameNotUtf8) {
  Helper h;
  h.model = h.home.dir() / "bad\xff" "dir";
  h.start(fake() ? fake_program() : real_program());
  Conn c(h.socket);
  auto st = c.request(1, "status");
  ASSERT_TRUE(st.is_object()) << h.process.err();
  EXPECT_EQ(st["result"]["state"], "failed") << st.dump();
  const std::string sentence = st["result"].value("error", std::string());
  const std::string shown = (h.home.dir() / "bad\xEF\xBF\xBD" "dir").string();
  EXPECT_EQ(sentence.rfind("Loading " + shown + " failed: ", 0), 0u) << sentence;
  EXPECT_EQ(error_of(c.request(2, "embed_texts", texts_params({"x"}))), sentence);
  EXPECT_EQ(error_of(c.request(3, "embed_images", {{"paths", {"/x.png"}}, {"priority", "index"}})), sentence);
  EXPECT_NE(h.process.err().find("quillo-embed: " + sentence + "\n"), std::string::npos);
}

// A path that holds a NUL names no file; the bytes before the NUL are another file that must
// not be read in its place.
TEST_P(ServeModel, ImagePathWithNulNamesNoFile) {
  Helper h;
  start(h);
  fs::path img = h.home.dir() / "img.webp";
  write_webp(img);
  const std::string paths[] = {img.string() + std::string("\0.not-there", 11), std::string("/etc/passwd\0.png", 16)};
  Conn c(h.socket);
  auto r = c.request(1, "embed_images", {{"paths", {paths[0], paths[1], img.string()}}, {"priority", "index"}});
  ASSERT_TRUE(r.contains("result")) << r.dump();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(r["result"]["vectors"][i].is_null()) << i;
    EXPECT_EQ(r["result"]["errors"][i], "Could not read " + paths[i] + ": the path holds a NUL byte.") << i;
  }
  EXPECT_TRUE(r["result"]["vectors"][2].is_string());
}

TEST(SlowServe, FailedLoadAnswersAndExitsAfterAMinute) {
  Helper h;
  h.model = h.home.dir() / "no-model";
  auto started = std::chrono::steady_clock::now();
  h.start(real_program(), {"--idle-timeout-secs", "100000"});
  expect_failed_load(h, h.model);
  EXPECT_EQ(h.process.wait(100), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.socket)));
}

}  // namespace
}  // namespace quillo::embed_test
