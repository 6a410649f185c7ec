// The application's log as a user's afternoon fills it, run as a process with
// no display: what start-up says before the log file is open is in the file,
// and a page that takes no events, a chatty MCP server, a hundred checkpoints
// and a log file on a pipe nobody reads for a while never stop the
// application from answering or from ending.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/lib/context.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/inode_flag.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Batched with the other process tests: its helpers keep to a namespace of their own.
namespace {
namespace log_writer_process {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  json body;
};

// One POST from the application's page.
Answer post(int port, std::string_view path, const json& body) {
  const std::string text = body.dump();
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nOrigin: app://localhost\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
      path, port, text.size(), text);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  Answer a;
  if (reply.starts_with("HTTP/1.1 ") && reply.size() > 12) a.status = std::atoi(reply.c_str() + 9);
  const auto end = reply.find("\r\n\r\n");
  if (end != std::string::npos) a.body = json::parse(reply.substr(end + 4), nullptr, false);
  return a;
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A fresh home with no settings: the line that says where start-up put the
// default settings comes before the log file exists, and is in it once,
// before the first line the writer itself started with.
TEST(LogWriterProcess, TheLineBeforeTheLogFileExistsIsInItOnceAndFirst) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  test_support::RunningApp app(QUORREL_APP_PATH, home, {{"APP_NAME", "LogFirst"}});
  ASSERT_TRUE(app.port()) << app.logs();
  const auto& ended = app.end();
  ASSERT_EQ(ended.exit_code, 0) << ended.err;

  const std::string log = app.logs();
  static const std::regex line(
      R"re(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib::core::app::commands\]\[INFO\] App config not found, creating default config at "([^"\n]+)"\n)re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, line)) << log;
  const fs::path settings = m[1].str();
  EXPECT_EQ(settings.filename(), "settings.json");
  EXPECT_TRUE(settings.string().starts_with(home.path().string())) << settings;
  EXPECT_TRUE(fs::exists(settings)) << settings;
  EXPECT_EQ(count(log, "App config not found, creating default config at "), 1u) << log;
  const auto api_base = log.find("[api-base] ");
  ASSERT_NE(api_base, std::string::npos) << log;
  EXPECT_LT(static_cast<std::size_t>(m.position(0)), api_base) << log;
}

// Started where no window can open (over SSH, in a container), the program
// still serves its loopback routes, and its log says once, in its own line,
// why no window came up.
TEST(LogWriterProcess, WithoutADisplayOneLineSaysItRunsHeadless) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"no display variable", {}},
      {"an X display nobody serves", {{"DISPLAY", ":9347"}}},
      {"a Wayland display nobody serves", {{"WAYLAND_DISPLAY", "wayland-nobody-9347"}}},
  };
  static const std::regex line(
      R"re(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[app_lib\]\[INFO\] No display: running headless, without a window \(DISPLAY and WAYLAND_DISPLAY name none that opens\)\n)re");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    test_support::TempDir home;
    auto env = c.env;
    env["APP_NAME"] = "Headless";
    test_support::RunningApp app(QUORREL_APP_PATH, home, env);
    ASSERT_TRUE(app.port()) << app.logs();
    const auto& ended = app.end();
    ASSERT_EQ(ended.exit_code, 0) << ended.err;
    const std::string log = app.logs();
    const auto found = std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator());
    EXPECT_EQ(found, 1) << log;
    EXPECT_TRUE(fs::is_directory(home.path() / "data" / "Headless" / "data" / "logs")) << log;
  }
}

// A home where the application has a scene in the fake Blender extension and
// `servers` MCP servers ("noisy", then "noisy-2" and on) that write
// kStderrLines lines each to their standard error.
struct FloodHome {
  static constexpr int kStderrLines = 5000;

  explicit FloodHome(std::string app_name, int servers = 1)
      : name(std::move(app_name)), blend(home / "scenes" / "cube.blend"), ext(extension_options(blend)) {
    ext.set_scene("BLENDER-v1");
    fs::create_directories(data);
    const json server = {
        {"command", "/usr/bin/python3"},
        {"args",
         {(fs::path(QUORREL_MCP_PEERS_DIR) / "stderr_writer_server.py").string(), std::to_string(kStderrLines)}}};
    json config = {{"mcpServers", json::object()}};
    if (servers > 0) config["mcpServers"]["noisy"] = server;
    for (int i = 2; i <= servers; ++i) config["mcpServers"][fmt::format("noisy-{}", i)] = server;
    std::ofstream(data / "mcp_config.json") << config.dump(2);
  }

  std::map<std::string, std::string> env() const {
    return {{"APP_NAME", name},
            {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(ext.port())},
            {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}};
  }

  // The file the application logs to.
  fs::path log_file() const { return data / "logs" / fmt::format("app-{}.log", app_lib::context::kVersion); }

  static fakes::FakeBlenderExtension::Options extension_options(const fs::path& scene) {
    fs::create_directories(scene.parent_path());
    fakes::FakeBlenderExtension::Options options;
    options.scene_path = scene.string();
    options.process_id = 777;
    return options;
  }

  test_support::TempDir home;
  std::string name;
  fs::path data = home / "data" / name / "data";
  fs::path blend;
  fakes::FakeBlenderExtension ext;
};

// `count` edits of the scene and a checkpoint after each, through the
// agents' route; every one is answered and taken. With `enough`, the turns
// stop early once it holds.
void take_snapshots(int port, int count, const std::function<bool()>& enough = {}) {
  for (int i = 0; i < count && !(enough && enough()); ++i) {
    const Answer edit =
        post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", fmt::format("cube.x = {}", i)}}}});
    ASSERT_EQ(edit.status, 200) << i << " " << edit.body.dump();
    const Answer snapshot = post(port, "/v1/checkpoints/snapshot", {{"label", fmt::format("step {}", i)}});
    ASSERT_EQ(snapshot.status, 200) << i << " " << snapshot.body.dump();
    ASSERT_TRUE(snapshot.body.is_object()) << i;
    EXPECT_EQ(snapshot.body.value("skipped", true), false) << i << " " << snapshot.body.dump();
  }
}

