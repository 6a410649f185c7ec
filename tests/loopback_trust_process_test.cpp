// Who reaches the application's loopback server, run as a process: another
// account of the machine gets every connection closed unanswered (nothing
// reaches Blender), a site naming itself as the host gets 421, the
// development server's origins pass only in a development build, the bridge
// sends nothing to a Blender port another user listens on, and the private
// folders are 0700 after a start under umask 022.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/other_user.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_trust_file(const fs::path& p) { return test_support::file_text(p); }

std::string trust_logs(const fs::path& root) {
  std::string all;
  static const std::regex name(R"(app(-.*)?\.log)");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (std::regex_match(it->path().filename().string(), name)) all += read_trust_file(it->path());
  }
  return all;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// kill(SIGSTOP) returns before the process's threads have stopped: one still
// running could accept a connection the case means to leave waiting. True
// once every thread of the process shows the stopped state.
bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    const std::string stat = read_trust_file(task.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    any = true;
  }
  return any && !ec;
}

// The application running in a home of its own until the test ends it, on
// the port it fell back to (the preferred one is held).
class RunningApp {
 public:
  RunningApp(const char* program, const test_support::TempDir& home, std::uint16_t bridge_port) : home_(home) {
    const fs::path shell = home / "login-shell";
    std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
    ::chmod(shell.c_str(), 0755);
    std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                           {"XDG_DATA_HOME", (home / "data").string()},
                                           {"XDG_CONFIG_HOME", (home / "config").string()},
                                           {"XDG_RUNTIME_DIR", home.path().string()},
                                           {"PATH", "/usr/bin:/bin"},
                                           {"SHELL", shell.string()},
                                           {"QUORREL_API_BASE_URL", "http://127.0.0.1:9"},
                                           {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(bridge_port)},
                                           {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}};
    runner_ = std::thread([this, program, env] {
      result_ = test_support::run_process(
          {program},
          {.timeout = 240s, .env = env, .stop = &stop_, .expect = test_support::ChildEnd::runs_until_stopped()});

      ended_ = true;
    });
    test_support::eventually(
        [&] { return ended_ || (port_ = test_support::listening_port_in_logs(home_.path())).has_value(); }, 120s);
  }
  ~RunningApp() { stop(); }

  void stop() {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
  }
  std::optional<int> port() const { return port_; }
  const test_support::ProcessResult& result() const { return result_; }

 private:
  const test_support::TempDir& home_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::optional<int> port_;
  test_support::ProcessResult result_;
  std::thread runner_;
};

struct Route {
  std::string method;
  std::string path;
  json body;
};

const Route kRoutes[] = {
    {"GET", "/health", nullptr},
    {"POST", "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", "print(1)"}}}}},
    {"POST", "/v1/blender/managed", {{"op", "health"}}},
    {"POST", "/v1/plugins/some-plugin", {{"tool", "run"}, {"params", json::object()}}},
    {"POST", "/v1/media/image", {{"prompt", "a cat"}}},
    {"POST", "/v1/checkpoints/history", json::object()},
    {"POST", "/mcp", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}},
    {"POST", "/v1/responses", json::object()},
};

std::string request_text(const Route& r, int port, std::string_view origin, std::string_view host = {}) {
  const std::string body = r.body.is_null() ? std::string() : r.body.dump();
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", r.method, r.path,
                                 host.empty() ? fmt::format("127.0.0.1:{}", port) : std::string(host));
  if (!origin.empty()) text += fmt::format("Origin: {}\r\n", origin);
  if (!body.empty()) text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  return text + "\r\n" + body;
}

std::size_t commands_of(const fakes::FakeBlenderExtension& ext, std::string_view type) {
  std::size_t n = 0;
  for (const auto& t : ext.received_types()) n += t == type;
  return n;
}

struct WireAnswer {
  int status = 0;  // 0: none
  std::string head;
  std::string body;
};

WireAnswer answer_to(int port, const std::string& request,
                     test_support::AfterSending after = test_support::AfterSending::keep_open) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (after == test_support::AfterSending::shut_down_sending) ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  if (!reply.starts_with("HTTP/1.1 ")) return {0, "", reply};
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return {std::stoi(reply.substr(9, 3)), reply, ""};
  return {std::stoi(reply.substr(9, 3)), reply.substr(0, head_end + 2), reply.substr(head_end + 4)};
}

// One request from this process; the status and body of the answer (status 0: none).
std::pair<int, std::string> ask(int port, const std::string& request,
                                test_support::AfterSending after = test_support::AfterSending::keep_open) {
  auto answer = answer_to(port, request, after);
  return {answer.status, std::move(answer.body)};
}

