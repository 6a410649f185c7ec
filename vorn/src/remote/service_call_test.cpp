/*
 * Tests the client side of a service call. A scripted listener on the socket path, or a small
 * shell script named as the executable, plays the service, and the assertions look at the returned
 * code, the callback's events and the request bytes. The fixture points the runtime and global
 * folders into a temporary directory and clears the process-wide decision on using a service,
 * since that answer outlives a test. The listener must be up before the blocking call is made, and
 * its thread joined before anything it wrote is read. The closing tests check the switches, names
 * and paths without a connection.
 */
#include "vorn/src/remote/service_call.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/time.h"
#include "tests/support/env_override.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"
#include "vorn/src/remote/message.h"
#include "vorn/src/remote/service_process.h"
#include "vorn/src/remote/test_hooks.h"
#include "vorn/src/repository/repository.h"

namespace {

namespace fs = std::filesystem;
namespace event = vorn_revision::event;
namespace message = vorn::remote::message;
namespace pa = platform::async;
namespace process = vorn::remote::service_process;
using WireBytes = std::vector<uint8_t>;
using vorn_revision::interface::VornGlobalArgs;
using vorn_revision::interface::VornString;

// Collects what one call hands to its callback. The callback keeps a bare pointer to this object,
// so the object has to outlive the call.
struct ServiceEvents {
  std::mutex mu;
  std::vector<uint32_t> kinds;
  std::vector<std::string> logs;
  int32_t completed = 0;
  std::string completed_message;

  vorn::call::Callback callback() {
    return [this](const event::VornEvent& e) {
      std::lock_guard lock(mu);
      kinds.push_back(e.index());
      if (auto log = e.get_if<event::VornEventIndex::Log>()) logs.push_back(log->message.to_string());
      // These fields change only when a completion event comes, so a test that finds -1 or 32 here
      // has also proved that the event arrived.
      if (auto done = e.get_if<event::VornEventIndex::Complete>()) {
        completed = done->detail.code;
        completed_message = done->detail.message.to_string();
      }
    };
  }
};

// A listener in the socket folder that answers one connection with a script.
class OneShotService {
 public:
  using Script = std::function<void(const process::UdsStream&)>;
  // The socket is listening when the constructor returns, so a client that connects before the
  // thread reaches accept() waits in the backlog.
  explicit OneShotService(Script script) {
    fs::create_directories(process::socket_folder());
    ::chmod(process::socket_folder().c_str(), 0700);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A socket file left by an earlier listener would make bind() fail, so the path is unlinked
    // first.
    const std::string path = process::socket_path().string();
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      // One connection is served. accept() fails when stop() shuts the listener down before a
      // client came, and then the script does not run.
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      process::UdsStream stream(fd);
      // The request is read whole before the script answers. A failed read leaves request_ empty,
      // and the script still runs.
      auto request = vorn::remote::service_call::read_frame(stream);
      if (request && *request) request_ = WireBytes((*request)->begin(), (*request)->end());
      // The stream closes when this function returns, so a script that sends nothing shows the
      // client a connection that ends without a result.
      script(stream);
    });
  }
  // The thread must be joined before the descriptor is closed and the members it uses go away.
  ~OneShotService() {
    stop();
    ::close(listener_);
  }
  // The request the service read. Its thread is ended first: the socket orders
  // the read before the reply, but only the join shows that to ThreadSanitizer.
  const WireBytes& request() {
    stop();
    return request_;
  }

 private:
  // The shutdown wakes a thread still blocked in accept(), as when the client refused the folder
  // and never connected. An accepted connection has its own descriptor and runs on to the end of
  // its script. A second call finds nothing to join.
  void stop() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }

  int listener_ = -1;
  std::thread thread_;
  WireBytes request_;
};

