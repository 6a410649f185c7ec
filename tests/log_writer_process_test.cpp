// The application's log as a user's afternoon fills it, run as a process with
// no display: what start-up says before the log file is open is in the file,
// and a page that takes no events, a chatty MCP server and a hundred
// checkpoints never stop the application from answering or from ending.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/eventually.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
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

// No page takes the window's events, so the page's bound drops them and
// says so in the log, from inside the log's own page output; an MCP server
// writes 5,000 lines to its standard error and a hundred checkpoints are
// taken through the agents' route. Every request answers, the log goes on
// past the drop notice, and SIGTERM ends the application with its exit lines.
TEST(LogWriterProcess, ALogFloodWithNoPageKeepsEveryRequestAnsweredAndTheExit) {
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  ASSERT_TRUE(holder.taken());
  test_support::TempDir home;
  const fs::path blend = home / "scenes" / "cube.blend";
  fs::create_directories(blend.parent_path());
  fakes::FakeBlenderExtension::Options options;
  options.scene_path = blend.string();
  options.process_id = 777;
  fakes::FakeBlenderExtension ext(options);
  ext.set_scene("BLENDER-v1");

  const fs::path data = home / "data" / "LogFlood" / "data";
  fs::create_directories(data);
  constexpr int kStderrLines = 5000;
  const json config = {
      {"mcpServers",
       {{"noisy",
         {{"command", "/usr/bin/python3"},
          {"args",
           {(fs::path(QUORREL_MCP_PEERS_DIR) / "stderr_writer_server.py").string(), std::to_string(kStderrLines)}}}}}}};
  std::ofstream(data / "mcp_config.json") << config.dump(2);

  test_support::RunningApp app(QUORREL_APP_PATH, home,
                               {{"APP_NAME", "LogFlood"},
                                {"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(ext.port())},
                                {"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}});
  ASSERT_TRUE(app.port()) << app.logs();
  const int port = *app.port();

  constexpr int kSnapshots = 100;
  for (int i = 0; i < kSnapshots; ++i) {
    const Answer edit =
        post(port, "/v1/blender", {{"type", "execute_code"}, {"params", {{"code", fmt::format("cube.x = {}", i)}}}});
    ASSERT_EQ(edit.status, 200) << i << " " << edit.body.dump();
    const Answer snapshot = post(port, "/v1/checkpoints/snapshot", {{"label", fmt::format("step {}", i)}});
    ASSERT_EQ(snapshot.status, 200) << i << " " << snapshot.body.dump();
    ASSERT_TRUE(snapshot.body.is_object()) << i;
    EXPECT_EQ(snapshot.body.value("skipped", true), false) << i << " " << snapshot.body.dump();
  }
  const std::string last_stderr = fmt::format("[mcp-stderr:noisy] stderr line {:04}.", kStderrLines - 1);
  EXPECT_TRUE(test_support::eventually([&] { return app.logs().find(last_stderr) != std::string::npos; }, 120s))
      << "the server's last line";
  // The page's bound still holds once all that is written: one more answer.
  EXPECT_EQ(post(port, "/v1/checkpoints/history", json::object()).status, 200);

  const auto& ended = app.end();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  const std::string log = app.logs();
  const std::string notice = "[platform::desktop][WARN] [window] main: more than ";
  const auto at = log.find(notice);
  ASSERT_NE(at, std::string::npos) << "the page's drop notice";
  EXPECT_EQ(count(log, notice), 1u) << "told once";
  EXPECT_NE(log.find("[mcp-stderr:noisy] stderr line ", at), std::string::npos) << "lines after the notice";
  EXPECT_EQ(count(log, "[mcp-stderr:noisy] stderr line "), static_cast<std::size_t>(kStderrLines));
  EXPECT_NE(log.find("App cleanup completed", at), std::string::npos) << "the exit lines";
}

}  // namespace log_writer_process
}  // namespace
