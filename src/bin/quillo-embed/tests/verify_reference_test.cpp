// `verify`'s default reference lies in the shared temporary folder: the real program, run where
// that folder is a fresh one of its own (a private mount namespace), refuses the file there when
// another user owns it and reads it when it is the user's.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillo/test_support/modes.hpp"
#include "quillo/test_support/process.hpp"

namespace {

// Mounts a fresh temporary folder over /tmp for this process alone, puts an empty reference at
// the default path, owned by $2 when given, and runs `$1 verify`. A build inside /tmp would be
// hidden by the new mount: its top folder is held as the working folder before, and bound back
// in place after, from that folder itself (-c: "." is not turned into a path, which now names
// the new mount).
constexpr const char* kScript =
    "case \"$1\" in /tmp/*) rest=${1#/tmp/}; top=/tmp/${rest%%/*}; cd \"$top\" || exit 93;; *) top=;; esac\n"
    "mount -t tmpfs tmpfs /tmp || exit 90\n"
    "if [ -n \"$top\" ]; then mkdir -p \"$top\" && mount -c --bind . \"$top\" || exit 93; fi\n"
    "mkdir -p /tmp/quillo-pplx-eval/fixtures || exit 91\n"
    "printf '[]' > /tmp/quillo-pplx-eval/fixtures/reference.json || exit 91\n"
    "if [ -n \"$2\" ]; then chown \"$2\" /tmp/quillo-pplx-eval/fixtures/reference.json || exit 92; fi\n"
    "exec \"$1\" verify --model-dir /nonexistent\n";

TEST(VerifyReference, TheDefaultOneOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private temporary folder (a mount namespace) needs root";
  if (!std::filesystem::exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare to make one";
  const auto other = quillo::test_support::other_local_user();
  if (!other) GTEST_SKIP() << "no second local user to own the reference: " << other.error().to_string();
  const std::string program = QUILLO_PROGRAM;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const std::string path = "/tmp/quillo-pplx-eval/fixtures/reference.json";
  struct Case {
    std::string owner, says;
  } cases[] = {
      {std::to_string(*other),
       "quillo-embed: refusing the reference " + path +
           ": it belongs to another user, and the shared temporary folder lets anyone put it there; name a "
           "reference of your own with --reference\n"},
      // The user's own file is read: its empty list selects nothing.
      {"", "quillo-embed: no reference records selected from " + path + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("owner " + c.owner);
    const auto run = quillo::test_support::run_program(
        "/usr/bin/unshare", {"--mount", "--propagation", "private", "sh", "-c", kScript, "sh", program, c.owner}, env);
    if (run.status == 90 || (run.status == 1 && run.err.find("unshare:") == 0))
      GTEST_SKIP() << "no private mount namespace here: " << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, c.says);
  }
}

}  // namespace