// Adds a valid header, so the payload 1, 4, 0, 0 goes out behind the bytes 1, 4, 0, 0, 0, 0.
// Scripts that need a bad header write raw bytes instead.
void send(const process::UdsStream& s, const WireBytes& payload) {
  ASSERT_TRUE(s.write_all(vorn::remote::service_call::frame(payload)));
}

// No executable is set and the global folder is fresh, so a call that finds no listener has
// nothing to start, unless the test names a script. The socket name is kept from its first use in
// the process, so what separates the tests is the folder.
class ServiceCall : public ::testing::Test {
 protected:
  ServiceCall() {
    env_.set("XDG_RUNTIME_DIR", dir_.path().string())
        .set("VORN_USE_SERVICE", "1")
        .set("VORN_SERVICE_EXECUTABLE", std::nullopt)
        .set("VORN_GLOBAL_PATH", (dir_ / "global").string());
    process::testing::reset_service_decision();
  }
  ~ServiceCall() override { process::testing::reset_service_decision(); }

  // The decision to use the service falls inside this call, so a test must set its overrides
  // first.
  int32_t flush(ServiceEvents& seen, std::string_view working_directory = "/w") {
    VornGlobalArgs global;
    global.repository_path = VornString::from_bytes(std::string_view("/r"));
    global.working_directory = VornString::from_bytes(working_directory);
    global.local_only = true;
    global.offline = true;
    return vorn::repository::flush_blocking(std::move(global), {}, seen.callback());
  }

  // Declared before env_ and so destroyed after it: the variables are restored while the folder
  // they name still exists.
  test_support::TempDir dir_;
  test_support::EnvOverride env_;
};

