// The desktop framework across processes: the single-instance hand-over
// between two real starts, a restart that re-executes the program, and the
// window backend under an X server of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using test_support::run_process;
using test_support::TempDir;
using test_support::Xvfb;

std::map<std::string, std::string> our_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Blocks until the first start says it listens (it writes to the pipe once its
// socket accepts), or the time limit passes. The socket file alone is no sign:
// a stale one may still be there from an earlier start.
bool wait_ready(const std::filesystem::path& fifo, std::chrono::milliseconds limit) {
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Keep a writer of our own open so poll does not report hang-up before the
  // child has opened its end.
  int keep = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  bool ready = false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) > 0) {
    char buf[16];
    ready = ::read(fd, buf, sizeof buf) > 0;
  }
  ::close(keep);
  ::close(fd);
  return ready;
}

// One first start, one later start that hands over; the first prints what it got.
void hand_over_cycle(const TempDir& runtime, const std::string& link) {
  auto fifo = runtime / "ready.fifo";
  std::filesystem::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto env = our_environment();
  env["QUORREL_PROBE_READY_FIFO"] = fifo.string();
  test_support::ProcessResult first;
  std::thread t([&] {
    first =
        run_process({QUORREL_DESKTOP_PROBE_PATH, "instance", runtime.path().string()}, {.timeout = 30s, .env = env});
  });
  bool ready = wait_ready(fifo, 30s);
  if (!ready) t.join();
  ASSERT_TRUE(ready) << first.out << first.err;
  auto sock = runtime / "com.example.probe.single-instance.sock";
  ASSERT_TRUE(std::filesystem::exists(sock));

  auto second = run_process({QUORREL_DESKTOP_PROBE_PATH, "instance", runtime.path().string(), link, "two words"},
                            {.timeout = 20s});
  t.join();
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.out, "");
  ASSERT_FALSE(first.timed_out);
  EXPECT_EQ(first.exit_code, 0);
  std::string expected_args = std::string("[\"") + QUORREL_DESKTOP_PROBE_PATH + "\",\"instance\",\"" +
                              runtime.path().string() + "\",\"" + link + "\",\"two words\"]";
  EXPECT_EQ(first.out,
            "primary ready\nhanded-over " + expected_args + " " + std::filesystem::current_path().string() + "\n");
  // The first start removed its socket on the way out.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST(DesktopSingleInstance, ASecondStartHandsItsArgumentsToTheFirstAndEnds) {
  TempDir runtime;
  hand_over_cycle(runtime, "quorrel://open?x=1");
  // The lock went with the first process: the next start is a first again.
  hand_over_cycle(runtime, "quorrel://again");
}

// The shell plugin under a configuration read from text: a key given twice in
// its settings stops its start, one given twice in a scope entry refuses the
// call; the same texts with each key once start and run the program.
TEST(DesktopShellConfiguration, AKeyWrittenTwiceInTheSettingsOrAScopeEntryIsRefused) {
  const nlohmann::json execute = {
      {"invoke", "plugin:shell|execute"},
      {"args", {{"program", "echo"}, {"args", nlohmann::json::array({"hi"})}, {"options", nlohmann::json::object()}}}};
  struct Case {
    const char* name;
    std::string plugins;
    std::string entry;
    int exit_code;
    std::string out;  // what the probe must print
  } cases[] = {
      {"each key once", R"({"shell":{"open":false}})", R"({"name":"echo","cmd":"/bin/echo","args":true})", 0,
       R"(answer 0 ok {"code":0,"signal":null,"stdout":"hi\n","stderr":""})"},
      {"open twice", R"({"shell":{"open":true,"open":false}})", R"({"name":"echo","cmd":"/bin/echo","args":true})", 2,
       "build failed: failed to setup plugin shell: duplicate field `open`"},
      {"cmd twice in the entry", R"({"shell":{"open":false}})",
       R"({"name":"echo","cmd":"/bin/false","args":true,"cmd":"/bin/echo"})", 0,
       R"(answer 0 err "error deserializing scope: duplicate field `cmd`")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto script = dir / "script.json";
    std::ofstream(script) << nlohmann::json{{"plugins", c.plugins},
                                            {"scope", nlohmann::json::array({c.entry})},
                                            {"calls", nlohmann::json::array({execute})}}
                                 .dump();
    auto r = run_process({QUORREL_DESKTOP_PROBE_PATH, "shell-config", script.string()},
                         {.timeout = 30s, .expect = test_support::ChildEnd::exits_with(c.exit_code)});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out + "\n"), std::string::npos) << r.out << r.err;
  }
}

