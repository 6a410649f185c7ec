/*
 * Drives UpstreamAuth through a RelayAuth broker, with mints the test answers by hand and a clock
 * that moves only when told to. The usual path is credential() for a key, start() to spawn
 * bearer() on the runtime, ScriptedMint::answer() to release the waiting mint, and finish() to
 * join the result. The tests share the broker's state through with_state, so cache, pause and
 * in-flight mint can be checked directly. Since mints and waits run on worker threads, a test has
 * to wait until they are parked before it answers a mint or advances the clock.
 */
#include "src/core/server/upstream_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/test_util.h"
#include "platform/async/time.h"
#include "tests/fakes/report_recorder.h"

namespace app_lib::core::server::agent_messages_route {
namespace {

namespace pa = platform::async;
namespace ra = relay_auth;
using namespace std::chrono_literals;

const ra::SessionIdentity kAliceSession{"user-a", "sess-1"};
const ra::SessionIdentity kBobSession{"user-b", "sess-2"};

void sign_in_as(ra::RelayAuth& auth, std::optional<ra::SessionIdentity> who) {
  auto pending = auth.begin_session_write(std::move(who));
  auth.finish_session_write(pending, true);
}

using MintAnswer = std::expected<ra::Minted, ra::MintError>;

// A mint whose answers the test hands over one at a time; counts its starts.
class ScriptedMint {
 public:
  // The function holds a bare pointer to this object, so the object has to outlive every call made
  // through it.
  ra::MintFn fn() {
    return [this](ra::SessionIdentity) -> ra::MintFuture { return run(); };
  }
  // Completes the oldest started mint.
  void answer(MintAnswer a) {
    // A mint must already be waiting, because front() on an empty deque is undefined; callers
    // check waiting() first. The sender leaves the queue under the lock but sends after it, so a
    // resumed mint never runs while mu_ is held.
    std::optional<pa::OneshotSender<MintAnswer>> tx;
    {
      std::lock_guard lock(mu_);
      tx.emplace(std::move(pending_.front()));
      pending_.pop_front();
    }
    (void)tx->send(std::move(a));
  }
  int started() const { return started_; }
  std::size_t waiting() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  ra::MintFuture run() {
    auto channel = pa::oneshot<MintAnswer>();
    pa::OneshotReceiver<MintAnswer> rx = std::move(channel.second);
    {
      // The lock ends before the co_await below: a coroutine may resume on another thread, and a
      // std::mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(channel.first));
      ++started_;
    }
    auto got = co_await rx.recv();
    // A receive that brings no answer becomes an ordinary mint failure instead of a read of an
    // empty result.
    if (!got) co_return std::unexpected(ra::MintError{"mint_network"});
    co_return std::move(*got);
  }

  mutable std::mutex mu_;
  std::deque<pa::OneshotSender<MintAnswer>> pending_;  // guarded by mu_
  // Atomic because started() reads it without taking mu_ while a worker may be counting.
  std::atomic<int> started_{0};
};

MintAnswer token(std::string text, std::uint64_t lifetime_s) { return ra::Minted{std::move(text), lifetime_s, {}}; }

class Upstream : public ::testing::Test {
 protected:
  Upstream() {
    auto base_instant = clock.now();
    auto base_wall = std::chrono::system_clock::now();
    // Wall time is derived from the manual clock, so one advance moves token expiry and timers
    // together: after advance(180s) the broker's wall clock reads base_wall + 180 s.
    auth = ra::RelayAuth::create(ra::RelayAuthOptions{
        .wall_clock = [this, base_instant, base_wall] { return base_wall + (clock.now() - base_instant); },
        .runtime = rt.handle(),
    });
    sign_in_as(*auth, kAliceSession);
  }

  // A relay-key credential for a fresh key of the current session.
  UpstreamAuth credential() {
    // The lease is kept in `leases` because dropping it ends the key. Leases are stored in call
    // order, so leases[0] belongs to the test's first credential. The grant always names Alice, so
    // call this only while she is signed in.
    auto launch = auth->begin_identified_launch();
    auto lease = auth->issue_for_launch_token(launch->ticket.encode());
    leases.push_back(std::make_shared<ra::RelayKeyLease>(std::move(*lease)));
    auto& l = *leases.back();
    return UpstreamAuth::relay_key(RelayGrant{kAliceSession, l.token(), ra::sha256(l.key())},
                                   RelayUpstream{auth, mint.fn()});
  }