// The three log events and the result are sent back to back, and the client has to part them by
// their frame lengths.
TEST_F(ServiceCall, EventsArriveInOrderThenTheCode) {
  int32_t code = 0;
  ServiceEvents seen;
  WireBytes request;
  {
    OneShotService service([](const process::UdsStream& s) {
      for (int i = 0; i < 3; ++i) {
        auto log = vorn_revision::relay::EventDispatcher::make_log("event " + std::to_string(i));
        send(s, message::encode_event_reply(event::VornEvent::make<event::VornEventIndex::Log>(log)));
      }
      send(s, message::encode_result_reply(0));
    });
    code = flush(seen);
    request = service.request();
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(seen.logs, (std::vector<std::string>{"event 0", "event 1", "event 2"}));
  // The three events, then the closing event of the client's own relay.
  EXPECT_EQ(seen.kinds, (std::vector<uint32_t>{4, 4, 4, event::VornEventIndex::StreamEnd}));
  // The flush of the worked example, then VORN_GLOBAL_PATH as the one
  // present environment value.
  const std::string global = (dir_ / "global").string();
  // Byte 83 holds the length of the path, which fills the rest. The working directory is written
  // as an eight-byte little-endian length and its text, so /w takes bytes 10 to 19.
  ASSERT_EQ(request.size(), 83u + 1 + global.size());
  // A working directory the caller gave travels unchanged.
  EXPECT_EQ(WireBytes(request.begin() + 10, request.begin() + 20), (WireBytes{2, 0, 0, 0, 0, 0, 0, 0, '/', 'w'}));
  EXPECT_EQ(request[81], 71);
  EXPECT_EQ(request[82], 0x01);
  EXPECT_EQ(request[83], global.size());
}

TEST_F(ServiceCall, FailuresOnTheRoadAreReportedToTheCallback) {
  // `text` is the completion message; the log event carries the same text behind a fixed prefix.
  struct Case {
    const char* name;
    OneShotService::Script script;
    std::string text;
  };
  // The raw rows spell out the header: version, four length bytes, serialization. In the last one
  // the length bytes 0x00, 0x00, 0xC0, 0x12 read as 0x12C00000, which is 314572800 and above the
  // limit of 268435456.
  const Case cases[] = {
      {"closed early", [](const process::UdsStream&) {}, "Vorn service closed connection without sending a result"},
      {"version 2",
       [](const process::UdsStream& s) {
         (void)s.write_all(WireBytes{2, 3, 0, 0, 0, 0, 1, 4, 0});
       },
       "receiving message: Message received with wrong version"},
      {"serialization 1",
       [](const process::UdsStream& s) {
         (void)s.write_all(WireBytes{1, 3, 0, 0, 0, 1, 1, 4, 0});
       },
       "receiving message: Message received with invalid serialization type: 1"},
      // An empty payload is read whole and handed to the decoder, which
      // finds no message variant in it.
      {"empty payload",
       [](const process::UdsStream& s) {
         (void)s.write_all(WireBytes{1, 0, 0, 0, 0, 0});
       },
       "receiving message: decoding message"},
      {"a byte left over",
       [](const process::UdsStream& s) {
         // The rows above announce the three-byte payload 1, 4, 0; here a fourth byte follows it
         // inside the same frame, and the decoder must not ignore it.
         send(s, WireBytes{1, 4, 0, 0});
       },
       "receiving message: decoding message"},
      // 300 MiB announced: refused from the header, never allocated.
      {"too large",
       [](const process::UdsStream& s) {
         (void)s.write_all(WireBytes{1, 0x00, 0x00, 0xC0, 0x12, 0});
       },
       "receiving message: Message received with a payload of 314572800 bytes, above 268435456"},
  };
  for (const auto& c : cases) {
    process::testing::reset_service_decision();
    ServiceEvents seen;
    int32_t code = 0;
    {
      OneShotService service(c.script);
      code = flush(seen);
    }
    // The connection was accepted, so these are failures of the call itself and give -1, not the
    // 32 of a service that could not be reached.
    EXPECT_EQ(code, -1) << c.name;
    ASSERT_FALSE(seen.logs.empty()) << c.name;
    EXPECT_EQ(seen.logs.back(), "Failed to send command to Vorn service because: " + c.text) << c.name;
    EXPECT_EQ(seen.completed, -1) << c.name;
    EXPECT_EQ(seen.completed_message, c.text) << c.name;
  }
}

// The request is decoded here instead of being compared at fixed offsets, because the length of
// the current folder's path depends on where the test runs.
TEST_F(ServiceCall, AnEmptyWorkingDirectoryBecomesTheCurrentFolder) {
  ServiceEvents seen;
  // Starts at a value other than the expected one, so a call that never assigned it would show.
  int32_t code = -1;
  WireBytes request;
  {
    OneShotService service([](const process::UdsStream& s) { send(s, message::encode_result_reply(0)); });
    code = flush(seen, "");
    request = service.request();
  }
  EXPECT_EQ(code, 0);
  auto sent = message::decode_request(request);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->global.working_directory.as_bytes(), fs::current_path().string());
  EXPECT_EQ(sent->global.repository_path.as_bytes(), "/r");
}

// The service gets a dry-run verify with its heal flag as the caller gave it.
TEST_F(ServiceCall, ADryRunVerifyTravelsWithTheCallersHealFlag) {
  ServiceEvents seen;
  int32_t code = -1;
  WireBytes request;
  {
    OneShotService service([](const process::UdsStream& s) { send(s, message::encode_result_reply(0)); });
    VornGlobalArgs global;
    global.repository_path = VornString::from_bytes(std::string_view("/r"));
    global.working_directory = VornString::from_bytes(std::string_view("/w"));
    global.dry_run = true;
    vorn::repository::VornRepositoryVerifyStateArgs args;
    args.heal = true;
    code = vorn::repository::verify_state_blocking(std::move(global), std::move(args), seen.callback());
    request = service.request();
  }
  EXPECT_EQ(code, 0);
  auto sent = message::decode_request(request);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->global.dry_run);
  // The command is a variant, so get_if() gives null when another command was sent; the assertion
  // then ends the test before the flag is read.
  const auto* verify = std::get_if<vorn::repository::VornRepositoryVerifyStateArgs>(&sent->command);
  ASSERT_NE(verify, nullptr);
  EXPECT_TRUE(verify->heal);
}

