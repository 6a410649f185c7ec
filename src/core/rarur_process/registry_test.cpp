/*
 * Runs a real registry against a fake clock, fake processes and recorded telemetry, and checks its
 * phase rules, its time and memory limits and the reason given for each kill. The fixture tests
 * build a registry with make(), register processes with add(), and move them through public calls
 * or set_phase(). The registry's callbacks read the fixture's session, walls and rollouts when
 * called, so a test changes the surroundings by assigning those members. Coroutines run to their
 * end through run(), while background kills and exit watchers are awaited with eventually().
 * Results are read from the fake process's reason, the entry's phase and the captured telemetry.
 */
#include "src/core/rarur_process/registry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "src/core/rarur_process/registry_test_support.h"
#include "tests/support/eventually.h"

namespace app_lib::core::rarur_process::registry {
namespace {

namespace pa = platform::async;
using testing::FakeClock;
using testing::FakeProcess;
using testing::RecordingTelemetry;

// The first string is also the account name that the flag tests pass to apply_server_flag.
const SessionIdentity kAlice{"alice", "s1"};
const SessionIdentity kBob{"bob", "s2"};

class Registry : public ::testing::Test {
 protected:
  // With two workers, background tasks can go on while the test thread blocks in run().
  Registry() : rt(pa::Runtime::create({.name = "registry-test", .worker_threads = 2}).value()) {}

  // Replaces the fixture's registry, so loops call it for a clean table in each case. The clock,
  // session, walls and rollouts carry over, and the fake clock is not reset. The pidfile and
  // remembered flag stay null, as without a data folder. EnvOn means retention is on without any
  // server value.
  std::shared_ptr<RarurProcessRegistry> make(FlagSource source = FlagSource::EnvOn) {
    RegistryDeps deps;
    deps.clock = clock;
    // The callbacks capture the fixture itself, so they see later changes to its members, and the
    // registry must not use them after the fixture is gone.
    deps.current_session = [this]() { return session; };
    deps.payload_wall_live = [this](std::string_view key) { return walls.contains(std::string(key)); };
    deps.rollout_stat = [this](const std::string& path) -> std::optional<RolloutStat> {
      auto it = rollouts.find(path);
      if (it == rollouts.end()) return std::nullopt;
      return it->second;
    };
    // The recorder is shared at this moment. A test that wants a new one must assign telemetry
    // before calling make().
    deps.telemetry = telemetry;
    deps.runtime = rt.handle();
    registry = RarurProcessRegistry::create(std::move(deps), source);
    return registry;
  }

  // Blocks until the coroutine has finished. Never call it while holding lock_guard(): the
  // registry's methods take the same non-recursive mutex and would wait for ever.
  template <typename T>
  T run(boost::asio::awaitable<T> body) {
    auto r = rt.handle().block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  void run_void(boost::asio::awaitable<void> body) { ASSERT_TRUE(rt.handle().block_on(std::move(body)).has_value()); }

  // Registers a process under the key, launched by `launch`.
  std::shared_ptr<FakeProcess> add(const std::string& key, const SessionIdentity& launch = kAlice,
                                   std::uint64_t generation = 1) {
    // Pids start at 101 and are not reused within a test, even across several make() calls.
    auto p = std::make_shared<FakeProcess>(++next_pid);
    auto refused = run(registry->register_process(Registration{key, {launch, generation}, p, nullptr, std::nullopt}));
    // The streamed message is evaluated only when the expectation fails, so an empty optional is
    // not dereferenced.
    EXPECT_FALSE(refused) << *refused;
    // Keeps the fake alive after the registry has dropped its entry, so the kill reason can still
    // be read.
    processes[key] = p;
    return p;
  }
  // None means the entry has left the table, which is how the tests observe a removal.
  std::optional<Phase> phase(const std::string& key) {
    auto lock = registry->lock_guard();
    auto it = registry->inner().entries.find(key);
    if (it == registry->inner().entries.end()) return std::nullopt;
    return it->second.phase;
  }
  // Skips the checks of the public calls, so the entry gets a phase without the thread key,
  // rollout or turn count that a real path would leave. An unknown key throws from at().
  void set_phase(const std::string& key, Phase p) {
    auto lock = registry->lock_guard();
    registry->inner().entries.at(key).transition(p, clock->stamp());
  }
  // Binds, unbinds and checks the process in, so that it is Idle.
  void make_idle(const std::string& key, const std::string& thread = "thread-1") {
    // The order matters: check-in refuses a process that is still bound with "not_unbound", and
    // the unbind also counts the one completed turn that check-out later reports.
    ASSERT_TRUE(run(registry->bind_turn(key, "turn-" + key)).ok);
    ASSERT_TRUE(registry->unbind_turn(key));
    // Must be in place before check-in, which ties the process to this rollout. A later check-out
    // compares against it, here with creation time 20.
    rollouts["/r/" + key] = RolloutStat{10, 20};
    auto in = run(registry->checkin(CheckinRequest{key, thread, {true, std::nullopt}, "/r/" + key}));
    ASSERT_TRUE(in.retain) << in.reason;
  }
  // Returns the details of the events with this name. Reading does not use them up, so a test may
  // ask repeatedly.
  std::vector<std::string> captured(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, d] : telemetry->taken()) {
      if (n == name) out.push_back(d);
    }
    return out;
  }

