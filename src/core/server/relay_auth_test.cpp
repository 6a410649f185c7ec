#include "src/core/server/relay_auth.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "platform/async/runtime.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "src/core/server/refused_requests.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::relay_auth {
namespace {

namespace pa = platform::async;
using namespace std::chrono_literals;

const SessionIdentity kAlice{"user-a", "sess-1"};
const SessionIdentity kBob{"user-b", "sess-2"};

void sign_in(RelayAuth& auth, std::optional<SessionIdentity> who) {
  auto pending = auth.begin_session_write(std::move(who));
  auth.finish_session_write(pending, true);
}

// A broker on a manual clock; its wall clock moves with the instant clock.
class Broker : public ::testing::Test {
 protected:
  Broker() {
    auto base_instant = clock.now();
    auto base_wall = std::chrono::system_clock::now();
    auth = RelayAuth::create(RelayAuthOptions{
        .instant_clock = [this] { return clock.now(); },
        .wall_clock = [this, base_instant, base_wall] { return base_wall + (clock.now() - base_instant); },
        .runtime = rt.handle(),
    });
  }

  std::string ticket() {
    auto launch = auth->begin_identified_launch();
    EXPECT_TRUE(launch);
    return launch ? launch->ticket.encode() : std::string();
  }
  RelayKeyLease issue() {
    auto lease = auth->issue_for_launch_token(ticket());
    EXPECT_TRUE(lease) << (lease ? "" : as_str(lease.error()));
    return std::move(*lease);
  }
  CheckOutcome check(std::string_view key) {
    return auth->with_state([&](State& s) { return s.check(sha256(key)); });
  }