std::size_t dropped_count(const std::string& log) {
  static const std::regex line(
      R"(\]\[app_lib::core::log_writer\]\[WARN\] \[log\] (\d+) records were dropped while the log output was held up\n)");
  std::size_t total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) total += std::stoul((*it)[1]);
  return total;
}

// What the limit of a server's standard-error lines a minute held back, by
// the lines that count them.
std::size_t held_stderr_count(const std::string& log) {
  static const std::regex line(
      R"(\]\[app_lib::core::mcp::helpers\]\[WARN\] \[mcp-stderr:noisy\] … and (\d+) more lines\n)");
  std::size_t total = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) total += std::stoul((*it)[1]);
  return total;
}

// No page takes the window's events, so the page's bound drops them and
// says so in the log, from inside the log's own page output; two MCP servers
// write 5,000 lines each to their standard error and checkpoints are taken
// through the agents' route until the page's bound is passed, and some after.
// Every request answers, the first server's lines past its minute's limit are
// counted, the log goes on past the drop notice, and SIGTERM ends the
// application with its exit lines.
TEST(LogWriterProcess, ALogFloodWithNoPageKeepsEveryRequestAnsweredAndTheExit) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  // The servers' lines pass the page's bound within their first minute
  // however slowly checkpoints are taken; with one server it took a hundred
  // or more checkpoints, which on a loaded machine outlasted the program's
  // time limit.
  FloodHome flood("LogFlood", /*servers=*/2);
  test_support::RunningApp app(QUORREL_APP_PATH, flood.home, flood.env());
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();

  const auto began = std::chrono::steady_clock::now();
  // Each server's lines a minute are limited, and a checkpoint logs a few
  // lines: checkpoints are taken until the log's page events are past the
  // page's bound of a thousand (250 of them alone are), and a few more after.
  const std::string notice = "[platform::desktop][WARN] [window] main: more than ";
  ASSERT_NO_FATAL_FAILURE(take_snapshots(port, 250, [&] { return app.logs().find(notice) != std::string::npos; }));
  ASSERT_NO_FATAL_FAILURE(take_snapshots(port, 25));
  // The server has written all it writes once each of its lines is in the
  // log, counted among the dropped or counted when its minute ended.
  EXPECT_TRUE(test_support::eventually(
      [&] {
        const std::string log = app.logs();
        return count(log, "[mcp-stderr:noisy] stderr line ") + dropped_count(log) + held_stderr_count(log) >=
               static_cast<std::size_t>(FloodHome::kStderrLines);
      },
      180s))
      << "the server's last line";
  const auto minutes = static_cast<std::size_t>(
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began).count() + 2);
  // The page's bound still holds once all that is written: one more answer.
  EXPECT_EQ(post(port, "/v1/checkpoints/history", json::object()).status, 200);

  const auto& ended = app.end();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const std::string log = app.logs();
  const auto at = log.find(notice);
  ASSERT_NE(at, std::string::npos) << "the page's drop notice";
  EXPECT_EQ(count(log, notice), 1u) << "told once";
  // Which records follow the notice depends on how the server's lines and the
  // snapshots interleave; what matters is that the log goes on after it.
  const auto after_notice = log.find('\n', at);
  ASSERT_NE(after_notice, std::string::npos);
  EXPECT_GE(count(log.substr(after_notice + 1), "\n["), 100u) << "lines after the notice";
  // A line the queue had no room for is counted, never silently lost; how
  // many there are depends on how fast the file takes them.
  const std::size_t written = count(log, "[mcp-stderr:noisy] stderr line ");
  EXPECT_LE(written, 500 * minutes) << "the server's lines a minute";
  EXPECT_GT(held_stderr_count(log), 0u) << "the lines past the minute's limit are counted";
  EXPECT_GE(written + dropped_count(log) + held_stderr_count(log), static_cast<std::size_t>(FloodHome::kStderrLines));
  EXPECT_NE(log.find("App cleanup completed", at), std::string::npos) << "the exit lines";
}

// The reading end of a FIFO made at the log file's name before the
// application starts, read on a thread of its own until the writers are gone.
// It stops reading right after the read that brings the last of `pause_after`,
// so the pipe fills, until it is resumed; while paused it reads only when
// step() tells it to, one read of at most `step_bytes` each time. A
// `pipe_bytes` above 0 makes the pipe that small, so that it fills at once.
class PipeReader {
 public:
  PipeReader(const fs::path& path, std::vector<std::string> pause_after, std::size_t pipe_bytes = 0,
             std::size_t step_bytes = 1024)
      : path_(path), pause_after_(std::move(pause_after)), step_bytes_(step_bytes) {
    fs::create_directories(path.parent_path());
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    // Non-blocking, so that the open need not wait for the application.
    fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (pipe_bytes > 0 && ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(pipe_bytes)) < 0) return;
    thread_ = std::thread([this] { read_until_the_end(); });
  }
  ~PipeReader() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {fd_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }
  PipeReader(const PipeReader&) = delete;
  PipeReader& operator=(const PipeReader&) = delete;

  bool reading() const { return thread_.joinable(); }
  // How many bytes the pipe holds when it is full.
  std::size_t capacity() const { return static_cast<std::size_t>(std::max(0, ::fcntl(fd_, F_GETPIPE_SZ))); }

  // Waits until the thread has stopped reading at the pause.
  bool wait_for_the_pause(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return paused_ && !in_read_; });
  }
  void resume() {
    {
      std::lock_guard lock(mu_);
      paused_ = false;
    }
    cv_.notify_all();
  }
  // While paused: one more read of at most step_bytes.
  void step() {
    {
      std::lock_guard lock(mu_);
      ++steps_;
    }
    cv_.notify_all();
  }

  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until what was read holds `what`.
  bool wait_for(std::string_view what, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(what) != std::string::npos; });
  }
  // Waits until every writer has closed the pipe and all of it is read.
  bool wait_for_the_end(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }

  // The port the application says it fell back to, once it is read.
  std::optional<int> port() const {
    static const std::regex line(R"(Fell back to ephemeral port (\d+)\.)");
    const std::string read = text();
    std::smatch m;
    if (!std::regex_search(read, m, line)) return std::nullopt;
    return std::stoi(m[1]);
  }

  // Stops reading and closes the reading end: the next write finds no reader.
  void hang_up() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    wake();
    if (thread_.joinable()) thread_.join();
    ::close(std::exchange(fd_, -1));
  }

  // A thread of `pid` is in a write to this pipe: the pipe is full and the
  // writer waits for the reader.
  bool writer_waits(pid_t pid) const {
    std::error_code ec;
    std::set<std::string> fds;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      std::error_code link;
      if (fs::read_symlink(e.path(), link) == path_) fds.insert(fmt::format("{:#x}", std::stoi(e.path().filename())));
    }
    for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
      std::ifstream in(task.path() / "syscall");
      long number = -1;
      std::string first_argument;
      // The writer hands a line and its line feed over in one writev.
      if (in >> number >> first_argument && (number == SYS_write || number == SYS_writev) &&
          fds.contains(first_argument))
        return true;
    }
    return false;
  }

 private:
  void wake() {
    const char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
  }

  void read_until_the_end() {
    char buf[65536];
    std::size_t limit = sizeof buf;
    for (;;) {
      {
        std::unique_lock lock(mu_);
        in_read_ = false;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stop_ || !paused_ || steps_ > 0; });
        if (stop_) return;
        limit = paused_ ? step_bytes_ : sizeof buf;
        if (paused_) --steps_;
        in_read_ = true;
      }
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) {
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
        continue;
      }
      const ssize_t n = ::read(fd_, buf, std::min(limit, sizeof buf));
      if (n < 0) {
        // EAGAIN or EINTR: poll again, on the same step.
        std::lock_guard lock(mu_);
        if (paused_) ++steps_;
        continue;
      }
      std::lock_guard lock(mu_);
      if (n == 0) {
        // Every writer has closed its end (a FIFO reports the hang-up only
        // after a writer has come).
        ended_ = true;
        in_read_ = false;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<std::size_t>(n));
      std::erase_if(pause_after_, [&](const std::string& what) { return text_.find(what) != std::string::npos; });
      if (!paused_once_ && pause_after_.empty()) paused_ = paused_once_ = true;
      cv_.notify_all();
    }
  }

  fs::path path_;
  std::vector<std::string> pause_after_;  // under mu_
  bool paused_once_ = false;              // under mu_
  const std::size_t step_bytes_;
  std::size_t steps_ = 0;  // under mu_
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;   // under mu_
  bool in_read_ = false;  // under mu_
  bool ended_ = false;    // under mu_
  bool stop_ = false;     // under mu_
  std::string text_;      // under mu_
  std::thread thread_;
};