  pa::JoinHandle<std::expected<AttemptBearer, ra::MintFailure>> start(const UpstreamAuth& a) {
    // The credential is passed as a parameter, which is copied into the coroutine frame. A capture
    // would dangle, since the lambda object is gone when this statement ends.
    return rt.spawn([](UpstreamAuth a) -> boost::asio::awaitable<std::expected<AttemptBearer, ra::MintFailure>> {
      auto b = co_await a.bearer();
      co_return b;
    }(a));
  }
  std::expected<AttemptBearer, ra::MintFailure> finish(
      pa::JoinHandle<std::expected<AttemptBearer, ra::MintFailure>> h) {
    // Two layers, one from block_on and one from the join, wrap the bearer result. EXPECT is used
    // because ASSERT needs a function returning void.
    auto joined = rt.block_on(h.join());
    EXPECT_TRUE(joined && *joined);
    return std::move(**joined);
  }
  std::expected<AttemptBearer, ra::MintFailure> bearer_now(const UpstreamAuth& a) { return finish(start(a)); }
  // Lets a started mint answer and the bearer finish.
  std::expected<AttemptBearer, ra::MintFailure> minted(const UpstreamAuth& a, MintAnswer answer) {
    auto h = start(a);
    if (!pa::testing::eventually([&] { return mint.waiting() > 0; })) {
      // The bearer was answered without a mint; hand back what it got.
      ADD_FAILURE() << "no mint started";
      return finish(std::move(h));
    }
    mint.answer(std::move(answer));
    return finish(std::move(h));
  }
  bool cached() {
    return auth->with_state([](ra::State& s) { return s.upstream.cached.has_value(); });
  }

  // Order matters: the override needs the clock, and the runtime is created after the override and
  // destroyed before it is lifted.
  pa::ManualClock clock;
  pa::ClockOverride use_clock{clock};
  pa::Runtime rt = pa::Runtime::create({.name = "upstream-test", .worker_threads = 2}).value();
  std::shared_ptr<ra::RelayAuth> auth;
  ScriptedMint mint;
  std::vector<std::shared_ptr<ra::RelayKeyLease>> leases;
};

TEST_F(Upstream, ConcurrentBearersOfTheSessionShareOneMint) {
  auto a = credential();
  auto b = credential();
  auto ha = start(a);
  auto hb = start(b);
  // Waiting for one mint alone would pass before the second bearer had joined it. Three sleepers
  // show both are parked; with a single bearer the tests wait for two.
  ASSERT_TRUE(pa::testing::eventually([&] { return mint.waiting() == 1 && clock.sleepers() >= 3; }));
  mint.answer(token("upstream-1", 3600));
  auto ra_ = finish(std::move(ha));
  auto rb = finish(std::move(hb));
  ASSERT_TRUE(ra_ && rb);
  EXPECT_EQ(ra_->value(), "upstream-1");
  EXPECT_EQ(rb->value(), "upstream-1");
  EXPECT_EQ(mint.started(), 1);
  // Served from the cache from now on.
  EXPECT_EQ(bearer_now(a)->value(), "upstream-1");
  EXPECT_EQ(mint.started(), 1);
}

// Pins both sides of the limit: exactly 120 s left is still served from the cache, 119.9 s is not.
TEST_F(Upstream, ATokenWithLessThan120SecondsLeftIsRenewed) {
  auto a = credential();
  ASSERT_TRUE(minted(a, token("first", 300)));
  clock.advance(180s);  // 120 s left: still used
  EXPECT_EQ(bearer_now(a)->value(), "first");
  clock.advance(100ms);  // 119.9 s left
  auto renewed = minted(a, token("second", 300));
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->value(), "second");
  EXPECT_EQ(mint.started(), 2);
}

TEST_F(Upstream, WaitersGiveUpAt20SecondsWhileTheMintGoesOn) {
  auto a = credential();
  auto h = start(a);
  // The deadline timer has to be registered before the clock moves. One set afterwards would count
  // from the advanced time, and finish() would block because nothing moves the clock again.
  ASSERT_TRUE(pa::testing::eventually([&] { return mint.waiting() == 1 && clock.sleepers() >= 2; }));
  clock.advance(ra::kMintDeadline);
  auto gave_up = finish(std::move(h));
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error(), (ra::MintFailure{ra::MintClass::transient, "mint_deadline"}));
  // A later request joins the same mint; the mint fills the cache although nobody waited.
  mint.answer(token("late", 3600));
  ASSERT_TRUE(pa::testing::eventually([&] { return cached(); }));
  EXPECT_EQ(bearer_now(a)->value(), "late");
  EXPECT_EQ(mint.started(), 1);
}

