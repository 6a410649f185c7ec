#pragma once
// Upload progress of a large request on the relay's WebSocket leg: a stream
// wrapper that counts every byte written upstream, and the process-wide store
// of the large sends in flight (one per turn) from which the web interface
// reads a progress snapshot.
//
//   CountingStream<tcp::socket> upstream(std::move(socket), counter);   // under the TLS layer
//   auto [guard, first_heavy] = track_turn_send("turn-1", counter, frame.size());
//   auto snapshot = turn_upload_progress("turn-1");                       // the IPC command
//
// The counter is one atomic number (no lock); the store is one guard held
// only for its map and queue updates.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <nlohmann/json.hpp>

#include "platform/async/time.h"
#include "src/core/server/bounded_table.h"

namespace app_lib::core::server::upload_progress {

inline constexpr std::uint64_t kTrackedMinBytes = 1048576;
inline constexpr std::uint64_t kHeavyMinBytes = 16777216;
inline constexpr std::size_t kHeavyTurnsBound = 128;
inline constexpr std::chrono::seconds kShowAfter{2};

// A shared handle on the running byte count of one upstream connection.
class UploadProgress {
 public:
  UploadProgress() : count_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  void add(std::uint64_t n) const { count_->fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t load() const { return count_->load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> count_;
};

// Writes (plain and vectored) add the bytes written to the counter once they
// complete; reads pass through untouched.
template <typename Stream>
class CountingStream {
 public:
  using executor_type = typename Stream::executor_type;
  using lowest_layer_type = typename Stream::lowest_layer_type;

  CountingStream(Stream next, UploadProgress counter) : next_(std::move(next)), counter_(std::move(counter)) {}

  executor_type get_executor() { return next_.get_executor(); }
  lowest_layer_type& lowest_layer() { return next_.lowest_layer(); }
  Stream& next_layer() { return next_; }
  const UploadProgress& counter() const { return counter_; }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          // The counting step runs where the caller's handler would have
          // run, and cancelling the caller still reaches the write: without
          // both, the stream's own executor calls the handler, on another
          // strand than the coroutine that waits for it.
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto counted = [counter = counter_, h = std::move(handler)](boost::system::error_code ec,
                                                                      std::size_t n) mutable {
            if (!ec) counter.add(n);
            std::move(h)(ec, n);
          };
          next_.async_write_some(
              b, boost::asio::bind_cancellation_slot(slot, boost::asio::bind_executor(executor, std::move(counted))));
        },
        token, buffers);
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

 private:
  Stream next_;
  UploadProgress counter_;
};

struct TrackedSend {
  std::uint64_t send_id = 0;
  std::uint64_t counter_at_start = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t highest_percent = 0;
  UploadProgress counter;
  platform::async::TimePoint started;
};

struct TurnSends {
  std::deque<std::string> heavy_turns;
  std::map<std::string, TrackedSend> sends;
};

bounded_table::Guarded<TurnSends>& turn_sends();

// Ends its registration when dropped, unless a newer send of the turn replaced it.
class TrackedTurnSend {
 public:
  TrackedTurnSend(std::string turn_id, std::uint64_t send_id) : turn_id_(std::move(turn_id)), send_id_(send_id) {}
  TrackedTurnSend(TrackedTurnSend&& other) noexcept
      : turn_id_(std::move(other.turn_id_)), send_id_(std::exchange(other.send_id_, 0)) {}
  TrackedTurnSend& operator=(TrackedTurnSend&&) = delete;
  ~TrackedTurnSend();
  std::uint64_t send_id() const { return send_id_; }

 private:
  std::string turn_id_;
  std::uint64_t send_id_;  // 0 once moved from
};

// Registers a send; the flag is true for the turn's first send of 16 MiB or more.
std::pair<TrackedTurnSend, bool> track_turn_send(std::string_view turn_id, const UploadProgress& counter,
                                                 std::uint64_t frame_bytes);

struct TurnUploadProgress {
  std::uint64_t send_id = 0;
  std::uint64_t sent_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t percent = 0;
  // {"sendId", "sentBytes", "totalBytes", "percent"}
  nlohmann::ordered_json to_json() const;
};

// None under 1 MiB, in the first 2 s, or without a send; percent 1 to 99, never decreasing.
std::optional<TurnUploadProgress> turn_upload_progress(std::string_view turn_id);

void reset_for_tests();

}  // namespace app_lib::core::server::upload_progress
