// How the program ends, run as a process with no display: started with its
// standard streams closed, as launchers and daemonisers start programs, or
// ended by a hang-up, it still serves and still ends through its exit steps;
// and the exit writes what the log's minutes had only counted so far.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/lib/context.h"
#include "tests/support/eventually.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace streams_and_exit_process {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A home with no settings, the product service out of reach and a login
// shell that answers at once; the application's variables for it.
struct Home {
  explicit Home(std::string app_name) : name(std::move(app_name)) {
    fs::create_directories(data);
    fs::create_directories(home / "tmp");
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
  }

  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()},
            {"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", home.path().string()},
            {"TMPDIR", (home / "tmp").string()},
            {"PATH", "/usr/bin:/bin"},
            {"SHELL", shell.string()},
            {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
            {"APP_NAME", name},
            {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}};
  }

  fs::path log_file() const { return data / "logs" / fmt::format("app-{}.log", app_lib::context::kVersion); }

  std::string log() const {
    std::ifstream in(log_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  test_support::TempDir home;
  std::string name;
  fs::path data = home / "data" / name / "data";
  fs::path shell = home / "login-shell";
};

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own; status 0 when none came.
Reply ask(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  Reply r;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[16384];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    if (reply.starts_with("HTTP/1.1 ") && reply.size() > 12) r.status = std::atoi(reply.c_str() + 9);
    const auto end = reply.find("\r\n\r\n");
    if (end != std::string::npos) r.body = reply.substr(end + 4);
  }
  ::close(fd);
  return r;
}

Reply get(int port, std::string_view path) {
  return ask(port, fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port));
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Started with the descriptors `closed` closed, the application runs in
// `home` until the test stops it; the port is read from its log file.
class ClosedStreamsApp {
 public:
  ClosedStreamsApp(const Home& home, std::vector<int> closed, const std::map<std::string, std::string>& extra = {}) {
    auto env = home.env();
    for (const auto& [k, v] : extra) env[k] = v;
    const test_support::ChildProgram program({QUORREL_APP_PATH}, test_support::child_environment(env));
    // The streams left open go nowhere: the log file is what the test reads.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (int fd = STDOUT_FILENO; fd <= STDERR_FILENO; ++fd) ::dup2(null, fd);
      for (int fd : closed) ::close(fd);
      program.exec();
    }
    ::close(null);
    test_support::eventually(
        [&] {
          port_ = test_support::listening_port_in_logs(home.home.path());
          return port_.has_value() || test_support::gone_within(pid_, 0ms);
        },
        120s);
  }
  ~ClosedStreamsApp() { (void)stop(SIGTERM); }
  ClosedStreamsApp(const ClosedStreamsApp&) = delete;
  ClosedStreamsApp& operator=(const ClosedStreamsApp&) = delete;

  pid_t pid() const { return pid_; }
  std::optional<int> port() const { return port_; }

  // Sends `signal` and waits for the end, which must be status 0.
  test_support::ProcessResult stop(int signal) {
    if (pid_ <= 0) return ended_;
    ::kill(pid_, signal);
    // The exit steps' bounds and a loaded machine's margin; only a hang reaches it.
    ended_ = test_support::await_child(std::exchange(pid_, -1), QUORREL_APP_PATH, test_support::ChildEnd::exits_with(0),
                                       150s);
    return ended_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> port_;
  test_support::ProcessResult ended_;
};