// Nothing listens and no program is named, so the call ends without starting one or waiting.
TEST_F(ServiceCall, NoExecutableIsUnavailable) {
  ServiceEvents seen;
  EXPECT_EQ(flush(seen), 32);
  EXPECT_EQ(seen.completed, 32);
  EXPECT_EQ(seen.completed_message,
            "Vorn service unavailable: no service executable set; set one under [service] executable in the global "
            "config, or in VORN_SERVICE_EXECUTABLE");
}

// The wait does not stop when the exit is seen: attempts go on for two more seconds, and the
// message then reports the status from the query that reaped the child.
TEST_F(ServiceCall, AServiceThatExitsAtOnceEndsTheWait) {
  const fs::path exe = dir_ / "exits.sh";
  {
    // The script is closed before the call, since the kernel refuses to execute a file that is
    // still open for writing.
    std::FILE* f = std::fopen(exe.c_str(), "w");
    std::fputs("#!/bin/sh\nexit 7\n", f);
    std::fclose(f);
    ::chmod(exe.c_str(), 0755);
  }
  env_.set("VORN_SERVICE_EXECUTABLE", exe.string());
  ServiceEvents seen;
  EXPECT_EQ(flush(seen), 32);
  EXPECT_NE(seen.completed_message.find("the service started here exited with exit status: 7"), std::string::npos)
      << seen.completed_message;
  // The elapsed time varies from run to run, so the match stops before the number.
  EXPECT_NE(seen.completed_message.find("none accepted a connection in "), std::string::npos);
}

// A service that starts but never listens has ten seconds on the toolkit
// clock; the wait naps 20 ms between attempts and then gives up with the
// service still running (it is never killed by the client).
TEST_F(ServiceCall, AServiceThatNeverListensIsGivenTenSeconds) {
  const fs::path exe = dir_ / "silent.sh";
  const fs::path pid_file = dir_ / "silent.pid";
  {
    std::FILE* f = std::fopen(exe.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // exec keeps the shell's process id, so the number written from $$ is also the pid of the
    // sleeping process, the client's direct child.
    std::fprintf(f, "#!/bin/sh\necho $$ > '%s'\nexec sleep 600\n", pid_file.c_str());
    std::fclose(f);
    ::chmod(exe.c_str(), 0755);
  }
  env_.set("VORN_SERVICE_EXECUTABLE", exe.string());
  // The client's naps and deadlines follow this clock, so the ten seconds need not really pass.
  pa::ManualClock clock;
  pa::ClockOverride use(clock);
  ServiceEvents seen;
  int32_t code = 0;
  // The call blocks until the clock is moved, so it needs a thread of its own.
  std::thread caller([&] { code = flush(seen); });
  // The client takes its start time before its first nap, so once it sleeps the ten seconds are
  // being counted. Advancing earlier would move the start too and leave the deadline ahead.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(60)));
  ASSERT_TRUE(clock.next_deadline());
  EXPECT_EQ(*clock.next_deadline() - clock.now(), std::chrono::milliseconds(20));
  // This one jump wakes the nap. The next attempt finds no listener, and the time is now exactly
  // the start plus ten seconds, which no longer counts as before the deadline.
  clock.advance(std::chrono::seconds(10));
  caller.join();
  EXPECT_EQ(code, 32);
  EXPECT_EQ(seen.completed, 32);
  EXPECT_EQ(seen.completed_message,
            "Vorn service unavailable: none accepted a connection in 10.0 seconds; the service started here is "
            "still running");

  // The client left it running; this test started it, so it ends it.
  long pid = 0;
  // Little real time has passed, so the script may not have written its pid yet. A file without a
  // number leaves pid at 0 and is read again.
  test_support::eventually(
      [&] {
        std::FILE* f = std::fopen(pid_file.c_str(), "r");
        if (f != nullptr) {
          if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
          std::fclose(f);
        }
        return pid > 0;
      },
      std::chrono::seconds(30));
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing; it only reports whether the process exists and may be signalled.
  EXPECT_EQ(::kill(pid_t(pid), 0), 0) << "the service should still run";
  ::kill(pid_t(pid), SIGKILL);
  // The service is a child of this process, so after the kill it has to be waited for or it would
  // stay a zombie.
  int status = 0;
  ::waitpid(pid_t(pid), &status, 0);
}

// The folder must be this user's alone; nothing at a refused address hears a byte.
TEST_F(ServiceCall, HostileFoldersAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"mode 0755", [](const fs::path& folder) { ::chmod(folder.c_str(), 0755); }},
      {"another owner", [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }},
      {"a symbolic link",
       [this](const fs::path& folder) {
         // The link leads to the intact folder with a live socket in it; the check looks at the
         // link itself and refuses that.
         const fs::path real = dir_ / "elsewhere";
         fs::rename(folder, real);
         fs::create_directory_symlink(real, folder);
       }},
  };
  if (::getuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  for (const auto& c : cases) {
    process::testing::reset_service_decision();
    // A folder left at this name would get in the way of the rename in the link row.
    fs::remove_all(dir_ / "elsewhere");
    ServiceEvents seen;
    int32_t code = 0;
    bool heard = false;
    {
      // The service thread writes `heard`; it is read after the block, when the destructor has
      // joined that thread.
      OneShotService service([&heard](const process::UdsStream&) { heard = true; });
      // The listener is already up in a proper folder, so the spoiled folder alone can cause the
      // refusal.
      c.spoil(process::socket_folder());
      code = flush(seen);
    }
    // For a link this removes the link and not its target. The next row then begins with a new
    // folder.
    fs::remove_all(process::socket_folder());
    EXPECT_EQ(code, 32) << c.name;
    EXPECT_FALSE(heard) << c.name;
    EXPECT_NE(seen.completed_message.find("refusing the service socket folder"), std::string::npos)
        << c.name << ": " << seen.completed_message;
  }
}