// The log file is a pipe of 4 KiB whose reader stops reading while sixteen
// MCP servers flood the log, each up to its limit of lines a minute: the pipe
// fills and the thread writing to it waits there.
// A hundred checkpoints are answered all the same; once the reader reads
// again the records held meanwhile follow, with the count of those dropped
// past the bound, and SIGTERM still ends the application with its exit lines.
TEST(LogWriterProcess, ALogOnAPausedPipeHoldsUpNoCheckpointAndItsLinesFollowOnceRead) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  FloodHome flood("LogPipe", /*servers=*/16);
  // Paused once the port is told and while the servers' lines come; some
  // thread of the application is left waiting on the full pipe.
  PipeReader pipe(flood.log_file(), {"Fell back to ephemeral port ", "[mcp-stderr:noisy] stderr line 0000."},
                  /*pipe_bytes=*/4096);
  ASSERT_TRUE(pipe.reading()) << flood.log_file();
  test_support::RunningApp app(QUORREL_APP_PATH, flood.home, flood.env(), [&] { return pipe.port(); });
  ASSERT_TRUE(app.port()) << pipe.text();
  const int port = *app.port();
  const auto pids = test_support::children_running(QUORREL_APP_PATH);
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_TRUE(pipe.wait_for_the_pause(120s)) << pipe.text();
  const std::size_t read_before = pipe.text().size();
  ASSERT_TRUE(test_support::eventually([&] { return pipe.writer_waits(pids[0]); }, 120s))
      << "no thread waits on the log's pipe";

  ASSERT_NO_FATAL_FAILURE(take_snapshots(port, 100));
  EXPECT_EQ(post(port, "/v1/checkpoints/history", json::object()).status, 200);
  EXPECT_TRUE(pipe.writer_waits(pids[0])) << "the log's pipe moved while the checkpoints were taken";

  pipe.resume();
  ASSERT_TRUE(pipe.wait_for("records were dropped while the log output was held up", 120s))
      << pipe.text().substr(read_before);
  EXPECT_EQ(post(port, "/v1/checkpoints/history", json::object()).status, 200);

  const auto& ended = app.end();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  ASSERT_TRUE(pipe.wait_for_the_end(60s));
  const std::string log = pipe.text();
  const auto notice = log.find("records were dropped while the log output was held up", read_before);
  ASSERT_NE(notice, std::string::npos);
  EXPECT_GT(dropped_count(log), 0u) << log.substr(notice - 120, 240);
  // Before the count: what the full pipe held, the record whose write waited,
  // and the records queued behind it.
  EXPECT_GT(notice - read_before, pipe.capacity() + PIPE_BUF) << "the records held while the pipe was full";
  EXPECT_NE(log.find("App cleanup completed", notice), std::string::npos) << "the exit lines";
}

// One request as a web page sends it without asking (no-cors: a simple
// method and content type, no credential); the status it got, 0 for none.
int page_post(int port, std::string_view path) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nOrigin: https://page.example\r\n"
      "Content-Type: text/plain\r\nContent-Length: {}\r\n\r\n{}",
      path, port, body.size(), body);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{120, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int status = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char head[16];
    const ssize_t n = ::recv(fd, head, sizeof head, MSG_WAITALL);
    if (n >= 12 && std::string_view(head, 9) == "HTTP/1.1 ") status = std::atoi(std::string(head + 9, 3).c_str());
  }
  ::close(fd);
  return status;
}

// The reading end of the application's standard output, as its row uses it.
enum class StdoutReader { drained, never_read, closed_before_start, closes_once_up };
// What is at the log file's name.
enum class LogFile { regular, fifo_that_hangs_up, slowly_read_fifo };