  pa::ManualClock clock;
  pa::ClockOverride use_clock{clock};
  pa::Runtime rt = pa::Runtime::create({.name = "relay-test", .worker_threads = 2}).value();
  std::shared_ptr<RelayAuth> auth;
};

TEST_F(Broker, TicketsNeedTheSessionTheyWereMadeIn) {
  fakes::ReportRecorder::get().clear();
  EXPECT_EQ(auth->begin_identified_launch().error(), IssueRefusal::no_session);
  sign_in(*auth, kAlice);
  auto launch = auth->begin_identified_launch();
  ASSERT_TRUE(launch);
  const std::string text = launch->ticket.encode();
  EXPECT_EQ(text, fmt::format("{}.{}", launch->ticket.epoch, text.substr(text.find('.') + 1)));
  EXPECT_EQ(text.size() - text.find('.') - 1, 64u);
  EXPECT_EQ(launch->ticket.identity, identity_digest(kAlice));

  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string hex64 = text.substr(text.find('.') + 1);
  struct Case {
    const char* name;
    std::optional<std::string> ticket;
    std::optional<IssueRefusal> refusal;  // none: issued
  };
  const Case cases[] = {
      {"as made", text, std::nullopt},
      {"upper-case hex", upper, std::nullopt},
      {"63 hex digits", text.substr(0, text.size() - 1), IssueRefusal::invalid_launch},
      {"no dot", hex64, IssueRefusal::invalid_launch},
      {"empty epoch", "." + hex64, IssueRefusal::invalid_launch},
      {"signed epoch", "+" + text, IssueRefusal::invalid_launch},
      {"not hex", text.substr(0, text.size() - 1) + "g", IssueRefusal::invalid_launch},
      {"missing", std::nullopt, IssueRefusal::invalid_launch},
      {"other epoch", fmt::format("{}.{}", launch->ticket.epoch + 1, hex64), IssueRefusal::session_changed},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> t;
    if (c.ticket) t = *c.ticket;
    auto lease = auth->issue_for_launch_token(t);
    if (c.refusal) {
      ASSERT_FALSE(lease) << c.name;
      EXPECT_EQ(lease.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(lease) << c.name;
    }
  }

  // Signed out, malformed tickets are answered "no_session".
  sign_in(*auth, std::nullopt);
  EXPECT_EQ(auth->issue_for_launch_token(std::string_view("12")).error(), IssueRefusal::no_session);
  EXPECT_EQ(auth->issue_for_launch_token(text).error(), IssueRefusal::no_session);
  // Signed in again as someone else: the old ticket names another session.
  sign_in(*auth, kBob);
  EXPECT_EQ(auth->issue_for_launch_token(text).error(), IssueRefusal::session_changed);
  EXPECT_GE(fakes::ReportRecorder::get().log_count("[relay-auth] no key: the session changed after the launch "
                                                   "ticket=LaunchTicket(epoch="),
            1u);
}

TEST_F(Broker, KeysAreIndependentAndShapedLikeATokenOfThreeSegments) {
  sign_in(*auth, kAlice);
  const std::string t = ticket();
  auto a = auth->issue_for_launch_token(t);
  auto b = auth->issue_for_launch_token(t);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->serial(), b->serial());
  EXPECT_NE(a->key(), b->key());
  std::string_view key = a->key();
  EXPECT_EQ(relay_key_header_segment().size(), 59u);
  EXPECT_TRUE(key.starts_with(std::string(relay_key_header_segment()) + "."));
  auto last_dot = key.rfind('.');
  EXPECT_EQ(key.size() - last_dot - 1, 43u);
  EXPECT_EQ(key.find_first_of("=+/"), std::string_view::npos);

  ASSERT_TRUE(check(a->key()));
  EXPECT_EQ((*check(a->key()))->identity, kAlice);
  a->revoke_because(RevokeReason::revoked_by_owner);
  auto refused = check(a->key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KeyRejectionKind::revoked_key);
  EXPECT_EQ(refused.error().reason, RevokeReason::revoked_by_owner);
  EXPECT_TRUE(a->token().is_cancelled());
  EXPECT_TRUE(check(b->key()));
  EXPECT_FALSE(b->token().is_cancelled());
  EXPECT_EQ(check("never-issued").error().kind, KeyRejectionKind::unknown_key);
}

TEST_F(Broker, DroppingTheLastLeaseRevokesItsKey) {
  sign_in(*auth, kAlice);
  std::string key;
  pa::CancellationToken token;
  {
    auto lease = std::make_shared<RelayKeyLease>(issue());
    key = std::string(lease->key());
    token = lease->token();
    auto share = lease;
    lease.reset();
    EXPECT_TRUE(check(key));  // one share is still held
  }
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(check(key).error().reason, RevokeReason::owner_dropped);
  // A lease whose broker is gone does nothing.
  auto orphan = issue();
  auth.reset();
  orphan.bind_to(7);
  orphan.revoke();
}

TEST_F(Broker, TheRevokedMemoryKeepsTheLatest64) {
  sign_in(*auth, kAlice);
  std::vector<std::string> keys;
  for (int i = 0; i < 65; ++i) {
    auto lease = issue();
    keys.emplace_back(lease.key());
  }  // each lease is dropped at once
  EXPECT_EQ(auth->with_state([](State& s) { return s.revoked.size(); }), 64u);
  EXPECT_EQ(check(keys[0]).error().kind, KeyRejectionKind::unknown_key);
  EXPECT_EQ(check(keys[1]).error().kind, KeyRejectionKind::revoked_key);
  EXPECT_EQ(check(keys[64]).error().kind, KeyRejectionKind::revoked_key);
}

TEST_F(Broker, ChecksWithoutAuthorityOrWithATokenCancelledElsewhere) {
  State s;
  s.session = kBob;
  Digest d = sha256("k");
  s.keys.emplace(d, KeyRecord{kAlice, std::nullopt, pa::CancellationToken(), 1});
  EXPECT_EQ(s.check(d).error().kind, KeyRejectionKind::no_authority);
  s.session.reset();
  EXPECT_EQ(s.check(d).error().kind, KeyRejectionKind::no_authority);
  s.session = kAlice;
  EXPECT_TRUE(s.check(d));
  s.keys.at(d).token.cancel();
  auto r = s.check(d);
  EXPECT_EQ(r.error().kind, KeyRejectionKind::revoked_key);
  EXPECT_FALSE(r.error().revoked_at);
  EXPECT_FALSE(r.error().reason);
}

TEST_F(Broker, TheRefusalMemoryHoldsEightProcesses) {
  State s;
  s.session = kAlice;
  const Instant t0 = clock.now();
  Digest unowned = sha256("unowned");
  s.keys.emplace(unowned, KeyRecord{kAlice, std::nullopt, pa::CancellationToken(), 1});
  s.note_refusal(unowned, t0);
  EXPECT_EQ(s.refusals.size(), 0u);
  for (std::uint32_t pid = 1; pid <= 9; ++pid) {
    Digest d = sha256(std::to_string(pid));
    s.keys.emplace(d, KeyRecord{kAlice, pid, pa::CancellationToken(), pid + 1});
    s.note_refusal(d, t0 + std::chrono::seconds(pid));
  }
  EXPECT_EQ(s.refusals.size(), 8u);
  EXPECT_FALSE(s.refusals.recent(1, t0 + 10s));
  EXPECT_TRUE(s.refusals.recent(2, t0 + 10s));
  // A removed key still names its owner through the revoked memory.
  s.remove_key(sha256("9"), RevokeReason::owner_not_found, t0);
  s.note_refusal(sha256("9"), t0 + 100s);
  EXPECT_TRUE(s.refusals.recent(9, t0 + 220s));
  EXPECT_FALSE(s.refusals.recent(9, t0 + 221s));
}

// --- Session bracket ---------------------------------------------------------------------------

TEST_F(Broker, SessionWritesFinishedInReverseOrderKeepTheLaterOne) {
  auto first = auth->begin_session_write(kAlice);
  auto second = auth->begin_session_write(kBob);
  auto v2 = auth->finish_session_write(second, true);
  auto v1 = auth->finish_session_write(first, true);
  ASSERT_TRUE(v1 && v2);
  EXPECT_LT(*v2, *v1);
  EXPECT_EQ(auth->with_state([](State& s) { return s.session; }), kBob);
  EXPECT_EQ(auth->begin_identified_launch()->version, *v1);
  // A failed write that changed the identity leaves the session absent.
  auto failed = auth->begin_session_write(kAlice);
  EXPECT_FALSE(auth->finish_session_write(failed, false));
  EXPECT_EQ(auth->begin_identified_launch().error(), IssueRefusal::no_session);
}

TEST_F(Broker, AChangedIdentityEndsKeysAndEmptiesTheCache) {
  sign_in(*auth, kAlice);
  auto lease = issue();
  auth->with_state([&](State& s) {
    s.upstream.cached = CachedToken{1, s.session_epoch, std::make_shared<const WipedText>("t"), clock.now() + 1h, {}};
  });
  const auto epoch = auth->with_state([](State& s) { return s.session_epoch; });
  sign_in(*auth, kAlice);  // the same session again
  EXPECT_TRUE(check(lease.key()));
  EXPECT_EQ(auth->with_state([](State& s) { return s.session_epoch; }), epoch);
  EXPECT_TRUE(auth->with_state([](State& s) { return s.upstream.cached.has_value(); }));

  sign_in(*auth, std::nullopt);
  EXPECT_TRUE(lease.token().is_cancelled());
  EXPECT_EQ(check(lease.key()).error().reason, RevokeReason::session_changed);
  EXPECT_FALSE(auth->with_state([](State& s) { return s.upstream.cached.has_value(); }));
  EXPECT_EQ(auth->with_state([](State& s) { return s.session_epoch; }), epoch + 1);
}

// --- Owner watch -------------------------------------------------------------------------------

// Answers from a script; the last answer repeats.
struct ScriptedProbe {
  std::mutex mu;
  std::deque<ProbeAnswer> answers;
  std::atomic<int> calls{0};

