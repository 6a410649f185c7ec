#include "src/core/system/commands.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/headless.h"
#include "src/core/app/commands.h"
#include "src/core/state.h"
#include "src/core/system/test_hooks.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace app_lib::core::system::commands {
namespace {

namespace desktop = platform::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void put(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_settings_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- System libraries ---------------------------------------------------------------

TEST(LibraryAvailable, FindsInstalledLibrariesByPlainNameOnly) {
  EXPECT_TRUE(library_available("libc.so.6"));
  EXPECT_FALSE(library_available("libquorrel-surely-missing.so.9"));
  EXPECT_FALSE(library_available("/lib/x86_64-linux-gnu/libc.so.6"));
  EXPECT_FALSE(library_available("../libc.so.6"));
  EXPECT_FALSE(library_available(std::string_view("libc.so.6\0x", 11)));
  EXPECT_FALSE(library_available(""));
}

TEST(LibraryAvailable, LooksTheLibraryUpWithoutRunningItsInitialiser) {
  test_support::TempDir dir;
  const fs::path marker = dir / "constructor-ran";
  test_support::EnvOverride env;
  env.set("LD_LIBRARY_PATH", std::string("/nonexistent:") + QUORREL_CTOR_MARKER_DIR)
      .set("QUORREL_CTOR_MARKER", marker.string());
  EXPECT_TRUE(library_available("libquorrel_ctor_marker.so"));
  EXPECT_FALSE(fs::exists(marker));
  // A file of that name that is not a shared object of our kind does not count.
  put(dir / "libfake.so", "not an ELF file");
  env.set("LD_LIBRARY_PATH", dir.path().string());
  EXPECT_FALSE(library_available("libfake.so"));
}

// --- Factory reset ------------------------------------------------------------------

TEST(LoaderConfiguration, LinesNameAFolderIncludesOrNothing) {
  struct Case {
    const char* line;
    std::optional<std::string> dir;
    std::vector<std::string> includes;
  };
  const Case cases[] = {
      {"/usr/local/lib", "/usr/local/lib", {}},
      {"  /opt/lib=libc6  # the old form", "/opt/lib", {}},
      {"include /etc/ld.so.conf.d/*.conf x.conf", std::nullopt, {"/etc/ld.so.conf.d/*.conf", "x.conf"}},
      {"hwcap 0 nosegneg", std::nullopt, {}},
      {"# a comment", std::nullopt, {}},
      // A type with no folder before it names no folder (an empty one would
      // be the current folder).
      {"=E", std::nullopt, {}},
      {"  =libc6", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = loader_text::parse_loader_line(c.line);
    EXPECT_EQ(parsed.dir, c.dir);
    EXPECT_EQ(parsed.include_patterns, c.includes);
  }
}

TEST(PathComponentCount, TheRootCountsAsOne) {
  EXPECT_EQ(path_component_count("/"), 1u);
  EXPECT_EQ(path_component_count("/Users"), 2u);
  EXPECT_EQ(path_component_count("/Users/"), 2u);
  EXPECT_EQ(path_component_count("/Users/me/data"), 4u);
  EXPECT_EQ(path_component_count("data"), 1u);
}

const std::vector<std::string> kEveryEntry = {
    "extensions/",        "logs/",         ".npx/",     ".uvx/",        "threads/",  "assistants/",
    "message-queue.json", "models/",       "llamacpp/", "mlx/",         "openclaw/", "mcp_config.json",
    "store.json",         "secrets.vault", "plugins/",  "settings.json"};

void fill(const fs::path& data) {
  for (const auto& e : kEveryEntry) {
    if (e.ends_with('/')) {
      put(data / e / "inside");
    } else {
      put(data / e);
    }
  }
}

std::set<std::string> left(const fs::path& data) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(data)) {
    out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

struct GroupCase {
  std::string name;
  FactoryResetOptions options;
  std::set<std::string> kept;
};

class ResetGroups : public testing::TestWithParam<GroupCase> {};

TEST_P(ResetGroups, DeleteWhatTheFlagsSelect) {
  test_support::TempDir dir;
  fill(dir.path());
  delete_reset_groups(dir.path(), GetParam().options);
  EXPECT_EQ(left(dir.path()), GetParam().kept);
}

const std::set<std::string> kNeverTouched = {"secrets.vault", "plugins/", "settings.json"};

std::set<std::string> with(std::set<std::string> base, std::initializer_list<std::string> more) {
  base.insert(more);
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResetGroups,
    testing::Values(
        GroupCase{"no_flags", {}, kNeverTouched},
        GroupCase{"keep_app_data",
                  {.keep_app_data = true},
                  with(kNeverTouched, {"threads/", "assistants/", "message-queue.json", "store.json"})},
        GroupCase{"keep_models",
                  {.keep_models_and_configs = true},
                  with(kNeverTouched, {"models/", "llamacpp/", "mlx/", "openclaw/", "mcp_config.json", "store.json"})},
        GroupCase{"keep_both",
                  {.keep_app_data = true, .keep_models_and_configs = true},
                  with(kNeverTouched, {"threads/", "assistants/", "message-queue.json", "models/", "llamacpp/", "mlx/",
                                       "openclaw/", "mcp_config.json", "store.json"})}),
    [](const auto& info) { return info.param.name; });

TEST(ResetGroups, AFileNamedLikeAFolderAndALinkedFolderAreHandledSafely) {
  test_support::TempDir dir;
  put(dir / "data" / "models", "a file, not a folder");
  put(dir / "outside" / "precious");
  fs::create_directory_symlink(dir / "outside", dir / "data" / "extensions");
  delete_reset_groups(dir / "data", {});
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "models"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data" / "extensions")));
  EXPECT_TRUE(fs::exists(dir / "outside" / "precious"));
}

// An application with one window, its settings in a temporary home, and a
// restart that is only recorded.
class FactoryReset : public testing::Test {
 protected:
  FactoryReset() {
    env.set("HOME", home.path().string())
        .set("XDG_DATA_HOME", (home / "xdg").string())
        .set("XDG_CONFIG_HOME", (home / "config").string())
        .set("APP_NAME", "ResetTest");
    test_hooks::set_restart([this](const desktop::AppHandle&) { restarts++; });
    desktop::Context ctx;
    ctx.config.identifier = "com.example.reset";
    ctx.config.windows = {desktop::WindowConfig{.label = "main"}, desktop::WindowConfig{.label = "second"}};
    desktop::Builder builder;
    builder.manage(state::AppState::create());
    runner = std::move(desktop::headless::Runner::start(std::move(builder), std::move(ctx)).value());
  }
  ~FactoryReset() override {
    test_hooks::set_restart({});
    set_mcp_reset_hooks({});
    runner->app().exit(0);
    runner->wait(10s);
  }
  void set_data_folder(const fs::path& folder) {
    app::commands::AppConfiguration config;
    config.data_folder = folder.string();
    config.other["keep"] = "me";
    ASSERT_TRUE(app::commands::write_app_configuration(config));
  }
  std::size_t windows_after_close() const {
    // Closing is carried out on the loop's thread.
    test_support::eventually([&] { return runner->app().webview_windows().empty(); });
    return runner->app().webview_windows().size();
  }

  test_support::TempDir home;
  test_support::EnvOverride env;
  std::atomic<int> restarts{0};
  std::unique_ptr<desktop::headless::Runner> runner;
};

TEST_F(FactoryReset, ARootFolderIsRefusedBeforeAnyWindowCloses) {
  bool stopped = false;
  set_mcp_reset_hooks({.stop_servers = [&](desktop::AppHandle) -> boost::asio::awaitable<void> {
    stopped = true;
    co_return;
  }});
  for (const char* folder : {"/", "/tmp"}) {
    set_data_folder(folder);
    auto answer = factory_reset(runner->app(), {});
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_null());
    EXPECT_EQ(restarts, 0);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(runner->app().webview_windows().size(), 2u) << folder;
    EXPECT_EQ(app::commands::get_app_configurations().data_folder, folder);
  }
}

TEST_F(FactoryReset, StopsTheMcpServersDeletesResetsTheSettingsAndRestarts) {
  const fs::path data = home / "custom" / "data";
  fill(data);
  set_data_folder(data);
  auto state = runner->app().try_state<state::AppState>();
  ASSERT_TRUE(state);
  (*state->mcp_active_server_configs->try_lock())->emplace("browser", nlohmann::json::object());
  std::vector<std::string> calls;
  std::mutex mu;
  set_mcp_reset_hooks({.stop_servers = [&](desktop::AppHandle) -> boost::asio::awaitable<void> {
                         std::lock_guard lock(mu);
                         calls.push_back("stop");
                         co_return;
                       },
                       .cleanup_own_locks = [&](const desktop::AppHandle&) -> std::expected<void, std::string> {
                         std::lock_guard lock(mu);
                         calls.push_back("locks");
                         return std::unexpected(std::string("Glob error: test"));
                       }});
  auto answer = factory_reset(runner->app(), {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "locks"}));
  EXPECT_TRUE((*state->mcp_active_server_configs->try_lock())->empty());
  EXPECT_EQ(left(data), kNeverTouched);
  EXPECT_EQ(read_settings_file(app::commands::settings_file_path()),
            "{\"data_folder\":" + nlohmann::json(app::commands::default_data_folder_path()).dump() + "}");
  EXPECT_EQ(windows_after_close(), 0u);
}

TEST_F(FactoryReset, KeepingModelsKeepsTheSettingsAndAMissingFolderStillRestarts) {
  set_data_folder(home / "gone");
  auto answer = factory_reset(runner->app(), {.keep_models_and_configs = true});
  ASSERT_TRUE(answer);
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(app::commands::get_app_configurations().data_folder, (home / "gone").string());
  EXPECT_EQ(app::commands::get_app_configurations().other.at("keep"), "me");
}

// --- Logs ---------------------------------------------------------------------------

TEST(ReadLogs, WholeFileAsWrittenOrNotFound) {
  test_support::TempDir dir;
  EXPECT_EQ(read_logs(dir / "logs" / "app-2.2.15.log").error(), "Log file not found");
  put(dir / "logs" / "app.log", "legacy me@example.com\n");
  const fs::path file = current_log_path(dir.path(), "2.2.15");
  EXPECT_EQ(file, dir / "logs" / "app.log");  // the legacy file when the versioned one is missing
  EXPECT_EQ(read_logs(file).value(), "legacy me@example.com\n");
}

// A FIFO or a device that another program put at the log's name is answered
// at once, by both readers, with an error that says so.
TEST(ReadLogs, APipeOrADeviceAtTheLogsNameIsNoLog) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/null", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    fs::create_directories(dir / "logs");
    const fs::path file = dir / "logs" / "app-2.2.15.log";
    c.make(file);
    ASSERT_EQ(current_log_path(dir.path(), "2.2.15"), file);
    auto whole = read_logs(file);
    ASSERT_FALSE(whole) << *whole;
    EXPECT_EQ(whole.error(), "Log file is not a regular file");
    auto tail = read_redacted_log_tail(file);
    ASSERT_FALSE(tail) << *tail;
    EXPECT_EQ(tail.error(), "Log file is not a regular file");
  }
}