std::optional<std::string> header_of(const std::string& head, std::string_view name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string key = "\r\n" + std::string(name) + ": ";
  const auto at = lower.find(key);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size();
  return head.substr(from, head.find("\r\n", from) - from);
}

TEST(LoopbackTrustProcess, OnlyThisUserAndOurOwnHostsReachTheRoutesAndTheFoldersArePrivate) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  // An older build left the data folder open to everyone.
  const fs::path data = home / "data" / "Vesk" / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  fakes::FakeBlenderExtension ext;
  const mode_t before = ::umask(022);
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ::umask(before);
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  const int port = *app.port();

  // Another user: every route's connection ends without a byte, Blender hears nothing.
  for (const auto& r : kRoutes) {
    auto seen = test_support::exchange_as_other_user(static_cast<std::uint16_t>(port),
                                                     request_text(r, port, "app://localhost"));
    EXPECT_TRUE(seen.connected) << r.path;
    EXPECT_TRUE(seen.ended) << r.path;
    EXPECT_EQ(seen.answer, "") << r.path;
  }
  EXPECT_EQ(commands_of(ext, "execute_code"), 0u);
  EXPECT_TRUE(test_support::eventually([&] {
    return trust_logs(home.path())
               .find(
                   "[app_lib::core::server::http_server][WARN] [local-server] refused a "
                   "connection from another user (uid 65534)") != std::string::npos;
  }));

  // Another site's name as the host, over HTTP/1.1 and as HTTP/2's :authority: 421, nothing reaches Blender.
  const Route& blender = kRoutes[1];
  auto [misdirected, misdirected_body] = ask(port, request_text(blender, port, "app://localhost", "evil.example:1337"));
  EXPECT_EQ(misdirected, 421) << misdirected_body;
  auto h2 =
      test_support::run_process({"/usr/bin/curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--noproxy", "*",
                                 "--http2-prior-knowledge", "-H", "Host: evil.example:" + std::to_string(port), "-H",
                                 "Origin: app://localhost", "-H", "Content-Type: application/json", "--data",
                                 blender.body.dump(), fmt::format("http://127.0.0.1:{}/v1/blender", port)});
  EXPECT_EQ(h2.out, "421") << h2.err;
  EXPECT_EQ(commands_of(ext, "execute_code"), 0u);

  // The development server's origin is not ours in a release build.
  auto [forged, forged_body] = ask(port, request_text(blender, port, "http://localhost:1420"));
  EXPECT_EQ(forged, 403) << forged_body;
  EXPECT_EQ(commands_of(ext, "execute_code"), 0u);

  // This user, from the application's own page: answered as always.
  for (const auto& r : kRoutes) {
    auto [status, body] = ask(port, request_text(r, port, "app://localhost"));
    EXPECT_NE(status, 0) << r.path << " " << body;
    EXPECT_NE(status, 421) << r.path;
    if (r.path == "/health" || r.path == "/v1/blender") {
      EXPECT_EQ(status, 200) << r.path << " " << body;
    }
  }

  // The private folders: made 0700 under umask 022, the open one narrowed.
  for (const fs::path& folder :
       {home / "data" / "Vesk", data, data / "logs", data / "vorn-checkpoints", home / "data" / "com.quorrel.app"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  app.stop();
}

// Another account sends its command and closes the socket before the program
// accepts it (here: while the program is stopped). The bytes still wait in the
// queue, but the far end is an orphan the kernel reports as uid 0, our own
// when the program runs as root: the connection is refused, and Blender hears
// nothing of it. This user's request that half closes its socket is answered.
TEST(LoopbackTrustProcess, ACommandLeftOnASocketClosedBeforeTheAcceptNeverReachesBlender) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension ext;
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  const int port = *app.port();
  const auto running = test_support::children_running(QUORREL_APP_PATH);
  ASSERT_EQ(running.size(), 1u);
  const std::string command = request_text(kRoutes[1], port, "app://localhost");

  ASSERT_EQ(::kill(running[0], SIGSTOP), 0);
  ASSERT_TRUE(test_support::eventually([&] { return all_threads_stopped(running[0]); }));
  const bool sent = test_support::send_and_close_as_other_user(static_cast<std::uint16_t>(port), command);
  ASSERT_EQ(::kill(running[0], SIGCONT), 0);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(test_support::eventually([&] {
    return trust_logs(home.path())
               .find(
                   "[app_lib::core::server::http_server][WARN] [local-server] refused a connection whose owner "
                   "could not be told (unknown_owner)") != std::string::npos;
  })) << trust_logs(home.path());

  auto [status, body] = ask(port, command, test_support::AfterSending::shut_down_sending);
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(commands_of(ext, "execute_code"), 1u);
  app.stop();
}

