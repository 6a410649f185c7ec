/*
 * Drives send_heavy_frame through whole uploads and checks the pure functions that turn an
 * upload's end into a report. Each upload runs on a small runtime while the test thread holds the
 * three things it depends on: bytes leave only on a grant, the agent speaks only on a credit, and
 * time moves only when the manual clock is stepped. The outcome comes back through a promise, so a
 * test starts an upload, grants or advances, then calls finish() once for it. The counter is
 * shared between the transport, which adds to it, and the upload, which watches it for progress.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>

#include "platform/async/channel.h"
#include "platform/async/runtime.h"
#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "src/core/server/agent_messages_ws_internal.h"
#include "src/core/server/upload_progress.h"
#include "tests/support/eventually.h"

namespace app_lib::core::server::agent_messages_ws {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
using ws_codec::Message;
using namespace std::chrono_literals;

// As a grant this opens the gate for good: write_all never subtracts from a budget of this value.
// The report test also uses it as an absurdly large sent count.
constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();

// The service's socket, played by the test: every byte written waits for a
// grant, and goes into the upload counter once it is written. A grant of 0
// fails the write.
class GatedTransport final : public ws_codec::Transport {
 public:
  GatedTransport(upload_progress::UploadProgress counter, pa::Receiver<std::uint64_t> grants)
      : counter_(std::move(counter)), grants_(std::move(grants)) {}

  // Waits on a Notify that nothing signals, so the service neither speaks nor hangs up during an
  // upload. The co_return after the wait is there for the return type.
  asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(asio::mutable_buffer) override {
    pa::Notify never;
    auto waiter = never.notified();
    co_await waiter.wait();
    co_return std::pair{boost::system::error_code(asio::error::eof), std::size_t{0}};
  }
  // The budget is a member, so what is left of a grant carries over to the next piece or the next
  // write. With a grant of 1000 against a 2,000,000-byte frame, the counter reaches 1000 and the
  // write then parks in recv() until the next grant.
  asio::awaitable<boost::system::error_code> write_all(std::span<const asio::const_buffer> pieces) override {
    for (const auto& piece : pieces) {
      std::size_t left = piece.size();
      while (left > 0) {
        if (budget_ == 0) {
          // Grants are read only once the budget is spent, so a 0 sent after a partial grant fails
          // the write after those bytes have been counted. A dropped sender fails it in the same
          // way.
          auto grant = co_await grants_.recv();
          if (!grant || *grant == 0) co_return asio::error::broken_pipe;
          budget_ = *grant;
        }
        std::uint64_t n = std::min<std::uint64_t>(budget_, left);
        if (budget_ != kAll) budget_ -= n;
        left -= n;
        // Counts whatever the socket writes, frame header included, so the total can end above the
        // payload size.
        counter_.add(n);
      }
    }
    co_return boost::system::error_code{};
  }
  asio::awaitable<void> shutdown() override { co_return; }
  void close() override {}

 private:
  upload_progress::UploadProgress counter_;
  pa::Receiver<std::uint64_t> grants_;
  std::uint64_t budget_ = 0;
};

// One watched upload on the manual clock. The test plays the agent's reader
// (it posts its scripted messages, one per credit), the service's socket
// (grants) and the retained leg and revocation (events into the feed).
class HeavyUpload : public ::testing::Test {
 protected:
  pa::ManualClock clock;
  // Declared after the clock and before the runtime: members are destroyed in reverse, so the
  // runtime goes first while the override and its clock still exist.
  pa::ClockOverride use{clock};
  pa::Runtime rt = pa::Runtime::create({.name = "ws-heavy", .worker_threads = 2}).value();
  upload_progress::UploadProgress counter;
  std::optional<pa::UnboundedSender<std::uint64_t>> grant_tx;
  std::shared_ptr<ws_codec::WebSocket> api;
  // Number of reads the upload has allowed the agent, counted even when the script has run out.
  // Atomic because a runtime worker writes it while the test thread polls it.
  std::atomic<int> credits{0};
  std::atomic<bool> done{false};
  std::promise<HeavyUploadResult> result;
  std::optional<pa::JoinHandle<void>> task;

  HeavyUpload() {
    // Progress is registered behind free functions, outside the fixture, so entries from one test
    // would otherwise be visible to the next.
    upload_progress::reset_for_tests();
    auto [tx, rx] = pa::unbounded_channel<std::uint64_t>();
    grant_tx.emplace(std::move(tx));
    api = std::make_shared<ws_codec::WebSocket>(std::make_shared<GatedTransport>(counter, std::move(rx)),
                                                ws_codec::Role::client, ws_codec::Limits{});
  }
  ~HeavyUpload() override {
    // The task holds a reference to this fixture, and a failed assertion can leave it still
    // waiting for a grant.
    if (task) task->abort();
    upload_progress::reset_for_tests();
  }

  // The script and channels are taken by value so that they live in the coroutine's own frame;
  // only the credit count is borrowed from the fixture.
  static asio::awaitable<void> agent_reader(pa::Receiver<char> credit, pa::UnboundedSender<Event> tx,
                                            std::vector<ReadResult> script, std::atomic<int>& credits) {
    std::size_t next = 0;
    for (;;) {
      auto c = co_await credit.recv();
      if (!c) co_return;
      ++credits;
      // Without a post the feed keeps its read marked as under way, as with an agent that has gone
      // quiet. An empty script therefore still uses one credit if the upload gives one.
      if (next == script.size()) continue;  // nothing more to say: the read stays under way
      post(tx, Source::agent, std::move(script[next++]));
    }
  }

  // Starts the upload of `bytes`; `before` is posted into the feed first.
  void start(std::uint64_t bytes, std::vector<ReadResult> script, std::vector<Source> before = {},
             std::optional<std::string> turn = std::nullopt) {
    // The lambda captures nothing on purpose: captures would live in the closure, which is gone
    // once start() returns, whereas parameters are kept in the coroutine frame. The fixture is
    // passed by reference and has to outlive the task.
    auto body = [](HeavyUpload& t, std::uint64_t n, std::vector<ReadResult> s, std::vector<Source> pre,
                   std::optional<std::string> turn_id) -> asio::awaitable<void> {
      auto [tx, rx] = pa::unbounded_channel<Event>();
      auto [credit, credit_rx] = pa::channel<char>(1);
      Feed feed{.rx = std::move(rx), .tx = tx, .agent_credit = std::move(credit)};
      // Queued before the upload's first look at the feed, so these events are already waiting
      // together when it pulls. The order of handling can then be tested apart from the order of
      // arrival.
      for (Source source : pre) post(tx, source);
      HeavyUploadLeg leg{.api = t.api, .counter = t.counter, .turn_id = std::move(turn_id), .root_chat_request = true};
      auto reader = agent_reader(std::move(credit_rx), tx, std::move(s), t.credits);
      auto upload = [](Feed& f, HeavyUploadLeg l, std::uint64_t size, HeavyUpload& owner) -> asio::awaitable<void> {
        auto r = co_await send_heavy_frame(f, std::move(l), Message::binary(std::string(size, 'x')));
        // Has to come before set_value: the flag is a plain bool, and the promise is what makes
        // this write visible to the test thread after finish().
        owner.agent_reading_after = f.agent_reading;
        owner.result.set_value(std::move(r));
        owner.done = true;
      };
      // The reader would wait for credits forever, as the feed in this frame keeps the credit
      // sender alive. Racing it against the upload cancels it when the upload is over.
      auto raced = co_await pa::race(upload(feed, std::move(leg), n, t), std::move(reader));
      (void)raced;
    };
    task.emplace(rt.spawn(body(*this, bytes, std::move(script), std::move(before), std::move(turn))));
  }

  // Steps the clock 5 s at a time (each time the progress tick sleeps) until
  // `until` after the start, or the upload's end.
  void advance_to(pa::Duration until, pa::TimePoint start) {
    // The bound of 1000 steps keeps a test from hanging when nothing goes to sleep, since such a
    // step moves no time but still counts.
    for (int step = 0; step < 1000 && !done && clock.now() - start < until; ++step) {
      // The clock may move only once the upload is asleep. Advancing earlier would let it set its
      // timer from the later time and miss a tick.
      if (!clock.wait_for_sleepers(1, 100ms)) continue;
      // The last step is cut to land exactly on `until`, which lets tests compare elapsed times
      // for equality: 110 s is 22 steps of 5 s.
      clock.advance(std::min<pa::Duration>(kHeavyProgressPeriod, until - (clock.now() - start)));
    }
  }

  // Call once per upload, because a promise hands out its future only once; a second upload in the
  // same test needs a new promise first. The 30 s are real time, not the manual clock's.
  HeavyUploadResult finish() {
    auto f = result.get_future();
    EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
    return f.get();
  }

  void grant(std::uint64_t n) { (void)grant_tx->send(n); }

  bool agent_reading_after = false;
};

// A read has three shapes: a message as here, an empty optional for the end of the stream, and an
// unexpected error for a failed read.
ReadResult text(std::string s) { return ReadResult(std::in_place, Message::text(std::move(s))); }

TEST_F(HeavyUpload, AnUploadWhoseCounterNeverMovesIsStalledTwoMinutesAfterItsStart) {
  const auto t0 = clock.now();
  start(2'000'000, {}, {}, "turn-heavy-1");
  // Makes sure the upload has begun and set its first timer before any time passes.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  advance_to(5s, t0);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Registered for the progress command while it runs, with nothing sent yet.
  auto shown = upload_progress::turn_upload_progress("turn-heavy-1");
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->total_bytes, 2'000'000u);
  // The share shown for a running upload is 1 even though no byte has gone out.
  EXPECT_EQ(shown->percent, 1u);
  // 200 s is only an upper limit: the stall at 120 s sets `done`, which ends the stepping.
  advance_to(200s, t0);
  HeavyUploadResult r = finish();
  EXPECT_EQ(r.outcome, HeavyUploadOutcome::stalled);
  EXPECT_EQ(r.elapsed, 120s);
  EXPECT_EQ(r.sent_bytes, 0u);
  EXPECT_FALSE(upload_progress::turn_upload_progress("turn-heavy-1").has_value());
}

TEST_F(HeavyUpload, ProgressWithinEveryTwoMinutesNeverStalls) {
  const auto t0 = clock.now();
  start(2'000'000, {});
  advance_to(110s, t0);
  grant(1000);
  // The grant is only handed to a worker thread, so the bytes must be seen in the counter before
  // the clock moves on, or the progress could be credited to a later tick.
  ASSERT_TRUE(test_support::eventually([&] { return counter.load() == 1000; }));
  // The tick of 110 s or 115 s sees the progress: no end before 230 s, where
  // counting from the start would have ended it at 120 s.
  advance_to(225s, t0);
  EXPECT_FALSE(done.load());
  // At 225 s the last progress is at most 115 s old, just inside the limit. The clock stands still
  // from here, so the elapsed time stays at 225 s.
  grant(kAll);
  HeavyUploadResult r = finish();
  EXPECT_EQ(r.outcome, HeavyUploadOutcome::sent);
  EXPECT_EQ(r.elapsed, 225s);
  EXPECT_GE(r.sent_bytes, 2'000'000u);  // the frame and its header
}

TEST_F(HeavyUpload, TheAgentIsReadIntoABoundedBufferWhileTheFrameGoesOut) {
  std::vector<ReadResult> script;
  for (int i = 0; i < 40; ++i) script.push_back(text("m" + std::to_string(i)));
  start(2'000'000, std::move(script));
  // 32 frames are buffered, then the agent is left unread.
  ASSERT_TRUE(test_support::eventually([&] { return credits.load() == 32; }));
  grant(kAll);
  HeavyUploadResult r = finish();
  EXPECT_EQ(r.outcome, HeavyUploadOutcome::sent);
  ASSERT_EQ(r.buffered.size(), 32u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(r.buffered[i].payload, "m" + std::to_string(i));
  // Still 32 after the frame went out: finishing the upload gives the agent no further credit, and
  // m32 to m39 stay unread.
  EXPECT_EQ(credits.load(), 32);
  // The 32nd message has been taken from the feed, so no read is pending and the relay may give a
  // new credit.
  EXPECT_FALSE(agent_reading_after);
}

// The bound is tested before a read, not against the message to come: after 600,000 bytes a second
// read is still allowed, and that one carries the buffer to 1,200,000.
TEST_F(HeavyUpload, BufferedBytesAlsoPauseTheAgent) {
  std::vector<ReadResult> script;
  for (int i = 0; i < 4; ++i) script.push_back(text(std::string(600'000, 'a' + i)));
  start(2'000'000, std::move(script));
  // Two frames make 1.2 MB, past the 1 MiB bound: no third read.
  ASSERT_TRUE(test_support::eventually([&] { return credits.load() == 2; }));
  grant(kAll);
  HeavyUploadResult r = finish();
  EXPECT_EQ(r.outcome, HeavyUploadOutcome::sent);
  EXPECT_EQ(r.buffered.size(), 2u);
  EXPECT_EQ(credits.load(), 2);
}

// Each row is a full upload on the same fixture. Rows without a grant leave the write blocked, so
// their end can come only from the feed.
TEST_F(HeavyUpload, HowAnUploadEnds) {
  struct Case {
    const char* name;
    std::vector<ReadResult> script;
    std::vector<Source> before;
    std::uint64_t grant;  // after the start; none when 0 and `fail` is false
    bool fail;
    HeavyUploadOutcome outcome;
    std::size_t buffered;
    bool agent_error;
  };
  auto close = ReadResult(std::in_place, Message::closing(ws_codec::CloseFrame{1000, "bye"}));
  // Of the ways an agent can go away, only a failed read sets agent_error; a close frame and a
  // plain end of stream give the same outcome without one.
  auto failed_read = ReadResult(std::unexpected(
      ws_codec::Error{.kind = ws_codec::ErrorKind::message_too_large, .size = 300'000'000, .limit = 134'217'728}));
  std::vector<Case> cases;
  cases.push_back({"written", {}, {}, kAll, false, HeavyUploadOutcome::sent, 0, false});
  cases.push_back({"the write fails", {}, {}, 0, true, HeavyUploadOutcome::failed, 0, false});
  // The message before the close is kept, while the close itself is not buffered, hence a count of
  // 1.
  cases.push_back(
      {"an agent close, never forwarded", {text("a"), close}, {}, 0, false, HeavyUploadOutcome::rarur_left, 1, false});
  cases.push_back({"the agent's stream ends",
                   {ReadResult(std::in_place, std::nullopt)},
                   {},
                   0,
                   false,
                   HeavyUploadOutcome::rarur_left,
                   0,
                   false});
  cases.push_back({"the agent's stream fails", {failed_read}, {}, 0, false, HeavyUploadOutcome::rarur_left, 0, true});
  // The revocation is posted first, yet the ended leg decides the outcome: with both waiting, the
  // fixed order of handling counts, not arrival.
  cases.push_back({"the retained leg ended, before the revocation",
                   {},
                   {Source::revoked, Source::leg_ended},
                   0,
                   false,
                   HeavyUploadOutcome::turn_ended,
                   0,
                   false});
  cases.push_back({"revoked, before the agent's close",
                   {close},
                   {Source::revoked},
                   0,
                   false,
                   HeavyUploadOutcome::key_revoked,
                   0,
                   false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row used up the promise and changed the count and flag, so all three start
    // afresh.
    done = false;
    result = std::promise<HeavyUploadResult>();
    credits = 0;
    auto [tx, rx] = pa::unbounded_channel<std::uint64_t>();
    grant_tx.emplace(std::move(tx));
    // A new transport is needed as well: the old one may hold a half-written frame, a failed
    // write, or a budget that kAll left open. The counter is kept, and this table checks no byte
    // counts.
    api = std::make_shared<ws_codec::WebSocket>(std::make_shared<GatedTransport>(counter, std::move(rx)),
                                                ws_codec::Role::client, ws_codec::Limits{});
    start(2'000'000, c.script, c.before);
    // For the failing row this sends the 0 that breaks the write; in the other rows a 0 means that
    // nothing is sent.
    if (c.grant != 0 || c.fail) grant(c.grant);
    HeavyUploadResult r = finish();
    EXPECT_EQ(as_str(r.outcome), as_str(c.outcome));
    EXPECT_EQ(r.buffered.size(), c.buffered);
    EXPECT_EQ(r.agent_error.has_value(), c.agent_error);
    task->abort();
    task.reset();
  }
}

// Rows sit on the edges of the rules. A failure is silent at 10 s and reported at 30 s, and an
// agent leaving is silent at 29 s and reported at 30 s. Shares round down, so 1,999,999 of
// 8,000,000 is 24 and stays in "lt25", while exactly 50 falls in "50to75". Sending 90,000,000 of
// 70,000,000 is capped at 100.
TEST(HeavyUploadReport, ReportsByOutcomeTimeAndShare) {
  using O = HeavyUploadOutcome;
  struct Case {
    O outcome;
    std::uint64_t frame;
    std::uint64_t sent;
    std::chrono::seconds elapsed;
    // Either flag alone silences the report of an agent that left, even after 300 s.
    bool cancelled;
    bool exiting;
    // Empty when no report is expected; the bucket fields of that row are then not looked at.
    std::optional<std::string> code;
    std::string frame_bucket, sent_bucket, elapsed_bucket;
    std::uint64_t percent;
  };
  const std::vector<Case> cases{
      {O::failed, 8'000'000, 1'000'000, 10s, false, false, std::nullopt, "", "", "", 0},
      {O::failed, 8'000'000, 1'999'999, 30s, false, false, "heavy_upload_failed", "4-16m", "lt25", "lt60s", 24},
      {O::stalled, 3'000'000, 1'500'000, 120s, false, false, "heavy_upload_stalled", "1-4m", "50to75", "60to300s", 50},
      {O::stalled, 70'000'000, 90'000'000, 1300s, false, false, "heavy_upload_stalled", "64m-plus", "75plus",
       "1200s_plus", 100},
      {O::rarur_left, 20'000'000, 0, 29s, false, false, std::nullopt, "", "", "", 0},
      {O::rarur_left, 20'000'000, 0, 30s, false, false, "heavy_upload_abandoned", "16-64m", "lt25", "lt60s", 0},
      {O::rarur_left, 20'000'000, 0, 300s, true, false, std::nullopt, "", "", "", 0},
      {O::rarur_left, 20'000'000, 0, 300s, false, true, std::nullopt, "", "", "", 0},
      {O::sent, 20'000'000, 20'000'000, 700s, false, false, std::nullopt, "", "", "", 0},
      {O::turn_ended, 20'000'000, 0, 700s, false, false, std::nullopt, "", "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = heavy_upload_report(c.outcome, c.frame, c.sent, c.elapsed, c.cancelled, c.exiting);
    SCOPED_TRACE(std::string(as_str(c.outcome)) + " after " + std::to_string(c.elapsed.count()) + " s");
    // Fatal on a mismatch, because the checks below dereference the expected code.
    ASSERT_EQ(r.has_value(), c.code.has_value());
    if (!r) continue;
    EXPECT_EQ(r->code, *c.code);
    EXPECT_EQ(r->tags.at("frame_bucket"), c.frame_bucket);
    EXPECT_EQ(r->tags.at("sent_bucket"), c.sent_bucket);
    EXPECT_EQ(r->tags.at("elapsed_bucket"), c.elapsed_bucket);
    EXPECT_EQ(r->extras.at("percent_sent"), c.percent);
    EXPECT_EQ(r->extras.at("frame_bytes"), c.frame);
    EXPECT_EQ(r->extras.at("elapsed_s"), static_cast<std::uint64_t>(c.elapsed.count()));
  }
  // A counter past the saturating product still gives a share of at most 100.
  auto huge = heavy_upload_report(O::stalled, 2'000'000, kAll, 120s, false, false);
  EXPECT_EQ(huge->extras.at("percent_sent"), 100u);
}

// Unlike the other report, this one is returned for every outcome, a successful send included.
// Sizes fall in binary steps with the lower edge included: 16,777,216 is exactly 16 MiB and lands
// in "16-32m", and 100,000,000 is about 95 MiB and lands in "64-128m".
TEST(HeavyUploadReport, FirstHeavySendOfATurn) {
  auto sent = heavy_first_send_report(HeavyUploadOutcome::sent, 16'777'216, 4999ms, false);
  EXPECT_EQ(sent.code, "heavy_first_send");
  EXPECT_EQ(sent.tags.at("bytes_bucket"), "16-32m");
  EXPECT_EQ(sent.tags.at("seconds_bucket"), "lt5s");
  EXPECT_EQ(sent.tags.at("outcome"), "sent");
  EXPECT_EQ(sent.extras.at("elapsed_ms"), 4999u);
  // The cancelled flag turns an agent's leaving into "stopped"; the same outcome without it, in
  // the next report, keeps its own name.
  auto stopped = heavy_first_send_report(HeavyUploadOutcome::rarur_left, 200'000'000, 650s, true);
  EXPECT_EQ(stopped.tags.at("bytes_bucket"), "128m-plus");
  EXPECT_EQ(stopped.tags.at("seconds_bucket"), "600s_plus");
  EXPECT_EQ(stopped.tags.at("outcome"), "stopped");
  auto left = heavy_first_send_report(HeavyUploadOutcome::rarur_left, 40'000'000, 61s, false);
  EXPECT_EQ(left.tags.at("outcome"), "rarur_left");
  EXPECT_EQ(left.tags.at("seconds_bucket"), "60to120s");
  auto stalled = heavy_first_send_report(HeavyUploadOutcome::stalled, 100'000'000, 120s, true);
  EXPECT_EQ(stalled.tags.at("outcome"), "stalled");  // only a leaving agent or turn counts as stopped
  EXPECT_EQ(stalled.tags.at("bytes_bucket"), "64-128m");
}

}  // namespace
}  // namespace app_lib::core::server::agent_messages_ws