  ProcessProbe probe() {
    return std::make_shared<const std::function<ProbeAnswer(std::uint32_t)>>([this](std::uint32_t) {
      std::lock_guard lock(mu);
      ++calls;
      ProbeAnswer a = answers.front();
      if (answers.size() > 1) answers.pop_front();
      return a;
    });
  }
};

class OwnerWatch : public Broker {
 protected:
  // Starts the watch of a fresh key bound to `owner`.
  void watch(ScriptedProbe& script, OwnerProcess owner) {
    sign_in(*auth, kAlice);
    lease = std::make_shared<RelayKeyLease>(issue());
    lease->bind_to(owner.pid);
    key = std::string(lease->key());
    task = rt.spawn(revoke_on_owner_exit(kOwnerWatchInterval, lease, script.probe(), owner));
    lease.reset();  // the watch holds the only share now
    ASSERT_TRUE(watch_asleep());
  }
  // One interval: the watch looks the owner up once and sleeps again, or ends.
  void tick() {
    clock.advance(kOwnerWatchInterval);
    ASSERT_TRUE(pa::testing::eventually([&] { return task.is_finished() || watch_asleep(10ms); }));
  }
  // Whether the watch sleeps until its next look. Only its own deadline
  // counts: a task of an earlier case of the program may sleep on the clock
  // too.
  bool watch_asleep(std::chrono::milliseconds limit = 10s) const {
    const auto next = clock.now() + kOwnerWatchInterval;
    return clock.wait_for_deadline(next, next, limit).has_value();
  }