TEST_F(ServiceCall, APeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "a listener of another user needs root";
  fs::create_directories(process::socket_folder());
  ::chmod(process::socket_folder().c_str(), 0700);
  const std::string path = process::socket_path().string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  // The child's byte says that listen() is done. A connection tried earlier would fail, which the
  // client takes for no service at all, and another message would come back.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The listening socket carries the credentials of the process that called
  // listen(): a child that has become user 65534 first.
  const pid_t child = ::fork();
  // The child leaves through _exit(), so it does not run on into the rest of the test program.
  if (child == 0) {
    // The group changes first, because a process that has given up root may no longer change its
    // group.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(1);
    if (::listen(listener, 4) != 0) ::_exit(2);
    char b = 1;
    (void)!::write(ready[1], &b, 1);
    const int fd = ::accept(listener, nullptr, nullptr);
    char got = 0;
    // Exit 3 when the client sent a byte.
    ::_exit(fd >= 0 && ::read(fd, &got, 1) > 0 ? 3 : 0);
  }
  char b = 0;
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ServiceEvents seen;
  EXPECT_EQ(flush(seen), 32);
  EXPECT_NE(seen.completed_message.find("refusing the Vorn service at " + path + ": it runs as user 65534, not 0"),
            std::string::npos)
      << seen.completed_message;
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // Zero means that the client closed the connection without sending a byte.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(listener);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(ServiceSelection, TheSwitchAndTheSocketName) {
  struct UseCase {
    std::optional<std::string> value;
    bool fallback;
    bool want;
  };
  // Unset and blank values take the fallback. Of the rest, 0, false, no and off give false in any
  // letter case, and other words, even maybe, give true.
  const UseCase uses[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {"", true, true},       {"   ", false, false},
      {"  OFF ", true, false},    {"False", true, false},       {"no", true, false},    {"0", true, false},
      {"1", false, true},         {"yes", false, true},         {"maybe", false, true},
  };
  for (const auto& u : uses) {
    test_support::EnvOverride env("VORN_USE_SERVICE", u.value);
    EXPECT_EQ(process::decide_use_service(u.fallback), u.want) << u.value.value_or("<unset>");
  }
  struct NameCase {
    std::optional<std::string> value;
    std::string want;
  };
  // A value that is not a single file name gives the default, so the variable cannot move the
  // socket out of its folder.
  const NameCase names[] = {
      {std::nullopt, "vorn_service"}, {"  ", "vorn_service"},   {".", "vorn_service"}, {"..", "vorn_service"},
      {"a/b", "vorn_service"},        {"a\\b", "vorn_service"}, {" mine ", "mine"},
  };
  for (const auto& n : names) EXPECT_EQ(process::socket_name_from(n.value), n.want) << n.value.value_or("<unset>");

  // An empty XDG_RUNTIME_DIR counts as unset, so with no TMPDIR the folder lands under /tmp.
  test_support::EnvOverride env;
  env.set("XDG_RUNTIME_DIR", "").set("TMPDIR", std::nullopt);
  EXPECT_EQ(process::socket_folder(), fs::path("/tmp") / ("vorn-" + std::to_string(::getuid())));

  // A blank environment value gives way to the config value, which is trimmed. A non-blank one
  // wins and keeps even its leading space.
  auto blank_env = process::resolve_service_executable("  ", " /opt/svc ");
  ASSERT_TRUE(blank_env);
  EXPECT_EQ(*blank_env, "/opt/svc");
  auto from_env = process::resolve_service_executable(" /bin/x", "/opt/svc");
  ASSERT_TRUE(from_env);
  EXPECT_EQ(*from_env, " /bin/x");
}

