#include "src/core/server/upload_progress.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

namespace app_lib::core::server::upload_progress {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
using asio::ip::tcp;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint64_t kMiB = 1048576;

class UploadProgressTest : public testing::Test {
 protected:
  UploadProgressTest() { reset_for_tests(); }
  ~UploadProgressTest() override { reset_for_tests(); }
  pa::ManualClock clock;
  pa::ClockOverride use{clock};
};

TEST(CountingStream, CountsCompletedWrites) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  UploadProgress counter;
  CountingStream<tcp::socket> stream(std::move(client), counter);
  std::string payload(300000, 'x');
  std::string received(payload.size(), '\0');
  std::size_t written = 0;
  asio::async_write(stream, asio::buffer(payload), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    written = n;
  });
  std::array<asio::const_buffer, 2> pieces{asio::buffer(payload.data(), 10), asio::buffer(payload.data(), 5)};
  asio::async_read(server, asio::buffer(received), [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  io.run();
  EXPECT_EQ(written, payload.size());
  EXPECT_EQ(counter.load(), payload.size());

  io.restart();
  asio::async_write(stream, pieces, [](boost::system::error_code ec, std::size_t) { EXPECT_FALSE(ec); });
  io.run();
  EXPECT_EQ(counter.load(), payload.size() + 15) << "vectored writes count too";
}

TEST_F(UploadProgressTest, HeavyTurnsAndReplacement) {
  UploadProgress counter;
  auto [a, first_a] = track_turn_send("t", counter, 16777215);
  EXPECT_FALSE(first_a);
  auto [b, first_b] = track_turn_send("t", counter, 16777216);
  EXPECT_TRUE(first_b);
  auto [c, first_c] = track_turn_send("t", counter, 20000000);
  EXPECT_FALSE(first_c) << "already listed";
  EXPECT_GT(c.send_id(), b.send_id());

  for (int i = 0; i < 128; ++i) track_turn_send("h" + std::to_string(i), counter, kHeavyMinBytes);
  EXPECT_TRUE(track_turn_send("t", counter, kHeavyMinBytes).second) << "dropped from the 128 heavy turns";
}

TEST_F(UploadProgressTest, SnapshotsOfOneSend) {
  UploadProgress counter;
  counter.add(500);
  {
    auto small = track_turn_send("small", counter, kMiB - 1);
    clock.advance(seconds(3));
    EXPECT_FALSE(turn_upload_progress("small"));
  }
  auto [guard, heavy] = track_turn_send("big", counter, 10 * kMiB);
  clock.advance(milliseconds(1999));
  EXPECT_FALSE(turn_upload_progress("big"));
  clock.advance(milliseconds(1));
  auto p = turn_upload_progress("big");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->percent, 1u);
  EXPECT_EQ(p->sent_bytes, 0u);
  EXPECT_EQ(p->send_id, guard.send_id());

  counter.add(4 * kMiB);
  EXPECT_EQ(turn_upload_progress("big")->percent, 40u);
  EXPECT_EQ(turn_upload_progress("big")->to_json().dump(),
            fmt::format(R"({{"sendId":{},"sentBytes":{},"totalBytes":{},"percent":40}})", guard.send_id(), 4 * kMiB,
                        10 * kMiB));
  counter.add(20 * kMiB);
  EXPECT_EQ(turn_upload_progress("big")->percent, 99u);
  EXPECT_FALSE(turn_upload_progress("-bad"));
}

TEST_F(UploadProgressTest, PercentNeverGoesDown) {
  UploadProgress counter;
  auto [guard, heavy] = track_turn_send("t", counter, 10 * kMiB);
  clock.advance(seconds(2));
  counter.add(4 * kMiB);
  EXPECT_EQ(turn_upload_progress("t")->percent, 40u);
  turn_sends().with([](TurnSends& s) { s.sends["t"].counter_at_start += 2 * kMiB; });
  EXPECT_EQ(turn_upload_progress("t")->percent, 40u);
}

TEST_F(UploadProgressTest, AnOlderGuardLeavesANewerSend) {
  UploadProgress counter;
  std::optional<TrackedTurnSend> first(track_turn_send("t", counter, 2 * kMiB).first);
  auto second = track_turn_send("t", counter, 3 * kMiB);
  first.reset();
  clock.advance(seconds(2));
  auto p = turn_upload_progress("t");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->send_id, second.first.send_id());
  { auto moved = std::move(second.first); }
  EXPECT_FALSE(turn_upload_progress("t")) << "gone once its guard is dropped";
}

}  // namespace
}  // namespace app_lib::core::server::upload_progress
