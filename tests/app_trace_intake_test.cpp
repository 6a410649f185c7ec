// The running application serves the coding agent's trace intake on its
// loopback server: a request without a live turn token is refused there with
// the route's own answer (401 "{}"), not the server's "Not Found".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "tests/support/eventually.h"
#include "tests/support/preferred_port.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One HTTP/1.1 request over a fresh connection; the whole answer as text.
std::string http_exchange(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A server that accepts the connection but goes silent must not hang the test. After 20 seconds
  // without data recv gives up with -1, the read loop ends, and what arrived until then is
  // returned.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // A failed connect gives an empty answer, so the caller's status checks fail there and no
    // exception is thrown from here.
    return "";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    // Zero means the peer closed, a negative value an error or the timeout, and both end the
    // answer. Content-Length is not looked at, so a request has to carry "Connection: close" or
    // the loop waits out the timeout.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

TEST(AppTraceIntake, TheRunningProgramServesTheRoute) {
  test_support::TempDir home;
  fs::path shell = home / "login-shell";
  std::ofstream(shell) << "#!/bin/sh\necho /usr/bin:/bin\n";
  ::chmod(shell.c_str(), 0755);
  // The port has to be taken before the application starts: the test learns the real port from the
  // fallback that the application logs.
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  std::map<std::string, std::string> env{{"HOME", home.path().string()},
                                         {"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CONFIG_HOME", (home / "config").string()},
                                         {"XDG_RUNTIME_DIR", home.path().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"SHELL", shell.string()}};
  test_support::ProcessResult app;
  std::atomic<bool> stop{false};
  std::thread runner([&] {
    app = test_support::run_process(
        {QUORREL_APP_PATH},
        {.timeout = 120s, .env = env, .stop = &stop, .expect = test_support::ChildEnd::runs_until_stopped()});
  });

  // The poll below fills this as a side effect, so it may be dereferenced only when `bound` is
  // true.
  std::optional<int> port;
  bool bound = test_support::eventually(
      [&] { return (port = test_support::fallback_port_in_logs(home.path())).has_value(); }, 60s);
  std::string refused, plain;
  if (bound) {
    refused = http_exchange(*port, "POST /v1/rarur-otel-traces HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                       "\r\nContent-Type: application/json\r\n"
                                       "x-quorrel-rarur-otel: " +
                                       std::string(64, 'a') + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
    // The control request: a path without a route must give 404, which shows that the 401 above is
    // the route's own answer.
    plain = http_exchange(*port, "POST /v1/unknown-route HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
                                     "\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
  }
  // Stop and join come before the first ASSERT. A failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the program. `app` is also written by
  // that thread, so it may be read only after the join.
  stop = true;
  runner.join();
  ASSERT_TRUE(bound) << app.out << app.err;
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401")) << refused;
  EXPECT_TRUE(refused.ends_with("\r\n\r\n{}")) << refused;
  EXPECT_NE(refused.find("application/json"), std::string::npos) << refused;
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 404")) << plain;
}

}  // namespace