// The second answer must repeat the first although the variable has changed from off to 1. The
// last reset keeps that answer from later tests.
TEST(ServiceSelection, TheDecisionIsTakenOnce) {
  test_support::TempDir dir;
  test_support::EnvOverride env;
  env.set("VORN_GLOBAL_PATH", dir.path().string()).set("VORN_USE_SERVICE", "off");
  process::testing::reset_service_decision();
  auto first = vorn_base::runtime::runtime().block_on(process::service_in_use());
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  env.set("VORN_USE_SERVICE", "1");
  auto second = vorn_base::runtime::runtime().block_on(process::service_in_use());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  process::testing::reset_service_decision();
}

// The config first turns the service on, which shows that the file is read; the false answers that
// follow then come from run_commands_in_process().
TEST(ServiceSelection, AProgramThatRunsItsCommandsInProcessIgnoresTheSwitches) {
  test_support::TempDir dir;
  std::filesystem::create_directories(dir / "config");
  std::ofstream(dir / "config" / "config.toml") << "[service]\nuse_automatically = true\n";
  test_support::EnvOverride env;
  env.set("VORN_GLOBAL_PATH", dir.path().string()).set("VORN_USE_SERVICE", std::nullopt);
  process::testing::reset_service_decision();
  auto configured = vorn_base::runtime::runtime().block_on(process::service_in_use());
  ASSERT_TRUE(configured);
  EXPECT_TRUE(*configured);
  for (const std::optional<std::string>& switch_value :
       {std::optional<std::string>(), std::optional<std::string>("1")}) {
    env.set("VORN_USE_SERVICE", switch_value);
    process::testing::reset_service_decision();
    // This has to follow the reset, which would wipe the forced answer.
    process::run_commands_in_process();
    auto decided = vorn_base::runtime::runtime().block_on(process::service_in_use());
    ASSERT_TRUE(decided);
    EXPECT_FALSE(*decided) << switch_value.value_or("unset");
  }
  process::testing::reset_service_decision();
}

}  // namespace