// Browsers resolve every "*.localhost" name to loopback, so a page on loopback
// port 80 sends "http://app.localhost": on Linux, where the window's pages
// come only from "app://localhost", that is no origin of ours. It gets 403,
// no CORS header and no command to Blender; the window's origin is answered
// as always, its origin echoed.
TEST(LoopbackTrustProcess, ThePageOriginsHttpFormIsAnotherSitesOnLinux) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension ext;
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  const int port = *app.port();
  const Route routes[] = {
      kRoutes[1],
      {"POST", "/v1/checkpoints/snapshot", 42},
      {"POST", "/v1/checkpoints/variation", 42},
      {"POST", "/v1/checkpoints/history", 42},
      {"POST", "/v1/checkpoints/bisect", 42},
      {"POST", "/v1/checkpoints/restore", 42},
  };
  for (const auto& r : routes) {
    const WireAnswer refused = answer_to(port, request_text(r, port, "http://app.localhost"));
    EXPECT_EQ(refused.status, 403) << r.path << "\n" << refused.head;
    EXPECT_EQ(header_of(refused.head, "access-control-allow-origin"), std::nullopt) << r.path;
    EXPECT_EQ(refused.body, "") << r.path;
  }
  EXPECT_EQ(commands_of(ext, "execute_code"), 0u);
  for (const auto& r : routes) {
    const WireAnswer ours = answer_to(port, request_text(r, port, "app://localhost"));
    EXPECT_NE(ours.status, 0) << r.path;
    EXPECT_NE(ours.status, 403) << r.path << "\n" << ours.head << ours.body;
    EXPECT_EQ(header_of(ours.head, "access-control-allow-origin"), "app://localhost") << r.path;
  }
  EXPECT_EQ(commands_of(ext, "execute_code"), 1u);
}

// A checkpoint route asked with another method says to use POST whoever asks;
// only a POST meets the caller check, and one from no origin of ours and
// without the connection token is refused with the route's own body.
TEST(LoopbackTrustProcess, TheCheckpointRoutesTellAnyCallerToUsePostAndRefuseOnlyAnUnknownPost) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension ext;
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  const int port = *app.port();
  struct Case {
    std::string_view path;
    json use_post;  // the 405 body
    json refused;   // the 403 body of a POST with neither an origin nor the token
  };
  const Case cases[] = {
      {"/v1/checkpoints/snapshot",
       {{"error", "Use POST /v1/checkpoints/snapshot"}, {"reason", "failed"}, {"skipped", true}},
       {{"error", "Origin or token required"}, {"reason", "failed"}, {"skipped", true}}},
      {"/v1/checkpoints/history",
       {{"checkpoints", json::array()}, {"reason", "Use POST /v1/checkpoints/history"}},
       {{"checkpoints", json::array()}, {"reason", "Origin or token required"}}},
      {"/v1/checkpoints/restore",
       {{"reason", "Use POST /v1/checkpoints/restore"}, {"restored", false}},
       {{"reason", "Origin or token required"}, {"restored", false}}},
      {"/v1/checkpoints/variation",
       {{"reason", "Use POST /v1/checkpoints/variation"}, {"skipped", true}},
       {{"reason", "Origin or token required"}, {"skipped", true}}},
      {"/v1/checkpoints/bisect",
       {{"answer", "cancelled"}, {"reason", "Use POST /v1/checkpoints/bisect"}},
       {{"answer", "cancelled"}, {"reason", "Origin or token required"}}},
  };
  for (const auto& c : cases) {
    for (std::string_view method : {"GET", "PUT", "DELETE"}) {
      const WireAnswer a = answer_to(port, request_text({std::string(method), std::string(c.path), nullptr}, port, ""));
      EXPECT_EQ(a.status, 405) << method << " " << c.path << "\n" << a.head;
      EXPECT_EQ(json::parse(a.body, nullptr, false), c.use_post) << method << " " << c.path << ": " << a.body;
      EXPECT_EQ(header_of(a.head, "access-control-allow-origin"), std::nullopt) << c.path;
    }
    const WireAnswer refused = answer_to(port, request_text({"POST", std::string(c.path), json::object()}, port, ""));
    EXPECT_EQ(refused.status, 403) << c.path << "\n" << refused.head;
    EXPECT_EQ(json::parse(refused.body, nullptr, false), c.refused) << c.path << ": " << refused.body;
  }
  EXPECT_EQ(commands_of(ext, "capture_checkpoint"), 0u);
}

TEST(LoopbackTrustProcess, TheDevelopmentServersOriginPassesInADevelopmentBuild) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension ext;
  RunningApp app(QUORREL_DEVELOPMENT_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  auto [status, body] = ask(*app.port(), request_text(kRoutes[1], *app.port(), "http://localhost:1420"));
  EXPECT_EQ(status, 200) << body;
}