TEST(ReadRedactedLogTail, EmptyFileAndAnAddressAtTheEnd) {
  test_support::TempDir dir;
  put(dir / "app.log", "");
  EXPECT_EQ(read_redacted_log_tail(dir / "app.log").error(), "Log file is empty");
  EXPECT_EQ(read_redacted_log_tail(dir / "missing.log").error(), "No such file or directory (os error 2)");

  std::string big(kRedactedTailBytes, 'a');
  big += "\nlast line from jane.doe@example.com";
  put(dir / "app.log", "head-marker\n" + big);
  auto tail = read_redacted_log_tail(dir / "app.log");
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_EQ(tail->find("head-marker"), std::string::npos);
  EXPECT_EQ(tail->find("jane.doe@example.com"), std::string::npos);
  EXPECT_TRUE(tail->ends_with("last line from [REDACTED:email]")) << tail->substr(tail->size() - 60);
  EXPECT_NE(read_logs(dir / "app.log").value().find("jane.doe@example.com"), std::string::npos);
}

// --- Local access -------------------------------------------------------------------

int listener(int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

TEST(ProbeLoopbackPort, ListeningRefusedAndHanging) {
  int open = listener(8);
  EXPECT_TRUE(probe_loopback_port(port_of(open)));
  const std::uint16_t port = port_of(open);
  ::close(open);
  EXPECT_FALSE(probe_loopback_port(port));

  // A listener that never accepts, its queue full: the handshake never completes.
  int full = listener(0);
  const std::uint16_t full_port = port_of(full);
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(full_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    clients.push_back(c);
  }
  // The probe ends at its own limit; waiting here far longer only keeps a
  // probe that ignored its limit from hanging the suite.
  std::packaged_task<bool()> probe([full_port] { return probe_loopback_port(full_port); });
  auto answer = probe.get_future();
  std::thread(std::move(probe)).detach();
  bool ended = answer.wait_for(60s) == std::future_status::ready;
  for (int c : clients) ::close(c);
  ::close(full);  // and a probe still waiting is refused now
  ASSERT_TRUE(ended) << "the probe went past its limit";
  EXPECT_FALSE(answer.get());
}

}  // namespace
}  // namespace app_lib::core::system::commands