// Each way an output can stop, under a page's flood of no-cors requests and
// an MCP server's flood of stderr lines: every request is answered, the
// checkpoints are taken, SIGTERM ends the program with status 0 within its
// exit bound, the inherited standard output keeps its blocking mode, and the
// output that still works holds the exit lines and what the log said of the
// one that stopped. A log FIFO of 4 KiB that its reader reads 1 KiB at a time
// a few times in the flood, and no more until the program has ended, holds
// the writer in its write from the flood to the end: the exit finishes all
// the same, and standard error counts the records left unwritten.
TEST(LogWriterProcess, NoOutputThatStopsStopsTheProgramOrItsExit) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  struct Case {
    std::string_view name;
    StdoutReader out;
    LogFile file;
    std::string_view said;  // the log's line about the output that stopped; empty: none
  } cases[] = {
      {"log file a FIFO whose reader stops, then exits", StdoutReader::drained, LogFile::fifo_that_hangs_up,
       "[log] the log file has no reader; the log goes on without it"},
      {"stdout a pipe never read", StdoutReader::never_read, LogFile::regular,
       "records did not fit standard output while its reader was held up"},
      {"stdout a pipe whose reader closed before start-up", StdoutReader::closed_before_start, LogFile::regular,
       "[log] standard output has no reader; the log goes on without it"},
      {"stdout a pipe whose reader closes during the run", StdoutReader::closes_once_up, LogFile::regular,
       "[log] standard output has no reader; the log goes on without it"},
      {"log file a FIFO read slowly", StdoutReader::drained, LogFile::slowly_read_fifo,
       "records were not written: the log output was still held up at exit"},
  };
  constexpr int kPageRequests = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    FloodHome flood("LogOutputs");
    std::optional<PipeReader> fifo;
    if (c.file == LogFile::fifo_that_hangs_up) {
      fifo.emplace(flood.log_file(), std::vector<std::string>{"Fell back to ephemeral port "});
      ASSERT_TRUE(fifo->reading());
    } else if (c.file == LogFile::slowly_read_fifo) {
      fifo.emplace(flood.log_file(), std::vector<std::string>{"Fell back to ephemeral port "}, /*pipe_bytes=*/4096,
                   /*step_bytes=*/1024);
      ASSERT_TRUE(fifo->reading());
    }
    const bool slow = c.file == LogFile::slowly_read_fifo;
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (c.out == StdoutReader::never_read) {
      // Full before the program starts: the floods' lines, limited as they
      // are, need not fill it, and no line ever fits.
      const int flags = ::fcntl(out[1], F_GETFL);
      ASSERT_EQ(::fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
      const std::string page(4096, '.');
      while (::write(out[1], page.data(), page.size()) > 0) {
      }
      while (::write(out[1], ".", 1) > 0) {
      }
      ASSERT_EQ(::fcntl(out[1], F_SETFL, flags), 0);
    }
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    if (c.out == StdoutReader::closed_before_start) ::close(std::exchange(out[0], -1));

    std::map<std::string, std::string> env = flood.env();
    const fs::path shell = flood.home / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
    fs::create_directories(flood.home / "tmp");
    for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", flood.home.path().string()},
                                                                 {"XDG_DATA_HOME", (flood.home / "data").string()},
                                                                 {"XDG_CONFIG_HOME", (flood.home / "config").string()},
                                                                 {"XDG_RUNTIME_DIR", flood.home.path().string()},
                                                                 {"TMPDIR", (flood.home / "tmp").string()},
                                                                 {"PATH", "/usr/bin:/bin"},
                                                                 {"SHELL", shell.string()},
                                                                 {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"}})
      env[k] = v;
    const test_support::ChildProgram program({QUORREL_APP_PATH}, test_support::child_environment(env));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      program.exec();
    }
    ::close(std::exchange(err[1], -1));
    // Standard error, drained to its end on a thread.
    std::string err_text;
    std::thread err_reader([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) err_text.append(buf, static_cast<std::size_t>(n));
    });

    // What the application's standard output brought, read on a thread.
    std::mutex mu;
    std::string out_text;
    std::atomic<bool> stop_reading{false};
    std::thread reader;
    if (c.out == StdoutReader::drained || c.out == StdoutReader::closes_once_up) {
      reader = std::thread([&] {
        char buf[65536];
        while (!stop_reading) {
          pollfd p{out[0], POLLIN, 0};
          if (::poll(&p, 1, 100) <= 0) continue;
          const ssize_t n = ::read(out[0], buf, sizeof buf);
          if (n <= 0) break;
          std::lock_guard lock(mu);
          out_text.append(buf, static_cast<std::size_t>(n));
        }
      });
    }
    auto port_now = [&]() -> std::optional<int> {
      if (fifo) return fifo->port();
      return test_support::listening_port_in_logs(flood.home.path());
    };
    std::optional<int> port;
    EXPECT_TRUE(test_support::eventually([&] { return (port = port_now()).has_value(); }, 120s));
    if (port) {
      if (fifo) {
        ASSERT_TRUE(fifo->wait_for_the_pause(120s));
      }
      if (c.out == StdoutReader::closes_once_up) {
        stop_reading = true;
        reader.join();
        ::close(std::exchange(out[0], -1));
      }
      std::thread hang_up;
      if (c.file == LogFile::fifo_that_hangs_up) hang_up = std::thread([&] { fifo->hang_up(); });
      int answered = 0;
      for (int i = 0; i < kPageRequests; ++i) {
        if (slow && i % 1000 == 0) fifo->step();
        answered += page_post(*port, "/mcp") != 0 ? 1 : 0;
        if (i == kPageRequests / 2) {
          // Another account's connection, mid-flood: refused unanswered, and in the log.
          const auto seen = test_support::exchange_as_other_user(
              static_cast<std::uint16_t>(*port),
              fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", *port));
          EXPECT_TRUE(seen.connected);
          EXPECT_EQ(seen.answer, "");
        }
      }
      if (hang_up.joinable()) hang_up.join();
      EXPECT_EQ(answered, kPageRequests);
      ASSERT_NO_FATAL_FAILURE(take_snapshots(*port, 5));
      const int flags = ::fcntl(out[1], F_GETFL);
      EXPECT_EQ(flags & O_NONBLOCK, 0) << "the inherited standard output was made non-blocking";
      // The reader reads no more: the writer waits in its write to the full pipe.
      if (slow) {
        EXPECT_TRUE(test_support::eventually([&] { return fifo->writer_waits(pid); }, 120s));
      }
    }
    ::kill(pid, SIGTERM);
    // The exit bound and its start-up margin; only a hang reaches it.
    const auto ended = test_support::await_child(pid, QUORREL_APP_PATH, test_support::ChildEnd::exits_with(0), 120s);
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    stop_reading = true;
    if (reader.joinable()) reader.join();
    for (int fd : out)
      if (fd >= 0) ::close(fd);
    err_reader.join();
    ::close(err[0]);

    if (slow) {
      // What the exit left unwritten is counted on standard error, once; the
      // FIFO then gives what it held.
      fifo->resume();
      EXPECT_TRUE(fifo->wait_for_the_end(60s));
      static const std::regex left(
          R"(\[log\] (\d+) records were not written: the log output was still held up at exit\n)");
      std::smatch m;
      ASSERT_TRUE(std::regex_search(err_text, m, left)) << err_text;
      EXPECT_GE(std::stoul(m[1]), 1u);
      EXPECT_EQ(count(err_text, std::string(c.said)), 1u) << "said once";
      EXPECT_NE(fifo->text().find("Fell back to ephemeral port "), std::string::npos);
      EXPECT_EQ(fifo->text().find("has no reader"), std::string::npos) << "a slow reader is still a reader";
      continue;
    }

    // What still worked: standard output for the FIFO row, the file for the others.
    std::string kept;
    if (fifo) {
      std::lock_guard lock(mu);
      kept = out_text;
    } else {
      kept = test_support::file_text(flood.log_file());
    }
    EXPECT_NE(kept.find(c.said), std::string::npos) << kept.substr(kept.size() > 4000 ? kept.size() - 4000 : 0);
    EXPECT_EQ(count(kept, std::string(c.said)), 1u) << "said once";
    EXPECT_NE(kept.find("App cleanup completed"), std::string::npos) << "the exit lines";
    EXPECT_NE(kept.find("[local-server] refused a connection from another user (uid "), std::string::npos)
        << "the refusal made mid-flood";
    // The floods' lines are limited before they are queued, so the queue
    // drops nothing: every WARN and ERROR reaches the output that works,
    // among them each line of the server's first minute (WARN), in the file:
    // its standard error's lines up to the first held back, which leave
    // room in the minute's 500 for the few lines of the server's own start.
    EXPECT_EQ(dropped_count(kept), 0u) << "records were dropped";
    if (!fifo) {
      const std::size_t own = count(kept, "MCP server noisy ") + count(kept, "Server noisy started successfully.");
      std::vector<int> missing;
      for (int i = 0; i + static_cast<int>(own) < 500; ++i) {
        if (kept.find(fmt::format("[WARN] [mcp-stderr:noisy] stderr line {:04}.", i)) == std::string::npos) {
          missing.push_back(i);
        }
      }
      EXPECT_LE(own, 20u);
      EXPECT_TRUE(missing.empty()) << missing.size() << " of the first minute's server lines missing, from line "
                                   << missing.front();
    }
  }
}

