#include "src/core/mcp/lockfile.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "src/core/mcp/test_support.h"
#include "src/vesk_utils/network.h"
#include "tests/support/free_port.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::mcp::lockfile {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// A process id that names no process: a child that has been reaped.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

McpLockFile lock_of(std::uint32_t pid, std::uint16_t port) {
  McpLockFile l;
  l.pid = pid;
  l.port = port;
  l.server_name = "Vesk Browser MCP";
  l.created_at = "2026-01-01T00:00:00+00:00";
  l.hostname = "h";
  l.owner_token = std::string(32, 'a');
  return l;
}

// A listener that keeps a port taken.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(McpLockFile, WrittenWithItsMembersInOrderAndReadBack) {
  test_support::TempDir dir;
  ASSERT_TRUE(create_lock_file(dir / "nested", 17389, "Vesk Browser MCP"));
  const std::string text = read_all(dir / "nested" / "mcp_lock_17389.json");
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"pid", "port", "server_name", "created_at", "hostname", "owner_token",
                                            "owner_start_time"}));
  EXPECT_EQ(text, parsed.dump(2));
  EXPECT_EQ(parsed["pid"], ::getpid());
  EXPECT_EQ(parsed["port"], 17389);
  EXPECT_TRUE(std::regex_match(parsed["owner_token"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(parsed["owner_token"], owner_token());
  EXPECT_EQ(parsed["owner_start_time"], *vesk_utils::network::process_start_time(::getpid()));
  EXPECT_TRUE(std::regex_match(parsed["created_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));

  auto read = read_lock_file(dir / "nested", 17389);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->server_name, "Vesk Browser MCP");
  EXPECT_EQ(read->owner_token, owner_token());
}

TEST(McpLockFile, TimesCarryAsManyFractionDigitsAsNeeded) {
  const std::int64_t base = 1'767'225'600LL * 1'000'000'000LL;  // 2026-01-01T00:00:00Z
  EXPECT_EQ(rfc3339_utc(base), "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(base + 500'000'000), "2026-01-01T00:00:00.500+00:00");
  EXPECT_EQ(rfc3339_utc(base + 1'000), "2026-01-01T00:00:00.000001+00:00");
  EXPECT_EQ(rfc3339_utc(base + 7), "2026-01-01T00:00:00.000000007+00:00");
}

TEST(McpLockFile, ReadingRefusesRecordsThatDoNotFit) {
  struct Case {
    const char* name;
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"five members", R"({"pid":1,"port":2,"server_name":"s","created_at":"c","hostname":"h"})", true},
      {"extra members", R"({"pid":1,"port":2,"server_name":"s","created_at":"c","hostname":"h","x":[]})", true},
      {"port out of range", R"({"pid":1,"port":70000,"server_name":"s","created_at":"c","hostname":"h"})", false},
      {"pid negative", R"({"pid":-1,"port":2,"server_name":"s","created_at":"c","hostname":"h"})", false},
      {"pid as text", R"({"pid":"1","port":2,"server_name":"s","created_at":"c","hostname":"h"})", false},
      {"hostname missing", R"({"pid":1,"port":2,"server_name":"s","created_at":"c"})", false},
      {"text after", R"({"pid":1,"port":2,"server_name":"s","created_at":"c","hostname":"h"} x)", false},
      {"pid twice", R"({"pid":1,"pid":2,"port":2,"server_name":"s","created_at":"c","hostname":"h"})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lock(c.text).has_value(), c.valid) << c.name;
}

TEST(McpLockFile, StartupSweepRemovesOnlyStaleLocksOfFreePorts) {
  test_support::TempDir dir;
  HeldPort held;
  const std::uint16_t free_a = test_support::free_loopback_port();
  std::uint16_t free_b = test_support::free_loopback_port();
  std::uint16_t free_c = test_support::free_loopback_port();
  std::uint16_t free_d = test_support::free_loopback_port();
  auto own = lock_of(static_cast<std::uint32_t>(::getpid()), free_b);
  own.owner_start_time = vesk_utils::network::process_start_time(::getpid());
  auto reused = lock_of(static_cast<std::uint32_t>(::getpid()), free_d);
  reused.owner_start_time = *own.owner_start_time + 1;  // the id now names another process

  write_all(get_lock_file_path(dir.path(), free_a), lock_text(lock_of(dead_pid(), free_a)));
  write_all(get_lock_file_path(dir.path(), free_b), lock_text(own));
  write_all(get_lock_file_path(dir.path(), free_c), lock_text(lock_of(0, free_c)));
  write_all(get_lock_file_path(dir.path(), free_d), lock_text(reused));
  write_all(get_lock_file_path(dir.path(), held.port()), lock_text(lock_of(dead_pid(), held.port())));
  const std::string garbage_name = fmt::format("mcp_lock_{}.json", test_support::free_loopback_port());
  write_all(dir / garbage_name, "not a lock");
  for (const char* name : {"mcp_lock_abc.json", "mcp_lock_70000.json", "mcp_lock_17389.json.bak", "mcp_lock_.json"}) {
    write_all(dir / name, lock_text(lock_of(dead_pid(), 1)));
  }

  ASSERT_TRUE(cleanup_all_stale_locks(dir.path()));

  EXPECT_FALSE(fs::exists(get_lock_file_path(dir.path(), free_a))) << "dead writer";
  EXPECT_TRUE(fs::exists(get_lock_file_path(dir.path(), free_b))) << "live writer";
  EXPECT_FALSE(fs::exists(get_lock_file_path(dir.path(), free_c))) << "pid 0";
  EXPECT_FALSE(fs::exists(get_lock_file_path(dir.path(), free_d))) << "reused pid";
  EXPECT_TRUE(fs::exists(get_lock_file_path(dir.path(), held.port()))) << "stale, but its port is taken";
  EXPECT_TRUE(fs::exists(dir / garbage_name));
  for (const char* name : {"mcp_lock_abc.json", "mcp_lock_70000.json", "mcp_lock_17389.json.bak", "mcp_lock_.json"}) {
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  }
}

TEST(McpLockFile, ExitRemovesOnlyThisProcesssLocks) {
  test_support::TempDir dir;
  ASSERT_TRUE(create_lock_file(dir.path(), 40001, "Vesk Browser MCP"));
  write_all(get_lock_file_path(dir.path(), 40002), lock_text(lock_of(static_cast<std::uint32_t>(::getppid()), 40002)));
  write_all(get_lock_file_path(dir.path(), 40003), "{broken");
  ASSERT_TRUE(cleanup_own_locks(dir.path()));
  EXPECT_FALSE(fs::exists(get_lock_file_path(dir.path(), 40001)));
  EXPECT_TRUE(fs::exists(get_lock_file_path(dir.path(), 40002)));
  EXPECT_TRUE(fs::exists(get_lock_file_path(dir.path(), 40003)));
  // Only an explicit delete removes an unreadable lock; deleting none is fine.
  ASSERT_TRUE(delete_lock_file(dir.path(), 40003));
  EXPECT_FALSE(fs::exists(get_lock_file_path(dir.path(), 40003)));
  EXPECT_TRUE(delete_lock_file(dir.path(), 40004));
}

TEST(McpLockFile, LockFileNamesNameTheirPort) {
  EXPECT_EQ(port_of_lock_file_name("mcp_lock_17389.json"), 17389);
  EXPECT_EQ(port_of_lock_file_name("mcp_lock_0.json"), 0);
  for (const char* name : {"mcp_lock_abc.json", "mcp_lock_70000.json", "mcp_lock_17389.json.bak", "mcp_lock_+1.json",
                           "mcp_lock_-1.json", "mcp_lock_.json", "xmcp_lock_1.json"}) {
    EXPECT_FALSE(port_of_lock_file_name(name)) << name;
  }
}

}  // namespace
}  // namespace app_lib::core::mcp::lockfile