TEST_F(Upstream, AMintThatEndsAfterASessionChangeCachesNothing) {
  auto a = credential();
  auto h = start(a);
  ASSERT_TRUE(pa::testing::eventually([&] { return mint.waiting() == 1; }));
  sign_in_as(*auth, kBobSession);
  mint.answer(token("stale", 3600));
  auto r = finish(std::move(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().cls, ra::MintClass::unauthorized);
  EXPECT_FALSE(cached());
}

TEST_F(Upstream, MintFailuresAndThePausesTheyLeave) {
  struct Case {
    const char* name;
    MintAnswer answer;
    ra::MintFailure failure;
    bool paused;
  };
  // The refused case must stay last: its pause would keep any later case from starting a mint.
  const Case cases[] = {
      {"zero lifetime", token("t", 0), {ra::MintClass::transient, "mint_parse"}, false},
      {"blank token", token("  \n", 60), {ra::MintClass::transient, "mint_parse"}, false},
      {"network", std::unexpected(ra::MintError{"mint_network"}), {ra::MintClass::transient, "mint_network"}, false},
      {"refused",
       std::unexpected(ra::MintError{"mint_unauthorized"}),
       {ra::MintClass::unauthorized, "mint_unauthorized"},
       true},
  };
  for (const auto& c : cases) {
    auto a = credential();
    auto r = minted(a, c.answer);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.failure) << c.name;
    bool paused = auth->with_state([](ra::State& s) { return s.upstream.pause.has_value(); });
    EXPECT_EQ(paused, c.paused) << c.name;
    // The bearer can finish before the broker clears the mint, and the next case needs a mint of
    // its own.
    ASSERT_TRUE(pa::testing::eventually(
        [&] { return auth->with_state([](ra::State& s) { return !s.upstream.in_flight.has_value(); }); }));
  }
  // While the pause runs nothing is minted.
  auto a = credential();
  auto r = bearer_now(a);
  EXPECT_EQ(r.error(), (ra::MintFailure{ra::MintClass::unauthorized, "mint_unauthorized"}));
  // One mint for each of the four cases; the paused request added none.
  EXPECT_EQ(mint.started(), 4);
  clock.advance(ra::kRefusalPause);
  EXPECT_TRUE(minted(a, token("after", 3600)));
}

TEST_F(Upstream, TwoRefusedAttemptsPauseMintingFor30Seconds) {
  auto a = credential();
  auto first = minted(a, token("first", 3600));
  ASSERT_TRUE(first);
  a.reject(*first);
  EXPECT_FALSE(cached());
  auto retry = minted(a, token("second", 3600));
  ASSERT_TRUE(retry);
  a.reject_retry(*retry);
  EXPECT_FALSE(cached());
  auto other = credential();
  // A different key of the same session is refused too, so the pause belongs to the session and
  // not to the key that caused it.
  EXPECT_EQ(bearer_now(other).error(), (ra::MintFailure{ra::MintClass::unauthorized, "upstream_refused_retry"}));
  clock.advance(29s);
  EXPECT_EQ(bearer_now(other).error().reason, "upstream_refused_retry");
  // 29 s + 1 s is exactly 30 s, and the pause is already over at that point.
  clock.advance(1s);
  EXPECT_TRUE(minted(other, token("third", 3600)));
  EXPECT_EQ(mint.started(), 3);
}

