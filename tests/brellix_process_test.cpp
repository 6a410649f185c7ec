// brellix as a process against a scripted scoped-token listener.
#include <gtest/gtest.h>

#include "tests/fakes/scripted_unix_listener.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using fakes::HoldOpen;
using fakes::Pause;
using fakes::ScriptedUnixListener;
using fakes::Send;
using test_support::ChildEnd;
using test_support::run_process;

using test_support::TempDir;

// Puts the helper's path in front of the arguments. `expect` tells `run_process` which ending is
// the intended one, so a test of a failure has to pass its exit code; the default is success.
test_support::ProcessResult run_brellix(std::vector<std::string> args, ChildEnd expect = ChildEnd::exits_with(0)) {
  args.insert(args.begin(), QUORREL_BRELLIX_PATH);
  return run_process(args, {.timeout = 20s, .expect = expect});
}

// One scripted listener behaviour and all that the helper may show for it. `PrintTo` makes
// GoogleTest print the name instead of the raw bytes of the case.
struct ReplyCase {
  const char* name;
  std::vector<fakes::Step> script;
  int exit_code;
  std::string out;
  std::string err;
  friend void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }
};

class BrellixAgainstListener : public testing::TestWithParam<ReplyCase> {};

// The listener is set up before the helper starts, so the socket is there to connect to. The
// request must be the same in every case, even where the listener closes at once. A helper that
// never ended by itself would hit the 20 s limit and fail at `timed_out`.
TEST_P(BrellixAgainstListener, PrintsReplyOrFailureCode) {
  const auto& c = GetParam();
  TempDir dir;
  ScriptedUnixListener listener(dir / "brellix.sock", c.script);
  auto r = run_brellix({(dir / "brellix.sock").string()}, ChildEnd::exits_with(c.exit_code));
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, c.exit_code);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(listener.last_request(), "{\"method\":\"mint\"}\n");
}

// 4095 characters and the line feed make 4096 bytes, the longest reply that is accepted.
const std::string kLine4096 = std::string(4095, 't') + "\n";

// A reply counts only as one UTF-8 line followed by the end of the stream. The limit includes the
// line feed: at byte 4096 it passes, at 4097 the reply is too large. Whatever follows the line
// spoils it, whether in the same read, 100 ms later, or as a connection merely kept open. Failures
// expect empty output, so `abc` must not be printed before the end has been seen. The names become
// test names, which allow only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BrellixAgainstListener,
    testing::Values(
        ReplyCase{"short_reply", {Send{"abc\n"}}, 0, "abc\n", ""},
        ReplyCase{"bare_line_feed", {Send{"\n"}}, 0, "\n", ""},
        ReplyCase{
            "json_reply_in_pieces", {Send{"{\"token\":"}, Pause{50ms}, Send{"\"x\"}\n"}}, 0, "{\"token\":\"x\"}\n", ""},
        ReplyCase{"exactly_4096", {Send{kLine4096}}, 0, kLine4096, ""},
        ReplyCase{
            "line_feed_at_4097", {Send{std::string(4096, 't') + "\n"}}, 1, "", "brellix failed: ResponseTooLarge\n"},
        ReplyCase{"trailing_bytes_same_read", {Send{"abc\nx"}}, 1, "", "brellix failed: InvalidResponse\n"},
        ReplyCase{"trailing_byte_later",
                  {Send{"abc\n"}, Pause{100ms}, Send{"x"}},
                  1,
                  "",
                  "brellix failed: InvalidResponse\n"},
        ReplyCase{"kept_open_after_line", {Send{"abc\n"}, HoldOpen{}}, 1, "", "brellix failed: InvalidResponse\n"},
        ReplyCase{"closed_without_line_feed", {Send{"abc"}}, 1, "", "brellix failed: ResponseUnterminated\n"},
        ReplyCase{"closed_at_once", {}, 1, "", "brellix failed: ResponseUnterminated\n"},
        ReplyCase{"invalid_utf8_line", {Send{"\xff\xfe\n"}}, 1, "", "brellix failed: InvalidResponse\n"},
        ReplyCase{"silence", {HoldOpen{}}, 1, "", "brellix failed: ReadFailed\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// No listener is started, as these arguments are refused before connecting. A wrong count or
// invalid UTF-8 is `InvalidArgs`; a readable path that is relative or contains `..` is
// `InvalidEndpoint`.
TEST(Brellix, ArgumentAndEndpointFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "brellix failed: InvalidArgs\n"},
      {{"/tmp/brellix.sock", "/tmp/brellix.sock"}, "brellix failed: InvalidArgs\n"},
      {{"/tmp/\xff/brellix.sock"}, "brellix failed: InvalidArgs\n"},
      {{"tmp/brellix.sock"}, "brellix failed: InvalidEndpoint\n"},
      {{"/tmp/../brellix.sock"}, "brellix failed: InvalidEndpoint\n"},
  };
  for (const auto& c : cases) {
    auto r = run_brellix(c.args, ChildEnd::exits_with(1));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(Brellix, TrailingSlashIsConnectedToAsWritten) {
  TempDir dir;
  // The listener is really there, so the failed connection can only come from the added slash.
  ScriptedUnixListener listener(dir / "brellix.sock", {Send{"abc\n"}});
  // The rules accept it, but "brellix.sock/" is not a socket path the kernel resolves.
  auto r = run_brellix({(dir / "brellix.sock").string() + "/"}, ChildEnd::exits_with(1));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "brellix failed: ConnectFailed\n");
}

TEST(Brellix, DotComponentReachesTheListener) {
  TempDir dir;
  ScriptedUnixListener listener(dir / "brellix.sock", {Send{"ok\n"}});
  // `operator/` does not normalize, so the `.` stays in the path that the helper gets. Unlike
  // `..`, it is accepted.
  auto r = run_brellix({(dir.path() / "." / "brellix.sock").string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ok\n");
}

TEST(Brellix, ClosedStandardOutputIsReported) {
  TempDir dir;
  ScriptedUnixListener listener(dir / "brellix.sock", {Send{"abc\n"}});
  // `>&-` closes descriptor 1 before the helper starts, and `exec` puts the helper in the shell's
  // place, so the exit code is its own.
  const std::string cmd = std::string("exec ") + QUORREL_BRELLIX_PATH + " " + (dir / "brellix.sock").string() + " >&-";
  auto r = run_process({"/bin/sh", "-c", cmd}, {.timeout = 20s, .expect = ChildEnd::fails()});
  // Neither 0 nor 1: the output was lost, yet this is kept apart from the `brellix failed` errors,
  // which exit with 1.
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.exit_code, 1);
  EXPECT_EQ(r.err.find("brellix failed"), std::string::npos);
  EXPECT_NE(r.err.find("standard output"), std::string::npos);
}

}  // namespace
