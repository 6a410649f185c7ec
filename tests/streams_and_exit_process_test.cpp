// How the program ends, run as a process with no display: started with its
// standard streams closed, as launchers and daemonisers start programs, or
// ended by a hang-up, it still serves and still ends through its exit steps;
// and the exit writes what the log's minutes had only counted so far.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <string.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/lib/context.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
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

  std::string log() const { return test_support::file_text(log_file()); }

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

// How the application is started: descriptors closed, signals ignored, a
// file size limit, standard output and error given (else /dev/null).
struct Start {
  std::vector<int> closed;
  std::vector<int> ignored;
  std::optional<rlim_t> file_size;
  int out = -1;
  int err = -1;
  std::map<std::string, std::string> extra;
  // A group of its own beside the test's, in the test's session: a stop
  // signal stops it, where one sent to a group the system counts as orphaned
  // (as the test's own may be, wherever it runs) is discarded.
  bool own_group = false;
};

// Started as `start` says, the application runs in `home` until the test
// stops it; the port is read from its log file.
class ClosedStreamsApp {
 public:
  ClosedStreamsApp(const Home& home, std::vector<int> closed, const std::map<std::string, std::string>& extra = {})
      : ClosedStreamsApp(home, Start{.closed = std::move(closed), .extra = extra}) {}
  ClosedStreamsApp(const Home& home, const Start& start) {
    auto env = home.env();
    for (const auto& [k, v] : start.extra) env[k] = v;
    const test_support::ChildProgram program({QUORREL_APP_PATH}, test_support::child_environment(env));
    // The streams left open go nowhere: the log file is what the test reads.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (start.own_group) ::setpgid(0, 0);
      ::dup2(start.out >= 0 ? start.out : null, STDOUT_FILENO);
      ::dup2(start.err >= 0 ? start.err : null, STDERR_FILENO);
      for (int fd : start.closed) ::close(fd);
      for (int sig : start.ignored) ::signal(sig, SIG_IGN);
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      if (start.file_size) {
        const rlimit size{*start.file_size, *start.file_size};
        ::setrlimit(RLIMIT_FSIZE, &size);
      }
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

  // Sends `signal` and waits for the end, which must be `expected`.
  test_support::ProcessResult stop(int signal,
                                   const test_support::ChildEnd& expected = test_support::ChildEnd::exits_with(0)) {
    if (pid_ <= 0) return ended_;
    ::kill(pid_, signal);
    // The exit steps' bounds and a loaded machine's margin; only a hang reaches it.
    ended_ = test_support::await_child(std::exchange(pid_, -1), QUORREL_APP_PATH, expected, 150s);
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
  ClosedStreamsApp app(home, Start{});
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

// What the process does with `sig`, read from /proc as the kernel holds it.
enum class Disposition { caught, ignored, by_default };

Disposition disposition_of(pid_t pid, int sig) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::uint64_t ignored = 0, caught = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigCgt:")) caught = std::stoull(line.substr(7), nullptr, 16);
  }
  const std::uint64_t bit = std::uint64_t{1} << (sig - 1);
  if ((caught & bit) != 0) return Disposition::caught;
  if ((ignored & bit) != 0) return Disposition::ignored;
  return Disposition::by_default;
}

std::string_view disposition_name(Disposition d) {
  switch (d) {
    case Disposition::caught: return "caught";
    case Disposition::ignored: return "ignored";
    case Disposition::by_default: return "default";
  }
  return "?";
}

// A pipe whose writing end is full before the program gets it, and nobody reads.
struct FullPipe {
  FullPipe() {
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    const std::string page(4096, '.');
    while (::write(fds[1], page.data(), page.size()) > 0) {
    }
    while (::write(fds[1], ".", 1) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
  }
  ~FullPipe() {
    for (int fd : fds) ::close(fd);
  }
  FullPipe(const FullPipe&) = delete;
  FullPipe& operator=(const FullPipe&) = delete;
  int write_end() const { return fds[1]; }
  int fds[2]{-1, -1};
};

// A pipe drained to its end on a thread; its text once the writers are gone.
class DrainedPipe {
 public:
  DrainedPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~DrainedPipe() {
    close_write_end();
    reader_.join();
    ::close(fds_[0]);
  }
  DrainedPipe(const DrainedPipe&) = delete;
  DrainedPipe& operator=(const DrainedPipe&) = delete;
  int write_end() const { return fds_[1]; }
  void close_write_end() {
    if (fds_[1] >= 0) ::close(std::exchange(fds_[1], -1));
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  int fds_[2]{-1, -1};
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

bool stopped(pid_t pid) {
  std::string stat = test_support::file_text(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

void expect_exit_lines(const std::string& log) {
  const auto mcp = log.find("MCP cleanup completed successfully");
  ASSERT_NE(mcp, std::string::npos) << log;
  EXPECT_NE(log.find("[app_lib][INFO] App cleanup completed", mcp), std::string::npos) << log;
}

// A hang-up, an interrupt and a quit that the program was started with
// ignored (nohup, a shell's background job) stay ignored: it goes on
// serving after each. SIGTERM ends it through its exit steps all the same,
// even when it too was ignored at start.
TEST(StreamsAndExitProcess, ASignalIgnoredAtStartStaysIgnoredButTermStillEnds) {
  struct Case {
    std::string_view name;
    std::vector<int> ignored;
  } cases[] = {
      {"nohup: a hang-up ignored", {SIGHUP}},
      {"a background job: interrupt and quit ignored too", {SIGHUP, SIGINT, SIGQUIT}},
      {"everything a starter may ignore, terminate too", {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    Home home("IgnoredAtStart");
    ClosedStreamsApp app(home, Start{.ignored = c.ignored});
    ASSERT_TRUE(app.port()) << home.log();
    for (int sig : c.ignored) {
      if (sig == SIGTERM) {
        EXPECT_EQ(disposition_of(app.pid(), sig), Disposition::caught);
        continue;
      }
      SCOPED_TRACE(strsignal(sig));
      EXPECT_EQ(disposition_name(disposition_of(app.pid(), sig)), "ignored");
      ASSERT_EQ(::kill(app.pid(), sig), 0);
      EXPECT_EQ(get(*app.port(), "/health").status, 200);
    }
    EXPECT_EQ(home.log().find("MCP cleanup completed successfully"), std::string::npos) << "no exit step ran yet";
    const auto ended = app.stop(SIGTERM);
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    expect_exit_lines(home.log());
  }
}

// The signal table of docs/behaviour.md, row by row, through the real
// program with its standard output a pipe nobody reads: each signal that
// asks for the end runs the exit steps (status 0, the exit lines, the count
// of what standard output could not take); the crash pass's end by the
// signal itself; the ignored ones and those left at their default change
// nothing (a stop is a stop until SIGCONT), and the program serves on.
TEST(StreamsAndExitProcess, EverySignalOfTheTableDoesWhatTheTableSays) {
  enum class Does { exit_steps, crash_pass, ignored, by_default, stops };
  struct Row {
    int sig;
    Does does;
  };
  const Row rows[] = {
      {SIGHUP, Does::exit_steps},    {SIGINT, Does::exit_steps},  {SIGTERM, Does::exit_steps},
      {SIGUSR1, Does::exit_steps},   {SIGUSR2, Does::exit_steps}, {SIGALRM, Does::exit_steps},
      {SIGVTALRM, Does::exit_steps}, {SIGPROF, Does::exit_steps}, {SIGIO, Does::exit_steps},
      {SIGPWR, Does::exit_steps},    {SIGXCPU, Does::exit_steps}, {SIGSTKFLT, Does::exit_steps},
      {SIGQUIT, Does::crash_pass},   {SIGSEGV, Does::crash_pass}, {SIGABRT, Does::crash_pass},
      {SIGBUS, Does::crash_pass},    {SIGILL, Does::crash_pass},  {SIGFPE, Does::crash_pass},
      {SIGPIPE, Does::ignored},      {SIGXFSZ, Does::ignored},    {SIGCHLD, Does::by_default},
      {SIGWINCH, Does::by_default},  {SIGURG, Does::by_default},  {SIGCONT, Does::by_default},
      {SIGTSTP, Does::stops},        {SIGTTOU, Does::stops},      {SIGTTIN, Does::stops},
  };
  // The rows that leave the program running share one run.
  auto ending = [](Does d) { return d == Does::exit_steps || d == Does::crash_pass; };
  auto start = [](const Home& home, const FullPipe& out, DrainedPipe& err) {
    // A sanitizer build's run-time takes the fault signals for its own report
    // unless told to leave them: then the program's crash pass has them, as in
    // a build without it.
    std::map<std::string, std::string> extra;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char* set = std::getenv(name);
      extra[name] = std::string(set ? set : "") + (set && *set ? ":" : "") +
                    "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0";
    }
    return std::make_unique<ClosedStreamsApp>(
        home, Start{.out = out.write_end(), .err = err.write_end(), .extra = extra, .own_group = true});
  };
  {
    SCOPED_TRACE("the rows that leave it running");
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    Home home("SignalTableRunning");
    FullPipe out;
    DrainedPipe err;
    auto app = start(home, out, err);
    ASSERT_TRUE(app->port()) << home.log();
    for (const Row& row : rows) {
      if (ending(row.does)) continue;
      SCOPED_TRACE(strsignal(row.sig));
      const Disposition want = row.does == Does::ignored ? Disposition::ignored : Disposition::by_default;
      EXPECT_EQ(disposition_name(disposition_of(app->pid(), row.sig)), disposition_name(want));
      ASSERT_EQ(::kill(app->pid(), row.sig), 0);
      if (row.does == Does::stops) {
        EXPECT_TRUE(test_support::eventually([&] { return stopped(app->pid()); }, 60s));
        ASSERT_EQ(::kill(app->pid(), SIGCONT), 0);
        EXPECT_TRUE(test_support::eventually([&] { return !stopped(app->pid()); }, 60s));
      }
      EXPECT_EQ(get(*app->port(), "/health").status, 200);
    }
    const auto ended = app->stop(SIGTERM);
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    expect_exit_lines(home.log());
  }
  for (const Row& row : rows) {
    if (!ending(row.does)) continue;
    SCOPED_TRACE(strsignal(row.sig));
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    Home home("SignalTable");
    FullPipe out;
    DrainedPipe err;
    auto app = start(home, out, err);
    ASSERT_TRUE(app->port()) << home.log();
    EXPECT_EQ(disposition_name(disposition_of(app->pid(), row.sig)), "caught");
    EXPECT_EQ(get(*app->port(), "/health").status, 200);
    if (row.does == Does::exit_steps) {
      const auto ended = app->stop(row.sig);
      EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
      const std::string log = home.log();
      expect_exit_lines(log);
      EXPECT_NE(log.find("records did not fit standard output"), std::string::npos) << log;
    } else {
      const auto ended = app->stop(row.sig, test_support::ChildEnd::killed_by(row.sig));
      EXPECT_EQ(ended.term_signal, row.sig) << test_support::describe_end(ended);
    }
  }
}

// Under a file size limit far below the log's own (40 KB), and an MCP
// server's flood of standard-error lines that passes it, the lines past it
// are refused and counted, never a SIGXFSZ that ends the program: it serves,
// and its exit ends with status 0 and says on standard error what the file
// could not take.
TEST(StreamsAndExitProcess, AFileSizeLimitRefusesLinesButNeverEndsTheProgram) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  Home home("FileSizeLimit");
  const json config = {
      {"mcpServers",
       {{"noisy",
         {{"command", "/usr/bin/python3"},
          {"args", {(fs::path(QUORREL_MCP_PEERS_DIR) / "stderr_writer_server.py").string(), "3000"}}}}}}};
  std::ofstream(home.data / "mcp_config.json") << config.dump(2);
  DrainedPipe err;
  constexpr rlim_t kLimit = 40 * 1024;
  ClosedStreamsApp app(home, Start{.file_size = kLimit, .err = err.write_end()});
  ASSERT_TRUE(app.port()) << home.log();
  err.close_write_end();
  // The flood's lines reach the limit: the file stops short of it by less than a line.
  ASSERT_TRUE(test_support::eventually([&] { return fs::file_size(home.log_file()) > kLimit - 1024; }, 120s))
      << fs::file_size(home.log_file());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(get(*app.port(), "/health").status, 200) << i;
  const auto ended = app.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
  EXPECT_LE(fs::file_size(home.log_file()), kLimit);
  ASSERT_TRUE(test_support::eventually(
      [&] {
        return err.text().find(
                   "records could not be written to the log file: past the file size limit (File too large)") !=
               std::string::npos;
      },
      60s))
      << err.text();
}

// A second start and a start that fails write their line before any log
// writer exists: with standard error a full pipe nobody reads, or a pipe
// whose reader is gone, each still ends at once with its status (the
// hand-over's 0, the failed start's 101), never held for good by the write
// nor ended by SIGPIPE.
TEST(StreamsAndExitProcess, ASecondStartAndAFailedStartEndWithTheirStatusWhateverStandardErrorIs) {
  enum class Err { full, reader_gone };
  enum class Kind { second_start, failed_start };
  struct Case {
    std::string_view name;
    Kind kind;
    Err err;
  } cases[] = {
      {"a second start, standard error full", Kind::second_start, Err::full},
      {"a second start, standard error's reader gone", Kind::second_start, Err::reader_gone},
      {"a failed start, standard error full", Kind::failed_start, Err::full},
      {"a failed start, standard error's reader gone", Kind::failed_start, Err::reader_gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    Home home("EarlyLine");
    std::optional<ClosedStreamsApp> first;
    if (c.kind == Kind::second_start) {
      first.emplace(home, std::vector<int>{});
      ASSERT_TRUE(first->port()) << home.log();
    } else {
      // The single-instance lock cannot be opened: a folder at its name.
      fs::create_directories(home.home / "com.quorrel.app.single-instance.lock");
    }
    FullPipe full;
    int gone[2];
    ASSERT_EQ(::pipe2(gone, O_CLOEXEC), 0);
    ::close(gone[0]);
    const int err = c.err == Err::full ? full.write_end() : gone[1];
    auto env = home.env();
    const test_support::ChildProgram program({QUORREL_APP_PATH}, test_support::child_environment(env));
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(null, STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      program.exec();
    }
    ::close(null);
    ::close(gone[1]);
    // Only a hang reaches the limit.
    const int status = c.kind == Kind::second_start ? 0 : 101;
    const auto ended =
        test_support::await_child(pid, QUORREL_APP_PATH, test_support::ChildEnd::exits_with(status), 120s);
    EXPECT_EQ(ended.exit_code, status) << test_support::describe_end(ended);
    if (first) {
      const auto stopped = first->stop(SIGTERM);
      EXPECT_EQ(stopped.exit_code, 0) << test_support::describe_end(stopped);
    }
  }
}

// With no usable XDG_RUNTIME_DIR, and a temporary and a cache folder too deep
// for the single-instance socket's name, the socket goes in a folder where it
// fits: the program starts and serves, and a second start still finds it.
TEST(StreamsAndExitProcess, TheSingleInstanceSocketFindsAFolderWhereItsNameFits) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  Home home("DeepFolders");
  const fs::path deep = home.home / std::string(60, 'd');
  fs::create_directories(deep / "tmp");
  fs::create_directories(deep / "cache");
  const std::map<std::string, std::string> extra = {{"XDG_RUNTIME_DIR", (home.home / "no-such-folder").string()},
                                                    {"TMPDIR", (deep / "tmp").string()},
                                                    {"XDG_CACHE_HOME", (deep / "cache").string()}};
  ClosedStreamsApp app(home, Start{.extra = extra});
  ASSERT_TRUE(app.port()) << home.log();
  EXPECT_EQ(get(*app.port(), "/health").status, 200);
  auto env = home.env();
  for (const auto& [k, v] : extra) env[k] = v;
  const auto second = test_support::run_process({QUORREL_APP_PATH}, {.timeout = 120s, .env = env});
  EXPECT_NE(second.err.find("is already running; this start handed over to it."), std::string::npos) << second.err;
  const auto ended = app.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
}

// Standard output and error both full pipes nobody reads from the start, and
// GLib asked for all of its debug messages (which it would write to them):
// the program starts, serves, and ends through its exit steps.
TEST(StreamsAndExitProcess, FullStandardStreamsAtStartUpHoldNothing) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  Home home("FullAtStart");
  FullPipe out, err;
  ClosedStreamsApp app(home,
                       Start{.out = out.write_end(), .err = err.write_end(), .extra = {{"G_MESSAGES_DEBUG", "all"}}});
  ASSERT_TRUE(app.port()) << home.log();
  EXPECT_EQ(get(*app.port(), "/health").status, 200);
  const auto ended = app.stop(SIGTERM);
  EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
  expect_exit_lines(home.log());
}

}  // namespace streams_and_exit_process
}  // namespace