  std::shared_ptr<RelayKeyLease> lease;
  std::string key;
  pa::JoinHandle<void> task;
};

TEST_F(OwnerWatch, RevokesAtTheThirdLookupWithoutTheOwner) {
  ScriptedProbe script;
  script.answers = {ProbeFound{100, 5000}, ProbeNotFound{}, ProbeNoAnswer{}, ProbeFound{100, 9000},
                    ProbeNotFound{},       ProbeNoAnswer{}, ProbeNotFound{}, ProbeNotFound{}};
  watch(script, OwnerProcess{4242, 100});
  for (int i = 0; i < 7; ++i) {
    tick();
    EXPECT_FALSE(task.is_finished()) << "lookup " << i + 1;
  }
  tick();  // the third lookup without the process since it was last found
  ASSERT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(check(key).error().reason, RevokeReason::owner_not_found);
  auto memory = auth->with_state([&](State& s) { return s.owner_memories.get(4242, clock.now()); });
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->last_memory, 9000u);
  EXPECT_EQ(memory->peak_memory, 9000u);
  EXPECT_TRUE(memory->gone_at);
}

TEST_F(OwnerWatch, RevokesAReusedPidAtOnce) {
  ScriptedProbe script;
  script.answers = {ProbeFound{100, 1}, ProbeFound{555, 1}};
  watch(script, OwnerProcess{4242, 100});
  tick();
  EXPECT_FALSE(task.is_finished());
  tick();
  ASSERT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(check(key).error().reason, RevokeReason::owner_pid_reused);
}

TEST_F(OwnerWatch, UnansweredLookupsNeverRevokeAndReportOnce) {
  fakes::ReportRecorder::get().clear();
  ScriptedProbe script;
  script.answers = {ProbeNoAnswer{}};
  watch(script, OwnerProcess{4242, 100});
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_FALSE(task.is_finished());
  EXPECT_TRUE(check(key));
  EXPECT_EQ(fakes::ReportRecorder::get().count("agent_proxy", "owner_probe_missed"), 1u);
  // Revocation elsewhere ends the watch at its next wake-up.
  auth->with_state([&](State& s) { s.remove_key(sha256(key), RevokeReason::revoked_by_owner, clock.now()); });
  ASSERT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(check(key).error().reason, RevokeReason::revoked_by_owner);
}

TEST_F(OwnerWatch, BindableProbesThreeTimesBeforeGivingUp) {
  ScriptedProbe silent;
  silent.answers = {ProbeNoAnswer{}};
  std::vector<Duration> pauses;
  auto r = OwnerProcess::bindable(1, silent.probe(), "bind", [&](Duration d) { pauses.push_back(d); });
  EXPECT_EQ(r.error(), RevokeReason::owner_unknown);
  EXPECT_EQ(silent.calls.load(), 3);
  EXPECT_EQ(pauses, (std::vector<Duration>{25ms, 25ms}));

  ScriptedProbe late;
  late.answers = {ProbeNoAnswer{}, ProbeFound{77, 1}};
  auto found = OwnerProcess::bindable(1, late.probe(), "bind", [](Duration) {});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, 77u);
  ScriptedProbe gone;
  gone.answers = {ProbeNotFound{}};
  EXPECT_EQ(OwnerProcess::bindable(1, gone.probe(), "bind", [](Duration) {}).error(), RevokeReason::owner_not_found);
}

