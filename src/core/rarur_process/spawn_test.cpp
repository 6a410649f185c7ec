/*
 * Checks the spawn sequence from environment validation to the registry's state, and the process
 * handle against a real child. The sequence tests share a fixture whose backend is a fake, so a
 * started "process" is only an object that records how it was treated; what reached the backend
 * and what the registry still holds are the evidence. The last test starts the fake agent program
 * through `start_child` and watches it through a recording sink, which the runtime's threads fill
 * while the test thread polls it under a mutex.
 */
#include "src/core/rarur_process/spawn.h"

#include <gtest/gtest.h>

#include "src/core/rarur_process/registry_test_support.h"
#include "tests/support/eventually.h"

namespace app_lib::core::rarur_process::spawn {
namespace {

namespace pa = platform::async;
using registry::testing::FakeClock;
using registry::testing::FakeProcess;
using registry::testing::RecordingTelemetry;

// Runs each limit at its edge, one case just inside and one just outside, so an off-by-one in
// `validate_env` shows up under the case's name.
TEST(SpawnEnvironment, AppliesTheRules) {
  // Adds the home entry to each case, so the one fault under test decides the result. That entry
  // counts towards the limit: 255 generated keys plus RARUR_HOME make 256, and EXTRA makes 257.
  auto with = [](std::map<std::string, std::string> extra) {
    extra.emplace("RARUR_HOME", "/h");
    return extra;
  };
  std::map<std::string, std::string> many;
  for (int i = 0; i < 255; ++i) many["K" + std::to_string(i)] = "v";
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    bool ok;
  };
  // The NUL case passes an explicit length of 3, because a string built from the bare literal
  // would end at "a" and be valid. The last two cases show that keys are compared without regard
  // to case, and that two spellings of the turn id collide before either is dropped.
  const std::vector<Case> cases = {
      {"256 entries", with(many), true},
      {"257 entries",
       [&] {
         auto m = with(many);
         m["EXTRA"] = "v";
         return m;
       }(),
       false},
      {"key of 256 bytes", with({{std::string(256, 'K'), "v"}}), true},
      {"key of 257 bytes", with({{std::string(257, 'K'), "v"}}), false},
      {"empty key", with({{"", "v"}}), false},
      {"key starting with a digit", with({{"1A", "v"}}), false},
      {"key with a hyphen", with({{"A-B", "v"}}), false},
      {"key with a blank", with({{"A B", "v"}}), false},
      {"key starting with an underscore", with({{"_a1", "v"}}), true},
      {"value of 65536 bytes", with({{"V", std::string(65536, 'v')}}), true},
      {"value of 65537 bytes", with({{"V", std::string(65537, 'v')}}), false},
      {"value with a NUL", with({{"V", std::string("a\0b", 3)}}), false},
      {"Path and PATH", with({{"Path", "a"}, {"PATH", "b"}}), false},
      {"two spellings of the turn id", with({{"QUORREL_RARUR_TURN_ID", "a"}, {"quorrel_rarur_turn_id", "b"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_env(c.env).has_value(), c.ok) << c.name;
  // The mixed-case key passes validation but is left out of the result, so only RARUR_HOME
  // remains.
  auto dropped = validate_env(with({{"Quorrel_Rarur_Turn_Id", "mine"}}));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->size(), 1u);
}

TEST(SpawnEnvironment, OnlyTheAllowListComesFromTheApplication) {
  // HOME is in the application's environment but not in the result, LANG is carried over, and PATH
  // takes the caller's value. The expected vector also fixes the order, by name.
  auto env = child_environment({{"PATH", "/agent"}, {"RARUR_HOME", "/h"}},
                               {{"PATH", "/usr/bin"}, {"HOME", "/home/me"}, {"LANG", "C"}});
  EXPECT_EQ(env, (std::vector<std::string>{"LANG=C", "PATH=/agent", "RARUR_HOME=/h"}));
  auto key = new_process_key();
  EXPECT_TRUE(key.starts_with("~rp."));
  // 4 characters of prefix and 32 hex digits make 36.
  EXPECT_EQ(key.size(), 36u);
  EXPECT_NE(key, new_process_key());
}

// Stands in for the operating system and the broker. It records each spec it is asked to start,
// always refuses the listener and authorises each launch with the same session and ticket, so a
// test can tell from `specs` how far a spawn got.
class FakeBackend final : public SpawnBackend {
 public:
  std::optional<std::filesystem::path> program() override { return std::filesystem::path("/agent"); }
  boost::asio::awaitable<std::expected<std::shared_ptr<ProcessControl>, std::string>> spawn(SpawnSpec spec) override {
    specs.push_back(spec);
    // The spec is already stored here, so the first process gets pid 501, the second 502.
    auto p = std::make_shared<FakeProcess>(500 + static_cast<std::uint32_t>(specs.size()));
    started.push_back(p);
    co_return std::shared_ptr<ProcessControl>(p);
  }
  std::expected<std::unique_ptr<registry::ListenerHandle>, std::string> start_listener(ListenerStartRequest) override {
    return std::unexpected(std::string("listener_runtime_unavailable"));
  }
  boost::asio::awaitable<std::optional<registry::PidfileEntry>> identity(std::uint32_t) override {
    co_return std::nullopt;
  }
  std::expected<LaunchAuthorisation, std::string> begin_launch() override {
    return LaunchAuthorisation{{{"alice", "s1"}, 1}, "1.ticket"};
  }
  std::vector<SpawnSpec> specs;
  std::vector<std::shared_ptr<FakeProcess>> started;
};

// A registry on a two-thread runtime with a fixed session, a fake clock and recorded telemetry.
// The session matches the one the fake backend authorises.
class SpawnSequence : public ::testing::Test {
 protected:
  SpawnSequence() : rt(pa::Runtime::create({.name = "spawn-test", .worker_threads = 2}).value()) {
    registry::RegistryDeps deps;
    deps.clock = std::make_shared<FakeClock>();
    deps.current_session = [] { return std::optional(registry::CommittedSession{{"alice", "s1"}, 1}); };
    deps.payload_wall_live = [](std::string_view) { return false; };
    deps.rollout_stat = [](const std::string&) { return std::optional(registry::RolloutStat{1, 2}); };
    deps.telemetry = std::make_shared<RecordingTelemetry>();
    deps.runtime = rt.handle();
    reg = registry::RarurProcessRegistry::create(std::move(deps), registry::FlagSource::EnvOn);
  }
  std::expected<SpawnSuccess, std::string> spawn(std::map<std::string, std::string> env,
                                                 std::optional<nlohmann::json> token = std::nullopt,
                                                 std::optional<std::string> epoch = std::nullopt) {
    // Blocks the test thread until the sequence ends. The runtime wraps the sequence's own result
    // in one of its own, hence the dereference before the move.
    auto r = rt.handle().block_on(spawn_retained(reg, backend, std::move(env), std::move(token), std::move(epoch)));
    return std::move(*r);
  }
  // Declared first and so destroyed last: the registry below holds a handle to this runtime.
  pa::Runtime rt;
  std::shared_ptr<registry::RarurProcessRegistry> reg;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
};

TEST_F(SpawnSequence, StartsTheAgentWithItsKeyAndHoldsOneSlot) {
  // A "." component in the home path is accepted, while the ".." in the refusals test is not. The
  // caller's turn id must not reach the child; the process key takes its place.
  auto first = spawn({{"RARUR_HOME", "/h/./x"}, {"QUORREL_RARUR_TURN_ID", "mine"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->launch, "1.ticket");
  ASSERT_EQ(backend->specs.size(), 1u);
  EXPECT_EQ(backend->specs[0].args, (std::vector<std::string>{"app-server", "--listen", "stdio://"}));
  EXPECT_EQ(backend->specs[0].env.at("QUORREL_RARUR_TURN_ID"), first->process_key);
  // A live process that is not idle keeps the slot.
  EXPECT_EQ(spawn({{"RARUR_HOME", "/h"}}).error(), "slot_busy");
}

TEST_F(SpawnSequence, RefusalsAreCodes) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> cases = {
      {{}, "missing_rarur_home"},
      {{{"rarur_home", "/h"}}, "invalid_rarur_home"},
      {{{"RARUR_HOME", "relative"}}, "invalid_rarur_home"},
      {{{"RARUR_HOME", ""}}, "invalid_rarur_home"},
      {{{"RARUR_HOME", "/a/../b"}}, "invalid_rarur_home"},
      {{{"RARUR_HOME", "/h"}, {"A-B", "x"}}, "invalid_env"},
  };
  // A lower-case `rarur_home` counts as invalid rather than missing, and an epoch given as an
  // empty string is refused although an absent one is fine.
  for (const auto& [env, reason] : cases) EXPECT_EQ(spawn(env).error(), reason);
  EXPECT_EQ(spawn({{"RARUR_HOME", "/h"}}, std::nullopt, "").error(), "invalid_epoch");
  // None of the refusals above got as far as starting a process. They also left the slot free, or
  // the next spawn would end in "slot_busy" instead of reaching the listener.
  EXPECT_TRUE(backend->specs.empty());
  // A listener that cannot start stops the process it was for.
  auto refused = spawn({{"RARUR_HOME", "/h"}}, nlohmann::json{{"command", "tok"}});
  // The backend's own error text follows the code after a colon.
  EXPECT_EQ(refused.error(), "listener_failed:listener_runtime_unavailable");
  ASSERT_EQ(backend->started.size(), 1u);
  EXPECT_EQ(backend->started[0]->kills, 1);
  EXPECT_EQ(reg->len(), 0u);
}

TEST_F(SpawnSequence, ASpawnEvictsTheIdleProcessesEvenWhenItThenFails) {
  std::vector<std::shared_ptr<FakeProcess>> idle;
  for (std::string key : {"a", "b"}) {
    auto p = std::make_shared<FakeProcess>(key == "a" ? 1 : 2);
    // Registers directly instead of through a spawn, since the single slot would not let two
    // processes in one after the other. A result that tests false means the registration was
    // accepted.
    auto registering =
        reg->register_process(registry::Registration{key, {{"alice", "s1"}, 1}, p, nullptr, std::nullopt});
    ASSERT_FALSE(*rt.handle().block_on(std::move(registering)));
    // The registry's inner state is touched under its lock, which is released at the end of each
    // round, before the spawn below needs the registry.
    auto lock = reg->lock_guard();
    reg->inner().entries.at(key).transition(registry::Phase::Idle, {});
    idle.push_back(p);
  }
  // The environment is invalid, yet both idle processes are gone afterwards: eviction comes before
  // validation in the sequence.
  EXPECT_EQ(spawn({{"RARUR_HOME", "/h"}, {"A-B", "x"}}).error(), "invalid_env");
  for (const auto& p : idle) EXPECT_EQ(p->reason(), "spawn_evict");
  EXPECT_EQ(reg->len(), 0u);
}

// Collects what the process handle reports. The callbacks run off the test thread, so each access
// that may race with them takes `mu`.
class RecordingSink final : public StdioSink {
 public:
  void stdout_chunk(std::vector<std::uint8_t> bytes) override {
    std::lock_guard lock(mu);
    out.append(bytes.begin(), bytes.end());
  }
  void stderr_chunk(std::vector<std::uint8_t>) override {}
  void terminated(const ExitInfo& exit, const std::optional<std::string>& reason) override {
    // Exit and reason are stored under one lock, so a reader that has seen `ended` set will find
    // the matching reason too.
    std::lock_guard lock(mu);
    ended = exit;
    kill_reason = reason;
  }
  std::mutex mu;
  std::string out;
  std::optional<ExitInfo> ended;
  std::optional<std::string> kill_reason;
};

TEST(OsProcess, StdinFailsOnceThenStaysClosedAndTheFirstReasonWins) {
  auto rt = pa::Runtime::create({.name = "os-process-test", .worker_threads = 2}).value();
  auto child = platform::facts::start_child(
      {.program = QUORREL_FAKE_RARUR_AGENT_PATH,
       .args = {"app-server", "--listen", "stdio://"},
       .env = {R"(FAKE_RARUR_SCRIPT=[{"ignore_eof":true},{"close_stdin":true},{"echo":"closed"}])"}});
  ASSERT_TRUE(child) << child.error();
  auto sink = std::make_shared<RecordingSink>();
  auto process = spawn_os_process(std::move(*child), sink, rt.handle());
  // The script echoes only after closing its standard input, so this output shows the pipe's
  // reading end is gone. Writing earlier could still succeed and make the next check flaky.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->out.find("closed\n") != std::string::npos;
  }));
  // The first write meets the broken pipe and reports the failure; the second is refused as
  // already closed.
  auto first = rt.handle().block_on(process->write_stdin({'h', 'i'}));
  EXPECT_EQ(first->error(), "stdin_write_failed");
  auto second = rt.handle().block_on(process->write_stdin({'h', 'i'}));
  EXPECT_EQ(second->error(), "stdin_closed");
  EXPECT_GT(process->output_events(), 0u);
  process->note_kill_reason("first");
  process->note_kill_reason("second");
  process->kill();
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(sink->mu);
    return sink->ended.has_value();
  }));
  EXPECT_EQ(sink->kill_reason, "first");
  // SIGTERM rather than SIGKILL shows that the child ended at the first signal.
  EXPECT_EQ(sink->ended->signal, SIGTERM);
  EXPECT_EQ(process->kill(), 0u);  // already ended: nothing is signalled
}

}  // namespace
}  // namespace app_lib::core::rarur_process::spawn