TEST_F(Upstream, ARefusedRetryOfAnEarlierEpochSetsNoPause) {
  auto a = credential();
  auto old = minted(a, token("old", 3600));
  ASSERT_TRUE(old);
  // Signing in as Bob and back restores an equal identity but a new epoch, so the old token no
  // longer counts as the current session's.
  sign_in_as(*auth, kBobSession);
  sign_in_as(*auth, kAliceSession);
  auto b = credential();
  auto fresh = minted(b, token("new", 3600));
  ASSERT_TRUE(fresh);
  a.reject_retry(*old);
  EXPECT_FALSE(auth->with_state([](ra::State& s) { return s.upstream.pause.has_value(); }));
  EXPECT_TRUE(cached());  // another generation stays
  // Even a live credential drops nothing here, because the bearer's generation decides and not the
  // credential presenting it.
  b.reject(*old);
  EXPECT_TRUE(cached());
}

TEST_F(Upstream, ARevokedKeyStopsWaitingButTheMintGoesOn) {
  auto a = credential();
  auto b = credential();
  auto ha = start(a);
  auto hb = start(b);
  ASSERT_TRUE(pa::testing::eventually([&] { return mint.waiting() == 1 && clock.sleepers() >= 3; }));
  leases[0]->revoke_because(ra::RevokeReason::revoked_by_owner);
  auto ended = finish(std::move(ha));
  EXPECT_EQ(ended.error(), (ra::MintFailure{ra::MintClass::unauthorized, "key_revoked"}));
  mint.answer(token("shared", 3600));
  EXPECT_EQ(finish(std::move(hb))->value(), "shared");
  EXPECT_EQ(a.check().error().kind, ra::KeyRejectionKind::revoked_key);
  // Guarded waits of a revoked key end at once.
  auto guarded = rt.block_on(a.guard(pa::sleep(1h)));
  ASSERT_TRUE(guarded);
  EXPECT_FALSE(*guarded);
}

TEST_F(Upstream, PassThroughTokensAreUsedUnchanged) {
  auto p = UpstreamAuth::pass_through("scoped-token");
  auto b = bearer_now(p);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->value(), "scoped-token");
  // A pass-through bearer has no minted part, so both rejections leave the broker untouched.
  p.reject(*b);
  p.reject_retry(*b);
  EXPECT_FALSE(auth->with_state([](ra::State& s) { return s.upstream.pause.has_value(); }));
  EXPECT_TRUE(p.check());
  EXPECT_EQ(mint.started(), 0);
}

TEST_F(Upstream, OwnerEndingsAreNotReportedAsFailures) {
  auto& rec = fakes::ReportRecorder::get();
  // The recorder is reached through a global accessor, so earlier entries are cleared before
  // counting.
  rec.clear();
  auto a = credential();
  // The vector holds the only reference, so the reset destroys the lease and ends the key. Two
  // reports then leave a single log line and no failure report, whereas the session change below
  // is reported.
  leases[0].reset();  // "owner_dropped"
  a.report_identity_changed(RefusalSite{"http_stream", "/v1/responses", "http"});
  a.report_identity_changed(RefusalSite{"http_stream", "/v1/responses", "http"});
  EXPECT_EQ(rec.log_count("[relay-auth] key ended with its process stage=http_stream"), 1u);
  EXPECT_EQ(rec.count("agent_proxy", "relay_identity_changed"), 0u);

  auto b = credential();
  sign_in_as(*auth, kBobSession);  // "session_changed"
  b.report_identity_changed(RefusalSite{"http_send", "/v1/responses", "http"});
  EXPECT_EQ(rec.count("agent_proxy", "relay_identity_changed"), 1u);
}

TEST(ScopedTokens, Validity) {
  struct Case {
    std::string token;
    bool valid;
  };
  // Space (32) and tab (9) fall below 33 and 0x7f is 127, so all three are refused; the bytes 0xc3
  // and 0xa9 lie above 127 and pass.
  const Case cases[] = {{"abc.DEF-_", true},           {"", false},          {"a b", false}, {"a\tb", false},
                        {std::string("a\x7f"), false}, {"caf\xc3\xa9", true}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_scoped_token(c.token), c.valid) << c.token;
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_route