TEST(DesktopRelaunch, RestartReExecutesTheSameProgramWithItsArguments) {
  TempDir dir;
  auto marker = dir / "marker";
  auto r = run_process({QUORREL_DESKTOP_PROBE_PATH, "relaunch", marker.string()}, {.timeout = 30s});
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The same process (same pid) prints once before and once after the exec.
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  std::string pid = r.out.substr(6, nl - 6);
  EXPECT_EQ(r.out, "first " + pid + "\nsecond " + pid + " " + marker.string() + "\n");
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST(DesktopWindow, APageCallsACommandAndHearsAnEventUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.start());
  TempDir home;
  auto env = our_environment();
  env["DISPLAY"] = x.display();
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = home.path().string();
  env["XDG_RUNTIME_DIR"] = home.path().string();
  auto r = run_process({QUORREL_DESKTOP_PROBE_PATH, "window"}, {.timeout = 90s, .env = env});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("load started main app://localhost/index.html\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("load finished main app://localhost/index.html\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("report answer 42\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("report event {\"n\":42,\"origin_local\":true}\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("report refused \"Command nope not found\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("report bytes {\"kind\":\"raw\",\"size\":3}\n"), std::string::npos) << r.out;
  // Values written as text keep their member order on the way into the page,
  // in an event, a channel message and an answer (characters outside ASCII too).
  EXPECT_NE(r.out.find(R"(report ordered-event "{\"status\":\"installing\",\"phase\":\"download\",\"b\":1}")"
                       "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(R"(report ordered-channel "{\"event\":\"Progress\",\"data\":{\"chunkLength\":3,)"
                       R"(\"contentLength\":9}}")"
                       "\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.out.find("report ordered-answer \"{\\\"z\\\":1,\\\"a\\\":\\\"\u00e9\xf0\x9f\x99\x82\\\",\\\"m\\\":[{\\\"y\\\":"
                 "2,\\\"b\\\":3}]}\"\n"),
      std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("exit\n")) << r.out;
}

// The shell plugin's page script in a real page: a click on a web or mail
// link meant for a new window reaches the opener (a recording stand-in on
// PATH), and every other click keeps its default action.
TEST(DesktopWindow, NewWindowLinksGoToTheOpenerUnderXvfb) {
  if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  Xvfb x;
  ASSERT_TRUE(x.start());
  TempDir home;
  std::filesystem::create_directories(home / "bin");
  const auto opened = home / "opened.txt";
  {
    std::ofstream opener(home / "bin" / "xdg-open");
    opener << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << opened.string() << "'\n";
  }
  std::filesystem::permissions(home / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  auto env = our_environment();
  env["DISPLAY"] = x.display();
  env.erase("WAYLAND_DISPLAY");
  env["HOME"] = home.path().string();
  env["XDG_RUNTIME_DIR"] = home.path().string();
  env["PATH"] = (home / "bin").string() + ":" + env["PATH"];
  auto r = run_process({QUORREL_DESKTOP_PROBE_PATH, "links", opened.string()}, {.timeout = 90s, .env = env});
  ASSERT_FALSE(r.timed_out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("report [[\"image\",true],[\"no-target\",false],[\"other-target\",false],[\"file\",false],"
                       "[\"mail\",true],[\"inner\",false]]\n"),
            std::string::npos)
      << r.out;
  std::ifstream in(opened);
  std::multiset<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::multiset<std::string>{"1|https://example.com/one", "1|mailto:me@example.com"}));
}

}  // namespace