// How a PipedApp's child is started, past its home and environment.
struct ChildSetup {
  // Standard output is this file (opened for appending), not a pipe.
  std::optional<fs::path> stdout_file;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that a write past it fails.
  std::optional<rlim_t> file_size_limit;
};

// The application started in `home` with its standard output and error
// pipes that the test reads to their end on threads of its own; the port is
// read from standard output, for a log file that may hold nothing (from the
// log files when standard output is a file).
class PipedApp {
 public:
  PipedApp(const test_support::TempDir& home, std::map<std::string, std::string> env, ChildSetup setup = {}) {
    const fs::path shell = home / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
    fs::create_directories(home / "tmp");
    for (const auto& [k, v] : std::map<std::string, std::string>{{"HOME", home.path().string()},
                                                                 {"XDG_DATA_HOME", (home / "data").string()},
                                                                 {"XDG_CONFIG_HOME", (home / "config").string()},
                                                                 {"XDG_RUNTIME_DIR", home.path().string()},
                                                                 {"TMPDIR", (home / "tmp").string()},
                                                                 {"PATH", "/usr/bin:/bin"},
                                                                 {"SHELL", shell.string()},
                                                                 {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"}})
      env[k] = v;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return;
    const int out_file =
        setup.stdout_file ? ::open(setup.stdout_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (setup.stdout_file && out_file < 0) return;
    const test_support::ChildProgram program({QUORREL_APP_PATH}, test_support::child_environment(env));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out_file >= 0 ? out_file : out_pipe[1], STDOUT_FILENO);
      ::dup2(err_pipe[1], STDERR_FILENO);
      if (setup.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{*setup.file_size_limit, *setup.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      program.exec();
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (out_file >= 0) ::close(out_file);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { drain(fd, err_); });
    static const std::regex line(R"(\[blender-server\] listening on http://127\.0\.0\.1:(\d+)\n)");
    test_support::eventually(
        [&] {
          std::smatch m;
          if (setup.stdout_file) {
            port_ = test_support::listening_port_in_logs(home.path());
          } else if (const std::string text = out(); std::regex_search(text, m, line)) {
            port_ = std::stoi(m[1]);
          }
          return port_.has_value() || test_support::gone_within(pid_, 0ms);
        },
        120s);
  }
  ~PipedApp() { (void)end(); }
  PipedApp(const PipedApp&) = delete;
  PipedApp& operator=(const PipedApp&) = delete;

  std::optional<int> port() const { return port_; }
  std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }

  // SIGTERM, then the end, which must be status 0; the pipes read to their end.
  test_support::ProcessResult end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ended_ = test_support::await_child(std::exchange(pid_, -1), QUORREL_APP_PATH,
                                         test_support::ChildEnd::exits_with(0), 150s);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return ended_;
  }

 private:
  void drain(int fd, std::string& into) {
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> port_;
  test_support::ProcessResult ended_;
  mutable std::mutex mu_;
  std::string out_;  // under mu_
  std::string err_;  // under mu_
  std::thread out_reader_;
  std::thread err_reader_;
};

// A file system of its own, small, mounted at `at` for the test's life (root only).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0700") == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Takes what room is left with a file of its own: true once a write fails for want of room.
  bool fill() {
    const int fd = ::open((at_ / ".filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, "f", 1) > 0) {
    }
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  void free() { fs::remove(at_ / ".filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

std::size_t lines_in(const std::string& text) { return count(text, "\n"); }

// The log folder on a full file system: no line reaches the file, and none
// is lost unsaid. Once the disk has room again, the next line that fits is
// followed by the count of those it refused; a disk still full at the exit
// has the count said on standard error. Every line that is in the file is
// whole, and the exit runs its steps either way.
TEST(LogWriterProcess, LinesAFullDiskRefusesAreCountedOnceOneFitsAndAtExit) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  struct Case {
    std::string_view name;
    bool freed;
  } cases[] = {{"freed while it runs", true}, {"full until the exit", false}};
  static const std::regex counted(
      R"(\[log\] (\d+) records could not be written to the log file: No space left on device\n)");
  static const std::regex record(
      R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[[^\]\n]+\]\[(ERROR|WARN|INFO|DEBUG)\] [^\n]*\n)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    FloodHome home("FullDisk");
    SmallFileSystem disk(home.data / "logs");
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    ASSERT_TRUE(disk.fill());
    PipedApp app(home.home, home.env());
    ASSERT_TRUE(app.port()) << app.out() << app.err();
    const int port = *app.port();
    EXPECT_EQ(fs::file_size(home.log_file()), 0u) << "the full disk took a line";
    const std::size_t refused = lines_in(app.out());
    ASSERT_GT(refused, 10u) << app.out();

    std::smatch m;
    if (c.freed) {
      disk.free();
      // A line to write: a request no route takes.
      EXPECT_EQ(post(port, "/no-such-route", json::object()).status, 404);
      ASSERT_TRUE(test_support::eventually(
          [&] {
            const std::string file = test_support::file_text(home.log_file());
            return std::regex_search(file, counted);
          },
          60s))
          << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    }
    const auto ended = app.end();
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    const std::string file = test_support::file_text(home.log_file());
    if (c.freed) {
      ASSERT_TRUE(std::regex_search(file, m, counted)) << file;
      // What standard output had before the room came back, less the line
      // that may have been between its two outputs then.
      EXPECT_GE(std::stoul(m[1]) + 1, refused) << file;
      EXPECT_EQ(count(file, "records could not be written to the log file"), 1u) << "said once";
      EXPECT_NE(file.find("App cleanup completed"), std::string::npos) << file;
      // Whole lines only: what a refused write left of a line was cut off again.
      std::size_t whole = 0;
      for (std::sregex_iterator it(file.begin(), file.end(), record), end; it != end; ++it) whole += it->length(0);
      EXPECT_EQ(whole, file.size()) << file;
      EXPECT_EQ(app.err().find("could not be written"), std::string::npos) << app.err();
    } else {
      EXPECT_EQ(file, "");
      const std::string err = app.err();
      ASSERT_TRUE(std::regex_search(err, m, counted)) << err;
      EXPECT_GE(std::stoul(m[1]), refused) << err;
      EXPECT_EQ(count(err, "records could not be written to the log file"), 1u) << err;
      EXPECT_NE(app.out().find("App cleanup completed"), std::string::npos) << "the exit lines, on standard output";
    }
  }
}

// The file of a home's log, by its data folder.
fs::path log_file_in(const fs::path& data_folder) {
  return data_folder / "logs" / fmt::format("app-{}.log", app_lib::context::kVersion);
}

std::string read_file(const fs::path& path) { return test_support::file_text(path); }

// The log's folder removed while the program runs, its file renamed away, or
// the settings pointed at another data folder and the old logs folder
// removed: a line caused from outside (a checkpoint's) then lands
// in a new file at the log's name, where the settings put the data folder
// now, after the one line that says so; the exit lines are there too.
TEST(LogWriterProcess, ALogFileTheNameNoLongerHoldsIsMadeAgainWhereTheSettingsSay) {
  enum class Change { folder_removed, renamed_away, settings_moved };
  struct Case {
    std::string_view name;
    Change change;
  } cases[] = {
      {"the logs folder removed", Change::folder_removed},
      {"the file renamed away", Change::renamed_away},
      {"the settings name another data folder, the old logs folder removed", Change::settings_moved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    FloodHome flood("LogName", /*servers=*/0);
    const test_support::TempDir& home = flood.home;
    const fs::path& data = flood.data;
    const fs::path moved_data = home / "moved-data";
    test_support::RunningApp app(QUORREL_APP_PATH, home, flood.env());
    ASSERT_TRUE(app.port()) << app.logs();
    const fs::path was = log_file_in(data);
    ASSERT_TRUE(fs::is_regular_file(was));
    fs::path now = was;
    switch (c.change) {
      case Change::folder_removed: fs::remove_all(data / "logs"); break;
      case Change::renamed_away: fs::rename(was, fs::path(was) += ".away"); break;
      case Change::settings_moved: {
        const fs::path settings = home / "data" / "Vesk" / "settings.json";
        ASSERT_TRUE(fs::is_regular_file(settings));
        std::ofstream(settings, std::ios::trunc) << json{{"data_folder", moved_data.string()}}.dump();
        fs::remove_all(data / "logs");
        now = log_file_in(moved_data);
        break;
      }
    }
    const std::string said =
        fmt::format("[app_lib::core::log_writer][WARN] [log] the log file {} was gone", was.string());
    // Each checkpoint logs a few lines; the check comes at one of them.
    EXPECT_TRUE(test_support::eventually(
        [&] {
          take_snapshots(*app.port(), 1);
          return read_file(now).find(said) != std::string::npos;
        },
        60s))
        << "no new log file at " << now;
    const auto& ended = app.end();
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    const std::string log = read_file(now);
    EXPECT_EQ(count(log, said), 1u) << log;
    EXPECT_NE(
        log.find(c.change == Change::settings_moved
                     ? fmt::format("the log goes on in {}, in the data folder the settings name now\n", now.string())
                     : std::string("the log goes on in a new file at its name\n")),
        std::string::npos)
        << log;
    EXPECT_NE(log.find("App cleanup completed"), std::string::npos) << "the exit lines";
    EXPECT_EQ(log.find("[api-base] "), std::string::npos) << "a new file, not the old one";
    if (c.change == Change::renamed_away) {
      const std::string away = read_file(fs::path(was) += ".away");
      EXPECT_NE(away.find("[api-base] "), std::string::npos);
      EXPECT_EQ(away.find("App cleanup completed"), std::string::npos);
    }
    if (c.change == Change::settings_moved) {
      EXPECT_FALSE(fs::exists(data / "logs"));
    }
  }
}

// A bind mount of the log file on itself, for the test's life: the file can
// be written and cut, but not renamed or removed (EBUSY).
class FileOnItself {
 public:
  explicit FileOnItself(fs::path file) : file_(std::move(file)) {
    mounted_ = ::mount(file_.c_str(), file_.c_str(), nullptr, MS_BIND, nullptr) == 0;
  }
  ~FileOnItself() {
    if (mounted_) ::umount2(file_.c_str(), MNT_DETACH);
  }
  FileOnItself(const FileOnItself&) = delete;
  FileOnItself& operator=(const FileOnItself&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path file_;
  bool mounted_ = false;
};

// A log file a few lines short of its 5 MiB bound at start-up, that its
// rotation cannot rename: a bind mount at its name has it cut in place, its
// name and bound kept, and the one line that says so names the lines it
// dropped, the newest half staying; an append-only file, which can be
// neither renamed nor cut, takes no line past its bound, says so once on
// standard output, and its count at exit names why. Either way no other file
// is made beside it, and the program serves and ends with its exit steps.
TEST(LogWriterProcess, ALogFileThatCannotBeRenamedKeepsItsNameAndItsBound) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  enum class Lock { bind_mount, append_only };
  struct Case {
    std::string_view name;
    Lock lock;
  } cases[] = {{"a bind mount at its name", Lock::bind_mount}, {"an append-only file", Lock::append_only}};
  constexpr std::uint64_t kBound = 5ull * 1024 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    FloodHome flood("LogBound", /*servers=*/0);
    const test_support::TempDir& home = flood.home;
    const fs::path file = flood.log_file();
    fs::create_directories(file.parent_path());
    std::size_t filler_lines = 0;
    {
      std::ofstream out(file, std::ios::binary);
      std::uint64_t size = 0;
      for (; size + 200 < kBound - 2048; ++filler_lines) {
        const std::string line =
            fmt::format("[2026-12-16][{:02}:{:02}:{:02}][filler][INFO] filler line {:06}", filler_lines / 3600 % 24,
                        filler_lines / 60 % 60, filler_lines % 60, filler_lines);
        out << line << '\n';
        size += line.size() + 1;
      }
    }
    std::optional<FileOnItself> mount;
    std::optional<test_support::InodeFlag> append_only;
    if (c.lock == Lock::bind_mount) {
      ASSERT_TRUE(mount.emplace(file).mounted()) << std::strerror(errno);
    } else {
      ASSERT_TRUE(append_only.emplace(file, FS_APPEND_FL).set()) << std::strerror(errno);
    }
    PipedApp app(home, flood.env());
    ASSERT_TRUE(app.port()) << app.out() << app.err();
    const std::string said = c.lock == Lock::bind_mount
                                 ? fmt::format(
                                       "[log] the log file {} cannot be renamed to rotate it (Device or "
                                       "resource busy), so it is cut in place: its oldest ",
                                       file.string())
                                 : fmt::format(
                                       "[log] the log file {} can be neither renamed (Operation not "
                                       "permitted) nor cut in place (Operation not permitted)",
                                       file.string());
    std::uintmax_t largest = 0;
    EXPECT_TRUE(test_support::eventually(
        [&] {
          take_snapshots(*app.port(), 1);
          largest = std::max(largest, fs::file_size(file));
          return app.out().find(said) != std::string::npos;
        },
        60s))
        << app.out().substr(app.out().size() > 4000 ? app.out().size() - 4000 : 0);
    EXPECT_LE(largest, kBound) << "while it ran";
    EXPECT_EQ(post(*app.port(), "/v1/checkpoints/history", json::object()).status, 200);
    const auto ended = app.end();
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    EXPECT_EQ(count(app.out(), said), 1u) << "said once";
    const std::string log = read_file(file);
    EXPECT_LE(log.size(), kBound);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{file.filename().string()});
    if (c.lock == Lock::bind_mount) {
      static const std::regex dropped(
          R"(cut in place: its oldest (\d+) lines \((\d+) bytes, \[2026-12-16\]\[00:00:00\] to \[2026-12-16\]\[(\d\d:\d\d:\d\d)\]\) were dropped\n)");
      std::smatch m;
      const bool named = std::regex_search(log, m, dropped);
      EXPECT_TRUE(named) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
      if (!named) continue;
      const std::size_t gone = std::stoul(m[1]);
      ASSERT_LT(gone, filler_lines);
      EXPECT_GT(gone, filler_lines / 3);
      EXPECT_EQ(m[3].str(),
                fmt::format("{:02}:{:02}:{:02}", (gone - 1) / 3600 % 24, (gone - 1) / 60 % 60, (gone - 1) % 60));
      // The file now starts at the first line kept, whole.
      EXPECT_TRUE(log.starts_with(fmt::format("[2026-12-16][{:02}:{:02}:{:02}][filler][INFO] filler line {:06}\n",
                                              gone / 3600 % 24, gone / 60 % 60, gone % 60, gone)))
          << log.substr(0, 200);
      EXPECT_GE(log.size(), kBound / 2);
      EXPECT_NE(log.find("App cleanup completed"), std::string::npos) << "the exit lines";
    } else {
      EXPECT_TRUE(log.starts_with("[2026-12-16][00:00:00][filler][INFO] filler line 000000\n"));
      EXPECT_NE(app.err().find("records could not be written to the log file: it is at its size bound and can be "
                               "neither renamed nor cut in place\n"),
                std::string::npos)
          << app.err();
      EXPECT_NE(app.out().find("App cleanup completed"), std::string::npos) << "the exit lines, on standard output";
    }
  }
}

// Each way an output refuses lines has its count name why: standard output
// on /dev/full or on a full disk says no space (not a held-up reader) in the
// log file, and a file size limit of 40 KB on the log file says so on
// standard error at exit. The program serves and ends with status 0 in each.
TEST(LogWriterProcess, EachCountOfRefusedLinesNamesWhy) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  enum class Where { log_file, standard_error };
  struct Case {
    std::string_view name;
    std::function<ChildSetup(const test_support::TempDir& home)> setup;
    Where where;
    std::string said;
  } cases[] = {
      {"standard output /dev/full", [](const test_support::TempDir&) { return ChildSetup{.stdout_file = "/dev/full"}; },
       Where::log_file, "records could not be written to standard output: No space left on device\n"},
      {"standard output a file on a full disk",
       [](const test_support::TempDir& home) { return ChildSetup{.stdout_file = home / "out" / "stdout.txt"}; },
       Where::log_file, "records could not be written to standard output: No space left on device\n"},
      {"a file size limit of 40 KB",
       [](const test_support::TempDir&) { return ChildSetup{.file_size_limit = 40 * 1024}; }, Where::standard_error,
       "records could not be written to the log file: past the file size limit (File too large)\n"},
  };
  static const std::regex counted(R"(\[log\] (\d+) records could not be written to )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
    ASSERT_TRUE(holder.taken());
    // Its MCP server's lines fill 40 KB of log within the first minute.
    FloodHome flood("LogWhy");
    const test_support::TempDir& home = flood.home;
    const fs::path& data = flood.data;
    const ChildSetup setup = c.setup(home);
    // The full disk's row: its standard output's file, made before the disk fills.
    std::optional<SmallFileSystem> disk;
    if (setup.stdout_file && setup.stdout_file->parent_path() == home / "out") {
      ASSERT_TRUE(disk.emplace(home / "out").mounted()) << std::strerror(errno);
      std::ofstream(*setup.stdout_file).flush();
      ASSERT_TRUE(disk->fill());
    }
    PipedApp app(home, flood.env(), setup);
    ASSERT_TRUE(app.port()) << app.out() << app.err();
    EXPECT_EQ(post(*app.port(), "/no-such-route", json::object()).status, 404);
    if (setup.file_size_limit) {
      // Past the limit: a line of the server's is refused.
      EXPECT_TRUE(
          test_support::eventually([&] { return count(app.out(), "[mcp-stderr:noisy] stderr line ") > 450; }, 120s))
          << fs::file_size(log_file_in(data));
      EXPECT_LE(fs::file_size(log_file_in(data)), *setup.file_size_limit);
    }
    EXPECT_EQ(post(*app.port(), "/v1/checkpoints/history", json::object()).status, 200);
    const auto ended = app.end();
    EXPECT_EQ(ended.exit_code, 0) << test_support::describe_end(ended);
    const std::string text = c.where == Where::log_file ? read_file(log_file_in(data)) : app.err();
    const auto at = text.find(c.said);
    EXPECT_NE(at, std::string::npos) << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    if (at == std::string::npos) continue;
    EXPECT_EQ(count(text, "while its reader was held up"), 0u) << text;
    std::smatch m;
    const std::string line = text.substr(text.rfind('\n', at) + 1);
    ASSERT_TRUE(std::regex_search(line, m, counted)) << line;
    EXPECT_GT(std::stoul(m[1]), 0u);
  }
}

// An MCP server that answers its first tool listing, writes a stack trace
// of 600 lines and a last line without its end, and exits, started again by
// its monitor each time, for two minutes. Every line the log has of it (its
// standard error and the lines of its starts, checks and reconnections)
// keeps within one allowance of 500 lines and 64 KiB a minute however many
// runs there are, the rest is counted, the monitor goes on starting it, and
// the log keeps its first lines in its one file.
TEST(LogWriterProcess, ACrashLoopingServersLinesKeepWithinItsMinutesAllowanceAcrossItsRestarts) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  FloodHome home("CrashLoop");
  const fs::path runs = home.home / "runs";
  const json config = {{"mcpServers",
                        {{"looper",
                          {{"command", "/usr/bin/python3"},
                           {"args",
                            {(fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py").string(), "stdio",
                             "crash_loop", runs.string()}}}}}}};
  std::ofstream(home.data / "mcp_config.json") << config.dump(2);
  const auto began = std::chrono::steady_clock::now();
  test_support::RunningApp app(QUORREL_APP_PATH, home.home, home.env());
  ASSERT_TRUE(app.port()) << app.logs();
  auto started = [&] { return count(test_support::file_text(runs), "run\n"); };
  // Two minutes of the loop; a machine that is slow to restart it gets longer.
  ASSERT_TRUE(
      test_support::eventually([&] { return std::chrono::steady_clock::now() - began >= 2min && started() >= 3; },
                               test_support::kSanitizerBuild ? 10min : 3min))
      << started() << " starts\n"
      << app.logs();
  const std::string log = app.logs();
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - began);
  const std::size_t windows = static_cast<std::size_t>(minutes.count()) + 1;

  std::size_t lines = 0;
  std::size_t bytes = 0;
  std::size_t held = 0;
  static const std::regex held_line(R"(\[mcp-stderr:looper\] … and (\d+) more lines)");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[app_lib::core::mcp::helpers]") == std::string::npos || line.find("looper") == std::string::npos)
      continue;
    std::smatch m;
    if (std::regex_search(line, m, held_line)) {
      held += std::stoul(m[1]);
      continue;
    }
    // The start-up sweep's own summary of the server.
    if (line.find("initialized successfully") != std::string::npos) continue;
    ++lines;
    const auto message = line.find("] ", line.find("][", line.find("[app_lib::core::mcp::helpers]")));
    bytes += line.size() - (message + 2);
  }
  EXPECT_LE(lines, 500 * windows) << started() << " starts in " << minutes.count() << " minutes";
  EXPECT_LE(bytes, 64 * 1024 * windows);
  EXPECT_GT(held, 0u) << "what the minutes held back is counted";
  EXPECT_NE(log.find("[mcp-stderr:looper] Traceback (most recent call last):"), std::string::npos) << log;
  EXPECT_NE(log.find("[api-base] "), std::string::npos) << "the log's first lines are still in it";
  EXPECT_FALSE(fs::exists(home.data / "logs" / fmt::format("app-{}.log.1", app_lib::context::kVersion)));
  EXPECT_EQ(post(*app.port(), "/v1/checkpoints/history", json::object()).status, 200);

  const auto& ended = app.end();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(app.logs().find("App cleanup completed"), std::string::npos);
}

}  // namespace log_writer_process
}  // namespace