TEST(LoopbackTrustProcess, TheBridgeSendsNothingToAnotherUsersListener) {
  if (!test_support::can_switch_user()) GTEST_SKIP() << test_support::kNeedsRoot;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  fakes::FakeBlenderExtension::Options options;
  options.listen_fd = test_support::listener_of_other_user();
  ASSERT_GE(options.listen_fd, 0);
  fakes::FakeBlenderExtension ext(options);
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  auto [status, body] = ask(*app.port(), request_text(kRoutes[1], *app.port(), "app://localhost"));
  EXPECT_NE(status, 0) << body;
  const std::string line = fmt::format(
      "[app_lib::core::blender::connection][WARN] [blender] bridge port {} is not held by this user (uid 65534); no "
      "command sent",
      ext.port());
  EXPECT_TRUE(test_support::eventually([&] { return trust_logs(home.path()).find(line) != std::string::npos; }))
      << trust_logs(home.path());
  EXPECT_TRUE(ext.received().empty());
  EXPECT_TRUE(ext.raw_frames().empty());
}

}  // namespace

// Bodies nested ever deeper on the routes that read JSON from the page and
// the agents: read up to 512 levels, refused with the route's own unreadable
// JSON answer past them (or, once the body passes the route's size limit,
// its size answer), and the program still answers the next request.
TEST(LoopbackTrustProcess, NestingPastTheBoundIsRefusedAndTheNextRequestIsServed) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const std::string token(64, 'b');
  const fs::path app_data = home / "data" / "com.quorrel.app";
  fs::create_directories(app_data);
  fs::permissions(app_data, fs::perms(0700));
  std::ofstream(app_data / "external-agent-token") << token;
  fakes::FakeBlenderExtension ext;
  RunningApp app(QUORREL_APP_PATH, home, ext.port());
  ASSERT_TRUE(app.port()) << trust_logs(home.path());
  const int port = *app.port();

  // `depth` levels in all: the route's own record around a member "pad".
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct DepthRoute {
    const char* path;
    std::function<std::string(std::size_t depth)> body;
    std::string_view headers;
    int readable_status;
    json refused;  // the answer to a body nested too deep
    std::size_t size_limit;
  };
  const std::string bearer = fmt::format("Authorization: Bearer {}\r\n", token);
  const DepthRoute kDepthRoutes[] = {
      {"/v1/blender",
       [&](std::size_t d) {
         return R"j({"type":"execute_code","params":{"code":"print(1)","pad":)j" + nested(d - 2) + "}}";
       },
       "Origin: app://localhost\r\n",
       200,
       {{"status", "error"},
        {"message", "Invalid command JSON: nesting deeper than 512 levels"},
        {"error", "Invalid command JSON: nesting deeper than 512 levels"}},
       4'194'304},
      {"/v1/checkpoints/history", [&](std::size_t d) { return R"({"pad":)" + nested(d - 1) + "}"; },
       "Origin: app://localhost\r\n", 200,
       json::parse(R"({"checkpoints":[],"reason":"Invalid history request JSON: nesting deeper than 512 levels"})"),
       262'144},
      {"/mcp",
       [&](std::size_t d) {
         return R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"pad":)" + nested(d - 2) + "}}";
       },
       bearer, 200, json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"),
       4'194'304},
  };
  const std::size_t kDepths[] = {10, 512, 513, 20'000, 500'000};
  for (const DepthRoute& r : kDepthRoutes) {
    auto post = [&](const std::string& body) {
      return fmt::format(
          "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n{}Content-Type: application/json\r\n"
          "Content-Length: {}\r\n\r\n{}",
          r.path, port, r.headers, body.size(), body);
    };
    for (std::size_t depth : kDepths) {
      const std::string body = r.body(depth);
      auto [status, answer] = ask(port, post(body));
      if (depth <= 512) {
        EXPECT_EQ(status, r.readable_status) << r.path << " " << depth << " " << answer.substr(0, 300);
      } else if (body.size() > r.size_limit) {
        EXPECT_EQ(status, 413) << r.path << " " << depth << " " << answer.substr(0, 300);
      } else {
        EXPECT_EQ(status, 400) << r.path << " " << depth << " " << answer.substr(0, 300);
        EXPECT_EQ(json::parse(answer, nullptr, false), r.refused)
            << r.path << " " << depth << " " << answer.substr(0, 300);
      }
      auto [next, next_answer] = ask(port, post(r.body(10)));
      EXPECT_EQ(next, r.readable_status) << r.path << " after " << depth << " " << next_answer.substr(0, 300);
    }
  }
  // The readable commands and one after each body.
  EXPECT_EQ(commands_of(ext, "execute_code"), 2u + std::size(kDepths));
  app.stop();
}