TEST_F(OwnerWatch, ARealChildThatExitsLosesItsKey) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  sign_in(*auth, kAlice);
  auto issued = rt.block_on(auth->issue_for_process(ticket(), static_cast<std::uint32_t>(child), os_process_probe()));
  ASSERT_TRUE(issued && *issued);
  std::shared_ptr<RelayKeyLease> held = **issued;
  key = std::string(held->key());
  EXPECT_EQ(auth->with_state([&](State& s) { return s.keys.at(sha256(key)).owner; }),
            static_cast<std::uint32_t>(child));
  // Each wait is for the watch's own next look: a task of an earlier case of
  // the program may sleep on the clock too.
  auto watch_asleep = [&] {
    const auto next = clock.now() + kOwnerWatchInterval;
    return clock.wait_for_deadline(next, next).has_value();
  };
  ASSERT_TRUE(watch_asleep());
  clock.advance(kOwnerWatchInterval);  // found alive: its memory is noted
  ASSERT_TRUE(watch_asleep());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int i = 0; i < 3; ++i) {
    clock.advance(kOwnerWatchInterval);
    if (i < 2) {
      ASSERT_TRUE(watch_asleep());
    }
  }
  ASSERT_TRUE(pa::testing::eventually([&] { return held->token().is_cancelled(); }));
  EXPECT_EQ(check(key).error().reason, RevokeReason::owner_not_found);
  auto memory = auth->with_state([&](State& s) { return s.owner_memories.get(child, clock.now()); });
  ASSERT_TRUE(memory);
  EXPECT_GT(memory->peak_memory, 0u);
  // A process that does not exist is not bindable.
  auto refused = rt.block_on(auth->issue_for_process(ticket(), static_cast<std::uint32_t>(child), os_process_probe()));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error(), IssueRefusal::no_process);
}

TEST(OwnerMemories, RelevanceAndRoomForANinthOwner) {
  const Instant t0{};
  OwnerMemory m{1, 1, std::nullopt, 0, 0, t0};
  EXPECT_TRUE(m.relevant(t0 + 600s));
  EXPECT_FALSE(m.relevant(t0 + 600s + 1ns));

  OwnerMemories live;
  for (std::uint32_t pid = 1; pid <= 9; ++pid) live.note_alive(pid, pid, 10, t0 + std::chrono::seconds(pid));
  EXPECT_EQ(live.entries().size(), 8u);
  EXPECT_FALSE(live.get(1, t0 + 10s));
  EXPECT_TRUE(live.get(2, t0 + 10s));

  OwnerMemories one_gone;
  for (std::uint32_t pid = 1; pid <= 8; ++pid) one_gone.note_alive(pid, pid, 10, t0 + std::chrono::seconds(pid));
  one_gone.note_gone(5, 5, t0 + 9s);
  one_gone.note_alive(9, 9, 10, t0 + 10s);
  EXPECT_TRUE(one_gone.get(1, t0 + 10s));
  EXPECT_FALSE(one_gone.get(5, t0 + 10s));
  // Peak memory follows the largest lookup.
  one_gone.note_alive(9, 9, 50, t0 + 11s);
  one_gone.note_alive(9, 9, 20, t0 + 12s);
  EXPECT_EQ(one_gone.get(9, t0 + 12s)->peak_memory, 50u);
  EXPECT_EQ(one_gone.get(9, t0 + 12s)->last_memory, 20u);
}

// --- Reports -------------------------------------------------------------------------------------

TEST(RefusalReports, OneHandledWarningPerMinuteButEveryLogLine) {
  auto& rec = fakes::ReportRecorder::get();
  rec.clear();
  refused_requests::reset_for_tests();  // this minute's lines are the case's own
  // The refusal's own reports: work an earlier case of this process left
  // running may report under areas of its own meanwhile.
  const auto refusal_reports = [&] {
    std::vector<fakes::RecordedReport> out;
    for (auto& r : rec.reports())
      if (r.message.ends_with("agent_proxy.relay_identity_changed")) out.push_back(std::move(r));
    return out;
  };
  const Instant t0{};
  const std::expected<void, KeyRejection> revoked =
      std::unexpected(KeyRejection{KeyRejectionKind::revoked_key, t0, RevokeReason::session_changed});
  report_refusal("relay_identity_changed", "http_send", "identity changed", "stage=x", revoked, t0 + 30s);
  report_refusal("relay_identity_changed", "http_send", "identity changed", "stage=x", revoked, t0 + 89s);
  EXPECT_EQ(rec.log_count("[relay-auth] identity changed stage=x revoke_reason=session_changed"), 2u);
  auto reports = refusal_reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].tags["relay_revoke_reason"], "session_changed");
  EXPECT_EQ(reports[0].tags["relay_revoked_ago"], "10-60s");
  report_refusal("relay_identity_changed", "http_send", "identity changed", "stage=x",
                 std::unexpected(KeyRejection{KeyRejectionKind::revoked_key, {}, {}}), t0 + 90s);
  reports = refusal_reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].tags["relay_revoke_reason"], "unknown");
  EXPECT_EQ(reports[1].tags["relay_revoked_ago"], "unknown");
}

}  // namespace
}  // namespace app_lib::core::server::relay_auth