  // Declared first and therefore destroyed last, after the registry and the processes that its
  // tasks work on.
  pa::Runtime rt;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingTelemetry> telemetry = std::make_shared<RecordingTelemetry>();
  // Matches the default launch in add(), so processes pass the session checks unless a test
  // changes one side.
  std::optional<CommittedSession> session = CommittedSession{kAlice, 1};
  std::set<std::string> walls;
  std::map<std::string, RolloutStat> rollouts;
  std::shared_ptr<RarurProcessRegistry> registry;
  std::map<std::string, std::shared_ptr<FakeProcess>> processes;
  std::uint32_t next_pid = 100;
};

TEST(RegistryWords, HashesAndTokens) {
  EXPECT_EQ(diagnostic_hash("abc"), "ba7816bf8f01");
  for (std::string_view ok : {"a", "A-1.b:c_d"}) EXPECT_TRUE(is_safe_token(ok, 128)) << ok;
  // The check works on bytes, so the non-ASCII letter fails on its encoded bytes.
  for (std::string_view bad : {"", "a b", "ä", "a/b"}) EXPECT_FALSE(is_safe_token(bad, 128)) << bad;
  EXPECT_FALSE(is_safe_token(std::string(129, 'a'), 128));
  EXPECT_EQ(sanitize_reason("user_cancel", "client_kill"), "user_cancel");
  EXPECT_EQ(sanitize_reason("User Cancel", "client_kill"), "client_kill");
  // One byte past the limit of 64; the whole reason is replaced, not cut short.
  EXPECT_EQ(sanitize_reason(std::string(65, 'a'), "client_kill"), "client_kill");
  // A single dot is allowed. Only a component that is exactly ".." is refused, also at the end of
  // the path.
  EXPECT_TRUE(is_absolute_without_parent_dirs("/a/./b"));
  for (std::string_view bad : {"", "rel", "/a/../b", "/.."}) EXPECT_FALSE(is_absolute_without_parent_dirs(bad)) << bad;
}

TEST(RegistryWords, RetiredKeysAreForgottenInOneGo) {
  Inner inner;
  // Fills the set to kRetiredLimit. The next key empties it before being added, so the set stays
  // bounded but every earlier key is forgotten at once, not just the oldest.
  for (int i = 0; i < 4096; ++i) inner.retire("k" + std::to_string(i));
  inner.retire("next");
  EXPECT_EQ(inner.retired, (std::set<std::string>{"next"}));
}

struct ReapCase {
  std::string name;
  Phase phase;
  std::uint64_t awake_ms;  // time awake after the last transition
  std::uint64_t slept_ms;  // time asleep after it
  bool awaiting;
  std::optional<std::string> killed;
};

TEST_F(Registry, TheReaperKillsAtItsLimitsAndNotBefore) {
  // Age limits kill on equality, but sleep must exceed its limit: 30'000 ms asleep survives and
  // 30'001 does not. The day-long bound rows await input because the one-hour rule would otherwise
  // kill first. In the mixed idle row, 809'999 ms awake plus 30'001 asleep is 840'000, below the
  // idle limit of 900'000, so only the sleep rule can apply.
  const std::vector<ReapCase> cases = {
      {"bound, just under a day", Phase::Bound, 86'399'999, 0, true, std::nullopt},
      {"bound, a day", Phase::Bound, 86'400'000, 0, true, "bound_max_age"},
      {"bound, an hour quiet", Phase::Bound, 3'600'000, 0, false, "bound_without_request"},
      {"bound, an hour quiet but awaiting input", Phase::Bound, 3'600'000, 0, true, std::nullopt},
      {"bound, just under an hour quiet", Phase::Bound, 3'599'999, 0, false, std::nullopt},
      {"idle, 15 minutes", Phase::Idle, 900'000, 0, false, "idle_ttl"},
      {"idle, just under 15 minutes", Phase::Idle, 899'999, 0, false, std::nullopt},
      {"idle, 14 minutes of which 30.001 s asleep", Phase::Idle, 840'000 - 30'001, 30'001, false, "system_sleep"},
      {"idle, 30 s asleep", Phase::Idle, 100'000, 30'000, false, std::nullopt},
      {"spawned, 2 minutes", Phase::Spawned, 120'000, 0, false, "unbound_ttl"},
      {"unbound, just under 2 minutes", Phase::Unbound, 119'999, 0, false, std::nullopt},
      {"checked out, 2 minutes", Phase::CheckedOut, 120'000, 0, false, "unbound_ttl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    ASSERT_FALSE(run(registry->heartbeat("e1")));
    auto p = add("k");
    set_phase("k", c.phase);
    {
      // The block releases the lock before the heartbeat and the reaper pass, which need the same
      // mutex.
      auto lock = registry->lock_guard();
      registry->inner().entries.at("k").awaiting_input = c.awaiting;
    }
    clock->advance(c.awake_ms);
    clock->sleep(c.slept_ms);
    ASSERT_FALSE(run(registry->heartbeat("e1")));  // keeps the web interface fresh
    run_void(registry->reap_once());
    EXPECT_EQ(p->reason(), c.killed);
    // A kill also removes the entry, and a survivor keeps it.
    EXPECT_EQ(phase("k").has_value(), !c.killed.has_value());
  }
}

TEST_F(Registry, TheReaperKeepsItsThirtySecondBeatWhenAPassRunsLong) {
  using namespace std::chrono_literals;
  // This clock drives the runtime's timers, while the fixture's clock supplies the ages the
  // registry judges. They move separately, and the override must be active before the reaper
  // starts.
  pa::ManualClock manual;
  pa::ClockOverride use(manual);
  make();
  auto stuck = add("k");
  stuck->ignores_kill = true;  // its kill waits out the whole exit confirmation
  clock->advance(120'000);     // the first pass kills it
  const auto start = manual.now();
  auto reaper = registry->start_reaper();
  // Waits until the exit confirmation has set its 5 s timer. Advancing earlier could move time
  // before that timer exists, and its deadline would then lie later.
  ASSERT_TRUE(manual.wait_for_deadline(start + 5s, start + 5s));
  manual.advance(5s);
  // The next pass is due 30 s after the first one began, not 30 s after it ended.
  auto next = manual.wait_for_deadline(start + 6s, start + 60s);
  ASSERT_TRUE(next);
  // The pass began at 0 s and ended at 5 s. A beat counted from its end would give 35 s, which the
  // search window admits and this check rejects.
  EXPECT_EQ(*next - start, std::chrono::duration_cast<pa::Duration>(30s));
  // Only the presence of a reason is checked, since 120 s without a heartbeat reaches both the
  // unbound and the heartbeat limit.
  EXPECT_TRUE(stuck->reason());
  EXPECT_EQ(captured("retained_process_kill_unconfirmed").size(), 1u);
  // The reaper repeats without end, so it is aborted and then joined before the manual clock and
  // its override leave scope.
  reaper.abort();
  (void)rt.handle().block_on(reaper.join());
}

TEST_F(Registry, ASilentWebInterfaceLosesEveryProcessButTheBoundOnes) {
  // No heartbeat is sent at all, and a process is still given the full 30 s. The unbound limit of
  // 120 s is far off, so it cannot be the cause of the kill.
  for (std::uint64_t silent : {29'999u, 30'000u}) {
    SCOPED_TRACE(silent);
    make();
    auto bound = add("b");
    set_phase("b", Phase::Bound);
    auto spawned = add("s");
    clock->advance(silent);
    run_void(registry->reap_once());
    EXPECT_EQ(spawned->reason(), silent >= 30'000 ? std::optional<std::string>("heartbeat_stale") : std::nullopt);
    EXPECT_FALSE(bound->reason());
  }
}

TEST_F(Registry, AWakeGivesTheWebInterfaceThirtySecondsFromTheWake) {
  make();
  ASSERT_FALSE(run(registry->heartbeat("e1")));
  auto p = add("k");
  // This pass records a tick. The next one can recognise the wake only by comparing with it:
  // 60'001 ms is just over kWakeGapMs.
  run_void(registry->reap_once());
  // The heartbeat is 60.001 s old, but the machine slept: the wake counts.
  clock->sleep(60'001);
  run_void(registry->reap_once());
  EXPECT_FALSE(p->reason());
  clock->advance(29'999);
  run_void(registry->reap_once());
  EXPECT_FALSE(p->reason());
  // Completes 30'000 ms since the wake. The process is then 90'001 ms old, still under the unbound
  // limit of 120'000, so the heartbeat rule alone decides.
  clock->advance(1);
  run_void(registry->reap_once());
  EXPECT_EQ(p->reason(), "heartbeat_stale");
}

TEST_F(Registry, AnIdleProcessOverTheMemoryCapIsKilledAndReported) {
  // The cap is 500 times 1'048'576 bytes. Exactly the cap is allowed; one byte more is killed, and
  // the report still says 500 because whole megabytes are given.
  for (std::uint64_t rss : {524'288'000u, 524'288'001u}) {
    SCOPED_TRACE(rss);
    // A new recorder lets each pass count its events from zero.
    telemetry = std::make_shared<RecordingTelemetry>();
    make();
    ASSERT_FALSE(run(registry->heartbeat("e1")));
    auto p = add("k");
    make_idle("k");
    p->rss = rss;
    run_void(registry->reap_once());
    const bool over = rss > 524'288'000u;
    EXPECT_EQ(p->reason(), over ? std::optional<std::string>("rss_cap") : std::nullopt);
    EXPECT_EQ(captured("retained_process_rss_cap").size(), over ? 1u : 0u);
    if (over) {
      EXPECT_NE(captured("retained_process_rss_cap")[0].find("rss_mb=500"), std::string::npos);
    }
  }
}

TEST_F(Registry, APinnedKillIsSkippedOnceTheEntryMovedOn) {
  make();
  add("k");
  make_idle("k");
  std::uint64_t pin = 0;
  {
    auto lock = registry->lock_guard();
    // The pin ties a planned kill to the entry's state at planning time. The check-out below
    // raises the count, so the plan no longer matches and execute() returns false without touching
    // the process.
    pin = registry->inner().entries.at("k").transitions;
  }
  rollouts["/r/k"] = RolloutStat{10, 20};
  ASSERT_TRUE(run(registry->checkout("k", "/r/k")).ok);
  EXPECT_FALSE(run(registry->execute(PlannedKill{pin, "k", "idle_ttl"})));
  EXPECT_EQ(phase("k"), Phase::CheckedOut);
  // A key with no entry counts as already exited, with nothing killed, so a caller can repeat a
  // kill without special handling.
  auto unknown = run(registry->kill("never", "client_kill"));
  EXPECT_EQ(unknown.killed_descendants, 0u);
  EXPECT_TRUE(unknown.exited);
}

TEST_F(Registry, CheckOutRefusesAtItsEdges) {
  struct Case {
    std::string name;
    std::uint64_t awake_ms;
    std::uint64_t slept_ms;
    std::optional<std::string> rollout;
    std::optional<RolloutStat> now_stat;
    std::string reason;
  };
  // No reaper pass runs here: check-out applies the idle and sleep limits itself, with the same
  // edges. The last row changes only the creation time, from 20 to 21, which marks another file at
  // the same path.
  const std::vector<Case> cases = {
      {"idle 899.999 s", 899'999, 0, "/r/k", RolloutStat{10, 20}, "checked_out"},
      {"idle 900 s", 900'000, 0, "/r/k", RolloutStat{10, 20}, "idle_ttl"},
      {"slept 30 s", 1'000, 30'000, "/r/k", RolloutStat{10, 20}, "checked_out"},
      {"slept 30.001 s", 1'000, 30'001, "/r/k", RolloutStat{10, 20}, "system_sleep"},
      {"no rollout given", 1'000, 0, std::nullopt, RolloutStat{10, 20}, "rollout_changed"},
      {"rollout born again", 1'000, 0, "/r/k", RolloutStat{10, 21}, "rollout_changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    auto p = add("k");
    make_idle("k");
    // Has to follow make_idle(), which writes its own value for this path.
    rollouts["/r/k"] = *c.now_stat;
    clock->advance(c.awake_ms);
    clock->sleep(c.slept_ms);
    auto out = run(registry->checkout("k", c.rollout));
    EXPECT_EQ(out.reason, c.reason);
    if (c.reason == "checked_out") {
      EXPECT_TRUE(out.ok);
      // One turn was bound and unbound before check-in, so the index is 1.
      EXPECT_EQ(out.retained_turn_index, 1u);
      EXPECT_EQ(phase("k"), Phase::CheckedOut);
    } else {
      // A refused check-out stops the process under the same reason and removes its entry, so the
      // caller has to start a new one.
      EXPECT_EQ(p->reason(), c.reason);
      EXPECT_FALSE(phase("k"));
    }
  }
  auto unknown = run(registry->checkout("nobody", std::nullopt));
  EXPECT_EQ(unknown.reason, "unknown_process");
  EXPECT_EQ(unknown.idle_gap_ms, 0u);
}

TEST_F(Registry, ASessionMismatchTripsRetentionForTheRun) {
  make();
  auto p = add("k", kAlice, 5);
  make_idle("k");
  auto other = add("other");
  // A newer generation under another identity is an ordinary account change. Here the launch has
  // generation 5 and the current session 4, an order such a change does not produce, so retention
  // is tripped.
  session = CommittedSession{kBob, 4};  // an older generation under another identity
  auto out = run(registry->checkout("k", "/r/k"));
  EXPECT_EQ(out.reason, "sub_mismatch");
  EXPECT_EQ(p->reason(), "auto_trip");
  // The trip reaches beyond the process that revealed the mismatch: this one was never bound.
  EXPECT_EQ(other->reason(), "auto_trip");
  EXPECT_EQ(registry->retention_refusal(), "auto_trip_sub_mismatch");
  EXPECT_EQ(captured("retained_process_auto_disabled").size(), 1u);
  auto late = std::make_shared<FakeProcess>(999);
  // This launch matches the current session, yet it is refused because retention stays disabled.
  // The registry also stops the refused process, so the caller is not left with a running one.
  EXPECT_EQ(run(registry->register_process(Registration{"late", {kBob, 4}, late, nullptr, std::nullopt})),
            "auto_trip_sub_mismatch");
  EXPECT_EQ(late->kills, 1);
}

TEST_F(Registry, CheckInDecidesAndEvictsTheOtherIdleProcess) {
  make();
  auto first = add("a");
  make_idle("a", "thread-a");
  auto second = add("b");
  // Puts the second check-in at a later time than the first.
  clock->advance(10);
  make_idle("b", "thread-b");
  // One idle process is kept: checking in "b" evicts "a", although the two belong to different
  // threads.
  EXPECT_EQ(first->reason(), "cap");
  EXPECT_EQ(phase("b"), Phase::Idle);

  struct Case {
    std::string name;
    std::string thread;
    bool retain;
    const char* client_reason;  // null: none given
    bool unbind;
    std::string reason;
  };
  // The rows that ask for retention are refused by the registry's own checks. The others show the
  // client's reason: kept when it is well formed, replaced by the default when it has capitals or
  // a space.
  const std::vector<Case> cases = {
      {"still bound", "t", true, nullptr, false, "not_unbound"},
      {"client reason kept", "t", false, "user_cancel", true, "user_cancel"},
      {"client reason replaced", "t", false, "User Cancel", true, "client_refused"},
      {"thread key with a slash", "a/b", true, nullptr, true, "invalid_thread_key"},
      {"thread key too long", std::string(257, 'a'), true, nullptr, true, "invalid_thread_key"},
      {"live payload wall", "walled", true, nullptr, true, "payload_wall"},
  };
  walls.insert("walled");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = add("c-" + c.name);
    ASSERT_TRUE(run(registry->bind_turn("c-" + c.name, "turn")).ok);
    if (c.unbind) registry->unbind_turn("c-" + c.name);
    rollouts["/r/c"] = RolloutStat{1, 2};
    ClientVerdict verdict{c.retain, c.client_reason ? std::optional<std::string>(c.client_reason) : std::nullopt};
    auto out = run(registry->checkin(CheckinRequest{"c-" + c.name, c.thread, verdict, "/r/c"}));
    EXPECT_FALSE(out.retain);
    EXPECT_EQ(out.reason, c.reason);
    // A refused check-in also stops the process, under the reason given to the client.
    EXPECT_EQ(p->reason(), c.reason);
  }
  auto gone = run(registry->checkin(CheckinRequest{"nobody", "t", {true, std::nullopt}, "/r/c"}));
  // Check-in reports a missing entry as "exited", where check-out says "unknown_process".
  EXPECT_EQ(gone.reason, "exited");
}

TEST_F(Registry, BindingCountsGenerationsAndRefusesWhatDoesNotFit) {
  make();
  add("k");
  auto first = run(registry->bind_turn("k", "turn-1"));
  EXPECT_EQ(first.generation, 1u);
  ASSERT_TRUE(registry->unbind_turn("k"));
  rollouts["/r/k"] = RolloutStat{1, 2};
  ASSERT_TRUE(run(registry->checkin(CheckinRequest{"k", "t", {true, std::nullopt}, "/r/k"})).retain);
  ASSERT_TRUE(run(registry->checkout("k", "/r/k")).ok);
  // The generation belongs to the process and survives the idle period, so a second turn can be
  // told from the first.
  EXPECT_EQ(run(registry->bind_turn("k", "turn-2")).generation, 2u);

  struct Case {
    std::string name;
    std::optional<Phase> phase;  // none: a fresh Spawned process
    std::string turn;
    bool signed_in;
    std::string reason;
  };
  // Each refusal also stops the process, so every row needs its own key.
  const std::vector<Case> cases = {
      {"idle", Phase::Idle, "t", true, "not_checked_out"},
      {"bound", Phase::Bound, "t", true, "already_bound"},
      {"turn id of 129 bytes", std::nullopt, std::string(129, 't'), true, "invalid_turn_id"},
      {"turn id starting with a dash", std::nullopt, "-t", true, "invalid_turn_id"},
      {"signed out", std::nullopt, "t", false, "no_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registration goes through even when signed out; it is the bind that refuses for lack of a
    // session.
    session = c.signed_in ? std::optional(CommittedSession{kAlice, 1}) : std::nullopt;
    auto p = add("b-" + c.name);
    if (c.phase) set_phase("b-" + c.name, *c.phase);
    auto out = run(registry->bind_turn("b-" + c.name, c.turn));
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(p->reason(), c.reason);
  }
  // Signed in again, so that "no_session" cannot hide the answer. A turn id of 128 bytes passes
  // the length check, since the reply concerns the unknown key and not the id.
  session = CommittedSession{kAlice, 1};
  EXPECT_EQ(run(registry->bind_turn("b-" + std::string(128, 'x'), std::string(128, 't'))).reason, "unknown_process");
}

TEST_F(Registry, WithRetentionOffAnUnknownBindAnswersFlagOff) {
  make(FlagSource::Server);
  // While retention is off, that reason takes precedence over "unknown_process".
  EXPECT_EQ(run(registry->bind_turn("nobody", "t")).reason, "flag_off");
  auto status = run(registry->heartbeat_status("e1"));
  EXPECT_FALSE(status.enabled);
  EXPECT_EQ(status.reason, "flag_off");
  auto lock = registry->lock_guard();
  // A status request refused by the flag leaves no heartbeat behind.
  EXPECT_FALSE(registry->inner().last_heartbeat);
}

TEST_F(Registry, UnbindAndAwaitingInputOnlyTouchBoundProcesses) {
  make();
  add("k");
  // True means the key is known, not that anything changed: a spawned process stays Spawned.
  EXPECT_TRUE(registry->unbind_turn("k"));
  EXPECT_EQ(phase("k"), Phase::Spawned);
  EXPECT_FALSE(registry->unbind_turn("nobody"));
  EXPECT_FALSE(registry->set_awaiting_input("k", true));
  ASSERT_TRUE(run(registry->bind_turn("k", "t")).ok);
  {
    auto lock = registry->lock_guard();
    // The next unbind would wrap the counter to 0. It has to stay at the maximum instead.
    registry->inner().entries.at("k").completed_turns = std::numeric_limits<std::uint32_t>::max();
  }
  EXPECT_TRUE(registry->set_awaiting_input("k", true));
  registry->unbind_turn("k");
  auto lock = registry->lock_guard();
  EXPECT_EQ(registry->inner().entries.at("k").completed_turns, std::numeric_limits<std::uint32_t>::max());
}

TEST_F(Registry, ANewEpochKillsTheProcessesOfOtherEpochs) {
  make();
  add("early");  // no epoch yet: adopts the first one
  ASSERT_FALSE(run(registry->heartbeat("e1")));
  auto kept = processes["early"];
  ASSERT_FALSE(run(registry->heartbeat("e1")));
  EXPECT_FALSE(kept->reason());
  // Epochs follow the token rule: 129 bytes is one too many, and a slash is not allowed.
  EXPECT_EQ(run(registry->heartbeat(std::string(129, 'e'))), "invalid_epoch");
  EXPECT_EQ(run(registry->heartbeat("e/1")), "invalid_epoch");
  ASSERT_FALSE(run(registry->heartbeat("e2")));
  // The process took "e1" when that epoch first appeared, so "e2" treats it as belonging to
  // another web interface.
  EXPECT_EQ(kept->reason(), "new_epoch");
}

TEST_F(Registry, AnExitWhileIdleIsReportedAndAKilledExitIsNot) {
  make();
  auto idle = add("idle");
  make_idle("idle");
  // The process ends by itself while idle, with exit code 1 and no kill by the registry.
  idle->exit(ExitInfo{1, std::nullopt});
  auto killed = add("killed");
  // A killed process leaves the table first, so its exit is not taken for a crash.
  run(registry->kill("killed", "client_kill"));
  // The exit watcher runs as its own task; wait for the entry to go.
  ASSERT_TRUE(test_support::eventually([&] { return !captured("retained_process_crashed_idle").empty(); }));
  EXPECT_FALSE(phase("idle"));
  EXPECT_EQ(captured("retained_process_crashed_idle").size(), 1u);
}

TEST_F(Registry, RelayHooksFollowTheirRules) {
  make();
  auto p = add("k");
  ASSERT_TRUE(run(registry->bind_turn("k", "t")).ok);
  // Separates the lookup from the bind in time, so the check below proves that cell() itself
  // renews the progress stamp.
  clock->advance(5'000);
  auto cell = registry->cell("k");
  ASSERT_TRUE(cell);
  EXPECT_EQ((*cell)->bound_generation(), 1u);
  {
    auto lock = registry->lock_guard();
    EXPECT_EQ(registry->inner().entries.at("k").last_progress_ms, clock->boot_ms());
  }
  // True marks the first refusal for a key and false a repeat. An unknown key follows the same
  // rule, so it is reported once however often it is used.
  EXPECT_TRUE(registry->refuse("k", retained::RefusalStage::frame));
  EXPECT_FALSE(registry->refuse("k", retained::RefusalStage::frame));
  EXPECT_TRUE(registry->refuse("~rp.never", retained::RefusalStage::unbound));
  EXPECT_FALSE(registry->refuse("~rp.never", retained::RefusalStage::unbound));
  EXPECT_EQ(captured("retained_process_unknown_key").size(), 1u);
  // The entry leaves the table before the background kill reaches the process.
  ASSERT_TRUE(test_support::eventually([&] { return !phase("k") && p->reason().has_value(); }));
  EXPECT_EQ(p->reason(), "refused_request");

  using Kind = retained::LatchEvent::Kind;
  struct Case {
    std::string name;
    std::vector<retained::LatchEvent> events;
    bool latched;
  };
  // A payload wall fallback excuses later posts for its own thread only. A post for another thread
  // or for none latches the process, and so does a fallback whose thread key is not a valid token,
  // because it can excuse nothing.
  const std::vector<Case> cases = {
      {"http post for the fallen-back thread", {{Kind::payload_wall_fallback, "t1"}, {Kind::http_post, "t1"}}, false},
      {"http post for another thread", {{Kind::payload_wall_fallback, "t1"}, {Kind::http_post, "t2"}}, true},
      {"http post without a thread", {{Kind::http_post, std::nullopt}}, true},
      {"fallback for an unsafe thread key", {{Kind::payload_wall_fallback, "a b"}}, true},
      {"a refused upgrade", {{Kind::relay_426, std::nullopt}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add("l-" + c.name);
    for (const auto& e : c.events) registry->latch("l-" + c.name, e);
    // Taken after the events are delivered, because latch() needs the same mutex, and released at
    // the end of each pass.
    auto lock = registry->lock_guard();
    EXPECT_EQ(registry->inner().entries.at("l-" + c.name).latched, c.latched);
  }
}

TEST_F(Registry, AnAccountChangeEvictsTheOldAccountsProcesses) {
  make(FlagSource::Server);
  registry->apply_server_flag("alice", true);
  add("alice-1", kAlice, 1);
  ASSERT_TRUE(run(registry->bind_turn("alice-1", "t")).ok);
  auto idle = add("idle", kAlice, 1);
  {
    auto lock = registry->lock_guard();
    registry->inner().entries.at("idle").transition(Phase::Idle, clock->stamp());
  }
  // Launched under generation 3, newer than the change reported next as generation 2. That late
  // report must not evict it.
  auto survivor = add("bob-3", kBob, 3);
  registry->on_session_changed(kBob, 2);
  // The hook returns before its kills are done, so the reason has to be awaited.
  ASSERT_TRUE(test_support::eventually([&] { return processes["alice-1"]->reason().has_value(); }));
  EXPECT_EQ(processes["alice-1"]->reason(), "account_switch");
  EXPECT_EQ(phase("bob-3"), Phase::Spawned);
  // The flag belonged to alice: it is off now.
  EXPECT_FALSE(registry->flag_enabled());
  // A mint for alice, whose session is no longer the relay's, changes nothing.
  registry->apply_server_flag("alice", true);
  EXPECT_FALSE(registry->flag_enabled());
}

TEST_F(Registry, SwitchingTheFlagOffKillsOnlyIdleProcesses) {
  make(FlagSource::Server);
  registry->apply_server_flag("alice", true);
  add("a");
  make_idle("a");
  add("b");
  ASSERT_TRUE(run(registry->bind_turn("b", "t")).ok);
  registry->apply_server_flag("alice", false);
  ASSERT_TRUE(test_support::eventually([&] { return !phase("a") && processes["a"]->reason().has_value(); }));
  EXPECT_EQ(processes["a"]->reason(), "flag_off");
  // A bound process is left to finish its turn; the flag matters again when it is checked in.
  EXPECT_EQ(phase("b"), Phase::Bound);
}

TEST_F(Registry, TheEnvironmentDecidesTheFlagWhenItSpeaks) {
  make(FlagSource::EnvOn);
  // With the flag set by the environment, a server value is ignored, even for the signed-in
  // account.
  registry->apply_server_flag("alice", false);
  EXPECT_TRUE(registry->flag_enabled());
}

}  // namespace
}  // namespace app_lib::core::rarur_process::registry