// A launcher or daemoniser may start the program with its standard streams
// closed, and a terminal that closes sends it a hang-up. Either way it keeps
// serving, its log file holds its lines, the closed streams are /dev/null,
// and the signal that ends it runs its exit steps: status 0, the exit lines.
TEST(StreamsAndExitProcess, ClosedStandardStreamsOrAHangUpStillEndThroughTheExitSteps) {
  struct Case {
    std::string_view name;
    std::vector<int> closed;
    int signal;
  } cases[] = {
      {"standard output closed", {STDOUT_FILENO}, SIGTERM},
      {"standard output and error closed", {STDOUT_FILENO, STDERR_FILENO}, SIGTERM},
      {"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, SIGTERM},
      {"a hang-up", {}, SIGHUP},
      {"a hang-up, standard output closed", {STDOUT_FILENO}, SIGHUP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    Home home("Streams");
    ClosedStreamsApp app(home, c.closed);
    ASSERT_TRUE(app.port()) << home.log();
    for (int fd : c.closed) {
      std::error_code ec;
      EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/{}", app.pid(), fd), ec), "/dev/null") << fd;
    }
    // Still running, and serving, well past where a stray byte in its wake
    // pipe used to end it.
    for (int i = 0; i < 3; ++i) {
      const Reply health = get(*app.port(), "/health");
      EXPECT_EQ(health.status, 200) << i;
      EXPECT_EQ(json::parse(health.body, nullptr, false), json({{"status", "ok"}, {"service", "quorrel-local"}}));
    }
    const auto ended = app.stop(c.signal);
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    const std::string log = home.log();
    EXPECT_NE(log.find("[blender-server] listening on http://127.0.0.1:"), std::string::npos) << log;
    const auto mcp = log.find("MCP cleanup completed successfully");
    ASSERT_NE(mcp, std::string::npos) << log;
    EXPECT_NE(log.find("[app_lib][INFO] App cleanup completed", mcp), std::string::npos) << log;
  }
}

// A connection from the program's own account that closes before it is
// accepted (an aborted fetch, a flood of them) has no owner the kernel can
// tell: it is refused, but never logged as another user's. What the minute
// only counted, of those refusals, of refused requests and of an MCP
// server's unended last line, is written by the exit.
TEST(StreamsAndExitProcess, TheExitWritesWhatTheMinutesHeldBackAndNoOwnConnectionIsAnotherUsers) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  Home home("HeldBack");
  const json config = {
      {"mcpServers",
       {{"noisy",
         {{"command", "/usr/bin/python3"},
          {"args", {(fs::path(QUORREL_MCP_PEERS_DIR) / "stderr_writer_server.py").string(), "unended-tail"}}}}}}};
  std::ofstream(home.data / "mcp_config.json") << config.dump(2);
  ClosedStreamsApp app(home, {});
  ASSERT_TRUE(app.port()) << home.log();
  const int port = *app.port();
  ASSERT_TRUE(test_support::eventually(
      [&] { return home.log().find("[mcp-stderr:noisy] before the end\n") != std::string::npos; }, 120s))
      << home.log();

  // A free-running flood of connections that close at once.
  auto connect_and_close = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return connected;
  };
  for (int i = 0; i < 1000; ++i) connect_and_close();
  // Closed before the accept: the program is stopped meanwhile, so each of
  // these is gone by the time it is looked at.
  constexpr int kClosedBeforeAccept = 40;
  ASSERT_EQ(::kill(app.pid(), SIGSTOP), 0);
  int connected = 0;
  for (int i = 0; i < kClosedBeforeAccept; ++i) connected += connect_and_close() ? 1 : 0;
  ASSERT_EQ(::kill(app.pid(), SIGCONT), 0);
  EXPECT_EQ(connected, kClosedBeforeAccept);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return home.log().find("[local-server] refused a connection whose owner could not be told (") !=
               std::string::npos;
      },
      60s))
      << home.log();
  // Refused requests past the minute's ten, right before the exit.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(get(port, fmt::format("/no-such-route/{}", i)).status, 404) << i;
  EXPECT_EQ(get(port, "/health").status, 200);

  const auto ended = app.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
  const std::string log = home.log();
  EXPECT_EQ(log.find("from another user"), std::string::npos) << log;
  const auto exit_at = log.find("MCP cleanup completed successfully");
  ASSERT_NE(exit_at, std::string::npos) << log;
  // Every refusal of an unknown owner is in a line of its own or in a count:
  // those closed before the accept at least.
  static const std::regex refusal(
      R"(\[local-server\] refused (?:a connection|(\d+) more connections) whose owner could not be told \((unknown_owner|not_found|not_connected)\)(?:, and (\d+) more since its last line)?)");
  std::size_t refused = 0;
  bool counted_at_exit = false;
  for (std::sregex_iterator it(log.begin(), log.end(), refusal), end; it != end; ++it) {
    const auto& m = *it;
    refused += m[1].matched ? std::stoul(m[1]) : 1 + (m[3].matched ? std::stoul(m[3]) : 0);
    counted_at_exit |= m[1].matched && static_cast<std::size_t>(m.position(0)) > exit_at;
  }
  EXPECT_GE(refused, static_cast<std::size_t>(kClosedBeforeAccept)) << log;
  EXPECT_TRUE(counted_at_exit) << "the minute's count, written by the exit";
  // Ten refused requests a minute are logged, the rest counted; the minute's
  // count comes from the exit, as the minute has not ended.
  static const std::regex summary(R"(\[local-server\] … and (\d+) more refused requests\n)");
  std::size_t summed = 0;
  bool summed_at_exit = false;
  for (std::sregex_iterator it(log.begin(), log.end(), summary), end; it != end; ++it) {
    summed += std::stoul((*it)[1]);
    summed_at_exit |= static_cast<std::size_t>(it->position(0)) > exit_at;
  }
  const std::size_t lines = count(log, "[local-server] unmatched route: GET /no-such-route/");
  EXPECT_LE(lines, 10u);
  EXPECT_GE(lines + summed, 15u) << log;
  EXPECT_TRUE(summed_at_exit) << log;
  // The server's last line, never ended, once.
  EXPECT_EQ(count(log, "[mcp-stderr:noisy] the last words\n"), 1u) << log;
  EXPECT_NE(log.find("App cleanup completed", exit_at), std::string::npos) << log;
}

}  // namespace streams_and_exit_process
}  // namespace
